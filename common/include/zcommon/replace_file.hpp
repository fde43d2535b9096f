#pragma once
// Replacing a file so that a reader sees the old content or the new one, never a mix.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <random>
#include <string>

#include "zcommon/fd_write.hpp"

namespace zcommon {

// Writes the new content to the descriptor; returns 0, or the errno of what failed.
using FileFill = std::function<int(int fd)>;

// Replaces path with what fill writes: a fresh temporary file in the same folder
// (".<name>.<pid>.<n>.tmp", created exclusively with mode before the umask), filled, fsync'd and
// renamed over path, then the folder fsync'd. A symlink at path is replaced, not written through.
// On failure the temporary file is removed, the old file is left as it was and false is returned
// (error, when given, gets the errno; 0 after success).
inline bool replace_file_atomically(const std::string& path, const FileFill& fill,
                                    int* error = nullptr, mode_t mode = 0666) {
  auto fail = [error](int err) {
    if (error) *error = err;
    return false;
  };
  if (path.empty() || path.find('\0') != std::string::npos) return fail(ENOENT);
  const std::size_t sep = path.rfind('/');
  const std::string dir = sep == std::string::npos ? "." : (sep == 0 ? "/" : path.substr(0, sep));
  const std::string base = sep == std::string::npos ? path : path.substr(sep + 1);
  if (base.empty()) return fail(EISDIR);
  const std::string stem = (sep == std::string::npos ? std::string() : path.substr(0, sep + 1)) + "." +
                           base + "." + std::to_string(::getpid()) + ".";

  // Exclusive creation under a fresh name: never follows or reuses an entry someone planted.
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = stem + std::to_string(rd()) + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return fail(errno);
  }
  if (fd < 0) return fail(EEXIST);

  int err = 0;
  try {
    err = fill(fd);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    return fail(err);
  }
  // Make the rename itself durable; a failure here does not undo the replacement.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  if (error) *error = 0;
  return true;
}

// The same with the new content in memory.
inline bool replace_file_atomically(const std::string& path, const void* data, std::size_t len,
                                    int* error = nullptr, mode_t mode = 0666) {
  return replace_file_atomically(
      path, [data, len](int fd) { return write_all(fd, data, len) ? 0 : (errno ? errno : EIO); }, error,
      mode);
}

}  // namespace zcommon
