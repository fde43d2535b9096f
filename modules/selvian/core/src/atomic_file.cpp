/*
 * Replaces a file by writing a uniquely named temporary file next to it, flushing it to disk and
 * renaming it over the target. The folder is then flushed too. Helper functions split the path
 * into folder and base name and write a buffer in full. Every failure returns the errno of the
 * step that failed, and the temporary file is removed.
 */
#include "selvian/atomic_file.hpp"

#include <cerrno>
#include <cstdio>
#include <random>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace selvian {
namespace {

// A path without a slash lives in the current folder. A path whose only slash is the first
// character lives in the root.
std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Loops until all n bytes are written, because write may accept fewer bytes than asked. A write
// interrupted by a signal is retried rather than treated as a failure.
bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

ReplaceResult replace_file_atomically(const std::string& path, const std::uint8_t* data,
                                      std::size_t len) {
  ReplaceResult res;
  const std::string dir = folder_of(path);
  // The folder, the process id and, below, a random suffix make up the name. For example
  // "/etc/app.cfg" in process 42 gives "/etc/.app.cfg.tmp.42.<random>".
  const std::string stem = dir + "/." + base_of(path) + ".tmp." + std::to_string(::getpid()) + ".";

  // Exclusive creation under a fresh name: never follows or reuses an entry someone planted.
  int fd = -1;
  std::string tmp;
  std::random_device rd;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = stem + std::to_string(rd());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // Only a name collision leads to another random name, for at most 100 tries. Any other open
    // error stops at once and leaves its errno for the result.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    res.error = errno;
    return res;
  }

  bool ok = write_all(fd, data, len) && ::fsync(fd) == 0;
  // The errno is taken before close, because close can overwrite it. A close error is kept only
  // when nothing failed earlier.
  int err = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    res.error = err;
    return res;
  }
  // Make the rename itself durable; a failure here does not undo the replacement.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  res.ok = true;
  return res;
}

}  // namespace selvian
