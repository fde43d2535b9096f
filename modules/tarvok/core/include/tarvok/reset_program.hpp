#pragma once
// The external reset program as a process group of its own, free of Python.
//
// The configured program is shell text, and a shell may leave children behind: one that outlived
// the line's wait could reset the board in the middle of the line's next command and keep the
// caller's output open. So the program runs in a new process group, and the whole group ends with
// the wait, however the wait ends: the program's own exit, an interrupt of the host, or any error
// the host raises while it waits.
#include <string>
#include <vector>

namespace tarvok {

// Whatever is left of the group gets TERM first, so it can let go of what it holds, and KILL
// when it is still there after this long (real time: it is no protocol time-out).
constexpr double kResetProgramGraceSeconds = 0.5;
// How long a killed group may take to be gone before the stop gives up on it (a process stuck
// in the kernel cannot be killed at once).
constexpr double kResetProgramKillWaitSeconds = 2.0;

class ProgramWaitIo {
 public:
  virtual ~ProgramWaitIo() = default;
  // Asked again and again while the program runs; throws to abandon the wait (the host's
  // interrupt). The group is stopped before the exception leaves run_reset_program.
  virtual void checkInterrupt() = 0;
};

// Runs argv (argv[0] a path) in a new process group: its input /dev/null (a background group
// that read the terminal would stop), its output and error the caller's, no other descriptor
// inherited, the signals the host ignores for itself back at their defaults. Waits for it and
// returns its status as a shell reports it (external_reset_status), or kShellNotStarted when it
// could not be started. Before it returns, or passes an exception of `io` on, every process
// still in the group is stopped (TERM, KILL after the grace) and the program is reaped.
int run_reset_program(const std::vector<std::string>& argv, ProgramWaitIo& io);

// Whether process group `pgid` has a member that is not a zombie.
bool group_alive(int pgid);

}  // namespace tarvok
