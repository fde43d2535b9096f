#pragma once
// Replacing a file so that a reader sees the old content or the new one, never a mix.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <functional>
#include <random>
#include <string>

#include "zcommon/fd_write.hpp"

namespace zcommon {

// Writes the new content to the descriptor; returns 0, or the errno of what failed.
using FileFill = std::function<int(int fd)>;

// A replacement whose content arrives over time: begin() makes the temporary file beside the
// path, the caller writes to fd() as the bytes come, and commit() puts it in place, or abandon()
// (also the destructor) removes it and leaves the path as it was.
class PendingReplacement {
 public:
  PendingReplacement() = default;
  ~PendingReplacement() { abandon(); }
  PendingReplacement(const PendingReplacement&) = delete;
  PendingReplacement& operator=(const PendingReplacement&) = delete;

  // A fresh temporary file in the folder of path (".<name>.<pid>.<n>.tmp", <name> cut short where
  // the whole would pass the folder's name limit; created exclusively with mode before the umask,
  // close-on-exec); one still pending is abandoned first. false (with *error) when it cannot be
  // made, ENAMETOOLONG at once for a name the folder cannot hold.
  bool begin(const std::string& path, mode_t mode = 0666, int* error = nullptr) {
    abandon();
    if (path.empty() || path.find('\0') != std::string::npos) return fail(error, ENOENT);
    const std::size_t sep = path.rfind('/');
    const std::string base = sep == std::string::npos ? path : path.substr(sep + 1);
    if (base.empty()) return fail(error, EISDIR);
    dir_ = sep == std::string::npos ? "." : (sep == 0 ? "/" : path.substr(0, sep));
    const std::string pid = std::to_string(::getpid());
    // A file whose name is near the folder's limit gets a temporary name from a shorter prefix
    // of its own: the pid, the random part and the dots still fit.
    const std::size_t limit = name_limit(dir_);
    if (base.size() > limit) return fail(error, ENAMETOOLONG);
    const std::size_t extra = 1 + 1 + pid.size() + 1 + kRandomDigits + 4;
    const std::string prefix = name_prefix(base, limit > extra ? limit - extra : 1);
    const std::string stem = (sep == std::string::npos ? std::string() : path.substr(0, sep + 1)) + "." +
                             prefix + "." + pid + ".";
    // Exclusive creation under a fresh name: never follows or reuses an entry someone planted.
    std::random_device rd;
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      tmp_ = stem + std::to_string(rd()) + ".tmp";
      fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd_ < 0 && errno != EEXIST) return fail(error, errno);
    }
    if (fd_ < 0) return fail(error, EEXIST);
    path_ = path;
    if (error) *error = 0;
    return true;
  }

  bool active() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // fsync'd, closed and renamed over the path, then the folder fsync'd. A symlink at the path is
  // replaced, not written through. The temporary file is gone afterwards either way; false (with
  // *error) when a step failed, the old file left as it was.
  bool commit(int* error = nullptr) {
    if (fd_ < 0) return fail(error, EBADF);
    int err = 0;
    if (::fsync(fd_) != 0) err = errno;
    if (::close(fd_) != 0 && !err) err = errno;
    fd_ = -1;
    if (!err && ::rename(tmp_.c_str(), path_.c_str()) != 0) err = errno;
    if (err) {
      ::unlink(tmp_.c_str());
      return fail(error, err);
    }
    // Make the rename itself durable; a failure here does not undo the replacement.
    const int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    if (error) *error = 0;
    return true;
  }

  void abandon() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(tmp_.c_str());
    fd_ = -1;
  }

 private:
  // The most digits the random part of a temporary name has (a 32-bit number).
  static constexpr std::size_t kRandomDigits = 10;

  // The longest file name the folder takes (NAME_MAX where it does not say).
  static std::size_t name_limit(const std::string& dir) {
    const long n = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    return n > 0 ? static_cast<std::size_t>(n) : NAME_MAX;
  }

  // At most `most` bytes of `name` from its start, never ending inside a UTF-8 sequence.
  static std::string name_prefix(const std::string& name, std::size_t most) {
    if (name.size() <= most) return name;
    std::size_t n = most;
    while (n > 1 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    return name.substr(0, n);
  }

  static bool fail(int* error, int err) {
    if (error) *error = err;
    return false;
  }
  std::string path_, dir_, tmp_;
  int fd_ = -1;
};

// Replaces path with what fill writes: a PendingReplacement filled at once. On failure the old
// file is left as it was and false is returned (error, when given, gets the errno; 0 after
// success).
inline bool replace_file_atomically(const std::string& path, const FileFill& fill,
                                    int* error = nullptr, mode_t mode = 0666) {
  PendingReplacement r;
  if (!r.begin(path, mode, error)) return false;
  const int err = fill(r.fd());  // an exception abandons the temporary file with r
  if (err) {
    r.abandon();
    if (error) *error = err;
    return false;
  }
  return r.commit(error);
}

// The same with the new content in memory.
inline bool replace_file_atomically(const std::string& path, const void* data, std::size_t len,
                                    int* error = nullptr, mode_t mode = 0666) {
  return replace_file_atomically(
      path, [data, len](int fd) { return write_all(fd, data, len) ? 0 : (errno ? errno : EIO); }, error,
      mode);
}

}  // namespace zcommon
