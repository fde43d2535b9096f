// The worker thread: tasks in order, calls that wait (inline on the worker), nothing after stop.
#include "zplat/msg_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(MsgThread, RunsInOrderCallsAndDropsAfterStop) {
  zplat::MsgThread t;
  std::vector<int> seen;
  for (int i = 0; i < 100; ++i) t.post([&seen, i] { seen.push_back(i); });
  EXPECT_EQ(t.call([&] { return static_cast<int>(seen.size()); }), 100);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_EQ(t.call([&] { return t.call([] { return 5; }); }), 5);  // inline on the worker
  // A task still running when stop() begins ends on its own; the one queued behind it is dropped.
  std::atomic<bool> entered{false};
  t.post([&] {
    entered = true;
    while (t.running()) std::this_thread::sleep_for(1ms);
  });
  t.post([&] { seen.push_back(-1); });
  while (!entered) std::this_thread::sleep_for(1ms);
  t.stop();
  EXPECT_EQ(seen.back(), 99);
  EXPECT_FALSE(t.post([] {}));
  EXPECT_EQ(t.call([] { return 7; }), 0);
}
