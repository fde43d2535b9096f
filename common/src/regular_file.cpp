#include "zcommon/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zcommon {

namespace {

FileRefusal from_errno(int err, LookupRule rule) {
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP) return FileRefusal::Missing;
  return rule.unreachable;
}

// No file can have a name holding a NUL: the system call would see only the part before it.
bool nameable(const std::string& path) { return !path.empty() && path.find('\0') == std::string::npos; }

// The descriptor back to blocking reads and writes, now that it is known to be a regular file
// (which ignores the flag anyway).
void make_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

FileRefusal stat_regular_file(const std::string& path, std::uint64_t* size, LookupRule rule) {
  if (!nameable(path)) return FileRefusal::Missing;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return from_errno(errno, rule);
  if (!S_ISREG(st.st_mode)) return FileRefusal::NotRegular;
  if (size) *size = static_cast<std::uint64_t>(st.st_size);
  return FileRefusal::None;
}

OpenedFile open_regular_file(const std::string& path, LookupRule rule) {
  OpenedFile out;
  out.refusal = stat_regular_file(path, nullptr, rule);
  if (out.refusal != FileRefusal::None) return out;
  // The file was regular a moment ago; whatever took its place since is not read either. A
  // failed open is the file's own fault (permission), not the path's.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    out.refusal = from_errno(errno, LookupRule{FileRefusal::Unreadable});
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    out.refusal = FileRefusal::NotRegular;
    return out;
  }
  make_blocking(fd);
  out.fd = fd;
  out.size = static_cast<std::uint64_t>(st.st_size);
  return out;
}

int open_regular_for_write(const std::string& path, int flags, mode_t mode, bool own_only, int* error) {
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    if (error) *error = errno;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (own_only && st.st_uid != ::geteuid())) {
    ::close(fd);
    if (error) *error = 0;
    return -1;
  }
  make_blocking(fd);
  if (error) *error = 0;
  return fd;
}

}  // namespace zcommon
