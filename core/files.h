// The user's files: where the program may write one, how its folders are made, and how a file
// the user names is read. Every save, backup and export goes through these rules, so that none
// of them can replace a device, a pipe or another user's file, or land where another user can
// take it away.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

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

}  // namespace zut
