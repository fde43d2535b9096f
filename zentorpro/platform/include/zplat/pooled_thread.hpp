#pragma once
// A thread of its own to the code that starts it (join, detach and get_id as std::thread's). By
// default it is a plain std::thread, which ends with its body. A process that starts engines by
// the thousand (a fuzz run: each with a worker, a timer and a port reader) may keep finished
// threads parked for the next body instead, as starting a thread costs more than much of what
// such an engine then does.
#include <functional>
#include <memory>
#include <thread>

namespace zplat {

class PooledThread {
 public:
  PooledThread() noexcept = default;
  explicit PooledThread(std::function<void()> body);
  // As std::thread: one still joinable when destroyed or assigned over ends the program.
  ~PooledThread();
  PooledThread(PooledThread&& other) noexcept = default;
  PooledThread& operator=(PooledThread&& other) noexcept;
  PooledThread(const PooledThread&) = delete;
  PooledThread& operator=(const PooledThread&) = delete;

  // From now on, bodies run on threads parked by finished ones, and finished threads park
  // until the process ends. Call before any PooledThread starts.
  static void KeepThreadsParked();

  bool joinable() const noexcept { return thread_.joinable() || job_ != nullptr; }
  // The id of the thread that runs the body (known as soon as it is constructed).
  std::thread::id get_id() const noexcept;
  // Waits until the body has returned and its captures are destroyed.
  void join();
  // The body runs on; nobody waits for it.
  void detach();

  struct Job;

 private:
  std::thread thread_;        // a plain thread
  std::shared_ptr<Job> job_;  // a parked thread's body
};

}  // namespace zplat
