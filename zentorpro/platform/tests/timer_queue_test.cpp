// The timer queue: one-shot and periodic timers, and a cancel that waits for a running callback.
#include "zplat/timer_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

TEST(TimerQueue, OneShotPeriodicAndCancelWaitsForRunningCallback) {
  zplat::TimerQueue q;
  std::atomic<int> once{0}, periodic{0};
  // A period of 0 makes a one-shot timer. The 2 ms periodic timer must fire at least five times
  // before it is cancelled.
  q.schedule(5ms, 0ms, [&] { ++once; });
  auto id = q.schedule(2ms, 2ms, [&] { ++periodic; });
  while (periodic < 5 || once < 1) std::this_thread::sleep_for(1ms);
  q.cancel(id);
  int n = periodic.load();
  EXPECT_EQ(once.load(), 1);
  std::this_thread::sleep_for(20ms);
  // Once cancel has returned, no further periodic call may start, so the count stays fixed across
  // the 20 ms wait.
  EXPECT_EQ(periodic.load(), n);

  std::atomic<bool> inside{false}, finished{false};
  auto slow = q.schedule(1ms, 0ms, [&] {
    inside = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  while (!inside) std::this_thread::sleep_for(1ms);
  // The callback is still asleep here, so finished being true right after this call shows that
  // cancel waited for the callback to return.
  q.cancel(slow);
  EXPECT_TRUE(finished.load());
}
