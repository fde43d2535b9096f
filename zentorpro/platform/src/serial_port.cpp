#include "zplat/serial_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "zplat/port_resolver.hpp"
#include "zplat/termios_config.hpp"

namespace zplat {

using Clock = std::chrono::steady_clock;

namespace {
// How long `bytes` may take to leave the line: twice their line time plus a second.
Clock::duration LeaveTime(size_t bytes, uint32_t baud) {
  if (baud == 0) baud = 115200;
  const auto lineTime = std::chrono::microseconds(static_cast<long long>(bytes) * 10 * 1000000 / baud);
  return 2 * lineTime + std::chrono::seconds(1);
}
}  // namespace

std::string FormatPortError(const std::string& step, int err, int portNumber) {
  char text[512];
  std::snprintf(text, sizeof text, "WARNING:  %s Failed with the following error: \n%d\nPort: %d\n", step.c_str(), err,
                portNumber);
  return text;
}

SerialPort::SerialPort() : readBuf_(kReadBufferSize, 0) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

SerialPort::~SerialPort() {
  Close();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void SerialPort::setChunkCallback(ChunkCallback cb) { onChunk_ = std::move(cb); }
void SerialPort::setErrorCallback(PortErrorCallback cb) { onError_ = std::move(cb); }
void SerialPort::setWarningCallback(PortWarningCallback cb) { onWarning_ = std::move(cb); }
void SerialPort::setGoneCallback(PortGoneCallback cb) { onGone_ = std::move(cb); }
void SerialPort::setReadGate(ReadGate gate) { gate_ = std::move(gate); }

void SerialPort::resumeReading() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

bool SerialPort::gateOpen() const { return !gate_ || gate_(); }

void SerialPort::reportError(const std::string& step, int err) {
  if (onError_) onError_(step, err, cfg_.portNumber);
}

void SerialPort::warn(const std::string& text) {
  if (onWarning_) onWarning_(text);
}

void SerialPort::setDeliveryThreshold(int threshold) {
  threshold_.store(std::clamp(threshold, 0, static_cast<int>(kReadBufferSize) - 1));
}
int SerialPort::deliveryThreshold() const { return threshold_.load(); }
const std::string& SerialPort::devicePath() const { return path_; }
bool SerialPort::running() const { return running_.load(); }

bool SerialPort::isOpen() const {
  std::lock_guard<std::mutex> lk(mu_);
  return fd_ >= 0;
}

size_t SerialPort::outputPending() const {
  std::lock_guard<std::mutex> lk(mu_);
  int n = 0;
  if (fd_ < 0 || ::ioctl(fd_, TIOCOUTQ, &n) != 0 || n < 0) return 0;
  return static_cast<size_t>(n);
}

void SerialPort::configure(const SerialPortConfig& cfg, int when, ConfigureReport& report) {
  // Each failing step is reported and ends the configuration; the port still counts as open.
  termios cur{};
  if (::tcgetattr(fd_, &cur) != 0) {
    report.fail("GetCommState()", errno);
    return;
  }
  LineSettings s;
  s.baud = cfg.baud;
  s.parity = cfg.parity;
  s.dataBits = cfg.dataBits;
  s.stopBits = cfg.stopBits;
  s.flowControl = cfg.flowControl;
  termios t{};
  if (!BuildTermios(cur, s, t, report.warnings)) {
    report.fail("BuildCommDCB()", EINVAL);
    return;
  }
  if (::tcsetattr(fd_, when, &t) != 0) {
    report.fail("SetCommState()", errno);
    return;
  }
  if (StandardSpeed(cfg.baud) == 0 && SetCustomSpeed(fd_, cfg.baud) != 0) report.fail("SetCommState()", errno);
}

void SerialPort::deliver(const ConfigureReport& report) {
  for (const auto& w : report.warnings) warn(w);
  if (!report.step.empty()) reportError(report.step, report.err);
}

bool SerialPort::waitOutputDrained() {
  int n = 0;
  if (::ioctl(fd_, TIOCOUTQ, &n) != 0 || n <= 0) return true;
  const auto deadline = Clock::now() + LeaveTime(static_cast<size_t>(n), cfg_.baud);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (::ioctl(fd_, TIOCOUTQ, &n) != 0 || n <= 0) return true;
    if (Clock::now() >= deadline) return false;
  }
}

int SerialPort::Open(const SerialPortConfig& cfg) {
  Close();
  cfg_ = cfg;
  setDeliveryThreshold(cfg.deliveryThreshold);
  if (cfg.writeBufferSize == 0) return 0;
  std::string refused;
  const auto path = PortResolver::resolve(cfg.portNumber, &refused);
  if (!path) {
    if (!refused.empty()) warn(refused);
    return 0;
  }

  int fd = ::open(path->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  // Exclusive: TIOCEXCL keeps other openers out (root bypasses it), flock also excludes
  // programs that take the advisory lock, root included.
  if (::ioctl(fd, TIOCEXCL) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return 0;
  }
  // Linux raises DTR and RTS at open; drop them as the boards expect. Pseudo-terminals have no
  // modem lines (ENOTTY/EINVAL), which is fine.
  int lines = TIOCM_DTR | TIOCM_RTS;
  (void)::ioctl(fd, TIOCMBIC, &lines);

  {
    std::lock_guard<std::mutex> lk(mu_);
    fd_ = fd;
    path_ = *path;
    gathered_ = 0;
  }
  ConfigureReport report;
  configure(cfg, TCSANOW, report);  // nothing is queued yet
  deliver(report);
  ::tcflush(fd, TCIOFLUSH);
  startReader();
  return 1;
}

int SerialPort::OpenDescriptor(int fd, const SerialPortConfig& cfg) {
  Close();
  cfg_ = cfg;
  setDeliveryThreshold(cfg.deliveryThreshold);
  if (fd < 0) return 0;
  if (cfg.writeBufferSize == 0) {
    ::close(fd);
    return 0;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
    ::close(fd);
    return 0;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    fd_ = fd;
    path_.clear();
    gathered_ = 0;
  }
  startReader();
  return 1;
}

void SerialPort::startReader() {
  if (wakeFd_ < 0) wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  uint64_t drain;
  while (::read(wakeFd_, &drain, sizeof drain) > 0) {
  }
  stop_ = false;
  running_ = true;
  reader_ = std::thread([this] { readerLoop(); });
}

void SerialPort::Close() {
  stop_ = true;
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  if (reader_.joinable()) {
    // Never free the port under a reader that still runs.
    if (reader_.get_id() == std::this_thread::get_id()) reader_.detach();
    else reader_.join();
  }
  running_ = false;
  std::lock_guard<std::mutex> wl(writeMu_);
  std::lock_guard<std::mutex> lk(mu_);
  if (fd_ >= 0) ::close(fd_);  // also releases flock and TIOCEXCL
  fd_ = -1;
  gathered_ = 0;
}

// Reads what is queued, at most kMaxReadPerPass bytes, so that a flooding line still comes back
// to the gate and the stop flag; moves chunks above the threshold into `out`. false: the device
// is gone (err set).
bool SerialPort::readAvailable(std::vector<std::vector<uint8_t>>& out, Clock::time_point& lastArrival, int& err) {
  std::lock_guard<std::mutex> lk(mu_);
  size_t taken = 0;
  while (!stop_ && taken < kMaxReadPerPass) {
    int queued = 0;
    if (::ioctl(fd_, FIONREAD, &queued) != 0) {
      err = errno;
      return false;
    }
    if (queued <= 0) return true;
    const size_t room = kReadBufferSize - gathered_;
    const size_t want = std::min(static_cast<size_t>(queued), room);
    const ssize_t r = ::read(fd_, readBuf_.data() + gathered_, want);
    if (r < 0) {
      if (errno == EAGAIN || errno == EINTR) return true;
      err = errno;
      return false;
    }
    if (r == 0) {
      err = EIO;
      return false;
    }
    gathered_ += static_cast<size_t>(r);
    taken += static_cast<size_t>(r);
    lastArrival = Clock::now();
    if (gathered_ > static_cast<size_t>(threshold_.load())) {
      out.emplace_back(readBuf_.begin(), readBuf_.begin() + static_cast<std::ptrdiff_t>(gathered_));
      gathered_ = 0;
    }
  }
  return true;
}

void SerialPort::readerLoop() {
  const int interval = std::max(1, cfg_.pollInterval);
  const auto idleWait = std::chrono::milliseconds(2 * interval);
  int fd;
  {
    std::lock_guard<std::mutex> lk(mu_);
    fd = fd_;
  }
  // The purge happened in Open, just before this thread started; a second one here would race
  // with bytes the board sends right after the open.
  Clock::time_point lastArrival = Clock::now();
  std::vector<std::vector<uint8_t>> chunks;

  while (!stop_) {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd, 0, 0}};
    int timeout;
    const bool room = gateOpen();
    if (!room) {
      timeout = 100;  // resumeReading, Close or a hang-up wake the wait earlier
    } else if (cfg_.polling) {
      timeout = interval;  // hang-ups still wake the wait (POLLHUP needs no request)
    } else {
      fds[1].events = POLLIN;
      timeout = 100;
      size_t held;
      {
        std::lock_guard<std::mutex> lk(mu_);
        held = gathered_;
      }
      if (held > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lastArrival + idleWait - Clock::now());
        timeout = static_cast<int>(std::clamp<long long>(left.count() + 1, 1, 100));
      }
    }
    const int pr = ::poll(fds, 2, timeout);
    if (stop_) break;
    if (pr < 0 && errno != EINTR) {
      reportError("poll()", errno);
      break;
    }
    if (pr > 0 && (fds[0].revents & POLLIN)) {
      uint64_t drain;
      (void)!::read(wakeFd_, &drain, sizeof drain);
    }
    const bool hangup = pr > 0 && (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL));

    chunks.clear();
    int err = 0;
    bool alive = true;
    if (room) {
      alive = readAvailable(chunks, lastArrival, err);
    } else if (!hangup) {
      continue;  // the receiver is full: nothing is read until it has room
    }
    if (alive && hangup) {
      err = EIO;
      alive = false;
    }
    // Idle flush: bytes at or below the threshold go out once the line has been quiet a while.
    if (alive) {
      std::lock_guard<std::mutex> lk(mu_);
      if (gathered_ > 0 && Clock::now() - lastArrival >= idleWait) {
        chunks.emplace_back(readBuf_.begin(), readBuf_.begin() + static_cast<std::ptrdiff_t>(gathered_));
        gathered_ = 0;
      }
    }
    for (auto& c : chunks)
      if (onChunk_) onChunk_(std::move(c));
    if (!alive) {
      // The device went away (unplugged, or the peer closed): report once and stop reading.
      running_ = false;
      reportError("ReadFile()", err);
      if (onGone_) onGone_(err);
      return;
    }
  }
  running_ = false;
}

bool SerialPort::write(const uint8_t* data, size_t length) {
  if (!running_) return false;
  if (length == 0) return true;
  int failedErr = 0;
  {
    std::lock_guard<std::mutex> wl(writeMu_);
    int fd;
    {
      std::lock_guard<std::mutex> lk(mu_);
      fd = fd_;
    }
    if (fd < 0 || !running_) return false;
    const auto deadline = Clock::now() + LeaveTime(length, cfg_.baud);
    size_t done = 0;
    while (done < length) {
      const ssize_t w = ::write(fd, data + done, length - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno != EAGAIN) {
        failedErr = errno;
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        failedErr = ETIMEDOUT;
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
      if (stop_) {
        failedErr = ECANCELED;
        break;
      }
    }
  }
  if (failedErr) {
    // A write cut short by Close is no line failure.
    if (failedErr != ECANCELED) reportError("WriteFile()", failedErr);
    return false;
  }
  return true;
}

}  // namespace zplat
