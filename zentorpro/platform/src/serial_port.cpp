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

#include "serial_port_impl.hpp"
#include "zplat/port_resolver.hpp"
#include "zplat/termios_config.hpp"

namespace zplat {

using Clock = std::chrono::steady_clock;

namespace {
// How long `bytes` may take to leave the line: twice their line time plus a second.
Clock::duration LeaveTime(size_t bytes, uint32_t baud) {
  if (baud == 0) baud = zentor::kDefaultBaud;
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

// ---- the inside -------------------------------------------------------------------------------

SerialPort::Impl::Impl() : readBuf(kReadBufferSize, 0) { wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

SerialPort::Impl::~Impl() {
  Close();
  if (wakeFd >= 0) ::close(wakeFd);
}

void SerialPort::Impl::Wake() {
  if (wakeFd < 0) return;
  const uint64_t one = 1;
  (void)!::write(wakeFd, &one, sizeof one);
}

bool SerialPort::Impl::GateOpen() const { return !gate || gate(); }

void SerialPort::Impl::ReportError(const std::string& step, int err) {
  if (onError) onError(step, err, cfg.portNumber);
}

void SerialPort::Impl::Warn(const std::string& text) {
  if (onWarning) onWarning(text);
}

void SerialPort::Impl::Configure(const zentor::PortSettings& settings, int when, ConfigureReport& report) {
  // Each failing step is reported and ends the configuration; the port still counts as open.
  termios cur{};
  if (::tcgetattr(fd, &cur) != 0) {
    report.Fail("GetCommState()", errno);
    return;
  }
  termios t{};
  if (!BuildTermios(cur, settings, t, report.warnings)) {
    report.Fail("BuildCommDCB()", EINVAL);
    return;
  }
  if (::tcsetattr(fd, when, &t) != 0) {
    report.Fail("SetCommState()", errno);
    return;
  }
  if (StandardSpeed(settings.baud) == 0 && SetCustomSpeed(fd, settings.baud) != 0) report.Fail("SetCommState()", errno);
}

void SerialPort::Impl::Deliver(const ConfigureReport& report) {
  for (const auto& w : report.warnings) Warn(w);
  if (!report.step.empty()) ReportError(report.step, report.err);
}

bool SerialPort::Impl::WaitOutputDrained() {
  int n = 0;
  if (::ioctl(fd, TIOCOUTQ, &n) != 0 || n <= 0) return true;
  const auto deadline = Clock::now() + LeaveTime(static_cast<size_t>(n), cfg.settings.baud);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (::ioctl(fd, TIOCOUTQ, &n) != 0 || n <= 0) return true;
    if (Clock::now() >= deadline) return false;
  }
}

void SerialPort::Impl::Take(int newFd, std::string devicePath) {
  std::lock_guard<std::mutex> lk(mu);
  fd = newFd;
  path = std::move(devicePath);
  gathered = 0;
}

void SerialPort::Impl::StartReader() {
  if (wakeFd < 0) wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  uint64_t drain;
  while (::read(wakeFd, &drain, sizeof drain) > 0) {
  }
  stop = false;
  running = true;
  // The read fields are fixed for this opening (Reconfigure changes only the line).
  const bool polling = cfg.settings.forceRead;
  const int interval = std::max(1, cfg.settings.forceReadTime);
  reader = PooledThread([this, polling, interval] { ReaderLoop(polling, interval); });
}

void SerialPort::Impl::Close() {
  stop = true;
  Wake();
  if (reader.joinable()) {
    // Never free the port under a reader that still runs.
    if (reader.get_id() == std::this_thread::get_id()) reader.detach();
    else reader.join();
  }
  running = false;
  std::lock_guard<std::mutex> wl(writeMu);
  std::lock_guard<std::mutex> lk(mu);
  if (fd >= 0) ::close(fd);  // also releases flock and TIOCEXCL
  fd = -1;
  gathered = 0;
}

// Reads what is queued, at most kMaxReadPerPass bytes, so that a flooding line still comes back
// to the gate and the stop flag; moves chunks above the threshold into `out`.
bool SerialPort::Impl::ReadAvailable(std::vector<std::vector<uint8_t>>& out, Clock::time_point& lastArrival, int& err) {
  std::lock_guard<std::mutex> lk(mu);
  size_t taken = 0;
  while (!stop && taken < kMaxReadPerPass) {
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0) {
      err = errno;
      return false;
    }
    if (queued <= 0) return true;
    const size_t room = kReadBufferSize - gathered;
    const size_t want = std::min(static_cast<size_t>(queued), room);
    const ssize_t r = ::read(fd, readBuf.data() + gathered, want);
    if (r < 0) {
      if (errno == EAGAIN || errno == EINTR) return true;
      err = errno;
      return false;
    }
    if (r == 0) {
      err = EIO;
      return false;
    }
    gathered += static_cast<size_t>(r);
    taken += static_cast<size_t>(r);
    lastArrival = Clock::now();
    if (gathered > static_cast<size_t>(threshold.load())) {
      out.emplace_back(readBuf.begin(), readBuf.begin() + static_cast<std::ptrdiff_t>(gathered));
      gathered = 0;
    }
  }
  return true;
}

void SerialPort::Impl::ReaderLoop(bool polling, int interval) {
  const auto idleWait = std::chrono::milliseconds(2 * interval);
  int portFd;
  {
    std::lock_guard<std::mutex> lk(mu);
    portFd = fd;
  }
  // The purge happened in Open, just before this thread started; a second one here would race
  // with bytes the board sends right after the open.
  Clock::time_point lastArrival = Clock::now();
  std::vector<std::vector<uint8_t>> chunks;

  while (!stop) {
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {portFd, 0, 0}};
    int timeout;
    const bool room = GateOpen();
    if (!room) {
      timeout = 100;  // ResumeReading, Close or a hang-up wake the wait earlier
    } else if (polling) {
      timeout = interval;  // hang-ups still wake the wait (POLLHUP needs no request)
    } else {
      fds[1].events = POLLIN;
      timeout = 100;
      size_t held;
      {
        std::lock_guard<std::mutex> lk(mu);
        held = gathered;
      }
      if (held > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lastArrival + idleWait - Clock::now());
        timeout = static_cast<int>(std::clamp<long long>(left.count() + 1, 1, 100));
      }
    }
    const int pr = ::poll(fds, 2, timeout);
    if (stop) break;
    if (pr < 0 && errno != EINTR) {
      ReportError("poll()", errno);
      break;
    }
    if (pr > 0 && (fds[0].revents & POLLIN)) {
      uint64_t drain;
      (void)!::read(wakeFd, &drain, sizeof drain);
    }
    const bool hangup = pr > 0 && (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL));

