/*
 * Gives a thread-like handle whose body runs on a fresh std::thread, or, once KeepThreadsParked
 * has been called, on a detached pool thread that is reused afterwards. The pool hands each Job to
 * an idle Parked worker or starts a new one. join on a pooled handle waits on the Job's done flag,
 * not on a thread.
 */
#include "zplat/pooled_thread.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

namespace zplat {

struct PooledThread::Job {
  std::function<void()> body;
  std::thread::id id;
  std::mutex mu;
  std::condition_variable doneCv;
  bool done = false;
};

namespace {

std::atomic<bool> g_park{false};

// One parked thread: it waits for a job, runs it, and parks again.
struct Parked {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<PooledThread::Job> job;
  std::thread::id id;
};

class Pool {
 public:
  static Pool& get() {
    // Never deleted, so detached threads that outlive static destruction never touch a destroyed
    // pool.
    static Pool* pool = new Pool();  // its threads park until the process ends
    return *pool;
  }

  void run(const std::shared_ptr<PooledThread::Job>& job) {
    Parked* w = nullptr;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!idle_.empty()) {
        w = idle_.back();
        idle_.pop_back();
      }
    }
    if (!w) {
      w = new Parked();
      std::thread t([this, w] { loop(w); });
      w->id = t.get_id();
      t.detach();
    }
    // Written before w->job is set under w->mu, so the body, which starts only after that, sees
    // the id.
    job->id = w->id;
    {
      std::lock_guard<std::mutex> lk(w->mu);
      w->job = job;
    }
    w->cv.notify_one();
  }

 private:
  void loop(Parked* w) {
    for (;;) {
      std::shared_ptr<PooledThread::Job> job;
      {
        std::unique_lock<std::mutex> lk(w->mu);
        w->cv.wait(lk, [w] { return w->job != nullptr; });
        job = std::move(w->job);
      }
      job->body();
      job->body = nullptr;  // its captures go before anyone is told it is done
      {
        std::lock_guard<std::mutex> lk(job->mu);
        job->done = true;
      }
      job->doneCv.notify_all();
      // The worker rejoins idle_ only after done is signalled and its Job reference is dropped, so
      // run never hands a new job to a worker still finishing.
      job.reset();
      std::lock_guard<std::mutex> lk(mu_);
      idle_.push_back(w);
    }
  }

  std::mutex mu_;
  std::vector<Parked*> idle_;
};

}  // namespace

void PooledThread::KeepThreadsParked() { g_park = true; }

PooledThread::PooledThread(std::function<void()> body) {
  // Only handles made after KeepThreadsParked use the pool.
  if (!g_park) {
    thread_ = std::thread(std::move(body));
    return;
  }
  job_ = std::make_shared<Job>();
  job_->body = std::move(body);
  Pool::get().run(job_);
}

PooledThread::~PooledThread() {
  // As with std::thread, destroying a handle that is still joinable ends the process.
  if (joinable()) std::terminate();
}

PooledThread& PooledThread::operator=(PooledThread&& other) noexcept {
  if (joinable()) std::terminate();
  thread_ = std::move(other.thread_);
  job_ = std::move(other.job_);
  return *this;
}

std::thread::id PooledThread::get_id() const noexcept {
  if (thread_.joinable()) return thread_.get_id();
  return job_ ? job_->id : std::thread::id();
}

void PooledThread::detach() {
  if (thread_.joinable()) thread_.detach();
  // For a pooled handle this only drops the Job reference; the body keeps running on its pool
  // thread.
  job_.reset();
}

void PooledThread::join() {
  if (thread_.joinable()) {
    thread_.join();
    return;
  }
  // Moving job_ out makes a second join return at once.
  std::shared_ptr<Job> job = std::move(job_);
  if (!job) return;
  std::unique_lock<std::mutex> lk(job->mu);
  job->doneCv.wait(lk, [&] { return job->done; });
}

}  // namespace zplat
