#pragma once
// The line control's reset decision and the external reset command, free of Python: the inputs
// are asked for lazily, in the order the decision reads them, so a caller's side effects (the
// board-status read logs a line) happen exactly when the decision needs them.
#include <functional>
#include <string>
#include <vector>

namespace tarvok {

enum class Policy { Zero, One, Other };  // args.reset: 0, 1, anything else

struct ResetInputs {
  std::function<bool()> extern_set;   // externreset present and not ""
  std::function<bool()> forced;       // way == 1
  std::function<Policy()> policy;     // args.reset
  std::function<bool()> skip;         // skipconnect present and not 0
  std::function<bool()> board_reset;  // board status == BoardStatusReset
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

ResetRow decide_reset(const ResetInputs& in);

// Whether a row runs a pin sequence and marks the board reset.
bool row_resets_pins(ResetRow row);

// The external reset's own decision (extern_set is not asked):
//   RunForced   - way 1: run, command line logged at normal level
//   RunPolicy   - policy 0, board not reset, no straight download: run, command line at debug
//   SkipStraight- policy 0 with a straight download
//   AlreadyReset- policy 0, board already reset
//   SkipPolicy  - any other policy (1 included): "ResetBoardExtern skip for straight download"
enum class ExternAction { RunForced, RunPolicy, SkipStraight, AlreadyReset, SkipPolicy };

ExternAction decide_external(const ResetInputs& in);

// The argv that runs the configured command with the port and the configuration file as
// literal arguments: the configured text stays shell syntax (a program with fixed arguments of
// its own), while the port and path can never change what the shell runs.
//   /bin/sh -c '<command> "$@"' sh --portnum <port> [--cfgfile <path>]
// An empty path gives no --cfgfile pair.
std::vector<std::string> external_reset_argv(const std::string& command, const std::string& port,
                                             const std::string& cfgfile);

// The result of a finished program as a shell reports it: the exit code (0..255), 128 + n after
// signal n (a negative return code -n).
int external_reset_status(int returncode);

// The result when the shell itself could not be started.
constexpr int kShellNotStarted = 127;

}  // namespace tarvok
