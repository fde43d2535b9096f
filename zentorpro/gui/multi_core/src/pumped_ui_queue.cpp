/*
 * Carries work from posting threads to a thread that drains it. post appends timestamped work
 * under a mutex and wakes waiters. pump runs items one by one with the lock released and records
 * the longest delay between post and run. pumpUntil alternates pumping and waiting until a
 * predicate holds or a deadline passes, and close drops pending work and turns later posts into
 * no-ops.
 */
#include "zgui/pumped_ui_queue.hpp"

#include <algorithm>

namespace zgui {

void PumpedUiQueue::post(std::function<void()> work) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return;
  items_.push_back({std::move(work), std::chrono::steady_clock::now()});
  cv_.notify_all();
}

size_t PumpedUiQueue::pump() {
  size_t n = 0;
  for (;;) {
    Item it;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (items_.empty()) return n;
      it = std::move(items_.front());
      items_.pop_front();
    }
    const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - it.posted).count();
    long long prev = maxDelayUs_.load();
    // Lock-free maximum: compare_exchange_weak reloads prev on failure, so the loop stops once the
    // stored value is at least delay.
    while (delay > prev && !maxDelayUs_.compare_exchange_weak(prev, delay)) {
    }
    // Work runs outside the lock, so it may post more items, and those run in this same pump call.
    it.work();
    ++n;
  }
}

bool PumpedUiQueue::pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pump();
    if (pred()) return true;
    std::unique_lock<std::mutex> lk(mu_);
    if (std::chrono::steady_clock::now() >= until) return false;
    // Each wait lasts at most 20 ms, so pred is checked again even when nothing is posted.
    cv_.wait_until(lk, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)),
                   [this] { return !items_.empty(); });
  }
}

void PumpedUiQueue::close() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  items_.clear();
}

}  // namespace zgui
