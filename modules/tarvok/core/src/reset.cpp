/*
 * Chooses and carries out a board reset. decide_reset ranks the host's answers into a ResetRow,
 * and reset_board acts on that row with pins or an external run. reset_board_external runs a
 * configured program with the port and an optional config file. It turns the program's status or
 * an interrupt into an ExternalResult and marks the board reset only on status 0. Helpers build
 * the logged command line and the shell argv, and convert return codes to shell statuses.
 */
#include "tarvok/reset.hpp"
#include "tarvok/reset_program.hpp"

namespace tarvok {

using mcore::Level;

ResetRow decide_reset(ResetQuery& in) {
  // External outranks Forced, and Forced outranks the policy. Under Zero, skip is checked before
  // the already-reset test.
  if (in.externSet()) return ResetRow::External;
  if (in.forced()) return ResetRow::Forced;
  Policy p = in.policy();
  if (p == Policy::Zero) {
    if (in.skip()) return ResetRow::SkipStraight;
    if (in.boardReset()) return ResetRow::AlreadyReset;
    return ResetRow::ResetOnce;
  }
  // The policy is read again for the next test, as a host object may answer differently.
  if (in.policy() == Policy::One) return ResetRow::ResetAlways;
  return ResetRow::NoReset;
}

// True exactly for the rows that reset_board handles with runPins and markReset.
bool row_resets_pins(ResetRow row) {
  return row == ResetRow::Forced || row == ResetRow::ResetOnce || row == ResetRow::ResetAlways;
}

// Unlike decide_reset, any policy other than Zero is skipped here unless the reset is forced.
ExternAction decide_external(ResetQuery& in) {
  if (in.forced()) return ExternAction::RunForced;
  if (in.policy() != Policy::Zero) return ExternAction::SkipPolicy;
  if (in.skip()) return ExternAction::SkipStraight;
  if (in.boardReset()) return ExternAction::AlreadyReset;
  return ExternAction::RunPolicy;
}

static const char kSkipStraight[] = "ResetBoard skip for straight download";

ResetRow reset_board(ResetBoardIo& io) {
  const ResetRow row = decide_reset(io);
  switch (row) {
    case ResetRow::External:
      io.runExternal();
      io.releasePins();
      break;
    case ResetRow::SkipStraight:
      io.log(Level::Log, kSkipStraight);
      break;
    case ResetRow::AlreadyReset:
      break;
    case ResetRow::NoReset:
      // SkipStraight and NoReset log the same text, but only NoReset releases the pins.
      io.log(Level::Log, kSkipStraight);
      io.releasePins();
      break;
    case ResetRow::Forced:
    case ResetRow::ResetOnce:
    case ResetRow::ResetAlways:
      io.runPins();
      io.markReset();
      break;
  }
  return row;
}

std::string external_reset_command_line(const std::string& command, const std::string& port,
                                        const std::string& cfgfile) {
  std::string line = command + " --portnum " + port;
  if (!cfgfile.empty()) line += " --cfgfile " + cfgfile;
  return line;
}

ExternalResult reset_board_external(ExternalResetIo& io) {
  const std::string command = io.command();
  const std::string port = io.portName();
  // The line is built before the decision, so command, port and config file are read from io even
  // when the reset is skipped.
  const std::string line = external_reset_command_line(command, port, io.configFile());
  switch (decide_external(io)) {
    case ExternAction::SkipStraight:
      io.log(Level::Log, kSkipStraight);
      return {0, false};
    case ExternAction::AlreadyReset:
      return {0, false};
    case ExternAction::SkipPolicy:
      io.log(Level::Log, "ResetBoardExtern skip for straight download");
      return {0, false};
    case ExternAction::RunForced:
      io.log(Level::Log, "ResetBoardExtern start");
      io.log(Level::Log, "ResetBoardExtern:" + line + " ");
      break;
    case ExternAction::RunPolicy:
      io.log(Level::Log, "ResetBoardExtern start");
      io.log(Level::Debug, line + " ");
      break;
  }
  int status = 0;
  bool interrupted = false;
  try {
    status = io.runProgram();
  } catch (const HostInterrupted&) {
    interrupted = true;  // the host's end may stop this thread in the log line: not in a handler
  }
  if (interrupted) {
    // The host is interrupted or shutting down while this line waits on a thread of its own:
    // the line fails as a break, at once.
    io.log(Level::Error, "ResetBoardExtern interrupted");
    return {io.breakCode(), false};
  }
  // The settle sleep follows every finished program, whatever its status, but not an interrupt.
  io.sleep(kExternalResetSettleSeconds);
  if (status == kResetGuardLost) {
    io.log(Level::Error, "ResetBoardExtern failed, the guard of the reset program was killed, ret = " +
                             std::to_string(status));
    return {status, false};
  }
  if (status == kResetSetupFailed) {
    io.log(Level::Error, "ResetBoardExtern failed, the reset program's process could not be set up, ret = " +
                             std::to_string(status));
    return {status, false};
  }
  if (status != 0) {
    io.log(Level::Error, "ResetBoardExtern failed, ret = " + std::to_string(status));
    return {status, false};
  }
  io.log(Level::Log, "ResetBoardExtern finish");
  io.markReset();
  return {0, true};
}

std::vector<std::string> external_reset_argv(const std::string& command, const std::string& port,
                                             const std::string& cfgfile) {
  // "$@" with "sh" as $0 passes --portnum, the port and the config pair as separate arguments that
  // the shell neither splits nor expands. For example, command rst gives sh -c 'rst "$@"' sh
  // --portnum <port>.
  std::vector<std::string> argv{"/bin/sh", "-c", command + " \"$@\"", "sh", "--portnum", port};
  if (!cfgfile.empty()) {
    argv.push_back("--cfgfile");
    argv.push_back(cfgfile);
  }
  return argv;
}

// A negative code -N, a process ended by signal N, becomes 128+N: -9 gives 137. Zero and positive
// codes pass unchanged.
int shell_status_of_returncode(int returncode) { return returncode >= 0 ? returncode : 128 - returncode; }

}  // namespace tarvok
