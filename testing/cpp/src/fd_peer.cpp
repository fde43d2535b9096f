/*
 * Acts as the test's far end of a serial line. start() makes the descriptor non-blocking and
 * launches readLoop, which polls in 10 ms slices and appends each read to received_ under mu_,
 * waking waitForBytes through cv_. Pacing and pause flags are atomics, so a test can change them
 * while the reader runs. write() runs on the caller's thread and shares only the descriptor.
 * PtyPeer and SocketPeer build the descriptor pair, pass one end to start(), and close their other
 * end after close().
 */
#include "ztest/fd_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

// termios2 cannot be included beside <termios.h>; the rate is read through a local copy of the
// kernel layout.
namespace {
// ioctl fills this by layout, so its field order and sizes must match the kernel's termios2.
struct KernelTermios2 {
  tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed, c_ospeed;
};
// The request encodes the struct's size, so a layout change alters the request too.
const unsigned long kGetTermios2 = _IOR('T', 0x2A, KernelTermios2);
}  // namespace

namespace ztest {

FdPeer::~FdPeer() { close(); }

// Non-blocking, so a read after a spurious poll wake returns EAGAIN rather than stalling stop_
// checks; the thread starts last, after fd_ is set.
void FdPeer::start(int fd) {
  fd_ = fd;
  const int fl = ::fcntl(fd_, F_GETFL);
  ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
  thread_ = std::thread([this] { readLoop(); });
}

// Join before closing so the reader never polls a closed or reused descriptor; a second call is a
// no-op, and stop_ stays set.
void FdPeer::close() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void FdPeer::readLoop() {
  std::vector<uint8_t> buf(65536);
  while (!stop_) {
    // While paused, bytes stay queued in the kernel, so a pseudo-terminal writer blocks once about
    // 4 KiB are queued.
    if (paused_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    pollfd p{fd_, POLLIN, 0};
    // Re-checking paused_ lets a pause requested during the 10 ms poll take effect before the
    // read.
    if (::poll(&p, 1, 10) <= 0 || paused_) continue;
    const size_t limit = maxPerRead_.load();
    const size_t want = limit ? std::min(limit, buf.size()) : buf.size();
    const ssize_t r = ::read(fd_, buf.data(), want);
    if (r > 0) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        received_.insert(received_.end(), buf.begin(), buf.begin() + r);
      }
      cv_.notify_all();
      if (pauseUs_.load() > 0) std::this_thread::sleep_for(std::chrono::microseconds(pauseUs_.load()));
    } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
      // Far end closed (EIO on a master whose slave is closed): wait for it to come back.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

bool FdPeer::write(const std::vector<uint8_t>& bytes, uint32_t pacedBaud) {
  size_t done = 0;
  // 10 bits per byte: at 115200, perByte is 86805 ns.
  const auto perByte = pacedBaud ? std::chrono::nanoseconds(10'000'000'000LL / pacedBaud) : std::chrono::nanoseconds(0);
  const auto t0 = Clock::now();
  while (done < bytes.size()) {
    size_t n = bytes.size() - done;
    if (pacedBaud) {
      // Send what the line would have carried by now (at least one byte).
      const auto due = static_cast<size_t>((Clock::now() - t0) / perByte) + 1;
      if (due <= done) {
        // Sleeps until byte done's slot starts; due is then done + 1.
        std::this_thread::sleep_until(t0 + perByte * static_cast<long long>(done));
        continue;
      }
      n = std::min(n, due - done);
    }
    // A zero-byte write returns false.
    const ssize_t w = ::write(fd_, bytes.data() + done, n);
    if (w > 0) {
      done += static_cast<size_t>(w);
    } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 10);
    } else {
      return false;
    }
  }
  return true;
}

std::vector<uint8_t> FdPeer::received() const {
  std::lock_guard<std::mutex> lk(mu_);
  return received_;
}

size_t FdPeer::receivedCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return received_.size();
}

bool FdPeer::waitForBytes(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  // Returns true at once if n bytes have already arrived.
  return cv_.wait_for(lk, timeout, [&] { return received_.size() >= n; });
}

void FdPeer::setReadPacing(size_t maxPerRead, std::chrono::microseconds pause) {
  maxPerRead_ = maxPerRead;
  pauseUs_ = pause.count();
}

void FdPeer::pauseReading(bool paused) { paused_ = paused; }

PtyPeer::PtyPeer() {
  int master = -1, slave = -1;
  char name[256] = {};
  // Throws rather than leaving the peer without a descriptor.
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  termios t{};
  ::tcgetattr(master, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(master, TCSANOW, &t);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  slavePath_ = name;
  slaveKeep_ = slave;
  start(master);
  // The slave stays open here until the test is done, so the master never reads EIO while
  // the port under test is closed and reopened.
}

PtyPeer::~PtyPeer() {
  close();
  if (slaveKeep_ >= 0) ::close(slaveKeep_);
}

termios PtyPeer::slaveTermios() const {
  termios t{};
  ::tcgetattr(fd(), &t);
  return t;
}

uint32_t PtyPeer::slaveSpeed() const {
  KernelTermios2 t{};
  // Returns 0 when the ioctl fails; c_ospeed holds the actual rate, BOTHER rates included.
  if (::ioctl(fd(), kGetTermios2, &t) != 0) return 0;
  return t.c_ospeed;
}

SocketPeer::SocketPeer(int bufferBytes) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair failed");
  if (bufferBytes > 0) {
    for (int s : sv) {
      ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
      ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    }
  }
  // The destructor closes this end only when takePortEnd() has not handed it over.
  portEnd_ = sv[1];
  start(sv[0]);
}

SocketPeer::~SocketPeer() {
  close();
  if (portEnd_ >= 0) ::close(portEnd_);
}

// Ownership passes to the caller; a second call returns -1.
int SocketPeer::takePortEnd() {
  const int fd = portEnd_;
  portEnd_ = -1;
  return fd;
}

}  // namespace ztest
