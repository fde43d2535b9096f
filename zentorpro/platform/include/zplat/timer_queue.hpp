#pragma once
// One thread serving one-shot and periodic timers on the steady clock. Callbacks run on the
// timer thread and must be short (engines only post a message to their worker).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "zplat/pooled_thread.hpp"

namespace zplat {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Callback = std::function<void()>;
  using Id = std::uint64_t;  // 0 is never a valid id

  TimerQueue();
  ~TimerQueue();  // shutdown()
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // First firing after `due`, then every `period` (0: once). Periodic timers keep their phase
  // (no drift); firings missed while the thread was late are merged into one.
  Id schedule(std::chrono::milliseconds due, std::chrono::milliseconds period, Callback cb);

  // Remove a timer. When its callback is running on the timer thread, waits until it returns
  // (unless called from that callback). Unknown or finished ids are ignored.
  void cancel(Id id);

  // Cancel everything and join the thread. Idempotent.
  void shutdown();

 private:
  struct Entry {
    Clock::time_point due;
    Clock::duration period;
    Callback cb;
  };
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable doneCv_;
  std::map<Id, Entry> timers_;
  Id nextId_ = 1;
  Id running_ = 0;
  bool stopping_ = false;
  PooledThread thread_;
};

}  // namespace zplat
