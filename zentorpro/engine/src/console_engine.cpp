#include "zentor/engine/console_engine.hpp"

#include <algorithm>
#include <string>

#include "engine_internal.hpp"
#include "zentor/text_utils.hpp"
#include "zentor/ymodem_blocks.hpp"
#include "zplat/serial_port.hpp"

namespace zentor {

const std::vector<uint8_t>& ConsoleBurnCtrl::BootFrame(int mode) {
  static const std::vector<uint8_t> rom = {0xEF, 0xBE, 0xAD, 0xDE, 0x01, 0x00, 0x42,
                                           0x20, 0x03, 0x00, 0x00, 0x00, 0x02};
  static const std::vector<uint8_t> flash = {0xEF, 0xBE, 0xAD, 0xDE, 0x01, 0x00, 0x63,
                                             0x30, 0x04, 0x00, 0x00, 0x00, 0x03};
  return mode != 0 ? flash : rom;
}

ConsoleBurnCtrl::ConsoleBurnCtrl() = default;

ConsoleBurnCtrl::~ConsoleBurnCtrl() { Shutdown(); }

void ConsoleBurnCtrl::StartConnect() {
  ZENTOR_ON_WORKER(StartConnect());
  const bool secure = secureConnect == 1;
  SetState(secure ? 5 : 4);
  connectInterval = secure ? 12 : 10;
  Port().setDeliveryThreshold(secure ? 0 : 50);
  ArmTimer(kStateSlot, secure ? burn_event::kSecureConnect : burn_event::kConsoleConnect,
           Scaled(60000), 0);
  expectedPrompt = bootMode != 0 ? kPromptUser : kPromptRoot;
}

void ConsoleBurnCtrl::SendConnectTick() {
  ZENTOR_ON_WORKER(SendConnectTick());
  if (burnState.load() >= 7) {
    const uint8_t etx = 0x03;
    SendData(&etx, 1);
  } else {
    SendData(BootFrame(bootMode));
  }
}

void ConsoleBurnCtrl::BuildCommandList() {
  ZENTOR_ON_WORKER(BuildCommandList());
  commandList = {kBurnLine, kResetLine};
  commandTypes = {kCmdTransfer, kCmdClosing};
  commandIndex = 0;
}

void ConsoleBurnCtrl::OnSerialData(std::vector<uint8_t>&& chunk) {
  if (burnState.load() == 0) return;  // idle: dropped
  const size_t m = std::min<size_t>(chunk.size(), kBufferSize);
  if (burnState.load() >= 7)
    AppendText(std::string_view(reinterpret_cast<const char*>(chunk.data()), m));
  AppendRx(chunk.data(), m);
  rxConsumed = 0;
  OnReceiveData(rxBuffer.data(), rxLength);
  if (rxConsumed) ClearRx();
  ReplaceLogViewIfTooLong();
}

void ConsoleBurnCtrl::OnReceiveData(uint8_t* buffer, uint32_t& length) {
  if (!buffer || length > kBufferSize) return;
  switch (burnState.load()) {
    case 4: {
      const std::string& prompt = expectedPrompt;
      const auto* begin = reinterpret_cast<const char*>(buffer);
      if (!prompt.empty() &&
          std::search(begin, begin + length, prompt.begin(), prompt.end()) != begin + length) {
        OnPromptSeen();
        return;
      }
      // Keep only a tail that may hold the start of a prompt split over chunks, so a chatty
      // board never makes every chunk move the whole buffer.
      const size_t keep = prompt.size() + 1;
      if (length > keep) RemoveRx(0, length - keep);
      return;
    }
    case 5:  // secure connect: ended by its time-out or a disconnect
      return;
    case 7:
      rxConsumed = 1;
      return;
    case 14:
      if (ContainsByte(buffer, length, ymodem::kAck)) {
        OnTransferAcked();
        return;
      }
      BaseReceive(buffer, length);
      return;
    default:
      if (burnState.load() >= 9 && burnState.load() <= 13) BaseReceive(buffer, length);
      return;
  }
}

void ConsoleBurnCtrl::OnPromptSeen() {
  StopTimers();
  EnterConnected();
  AppendLog("connect success");
  if (autoBurn) {
    SetResult(burn_result::kBurning);
    RunNextCommandOrFail();
  }
}

void ConsoleBurnCtrl::OnTransferAcked() {
  StopStateTimer();
  blockNumber = 0;
  SetState(7);
  rxConsumed = 1;
  // The board has the image: record the result before anyone is told the job is over, then
  // reset the board; the reconnect follows from the "re" line's timer.
  SetResult(burn_result::kPass);
  RunNextCommandOrFail();
  RequestCloseIfOwned();
}

void ConsoleBurnCtrl::RunNextCommandOrFail() {
  const int r = SendNextCommand();
  if (r == burn_ret::kNoFile) {
    // An automated start that cannot open its file must not leave the engine idle for ever.
    Fail("Open file fail!", burn_result::kFileError, false);
  }
}

}  // namespace zentor
