// The console engine: its boot frames, console lines and connect time-outs are here, the
// YMODEM send of the file is the shared sender (ymodem_sender.cpp).
#include "zentor/engine/qx4630_burn_ctrl.hpp"

#include <algorithm>
#include <string>

#include "burn_protocol.hpp"
#include "engine_internal.hpp"
#include "zentor/frames.hpp"
#include "zentor/ymodem_blocks.hpp"
#include "zplat/serial_port.hpp"

namespace zentor {

namespace {
// Bytes gathered before a chunk is handed over while waiting for the prompt: a whole prompt
// line arrives in one chunk.
constexpr int kPromptDeliveryThreshold = 50;
}  // namespace

const std::vector<uint8_t>& Qx4630BurnCtrl::BootFrame(BootMode mode) {
  static const std::vector<uint8_t> rom = BuildBootFrame(kRomBootKey);
  static const std::vector<uint8_t> flash = BuildBootFrame(kFlashBootKey);
  return mode != BootMode::kRomBoot ? flash : rom;
}

Qx4630BurnCtrl::Qx4630BurnCtrl() = default;

Qx4630BurnCtrl::~Qx4630BurnCtrl() { Shutdown(); }

void Qx4630BurnCtrl::StartConnect() {
  ZENTOR_ON_WORKER(StartConnect());
  const bool secure = burnOptions.secureConnect;
  SetState(secure ? EngineState::kSecureConnect : EngineState::kConnectConsole);
  burnOptions.connectInterval = secure ? protocol::kSecureConnectTickMs : protocol::kConnectTickMs;
  Port().SetDeliveryThreshold(secure ? protocol::kConnectedDeliveryThreshold
                                     : kPromptDeliveryThreshold);
  ArmTimer(kStateSlot, secure ? burn_event::kSecureConnect : burn_event::kConsoleConnect,
           Scaled(protocol::kConnectMs), 0);
  expectedPrompt = burnOptions.bootMode != BootMode::kRomBoot ? kPromptUser : kPromptRoot;
}

void Qx4630BurnCtrl::SendConnectTick() {
  ZENTOR_ON_WORKER(SendConnectTick());
  if (IsPastConnect(burnState.load())) {
    SendData(&protocol::kEtx, 1);
  } else {
    SendData(BootFrame(burnOptions.bootMode));
  }
}

void Qx4630BurnCtrl::BuildCommandList() {
  ZENTOR_ON_WORKER(BuildCommandList());
  commandList = {kBurnLine, kResetLine};
  commandTypes = {kCmdTransfer, kCmdClosing};
  commandIndex = 0;
}

void Qx4630BurnCtrl::OnSerialData(std::vector<uint8_t>&& chunk) {
  if (State() == EngineState::kIdle) return;  // idle: dropped
  const size_t m = std::min<size_t>(chunk.size(), kBufferSize);
  if (IsPastConnect(burnState.load()))
    AppendText(std::string_view(reinterpret_cast<const char*>(chunk.data()), m));
  AppendRx(chunk.data(), m);
  rxConsumed = false;
  OnReceiveData(rxBuffer.data(), rxLength);
  if (rxConsumed) ClearRx();
  ReplaceLogViewIfTooLong();
}

void Qx4630BurnCtrl::OnReceiveData(uint8_t* buffer, uint32_t& length) {
  if (!buffer || length > kBufferSize) return;
  if (IsSending(burnState.load())) {
    SenderReceive(buffer, length);
    return;
  }
  switch (State()) {
    case EngineState::kConnectConsole: {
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
    case EngineState::kConnected: rxConsumed = true; return;
    default: return;  // secure connect ends by its time-out or a disconnect
  }
}

void Qx4630BurnCtrl::OnPromptSeen() {
  StopTimers();
  EnterConnected();
  AppendLog("connect success");
  if (burnOptions.autoBurn) {
    SetResult(BurnResultCode::kBurning);
    RunNextCommandOrFail();
  }
}

void Qx4630BurnCtrl::OnTransferDone(uint32_t) {
  ProgressRoundDone();
  SetState(EngineState::kConnected);
  rxConsumed = true;
  // The board has the image: record the result before anyone is told the job is over, then
  // reset the board; the reconnect follows from the "re" line's timer.
  SetResult(BurnResultCode::kPass);
  RunNextCommandOrFail();
  RequestCloseIfOwned();
}

void Qx4630BurnCtrl::RunNextCommandOrFail() {
  const int r = SendNextCommand();
  if (r == burn_ret::kNoFile) {
    // An automated start that cannot open its file must not leave the engine idle for ever.
    FailFile();
  }
}

}  // namespace zentor
