#include "core/files.h"

#include <fcntl.h>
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

}  // namespace zut
