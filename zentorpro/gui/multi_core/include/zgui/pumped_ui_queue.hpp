#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "zgui/ui_queue.hpp"

namespace zgui {

// A UI queue for owners without an event loop (tests, the benchmark): work waits until the
// owner's thread pumps it.
class PumpedUiQueue : public IUiQueue {
 public:
  void post(std::function<void()> work) override;
  // Runs what is queued now; the number run.
  size_t pump();
  // Pumps until pred() holds (checked whenever the queue ran empty) or the time-out passes.
  bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
  // Largest time from posting to running seen so far.
  std::chrono::microseconds maxDelay() const { return std::chrono::microseconds(maxDelayUs_.load()); }
  void close();

 private:
  struct Item {
    std::function<void()> work;
    std::chrono::steady_clock::time_point posted;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  bool closed_ = false;
  std::atomic<long long> maxDelayUs_{0};
};

}  // namespace zgui
