// The user's files: where the program may write one, how its folders are made, and how a file
// the user names is read. Every save, backup and export goes through these rules, so that none
// of them can replace a device, a pipe or another user's file, or land where another user can
// take it away.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/common.h"

namespace zut {

// At most this many symbolic links are followed to reach a file, as the kernel does.
inline constexpr int MAX_LINK_HOPS = 40;

// The file a path names, links followed once here: an absolute path whose folder is canonical
// and whose last part is not a symbolic link (it may not exist yet). This is the path a write
// replaces and the one the user is asked about. std::filesystem::filesystem_error (ELOOP) past
// MAX_LINK_HOPS links.
[[nodiscard]] std::filesystem::path resolve_path(const std::filesystem::path& path);

// Why the program will not write the file at `target` (a path from resolve_path), or nullopt:
// something there that is not a regular file (a device, a pipe, a socket, a folder), a file of
// another user, or a folder that another user can write (sticky or not), where that user could
// remove or replace what is written. A missing folder is no reason here: the write says so.
[[nodiscard]] std::optional<std::string> write_refusal(const std::filesystem::path& target);

// InvalidValue "{what}: {target}: {reason}" when write_refusal has a reason;
// std::filesystem::filesystem_error (EISDIR) for a folder.
void check_write_target(const std::filesystem::path& target, const std::string& what);

// Makes `dir` and its missing parents with mode 0700 whatever the umask; folders that exist are
// left as they are. std::filesystem::filesystem_error when one cannot be made.
void make_private_dirs(const std::filesystem::path& dir);

// Files the program creates from now on are the user's alone (umask 077), as a wallet should.
void use_private_umask();

// The bytes of the regular file at `path`, at most `limit` of them: InvalidValue "{what}
// {path}: {reason}" for anything else there (a device, a pipe, a socket, a folder) or a larger
// file, std::filesystem::filesystem_error when it cannot be opened or read. Never blocks on a
// pipe and never reads past the bound, even from a file that grows meanwhile.
std::string read_user_file(const std::string& path, size_t limit, const std::string& what);

// A file's identity on disk: another writer changes at least one of these.
struct FileId {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileId&) const = default;
};
[[nodiscard]] FileId file_id(const struct stat& st);

// Test seam: called by every atomic write at each step (1 temporary file made, 2 head written,
// 3 body written, 4 flushed, 5 closed, 6 renamed, 7 folder flushed).
inline std::function<void(int step)> _atomic_write_hook;

// Writes `head` and then `body` over `path` (a path from resolve_path): a temporary file in the
// same folder (mode 0600), flushed, then renamed over the target, so that a crash or a full disk
// leaves the previous file whole and no partial one. Only a regular file of the user's, in a
// folder no other user can write, is replaced (check_write_target, before the write and again
// before the rename); missing folders are made (make_private_dirs). `check`, when given, reads
// the temporary file before the rename; when it throws, the target is left as it was. Returns
// the identity of the file written. std::filesystem::filesystem_error headed `what` when it
// cannot be written.
FileId write_atomically(const std::filesystem::path& path, ByteView head, ByteView body,
                        const std::function<void(const std::filesystem::path& tmp)>& check, const char* what);

// Writes `text` to `path` as a wallet file is written (write_atomically), into a folder that
// exists: a failure leaves an earlier file whole and no partial one.
// std::filesystem::filesystem_error, headed `what`, when it cannot be written.
void write_file_atomically(const std::string& path, std::string_view text, const char* what);
// Whether two paths name one file: the same path once links are followed, or the same file on
// disk (a hard link, another spelling).
[[nodiscard]] bool same_file(const std::string& a, const std::string& b);

// One writer per wallet file: an advisory lock (flock) on a lock file beside the real file,
// released when the holder goes or its process ends.
class WalletLock {
 public:
  // InvalidValue "Wallet file is in use by another program" when another holder has it;
  // std::filesystem::filesystem_error when the lock file cannot be made.
  [[nodiscard]] static std::unique_ptr<WalletLock> acquire(const std::string& filepath);
  ~WalletLock();
  WalletLock(const WalletLock&) = delete;
  WalletLock& operator=(const WalletLock&) = delete;

 private:
  WalletLock(int fd, std::string path) : _fd(fd), _path(std::move(path)) {}
  int _fd;
  std::string _path;
};

}  // namespace zut
