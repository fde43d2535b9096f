/*
 * Drives the service over a connected peer socket with one poll loop. The loop waits on the socket
 * and on an eventfd; ServiceCore's wakeup writes the eventfd when work is queued, and so does the
 * stop signal, so either ends a wait at once. Incoming bytes pass through RecordReader into
 * ServiceCore, queued work is drained on each turn, and outgoing bytes go through a bounded
 * non-blocking Outbox. After any failure or stop, pending replies get a short bounded flush, then
 * the engine is stopped and both descriptors are closed.
 */
#include "zapp/service_loop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "zapp/peer_link.hpp"
#include "zapp/std_streams.hpp"

namespace zapp {
namespace {

std::atomic<bool> gStop{false};
std::atomic<int> gStopFd{-1};  // eventfd of the running loop, written by the signal handler

// Limited to an atomic store and one write on the eventfd, which is work a signal handler may do.
void onStopSignal(int) {
  gStop.store(true);
  const int fd = gStopFd.load();
  if (fd >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(fd, &one, sizeof(one));
  }
}

// Non-blocking writer with a bounded backlog.
struct Outbox {
  int fd;
  std::vector<uint8_t> pending;
  bool broken = false;

  bool push(std::vector<uint8_t> bytes) {
    if (broken) return false;
    // A backlog beyond kMaxPeerBacklog breaks the outbox for good instead of growing without
    // limit, and the core then marks itself failed.
    if (pending.size() + bytes.size() > kMaxPeerBacklog) {
      broken = true;
      return false;
    }
    pending.insert(pending.end(), bytes.begin(), bytes.end());
    flush();
    // Returns false also when this very flush found the socket broken.
    return !broken;
  }
  void flush() {
    size_t off = 0;
    while (off < pending.size()) {
      ssize_t w = ::send(fd, pending.data() + off, pending.size() - off, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        // On EAGAIN the rest stays queued until the next POLLOUT.
        if (errno != EAGAIN && errno != EWOULDBLOCK) broken = true;  // EPIPE: the peer left
        break;
      }
      off += static_cast<size_t>(w);
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(off));
  }
};

}  // namespace

// Lets code outside a signal handler stop the loop the same way a signal does.
void requestStop() { onStopSignal(0); }
bool stopRequested() { return gStop.load(); }

void installStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void runServiceOnSocket(int fd, uint32_t ownHandle, ServiceEngineFactory factory) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  gStopFd.store(wake);
  Outbox out{fd, {}, false};
  ServiceCore core(ownHandle, std::move(factory),
                   [&out](std::vector<uint8_t> b) { return out.push(std::move(b)); });
  core.setWakeup([wake] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake, &one, sizeof(one));
  });
  RecordReader reader;
  // The hello record, carrying the service's handle, is the first thing the peer receives.
  core.sendHello();

  while (!core.finished()) {
    if (gStop.load()) {
      core.markFailed();
      break;
    }
    // POLLOUT is requested only while bytes are queued; otherwise a writable socket would make
    // poll return at once on every turn.
    pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (out.pending.empty() ? 0 : POLLOUT)), 0},
                     {wake, POLLIN, 0}};
    // Each wait is bounded to 1000 ms; EINTR from a signal just goes round the loop to the gStop
    // check.
    const int n = ::poll(fds, 2, 1000);
    if (n < 0 && errno != EINTR) {
      core.markFailed();
      break;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      // Reading resets the eventfd counter so that the next poll blocks again.
      [[maybe_unused]] ssize_t r = ::read(wake, &v, sizeof(v));
    }
    if (fds[0].revents & POLLOUT) out.flush();
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      uint8_t buf[8192];
      const ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
      // r == 0 is an orderly close; EAGAIN, EWOULDBLOCK and EINTR are spurious wakeups, not
      // failures.
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR && errno != EWOULDBLOCK)) {
        core.markFailed();  // the peer went away: end as after an exit, without reply
      } else if (r > 0) {
        std::vector<PeerRecord> records;
        reader.feed(buf, static_cast<size_t>(r), records);
        for (PeerRecord& rec : records) core.postRequest(std::move(rec));
        if (reader.closed()) core.markFailed();
      }
    }
    core.drain();
    if (out.broken) core.markFailed();
  }
  // Let the last reply reach the peer (bounded wait), then stop the engine.
  for (int i = 0; i < 100 && !out.pending.empty() && !out.broken; ++i) {
    // At most 100 waits of 10 ms each, about one second in all, before the backlog is given up.
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 10);
    out.flush();
  }
  core.shutdown();
  // Cleared before the close so that a late signal cannot write to a closed or reused descriptor.
  gStopFd.store(-1);
  ::close(wake);
  ::close(fd);
}

void runService(uint32_t peerNumber, ServiceEngineFactory factory) {
  std::string error;
  const int fd = connectPeer(peerNumber, error);
  if (fd < 0) {
    stderrLine("zentorpro: service: " + error);
    return;
  }
  // The process id serves as the service's handle in the hello record and in replies.
  runServiceOnSocket(fd, static_cast<uint32_t>(::getpid()), std::move(factory));
}

}  // namespace zapp
