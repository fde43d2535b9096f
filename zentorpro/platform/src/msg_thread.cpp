/*
 * Runs posted tasks one at a time, in posting order, on one worker thread. post appends under mu_
 * and wakes the loop, and the loop runs each task with the lock released. stop sets stopping_,
 * takes every queued task out and joins the worker unless it is the caller.
 */
#include "zplat/msg_thread.hpp"

namespace zplat {

MsgThread::MsgThread() {
  std::promise<void> started;
  auto ready = started.get_future();
  // Capturing the local promise by reference holds only because ready.wait() keeps the constructor
  // from returning until set_value has run.
  thread_ = PooledThread([this, &started] {
    id_ = std::this_thread::get_id();
    started.set_value();
    loop();
  });
  ready.wait();
}

MsgThread::~MsgThread() { stop(); }

bool MsgThread::post(Task task) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

bool MsgThread::running() const {
  std::lock_guard<std::mutex> lk(mu_);
  return !stopping_;
}

std::size_t MsgThread::pending() const {
  std::lock_guard<std::mutex> lk(mu_);
  return queue_.size();
}

void MsgThread::loop() {
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
      // Stopping wins over queued tasks.
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

void MsgThread::stop() {
  std::deque<Task> dropped;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  if (thread_.joinable() && !onThread()) thread_.join();
  // dropped tasks are destroyed here, outside the lock (a pending call() sees broken_promise)
}

}  // namespace zplat