    chunks.clear();
    int err = 0;
    bool alive = true;
    if (room) {
      alive = ReadAvailable(chunks, lastArrival, err);
    } else if (!hangup) {
      continue;  // the receiver is full: nothing is read until it has room
    }
    if (alive && hangup) {
      err = EIO;
      alive = false;
    }
    // Idle flush: bytes at or below the threshold go out once the line has been quiet a while.
    if (alive) {
      std::lock_guard<std::mutex> lk(mu);
      if (gathered > 0 && Clock::now() - lastArrival >= idleWait) {
        chunks.emplace_back(readBuf.begin(), readBuf.begin() + static_cast<std::ptrdiff_t>(gathered));
        gathered = 0;
      }
    }
    for (auto& c : chunks)
      if (onChunk) onChunk(std::move(c));
    if (!alive) {
      // The device went away (unplugged, or the peer closed): report once and stop reading.
      running = false;
      ReportError("ReadFile()", err);
      if (onGone) onGone(err);
      return;
    }
  }
  running = false;
}

// ---- the port ---------------------------------------------------------------------------------

SerialPort::SerialPort() : impl_(std::make_unique<Impl>()) {}

SerialPort::~SerialPort() = default;  // the inside closes the port first

void SerialPort::SetChunkCallback(ChunkCallback cb) { impl_->onChunk = std::move(cb); }
void SerialPort::SetErrorCallback(PortErrorCallback cb) { impl_->onError = std::move(cb); }
void SerialPort::SetWarningCallback(PortWarningCallback cb) { impl_->onWarning = std::move(cb); }
void SerialPort::SetGoneCallback(PortGoneCallback cb) { impl_->onGone = std::move(cb); }
void SerialPort::SetReadGate(ReadGate gate) { impl_->gate = std::move(gate); }
void SerialPort::ResumeReading() { impl_->Wake(); }

void SerialPort::SetDeliveryThreshold(int threshold) {
  impl_->threshold.store(std::clamp(threshold, 0, static_cast<int>(kReadBufferSize) - 1));
}
int SerialPort::DeliveryThreshold() const { return impl_->threshold.load(); }
const std::string& SerialPort::DevicePath() const { return impl_->path; }
bool SerialPort::Running() const { return impl_->running.load(); }

bool SerialPort::IsOpen() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->fd >= 0;
}

size_t SerialPort::OutputPending() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  int n = 0;
  if (impl_->fd < 0 || ::ioctl(impl_->fd, TIOCOUTQ, &n) != 0 || n < 0) return 0;
  return static_cast<size_t>(n);
}

int SerialPort::Open(const SerialPortConfig& cfg) {
  Close();
  Impl& p = *impl_;
  p.cfg = cfg;
  SetDeliveryThreshold(cfg.deliveryThreshold);
  if (cfg.writeBufferSize == 0) return 0;
  std::string refused;
  const auto path = PortResolver::resolve(cfg.portNumber, &refused);
  if (!path) {
    if (!refused.empty()) p.Warn(refused);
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

  p.Take(fd, *path);
  Impl::ConfigureReport report;
  p.Configure(cfg.settings, TCSANOW, report);  // nothing is queued yet
  p.Deliver(report);
  ::tcflush(fd, TCIOFLUSH);
  p.StartReader();
  return 1;
}

int SerialPort::OpenDescriptor(int fd, const SerialPortConfig& cfg) {
  Close();
  Impl& p = *impl_;
  p.cfg = cfg;
  SetDeliveryThreshold(cfg.deliveryThreshold);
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
  p.Take(fd, "");
  p.StartReader();
  return 1;
}

void SerialPort::Close() { impl_->Close(); }

bool SerialPort::Write(const uint8_t* data, size_t length) {
  Impl& p = *impl_;
  if (!p.running) return false;
  if (length == 0) return true;
  int failedErr = 0;
  {
    std::lock_guard<std::mutex> wl(p.writeMu);
    int fd;
    {
      std::lock_guard<std::mutex> lk(p.mu);
      fd = p.fd;
    }
    if (fd < 0 || !p.running) return false;
    const auto deadline = Clock::now() + LeaveTime(length, p.cfg.settings.baud);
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
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 100)));
      if (p.stop) {
        failedErr = ECANCELED;
        break;
      }
    }
  }
  if (failedErr) {
    // A write cut short by Close is no line failure. A device that went away fails writes too
    // (EIO, ENXIO, ENODEV); the reader sees it hang up and reports it, once.
    const bool gone = failedErr == EIO || failedErr == ENXIO || failedErr == ENODEV;
    if (failedErr != ECANCELED && !gone) p.ReportError("WriteFile()", failedErr);
    return false;
  }
  return true;
}

}  // namespace zplat
