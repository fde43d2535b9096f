/*
 * Runs all timers on one thread. The loop finds the earliest due entry, sleeps on cv_ until then
 * or until schedule or shutdown notify, then runs the callback with mu_ released while running_
 * holds its id. cancel erases the entry and waits on doneCv_ until running_ no longer names it.
 */
#include "zplat/timer_queue.hpp"

namespace zplat {

TimerQueue::TimerQueue() : thread_([this] { loop(); }) {}

TimerQueue::~TimerQueue() { shutdown(); }

TimerQueue::Id TimerQueue::schedule(std::chrono::milliseconds due, std::chrono::milliseconds period,
                                    Callback cb) {
  if (due.count() < 0) due = std::chrono::milliseconds(0);
  if (period.count() < 0) period = std::chrono::milliseconds(0);
  Id id;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_) return 0;
    // Ids start at 1 and only grow, leaving 0 free as the failure value.
    id = nextId_++;
    timers_[id] = Entry{Clock::now() + due, period, std::move(cb)};
  }
  cv_.notify_all();
  return id;
}

void TimerQueue::cancel(Id id) {
  if (id == 0) return;
  std::unique_lock<std::mutex> lk(mu_);
  timers_.erase(id);
  // A callback cancelling itself would otherwise wait on its own return.
  if (std::this_thread::get_id() == thread_.get_id()) return;
  doneCv_.wait(lk, [&] { return running_ != id; });
}

void TimerQueue::shutdown() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Returns early only after a join; a call from the timer thread leaves the thread joinable, so
    // a later outside call still joins.
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
    timers_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) thread_.join();
}

void TimerQueue::loop() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stopping_) {
    if (timers_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto next = timers_.begin();
    // Linear scan: the map is ordered by id, not by due time.
    for (auto it = timers_.begin(); it != timers_.end(); ++it)
      if (it->second.due < next->second.due) next = it;
    auto now = Clock::now();
    if (next->second.due > now) {
      const auto due = next->second.due;  // the entry may be cancelled while we wait
      cv_.wait_until(lk, due);
      continue;
    }
    Id id = next->first;
    Callback cb = next->second.cb;  // copy: the entry may be cancelled while it runs
    if (next->second.period.count() > 0) {
      auto due = next->second.due + next->second.period;
      if (due <= now) {  // late: merge the missed firings, keep the phase
        // Example: period 100, previous due 0, now 350. The next due of 100 is already past, so
        // behind = 250/100 + 1 = 3 and due becomes 400.
        auto behind = (now - due) / next->second.period + 1;
        due += behind * next->second.period;
      }
      next->second.due = due;
    } else {
      timers_.erase(next);
    }
    running_ = id;
    lk.unlock();
    cb();
    lk.lock();
    running_ = 0;
    doneCv_.notify_all();
  }
}

}  // namespace zplat
