#include "tarvok/reset.hpp"

namespace tarvok {

ResetRow decide_reset(const ResetInputs& in) {
  if (in.extern_set()) return ResetRow::External;
  if (in.forced()) return ResetRow::Forced;
  Policy p = in.policy();
  if (p == Policy::Zero) {
    if (in.skip()) return ResetRow::SkipStraight;
    if (in.board_reset()) return ResetRow::AlreadyReset;
    return ResetRow::ResetOnce;
  }
  // The policy is read again for the next test, as a host object may answer differently.
  if (in.policy() == Policy::One) return ResetRow::ResetAlways;
  return ResetRow::NoReset;
}

bool row_resets_pins(ResetRow row) {
  return row == ResetRow::Forced || row == ResetRow::ResetOnce || row == ResetRow::ResetAlways;
}

ExternAction decide_external(const ResetInputs& in) {
  if (in.forced()) return ExternAction::RunForced;
  if (in.policy() != Policy::Zero) return ExternAction::SkipPolicy;
  if (in.skip()) return ExternAction::SkipStraight;
  if (in.board_reset()) return ExternAction::AlreadyReset;
  return ExternAction::RunPolicy;
}

std::vector<std::string> external_reset_argv(const std::string& command, const std::string& port,
                                             const std::string& cfgfile) {
  std::vector<std::string> argv{"/bin/sh", "-c", command + " \"$@\"", "sh", "--portnum", port};
  if (!cfgfile.empty()) {
    argv.push_back("--cfgfile");
    argv.push_back(cfgfile);
  }
  return argv;
}

int external_reset_status(int returncode) { return returncode >= 0 ? returncode : 128 - returncode; }

}  // namespace tarvok
