#include "core/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/common.h"

namespace zut {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void file_error(const std::string& what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

std::optional<std::string> not_a_regular_file(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return "it is a folder";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a regular file";
  if (S_ISFIFO(mode)) return "it is a pipe (FIFO), not a regular file";
  if (S_ISSOCK(mode)) return "it is a socket, not a regular file";
  if (S_ISLNK(mode)) return "it is a symbolic link";
  return "it is not a regular file";
}

void write_all(int fd, const uint8_t* data, size_t size, const fs::path& path, const char* what) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) file_error(what, path, n < 0 ? errno : EIO);
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void write_step(int step) {
  if (_atomic_write_hook) _atomic_write_hook(step);
}

}  // namespace

fs::path resolve_path(const fs::path& path) {
  fs::path p = fs::absolute(path);
  for (int hops = 0;; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) break;
    if (hops == MAX_LINK_HOPS) file_error("Cannot resolve path", path, ELOOP);
    fs::path target = fs::read_symlink(p);
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  fs::path dir = p.parent_path();
  std::error_code ec;
  fs::path canonical_dir = fs::weakly_canonical(dir, ec);
  return (ec ? dir : canonical_dir) / p.filename();
}

std::optional<std::string> write_refusal(const fs::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    if (auto kind = not_a_regular_file(st.st_mode)) return kind;
    if (st.st_uid != ::geteuid()) return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  }
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  struct stat ds {};
  if (::stat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode)) return std::nullopt;
  if (ds.st_uid != ::geteuid() && ds.st_uid != 0)
    return "its folder " + dir.string() + " belongs to another user (uid " + std::to_string(ds.st_uid) + ")";
  // A group of one's own (Debian gives every user one) is not another user.
  if ((ds.st_mode & S_IWOTH) || ((ds.st_mode & S_IWGRP) && ds.st_gid != ::getegid()))
    return "its folder " + dir.string() + " can be written by other users";
  return std::nullopt;
}

void check_write_target(const fs::path& target, const std::string& what) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) file_error(what, target, EISDIR);
  if (auto reason = write_refusal(target)) throw InvalidValue(what + ": " + target.string() + ": " + *reason);
}

void make_private_dirs(const fs::path& dir) {
  if (dir.empty()) return;
  fs::path at;
  for (const auto& part : fs::absolute(dir)) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0) {
      // The umask may have taken bits of 0700 too.
      if (::chmod(at.c_str(), 0700) != 0) file_error("Cannot make folder", at, errno);
    } else if (errno != EEXIST) {
      file_error("Cannot make folder", at, errno);
    }
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) file_error("Cannot make folder", dir, ENOTDIR);
}

void use_private_umask() { ::umask(077); }

std::string read_user_file(const std::string& path, size_t limit, const std::string& what) {
  auto refuse = [&](const std::string& reason) -> void { throw InvalidValue(what + ": " + path + ": " + reason); };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) file_error(what, path, errno);
  if (auto kind = not_a_regular_file(st.st_mode)) refuse(*kind);
  // Not blocking: a pipe put there since the check must not hold the program.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) file_error(what, path, errno);
  std::string out;
  try {
    if (::fstat(fd, &st) != 0) file_error(what, path, errno);
    if (auto kind = not_a_regular_file(st.st_mode)) refuse(*kind);
    auto too_large = [&] { refuse("it is larger than " + std::to_string(limit) + " bytes, more than is read"); };
    if (static_cast<uint64_t>(st.st_size) > limit) too_large();
    // Read in pieces up to one byte past the bound: that byte tells a file that grew meanwhile.
    char buf[64 * 1024];
    while (out.size() <= limit) {
      const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit + 1 - out.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) file_error(what, path, errno);
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    if (out.size() > limit) too_large();
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return out;
}

FileId file_id(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

FileId write_atomically(const fs::path& path, ByteView head, ByteView body,
                        const std::function<void(const fs::path& tmp)>& check, const char* what) {
  fs::path dir = path.parent_path();
  check_write_target(path, what);
  make_private_dirs(dir);
  std::string tmp = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created with mode 0600
  if (fd < 0) file_error(what, path, errno);
  FileId id;
  try {
    write_step(1);
    write_all(fd, head.data(), head.size(), path, what);
    write_step(2);
    write_all(fd, body.data(), body.size(), path, what);
    write_step(3);
    if (::fsync(fd) != 0) file_error(what, path, errno);
    write_step(4);
    struct stat st {};
    if (::fstat(fd, &st) != 0) file_error(what, path, errno);
    id = file_id(st);
    if (::close(fd) != 0) {
      fd = -1;
      file_error(what, path, errno);
    }
    fd = -1;
    write_step(5);
    if (check) check(tmp);
    check_write_target(path, what);  // again: what is there may have changed while we wrote
    if (::rename(tmp.c_str(), path.c_str()) != 0) file_error(what, path, errno);
    write_step(6);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  // The rename itself must reach the disk too.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  write_step(7);
  return id;
}

void write_file_atomically(const std::string& path, std::string_view text, const char* what) {
  const fs::path target = resolve_path(path);
  // An export goes into a folder that exists; none is made for it.
  const fs::path folder = target.parent_path();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) file_error(what, path, fs::exists(folder, ec) ? ENOTDIR : ENOENT);
  write_atomically(target, {}, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()), {}, what);
}

bool same_file(const std::string& a, const std::string& b) {
  fs::path pa, pb;
  try {
    pa = resolve_path(a);
    pb = resolve_path(b);
  } catch (const fs::filesystem_error&) {
    return false;  // a loop of links: no file there, and the write says so
  }
  struct stat sa {
  }, sb{};
  return pa == pb || (::stat(pa.c_str(), &sa) == 0 && ::stat(pb.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
                      sa.st_ino == sb.st_ino);
}

// The lock file sits beside the real file, so every name of the wallet (links included) meets
// the same lock; the wallet file itself is replaced at each save and cannot carry it. The holder
// removes the lock file as it lets go, so a lock taken on a file just removed is taken again.
std::unique_ptr<WalletLock> WalletLock::acquire(const std::string& filepath) {
  const fs::path path = resolve_path(filepath);
  make_private_dirs(path.parent_path());
  const fs::path lock_path = path.parent_path() / ("." + path.filename().string() + ".lock");
  for (;;) {
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) file_error("Cannot lock wallet file", lock_path, errno);
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) throw InvalidValue("Wallet file is in use by another program");
      file_error("Cannot lock wallet file", lock_path, err);
    }
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) == 0 && ::stat(lock_path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return std::unique_ptr<WalletLock>(new WalletLock(fd, lock_path.string()));
    ::close(fd);  // the previous holder removed it meanwhile
  }
}

WalletLock::~WalletLock() {
  ::unlink(_path.c_str());
  ::close(_fd);
}

}  // namespace zut
