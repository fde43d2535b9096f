#pragma once
// The external reset program as a process group of its own, free of Python.
//
// The configured program is shell text, and a shell may leave children behind: one that outlived
// the line's wait could reset the board in the middle of the line's next command and keep the
// caller's output open. So the program runs in a new process group, and the whole group ends with
// the wait, however the wait ends: the program's own exit, an interrupt of the host, or any error
// the host raises while it waits. It also ends when the process that started it ends in any way
// (a signal that kills it, SIGKILL included, or an interpreter that exits while a line thread
// still waits), without any code of that process running: a guard process, the leader of the
// program's group, watches the starting process by a pidfd beside a lifeline whose other end the
// starting process holds (a fork of the host may copy that end, never the guard's pidfd). The
// guard stops the group when the program ends, or earlier on a word on the lifeline, and reports
// on the lifeline too. A guard killed from outside is noticed: the starting process stops the
// group itself and the wait fails with kResetGuardLost.
#include <stdexcept>
#include <string>
#include <vector>

#include "tarvok/host_state.hpp"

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

// Thrown out of a wait that the host's interrupt or shutdown ended on a thread where the host's
// own interrupt is not raised (any thread but the interpreter's main thread).
struct HostInterrupted : std::runtime_error {
  HostInterrupted() : std::runtime_error("the host was interrupted") {}
};

// Where the program's output and error go: the relay writes what the program prints to these
// descriptors as it comes (the process's own output and error by default).
struct ProgramOutputs {
  int out = 1;
  int err = 2;
};

// Runs argv (argv[0] a path) in a new process group: its input /dev/null (a background group
// that read the terminal would stop), its output and error pipes of ours that are relayed to
// `outputs`, no other descriptor inherited, every signal at its default action. Waits for it
// and returns its status as a shell reports it (shell_status_of_returncode), kShellNotStarted
// when it could not be started, kResetGuardLost when the guard was killed before the program
// ended, or kResetSetupFailed when the program's process could not be set up (a status is taken
// only from the guard's well-formed words, never from anything the program writes). Before it
// returns, or passes an exception on, every process still in the group is stopped (TERM, KILL
// after the grace), the group itself asked whether anyone is left; what the program printed up to then is relayed, and a
// descendant that left the group keeps only a pipe nobody reads any more.
int run_reset_program(const std::vector<std::string>& argv, ProgramWaitIo& io, ProgramOutputs outputs = {});

// The guard program, started beside the module that holds run_reset_program (the host is not
// copied for it). Where it is missing, a raw fork of the host runs the guard. Both need no more
// than a few free descriptor numbers, whatever the descriptor limit.
constexpr const char* kGuardProgramName = "tarvok-reset-guard";

}  // namespace tarvok
