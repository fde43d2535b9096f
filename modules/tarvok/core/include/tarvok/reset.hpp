#pragma once
// The line control's reset decision and the external reset command, free of Python. The inputs
// are asked for as the decision reads them, so a host's side effects (the board-status read logs
// a line) happen exactly when the decision needs them.
//
// The board status is the decision's memory: under policy 0 a board marked reset is left alone.
// A line operation that fails after the agent boot started marks the board not reset, so the
// next command resets it instead of talking to an agent that may no longer listen.
#include <cstdint>
#include <string>
#include <vector>

#include "mcore/log_level.hpp"

namespace tarvok {

// After the external reset program, before the line goes on: the board's power and reset
// settle, whatever the program's status.
constexpr double kExternalResetSettleSeconds = 0.5;

enum class Policy { Zero, One, Other };  // args.reset: 0, 1, anything else

class ResetQuery {
 public:
  virtual ~ResetQuery() = default;
  virtual bool externSet() = 0;   // externreset present and not ""
  virtual bool forced() = 0;      // way == 1
  virtual Policy policy() = 0;    // args.reset
  virtual bool skip() = 0;        // skipconnect present and not 0
  virtual bool boardReset() = 0;  // board status == BoardStatusReset
};

// The rows of the decision:
//   External      - run the external reset (it decides again, see decide_external)
//   Forced        - way 1: pin reset, board marked reset
//   SkipStraight  - policy 0 with a straight download: log the skip, nothing else
//   AlreadyReset  - policy 0, board already reset: nothing
//   ResetOnce     - policy 0, board not reset: pin reset, board marked reset
//   ResetAlways   - policy 1: pin reset, board marked reset
//   NoReset       - any other policy: log the skip, release the pins
enum class ResetRow { External, Forced, SkipStraight, AlreadyReset, ResetOnce, ResetAlways, NoReset };

ResetRow decide_reset(ResetQuery& in);

// Whether a row runs a pin sequence and marks the board reset.
bool row_resets_pins(ResetRow row);

// The external reset's own decision (externSet is not asked):
//   RunForced   - way 1: run, command line logged at normal level
//   RunPolicy   - policy 0, board not reset, no straight download: run, command line at debug
//   SkipStraight- policy 0 with a straight download
//   AlreadyReset- policy 0, board already reset
//   SkipPolicy  - any other policy (1 included): "ResetBoardExtern skip for straight download"
enum class ExternAction { RunForced, RunPolicy, SkipStraight, AlreadyReset, SkipPolicy };

ExternAction decide_external(ResetQuery& in);

// ---- the reset decision as the line control runs it -------------------------------------------

class ResetBoardIo : public ResetQuery {
 public:
  virtual void log(mcore::Level level, const std::string& text) = 0;
  virtual void runExternal() = 0;  // the line control's external reset; its result is the host's
  virtual void runPins() = 0;      // the line control's forced pin reset; its result is not read
  virtual void markReset() = 0;    // board status = BoardStatusReset
  virtual void releasePins() = 0;  // args.ser.dtr = 0, then args.ser.rts = 0
};

// Runs the decision's row. A pin reset marks the board reset whatever the sequence gave (its
// failure shows in its own log lines); the caller returns the external reset's result for
// ResetRow::External and 0 otherwise.
ResetRow reset_board(ResetBoardIo& io);

// ---- the external reset command ------------------------------------------------------------

class ExternalResetIo : public ResetQuery {
 public:
  virtual void log(mcore::Level level, const std::string& text) = 0;
  // The pieces of the command line, read before anything is decided (a piece that is not text
  // fails here, before anything runs). An empty configuration file counts as none.
  virtual std::string command() = 0;     // args.externreset
  virtual std::string portName() = 0;    // args.ser.port
  virtual std::string configFile() = 0;  // the top configuration file, "" when none
  // Runs the program with external_reset_argv and waits for it: its status as a shell reports it.
  // May throw HostInterrupted: the wait was ended by the host's interrupt on a line thread.
  virtual int runProgram() = 0;
  virtual int breakCode() = 0;  // the line's result when that happens (a download break)
  virtual void sleep(double seconds) = 0;
  virtual void markReset() = 0;  // board status = BoardStatusReset
};

struct ExternalResult {
  int status;  // 0, or the program's non-zero status
  bool reset;  // the program ran and ended with 0: the board is reset
};

ExternalResult reset_board_external(ExternalResetIo& io);

// The command line as the log shows it: the configured command, " --portnum " and the port, and
// " --cfgfile " and the path when one is set.
std::string external_reset_command_line(const std::string& command, const std::string& port,
                                        const std::string& cfgfile);

// The argv that runs the configured command with the port and the configuration file as
// literal arguments: the configured text stays shell syntax (a program with fixed arguments of
// its own), while the port and path can never change what the shell runs.
//   /bin/sh -c '<command> "$@"' sh --portnum <port> [--cfgfile <path>]
// An empty path gives no --cfgfile pair.
std::vector<std::string> external_reset_argv(const std::string& command, const std::string& port,
                                             const std::string& cfgfile);

// The result of a finished program as a shell reports it: the exit code (0..255), 128 + n after
// signal n (a negative return code -n).
int shell_status_of_returncode(int returncode);

// The result when the shell itself could not be started.
constexpr int kShellNotStarted = 127;

// The result when the process that guards the program's group was killed from outside before the
// program ended (the group is stopped all the same). No shell status is above 255.
constexpr int kResetGuardLost = 256;

// The result when the program's process could not be set up (its descriptors, its signals, its
// group): the program did not run, and nothing of it is left.
constexpr int kResetSetupFailed = 257;

}  // namespace tarvok
