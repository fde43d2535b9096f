// The engines pause between two sends so that a real board can settle: at least 1 ms however
// far the time-outs are scaled, and a run makes about one. The rig's board answers at once and
// a run's timer events wait until its input is played, so those pauses wait for nothing there:
// while a run plays on the engine's worker, a pause of up to 1 ms only lets other threads run.
// Every other sleep of the process (and any on that thread outside a run) is a real one.
#include <sched.h>
#include <time.h>

#include <cerrno>

#include "engine_fuzz_rig.hpp"

namespace enginefuzz {
thread_local bool tPlaying = false;
}

// Replaces the C library's, which std::this_thread::sleep_for calls.
extern "C" int nanosleep(const struct timespec* req, struct timespec* rem) {
  const bool pause = req && req->tv_sec == 0 && req->tv_nsec >= 0 && req->tv_nsec <= 1000000;
  if (pause && enginefuzz::tPlaying) {
    ::sched_yield();
    return 0;
  }
  const int err = ::clock_nanosleep(CLOCK_REALTIME, 0, req, rem);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}
