// The service loop over a socketpair: exit, peer EOF, and a peer that stops reading.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <chrono>
#include <future>
#include <thread>

#include "zapp/peer_codec.hpp"
#include "zapp/service_loop.hpp"

using namespace zapp;
using namespace std::chrono_literals;

namespace {

// On connect it floods reports from its own thread until destroyed.
class FloodingEngine : public ServiceEngine {
 public:
  // alive counts live engines, so tests can see that the loop destroyed its engine.
  explicit FloodingEngine(ReportFn r, std::atomic<int>* alive) : report_(std::move(r)), alive_(alive) {
    ++*alive_;
  }
  ~FloodingEngine() override {
    // stop_ is set before the join so the flooding thread leaves its loop; only then does the
    // count drop.
    stop_ = true;
    if (t_.joinable()) t_.join();
    --*alive_;
  }
  void connect() override {
    t_ = std::thread([this] {
      // Up to 200000 reports of (11, i), ending early once disconnect or the destructor sets
      // stop_.
      for (int i = 0; i < 200000 && !stop_; ++i) report_(11, i);
    });
  }
  // This only stops the flood; the thread is joined in the destructor.
  void disconnect() override { stop_ = true; }

 private:
  ReportFn report_;
  std::atomic<int>* alive_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

bool readExact(int fd, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n) {
    ssize_t r = ::read(fd, p, n);
    // EOF or an error returns false and may leave buf partly filled.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Next record: (wparam, tag, type).
std::array<uint32_t, 3> next(int fd) {
  uint32_t h[3];
  // Header words are wparam, tag and cbData. 0xDEAD in all three makes a failed read fail the
  // comparison instead of blocking on the body.
  if (!readExact(fd, h, 12)) return {0xDEAD, 0xDEAD, 0xDEAD};
  std::vector<uint8_t> body(h[2]);
  readExact(fd, body.data(), body.size());
  uint32_t type;
  std::memcpy(&type, body.data(), 4);
  return {h[0], h[1], type};
}

void sendRecord(int fd, uint32_t tag, uint32_t type, const std::vector<uint8_t>& payload) {
  // Records from the peer side carry wparam 0.
  auto b = encodeRecord(0, tag, type, payload);
  // ASSERT_EQ in a void helper only returns from the helper; the calling test goes on.
  ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
}

struct Loop {
  int fds[2];
  std::atomic<int> alive{0};
  std::future<void> done;
  Loop() {
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    // The loop serves fds[0] on its own thread while the test acts as the peer on fds[1]. Every
    // configure gets a flooding engine, whatever the config.
    done = std::async(std::launch::async, [this] {
      runServiceOnSocket(fds[0], 42, [this](const ServiceConfig&, ReportFn r) {
        return std::make_unique<FloodingEngine>(std::move(r), &alive);
      });
    });
    // The loop's first record is a hello with id 42.
    EXPECT_EQ(next(fds[1]), (std::array<uint32_t, 3>{kHelloWparam, 0, kHello}));
  }
  // Closing fds[1] gives the loop EOF before done is destroyed, and a std::async future waits for
  // its task when destroyed.
  ~Loop() { ::close(fds[1]); }
  bool ends(std::chrono::milliseconds within) {
    return done.wait_for(within) == std::future_status::ready;
  }
};

}  // namespace

TEST(ServiceLoop, ExitIsAnsweredThenTheLoopEnds) {
  Loop l;
  sendRecord(l.fds[1], 5, kExit, u32Payload(0));
  // The exit reply carries the loop's id 42 as wparam.
  EXPECT_EQ(next(l.fds[1]), (std::array<uint32_t, 3>{42, 5, kExit}));
  EXPECT_TRUE(l.ends(5s));
}

TEST(ServiceLoop, PeerClosingEndsTheLoopAndFreesTheEngine) {
  Loop l;
  sendRecord(l.fds[1], 1, kConfigure, encodeServiceConfig(ServiceConfig{}));
  EXPECT_EQ(next(l.fds[1]), (std::array<uint32_t, 3>{0, 1, kConfigure}));
  EXPECT_EQ(l.alive.load(), 1);
  ::shutdown(l.fds[1], SHUT_RDWR);
  EXPECT_TRUE(l.ends(5s));
  EXPECT_EQ(l.alive.load(), 0);
}

TEST(ServiceLoop, APeerThatStopsReadingIsDroppedOnceTheBacklogIsFull) {
  Loop l;
  sendRecord(l.fds[1], 1, kConfigure, encodeServiceConfig(ServiceConfig{}));
  EXPECT_EQ(next(l.fds[1]), (std::array<uint32_t, 3>{0, 1, kConfigure}));
  // Connect starts the flood, and the test never reads again, so the loop must drop the peer on
  // its own and free the engine.
  sendRecord(l.fds[1], 2, kConnect, u32Payload(0));
  EXPECT_EQ(next(l.fds[1]), (std::array<uint32_t, 3>{0, 2, kConnect}));
  // 200000 reports of 28 bytes are far more than the socket plus the 1 MiB backlog hold.
  EXPECT_TRUE(l.ends(20s));
  EXPECT_EQ(l.alive.load(), 0);
}
