#pragma once
// What the reset program's two sides share: the guard's words on the lifeline, its descriptors,
// and the async-signal-safe pieces (reset_guard.cpp) that the starting process uses too.
#include <signal.h>
#include <sys/types.h>

#include <cstdint>

#include "tarvok/reset_program.hpp"

namespace tarvok {
namespace reset_guard {

// How often the wait looks for an interrupt that did not wake it (a signal that reached another
// thread, or one that came just before the wait slept).
constexpr int kCheckSliceMs = 50;
// The longest pause between two looks at a group that is being stopped.
constexpr int kScanPauseMaxMs = 50;

// One word of the guard on the lifeline, sent whole in one send: a tag that names its kind and a
// value whose range the tag fixes. The starting process takes nothing else from the lifeline.
struct Word {
  std::uint32_t tag;
  std::int32_t value;
};
enum : std::uint32_t {
  kStatus = 0x52d7a101,  // the program ended: its status as a shell reports it, 0..255
  kNotStarted,           // the program could not be started: the exec's errno
  kSetupFailed,          // the guard or the program's child could not be set up: the step (SetupStep)
  kStopped,              // nothing of the group is left: 0
  kKilling,              // the guard sends the group the KILL that ends the guard too: 0
};
enum SetupStep : std::int32_t {
  kStepGroup = 1,       // the guard leading a group of its own
  kStepSignals,         // signal actions and mask
  kStepDescriptors,     // the guard's descriptors in their places, nothing else of the host
  kStepWatch,           // the subreaper, the signalfd, the starter's pidfd or death signal
  kStepProgramPipe,     // the pipe on which the program's child reports its exec
  kStepProgramFork,     // the program's process
  kStepProgramOutputs,  // the program's signals, output and error in the program's child
  kStepLast = kStepProgramOutputs,
};
constexpr std::int32_t kLargestErrno = 4095;

// The starting process's byte on the lifeline: the wait is over, stop the group now.
constexpr char kStopByte = 's';

// The guard's descriptors once it set itself up: the lifeline's end (the stop byte comes in, the
// guard's words go out) and the write ends of the program's output and error pipes.
constexpr int kLifeFd = 3, kOutFd = 4, kErrFd = 5;

// Reads a non-negative decimal number at `text`; where its digits end, or nullptr when there is
// no digit or it does not fit a long. Async-signal-safe.
const char* parse_number(const char* text, long* value);

// Whether a member of group `pgid` other than `except` is running (zombies do not count): 1 yes,
// 0 no, -1 where /proc cannot tell.
int group_has_members(int pgid, int except);

double now_seconds();
void sleep_ms(int ms);

// Whether the group `watch` looks at is empty within `seconds`. `watch` knows whether it is empty
// and how to wait for a change.
template <class Watch>
bool group_empty_within(Watch& watch, double seconds) {
  const double deadline = now_seconds() + seconds;
  for (int pause = 1;; pause = pause * 2 < kScanPauseMaxMs ? pause * 2 : kScanPauseMaxMs) {
    if (watch.empty()) return true;
    const double left = deadline - now_seconds();
    if (left <= 0) return false;
    watch.wait(left * 1000 < pause ? static_cast<int>(left * 1000) + 1 : pause);
  }
}

// Stops every member of group `pgid`: TERM, so each can let go of what it holds, then KILL when
// some are still there after the grace (before_kill runs first: the KILL may end the caller).
// `watch.signal(sig)` sends it to the group.
template <class Watch, class BeforeKill>
void stop_group(Watch& watch, BeforeKill before_kill) {
  if (watch.empty()) return;
  watch.signal(SIGTERM);
  if (group_empty_within(watch, kResetProgramGraceSeconds)) return;
  before_kill();
  watch.signal(SIGKILL);
  group_empty_within(watch, kResetProgramKillWaitSeconds);
}

// What the spawned guard's first moments need, and what they left.
struct GuardStart {
  const char* path;
  char* const* argv;
  int fds[3];      // the lifeline's end, the output's and the error's
  int exec_errno;  // the exec's, when it failed
  int failed_step; // a SetupStep when the set-up before the exec failed
};

// The spawned guard before its exec (a clone that shares the starting process's memory).
int guard_before_exec(void* start);

// The guard's body: runs argv (argv[0] a path) as the program of the group it leads, reports on
// `life` and stops the group when the program ends, when told on `life`, or when process
// `starter`, its parent, is gone. `out` and `err` are its ends of the program's pipes. Its
// descriptors may be anywhere, 0 to 2 included: it puts them in their places itself.
[[noreturn]] void run_guard(char* const* argv, int starter, int life, int out, int err);

}  // namespace reset_guard
}  // namespace tarvok
