/*
 * Writes a timestamped burn log, one file per session. defaultFolder picks the folder, open
 * creates a file named by the clock's local time, and writeLine and writeBlock append through
 * writeAll. The first failed open or write is recorded in failure_ and handed over by takeFailure.
 * Later failures are dropped until the next open.
 */
#include "zentor/burn_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "zcommon/regular_file.hpp"
#include "zentor/zentor_home.hpp"

namespace zentor {

// The running program's folder is used when it can be written; otherwise the tool's home is used,
// created if missing, with any creation error ignored.
std::string BurnLog::defaultFolder() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::string dir = exe.parent_path().string();
    if (!dir.empty() && ::access(dir.c_str(), W_OK) == 0) return dir;
  }
  const std::string home = zentor::ZentorHome();
  std::filesystem::create_directories(home, ec);
  return home;
}

void BurnLog::open() {
  close();
  // The name has seconds resolution, so two opens within one second give the same path, and
  // O_APPEND then adds to that file instead of replacing it.
  int ms = 0;
  const std::tm tm = clock_.localNow(ms);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  const std::string p = folder_ + "/ZENTOR_LOG_" + stamp + ".txt";
  // Cleared here so a new open can report its own failure, since fail keeps only the first.
  failed_ = false;
  failure_.clear();
  // Not through a link, never blocking on a FIFO planted at the name.
  int error = 0;
  const int fd = zcommon::open_regular_for_write(p, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0644, true, &error);
  if (fd < 0) {
    fail(p, error ? std::strerror(error) : "not a regular file of this user");
    return;
  }
  fd_ = fd;
  path_ = p;
}

void BurnLog::fail(const std::string& path, const std::string& reason) {
  if (failed_) return;
  failed_ = true;
  failure_ = "Log file " + path + " cannot be written: " + reason;
}

std::string BurnLog::takeFailure() {
  std::string out;
  out.swap(failure_);
  return out;
}

void BurnLog::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void BurnLog::writeLine(const std::string& text) {
  if (fd_ < 0) return;
  int ms = 0;
  const std::tm tm = clock_.localNow(ms);
  char stamp[48];
  std::strftime(stamp, sizeof stamp, "%Y:%m:%d: %H:%M:%S ", &tm);
  writeAll(stamp + text + "\r\n");
}

void BurnLog::writeBlock(const std::string& bytes) {
  if (fd_ < 0 || bytes.empty()) return;
  writeAll(bytes);
}

void BurnLog::writeAll(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write is reported as ENOSPC, so the loop cannot spin on a write that makes no
    // progress.
    if (n <= 0) {  // a full disk loses the rest, as a failed stream would
      fail(path_, std::strerror(n < 0 ? errno : ENOSPC));
      return;
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace zentor
