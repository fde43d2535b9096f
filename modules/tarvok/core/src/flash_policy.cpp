/*
 * Maps optional recovery inputs to a recover-or-not decision with its log text, and maps each
 * opening operation to one fixed Opening held in static storage.
 */
#include "tarvok/flash_policy.hpp"

namespace tarvok {

RecoverDecision decide_recover(const RecoverInputs& in) {
  // When present and set, the no-recovery input outranks every other input; an absent value counts
  // as not set.
  if (in.norecovery_is_1.value_or(false)) return {false, "LPCTryRecover not allow for multi download"};
  // An absent CLI flag enables recovery without consulting recover_en; only a present, set flag
  // lets recover_en decide.
  if (!in.cli_flag_is_1.has_value()) return {true, "LPCTryRecover enable"};
  if (!*in.cli_flag_is_1) return {true, "LPCTryRecover enable, cli_flag not set"};
  if (in.recover_en_is_1.value_or(false)) return {true, "LPCTryRecover configured"};
  return {false, "LPCTryRecover not allow"};
}

const Opening& opening_of(OpeningOp op) {
  static const Opening kTryConnect{"TryConnect failed(0x%x)", nullptr, 0, false, false, true};
  static const Opening kBurn{"Burn Failed(0x%x)", "burn", 0, false, false, true};
  static const Opening kBurnOne{"Burn Failed(0x%x)", "burnone", 0, true, false, true};
  static const Opening kBurnAgNoDetect{"Burn Failed(0x%x)", nullptr, 1, true, false, true};
  static const Opening kBurnAgDetect{"Burn Failed(0x%x)", nullptr, 1, false, true, true};
  static const Opening kIdle{"IdleSyncDetect Failed(0x%x)", nullptr, 1, true, false, false};
  // The returned references point at function-local statics, so they stay valid for the life of
  // the program. IdleSyncDetect, and any value not listed, falls through to kIdle.
  switch (op) {
    case OpeningOp::TryConnect: return kTryConnect;
    case OpeningOp::Burn: return kBurn;
    case OpeningOp::BurnOne: return kBurnOne;
    case OpeningOp::BurnAgNoDetect: return kBurnAgNoDetect;
    case OpeningOp::BurnAgDetect: return kBurnAgDetect;
    case OpeningOp::IdleSyncDetect: break;
  }
  return kIdle;
}

}  // namespace tarvok
