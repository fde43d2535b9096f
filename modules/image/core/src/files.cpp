#include "imagecore/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "imagecore/text.hpp"

namespace imagecore {

namespace {
bool stat_path(const std::string& path, struct stat* st) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  return ::stat(path.c_str(), st) == 0;
}
}  // namespace

bool path_exists(const std::string& path) {
  struct stat st;
  return stat_path(path, &st);
}

bool is_folder(const std::string& path) {
  struct stat st;
  return stat_path(path, &st) && S_ISDIR(st.st_mode);
}

bool is_usable_file(const std::string& path) {
  struct stat st;
  return stat_path(path, &st) && !S_ISDIR(st.st_mode);
}

std::int64_t file_size(const std::string& path) {
  struct stat st;
  return stat_path(path, &st) ? static_cast<std::int64_t>(st.st_size) : -1;
}

ReadFile::~ReadFile() {
  if (fd_ >= 0) ::close(fd_);
}

ReadFile& ReadFile::operator=(ReadFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

std::uint64_t ReadFile::size() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::size_t ReadFile::read_into(std::uint8_t* buf, std::size_t cap, Sha256* hash) {
  std::size_t got = 0;
  while (got < cap) {
    std::size_t want = cap - got;
    if (want > (std::size_t{1} << 30)) want = std::size_t{1} << 30;
    ssize_t n = ::read(fd_, buf + got, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read");
    }
    if (n == 0) break;
    if (hash) hash->update(buf + got, static_cast<std::size_t>(n));
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::uint64_t ReadFile::hash_up_to(std::uint64_t limit, Sha256& hash, std::size_t chunk) {
  Bytes buf(chunk);
  std::uint64_t total = 0;
  while (total < limit) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, limit - total));
    std::size_t n = read_into(buf.data(), want, &hash);
    total += n;
    if (n < want) break;
  }
  return total;
}

ReadFile open_for_read(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return ReadFile();
  // O_NONBLOCK: a FIFO at the path must not hang the open; regular files ignore it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return ReadFile();
  ReadFile f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return ReadFile();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return f;
}

namespace {
bool write_all(int fd, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}
}  // namespace

bool atomic_replace(const std::string& path, ByteView data, int* errno_out) {
  static std::atomic<unsigned> counter{0};
  auto fail = [&](int err) {
    if (errno_out) *errno_out = err;
    return false;
  };
  if (path.empty() || path.find('\0') != std::string::npos) return fail(ENOENT);
  std::size_t sep = path.rfind('/');
  std::string dir = sep == std::string::npos ? "." : (sep == 0 ? "/" : path.substr(0, sep));
  std::string base = sep == std::string::npos ? path : path.substr(sep + 1);
  if (base.empty()) return fail(EISDIR);

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = (sep == std::string::npos ? std::string() : path.substr(0, sep + 1)) + "." + base + "." +
          std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
    // 0666 before the umask, as an ordinary file creation would give
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return fail(errno);
  }
  if (fd < 0) return fail(EEXIST);

  int err = 0;
  if (!write_all(fd, data)) err = errno;
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    return fail(err);
  }
  // Make the rename itself durable; a failure here does not undo the replacement.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace imagecore
