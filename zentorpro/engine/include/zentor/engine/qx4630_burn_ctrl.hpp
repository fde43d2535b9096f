#pragma once
// Console-command engine (chip type 0): wakes the board with boot frames, connects on its
// console prompt, then runs two console lines: "burn ..." followed by a YMODEM transfer of the
// current file, and "re" (reset, reconnect after 2 s).
#include <cstdint>
#include <vector>

#include "zentor/engine/burn_ctrl.hpp"

namespace zentor {

class Qx4630BurnCtrl : public BurnCtrl {
 public:
  // Boot frames by boot mode (0 ROM, 1 flash).
  static const std::vector<uint8_t>& BootFrame(BootMode bootMode);
  static constexpr const char* kBurnLine = "burn 2000000 0 7f000\n";
  static constexpr const char* kResetLine = "re\n";

  Qx4630BurnCtrl();
  ~Qx4630BurnCtrl() override;

  void SendConnectTick() override;
  void StartConnect() override;
  void OnReceiveData(uint8_t* buffer, uint32_t& length) override;
  void BuildCommandList() override;
  void OnSerialData(std::vector<uint8_t>&& chunk) override;

 protected:
  // The board has the image: result 0, then the reset line; the reconnect follows its timer.
  void OnTransferDone(uint32_t ackEnd) override;

 private:
  void OnPromptSeen();
  void RunNextCommandOrFail();
};

}  // namespace zentor
