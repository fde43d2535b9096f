#pragma once
// Decisions of the flash engine that need no Python: whether an LPC sync may be tried after a
// failed agent download, and the parameters by which the line operations open a line.
#include <optional>

namespace tarvok {

// The optional fields the recovery decision reads; an absent field is nullopt. Each value is
// "equals 1" as the host compares it.
struct RecoverInputs {
  std::optional<bool> norecovery_is_1;  // mului_norecovery == 1
  std::optional<bool> cli_flag_is_1;    // cli_flag == 1
  std::optional<bool> recover_en_is_1;  // lpc_recover_en == 1
};

struct RecoverDecision {
  bool allowed;
  const char* text;  // the one line the decision logs
};

// First matching row decides: the host forbids it; outside command-line mode it is allowed;
// in command-line mode only the configuration allows it.
RecoverDecision decide_recover(const RecoverInputs& in);

// How one line operation opens its line.
enum class OpeningOp { TryConnect, Burn, BurnOne, BurnAgNoDetect, BurnAgDetect, IdleSyncDetect };

struct Opening {
  const char* fail_text;          // logged with the code when the line check or the reset fails
  const char* snapshot;           // LineOpSnap operation name, or nullptr
  int way;                        // FlashOpResetBoard's way: 1 forces the reset
  bool close_after_failed_reset;
  bool kept_open_by_reset;        // the detect-mode pulse leaves the port open; no OpenSer
  bool detection;                 // runs the boot detection
};

const Opening& opening_of(OpeningOp op);

}  // namespace tarvok
