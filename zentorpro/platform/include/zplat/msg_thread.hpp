#pragma once
// One worker thread with a FIFO message queue. An engine runs all of its protocol logic here:
// UI requests, serial chunks and timer events arrive as messages, so engine state needs no locks.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "zplat/pooled_thread.hpp"

namespace zplat {

class MsgThread {
 public:
  using Task = std::function<void()>;

  MsgThread();
  ~MsgThread();  // stop()
  MsgThread(const MsgThread&) = delete;
  MsgThread& operator=(const MsgThread&) = delete;

  // Queue a task; false (task dropped) once stop() has begun.
  bool post(Task task);

  // Run f on the worker and wait for its result. Runs inline when called on the worker itself.
  // After stop() the task is not run and a value-initialised result is returned.
  template <class F>
  auto call(F&& f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (onThread()) return f();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    std::future<R> fut = task->get_future();
    if (!post([task] { (*task)(); })) {
      if constexpr (std::is_void_v<R>) return; else return R{};
    }
    try {
      return fut.get();
    } catch (const std::future_error&) {  // dropped by stop() before it ran
      if constexpr (std::is_void_v<R>) return; else return R{};
    }
  }

  bool onThread() const { return std::this_thread::get_id() == id_; }
  bool running() const;
  std::size_t pending() const;

  // Drop queued tasks, let a running task finish, join. Idempotent; must not run on the worker.
  void stop();

 private:
  void loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  PooledThread thread_;
  std::thread::id id_;
};

}  // namespace zplat
