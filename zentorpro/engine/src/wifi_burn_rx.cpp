// Frame engine: connecting, the data handler, the board's reply frames, and what it does around
// the shared YMODEM sender (an image's range of the package; the reply frame after the send).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "engine_internal.hpp"
#include "wifi_protocol.hpp"
#include "zentor/engine/wifi_burn_ctrl.hpp"
#include "zentor/frames.hpp"
#include "zentor/scanners.hpp"
#include "zentor/ymodem_blocks.hpp"
#include "zplat/serial_port.hpp"

namespace zentor {

// ---- connecting -------------------------------------------------------------------------------

void WifiBurnCtrl::StartConnect() {
  ZENTOR_ON_WORKER(StartConnect());
  if (static_cast<size_t>(commandIndex) >= commandList.size()) commandIndex = 0;
  CloseExportFile();  // a connect ends an export that was still waiting
  std::memset(markerTail_, 0, sizeof markerTail_);
  if (burnOptions.secureConnect) {
    SetState(EngineState::kSecureConnect);
    burnOptions.connectInterval = protocol::kSecureConnectTickMs;
    Port().SetDeliveryThreshold(protocol::kConnectedDeliveryThreshold);
    ArmTimer(kStateSlot, burn_event::kSecureConnect, Scaled(protocol::kConnectMs), 0);
  } else if (burnOptions.bootMode == BootMode::kRomBoot) {
    SetPortParams(wifi::kRomBootLine);
    ApplyPortSettings();
    burnOptions.noReconnect = false;
    SetState(EngineState::kConnectRomBoot);
    SetBurnFile(CurrentFile());
    Port().SetDeliveryThreshold(wifi::kConnectDeliveryThreshold);
  } else {
    burnOptions.connectInterval = protocol::kConnectTickMs;
    SetState(EngineState::kConnectFlashBoot);
    Port().SetDeliveryThreshold(wifi::kConnectDeliveryThreshold);
  }
  expectedPrompt = kPromptRoot;
}

void WifiBurnCtrl::SendConnectTick() {
  ZENTOR_ON_WORKER(SendConnectTick());
  const int state = burnState.load();
  // Only connect attempts count towards the connect limit: presence checks of a burned board
  // and the upload's 'C' never turn into a connect time-out.
  if (IsConnectAttempt(state)) {
    ++tickCount;
    if (tickCount >= TickLimit()) {
      FailConnect();
      return;
    }
    // A frame still leaving the line would only queue a stale one behind it.
    if (Port().OutputPending() > 0) return;
  }
  const bool haveType = commandIndex >= 0 && static_cast<size_t>(commandIndex) < commandTypes.size();
  const int32_t type = haveType ? commandTypes[commandIndex] : -1;
  if (IsUploading(state)) {
    ClearRx();
    const uint8_t c = ymodem::kCrcRequest;
    SendData(&c, 1);
  } else if (burnOptions.bootMode == BootMode::kRomBoot &&
             (commandIndex == 0 || type == kCmdNoFrame || !haveType)) {
    const UartConfigFrame::Bytes frame = offeredFrame_.snapshot();
    SendData(frame.data(), frame.size());
  } else if (burnOptions.bootMode == BootMode::kFlashBoot && commandIndex == 0) {
    SendData(FlashHandshakeFrame());
  } else {
    SendData(&protocol::kEtx, 1);
  }
}

void WifiBurnCtrl::FailConnect() {
  AppendLogLine("Wait connect success flag (korbinite) overtime.");
  SetResult(BurnResultCode::kConnectTimeout);
  StopTransfer();
  // Posted, so not recursive when the limit is 0; an engine disconnected meanwhile (its port
  // went away) stays disconnected.
  if (burnOptions.autoBurn) Post([this] {
    if (connectionActive) StartConnecting();
  });
  RequestCloseIfOwned();
}

std::optional<uint32_t> WifiBurnCtrl::AnnouncedBaud() const {
  // ROM boot: every connect tick offers the UART-configuration frame's settings.
  if (burnOptions.bootMode != BootMode::kRomBoot) return std::nullopt;
  return offeredFrame_.get().baud;
}

// A connect attempt's time-out is its tick limit.
void WifiBurnCtrl::FireStateTimeout() {
  if (IsConnectAttempt(burnState.load())) FailConnect();
  else BurnCtrl::FireStateTimeout();
}

// ---- data handler -----------------------------------------------------------------------------

void WifiBurnCtrl::DispatchRest(uint32_t consumedEnd) {
  rxConsumed = true;
  restPending_ = true;
  restStart_ = consumedEnd;
}

void WifiBurnCtrl::OnSerialData(std::vector<uint8_t>&& chunk) {
  if (State() == EngineState::kIdle) return;
  AppendRx(chunk.data(), chunk.size());
  bool connectPhase = IsConnectAttempt(burnState.load());

  // Connected and idle, stray reply frames are dropped before anything is echoed.
  if (State() == EngineState::kConnected) {
    for (;;) {
      ScanResult r = FindAckFrame(rxBuffer.data(), rxLength);
      if (!r.found()) break;
      RemoveRx(r.start, kAckFrameSize);
    }
  }

  // A handler that consumed only part of the chunk (a transition whose follow-up arrived in
  // the same chunk) has the rest handled at once, in the new state.
  for (int round = 0; round < 8; ++round) {
    rxConsumed = false;
    restPending_ = false;
    OnReceiveData(rxBuffer.data(), rxLength);
    const bool rest = restPending_;
    restPending_ = false;
    if (rxConsumed && IsPastConnect(burnState.load())) {
      const uint32_t end = rest ? std::min(restStart_, rxLength) : rxLength;
      if (!connectPhase) {
        std::string echo = EchoText(rxBuffer.data(), end);
        if (logView_) logView_->removeAll("|d");
        if (!burnOptions.clearLog) AppendText(echo);
      }
      RemoveRx(0, end);
      if (!rest) ClearRx();
    }
    rxConsumed = false;
    if (!rest || rxLength == 0) break;
    connectPhase = false;
  }
  ReplaceLogViewIfTooLong();
}

void WifiBurnCtrl::OnReceiveData(uint8_t* buffer, uint32_t& length) {
  if (buffer == nullptr || length > kBufferSize) return;
  const int state = burnState.load();
  if (IsWaitingForReply(state)) {
    OnReply(buffer, length);
  } else if (IsSending(state)) {
    SenderReceive(buffer, length);
  } else if (IsUploading(state)) {
    ReceiverReceive(buffer, length);
  } else {
    switch (State()) {
      case EngineState::kConnectFlashBoot: OnFlashMarker(buffer, length); break;
      case EngineState::kExportSent: OnExportReply(length); break;
      case EngineState::kImageCommandSent: OnImageCommandReply(length); break;
      default: BurnCtrl::OnReceiveData(buffer, length); break;
    }
  }
}

// ---- reply frames -----------------------------------------------------------------------------

void WifiBurnCtrl::OnReply(uint8_t*, uint32_t&) {
  while (rxLength >= kAckFrameSize) {
    ScanResult r = FindAckFrame(rxBuffer.data(), rxLength);
    if (!r.found()) return;
    const bool more = r.result == scan::kFoundMore;
    RemoveRx(r.start, kAckFrameSize);
    const AckFields f = ParseAckFrame(r.frame.data());
    if (f.type != kAckTypeAck || f.length != kAckFrameSize) {
      if (more) continue;
      return;
    }
    const int state = burnState.load();
    if (state == ToInt(EngineState::kConnectRomBoot)) {
      if (f.refused()) {
        if (more) continue;
        return;
      }
      ackReturnCode = f.returnCode;
      StopTimers();
      portSettings = portSettings.withLineOf(offeredFrame_.get());
      ApplyPortSettings();
      EnterConnected();
      AppendLog("connect success");
      SendData(&protocol::kEtx, 1);
      StartListAfterConnect();
      ClearRx();  // the rest of an accepting chunk is discarded
      return;
    }
    if (state == ToInt(EngineState::kListDone)) {
      StopTimers();
      boardConnected = true;
      rxConsumed = true;
      if (burnOptions.confirmSleepTimeout > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(burnOptions.confirmSleepTimeout));
      ClearRx();
      if (!burnOptions.noReconnect) {
        SendConnectTick();
        ArmTimer(kStateSlot, burn_event::kPresence, burnOptions.confirmWaitTimeout, 0);
      }
      return;
    }
    if (state == ToInt(EngineState::kWaitImageReply)) {
      StopStateTimer();
      blockNumber = 0;
      rxConsumed = true;
      SetState(EngineState::kConnected);
      if (f.refused()) {
        commandIndex = 0;
        SetResult(BurnResultCode::kRefused);
        RequestCloseIfOwned();
      } else if (burnOptions.closeOwnerWhenDone && static_cast<size_t>(commandIndex) >= commandList.size()) {
        ProgressRoundDone();
        RequestCloseIfOwned();
      } else {
        commandsSent = 0;
        if (burnOptions.autoBurn || static_cast<size_t>(commandIndex) < commandList.size()) {
          SendNextOrFailFile();
        } else {
          ProgressRoundDone();  // a list without a closing entry ends with its last image
          ArmTimer(kStateSlot, burn_event::kAllDone, Scaled(wifi::kAllDoneMs), 0);
        }
      }
      return;
    }
    // The end of an upload or a single command (20, 23, 24, 25).
    StopStateTimer();
    blockNumber = 0;
    rxConsumed = true;
    // The board's accepting reply ends a whole export: its file takes its place before the
    // engine says it is connected again. Any other end leaves the destination as it was.
    const bool exportEnd = state == ToInt(EngineState::kUploadWaitReply);
    int keepError = 0;
    const bool exportKept = exportEnd && !f.refused() && exportFile.commit(&keepError);
    if (exportEnd && !exportKept) CloseExportFile();
    SetState(EngineState::kConnected);
    const bool closing = closingEraseAll_ && state == ToInt(EngineState::kResetCommandSent);
    closingEraseAll_ = false;
    commandIndex = 0;
    nakCount = 0;
    if (f.refused()) {
      SetResult(BurnResultCode::kRefused);
      AppendLogLine("Cmd fail");
      if (closing) RequestCloseIfOwned();
    } else {
      commandsSent = 0;
      if (closing) FinishList(closingIndex_);
      if (exportEnd && exportKept) {
        AppendLogLine("Export success: " + std::to_string(uploadTotal) + " bytes");
        SetResult(BurnResultCode::kPass);
      } else if (exportEnd) {
        AppendLogLine(std::string("Export fail: the file cannot be put in place (") + std::strerror(keepError) + ")");
        SetResult(BurnResultCode::kFileError);
      }
    }
    return;
  }
}

bool WifiBurnCtrl::TakeAcceptedReply(size_t& start) {
  if (rxLength < kAckFrameSize) return false;
  ScanResult r = FindAckFrame(rxBuffer.data(), rxLength);
  if (!r.found()) return false;
  RemoveRx(r.start, kAckFrameSize);
  const AckFields f = ParseAckFrame(r.frame.data());
  if (f.refused()) {
    StopTimers();
    CloseExportFile();  // a refused export leaves its destination as it was
    AppendLogLine("Fail ack ret:" + std::to_string(f.returnCode));
    SetState(EngineState::kConnected);
    rxConsumed = true;
    SetResult(BurnResultCode::kRefused);
    commandIndex = 0;
    RequestCloseIfOwned();
    return false;
  }
  start = r.start;
  return true;
}

void WifiBurnCtrl::OnImageCommandReply(uint32_t&) {
  size_t start = 0;
  if (!TakeAcceptedReply(start)) return;
  StopTimers();
  if (State() == EngineState::kImageCommandSent) {
    SetState(EngineState::kWaitStart);
    RestartStateTimer();
  }
  DispatchRest(static_cast<uint32_t>(start));  // a 'C' right behind the reply counts
}

void WifiBurnCtrl::OnExportReply(uint32_t&) {
  size_t start = 0;
  if (!TakeAcceptedReply(start)) return;
  StopTimers();
  SetState(EngineState::kUploadWaitHeader);
  RestartStateTimer();  // a header that never comes ends the export as a missing packet does
  ArmTimer(kTickSlot, burn_event::kUploadStart, Scaled(wifi::kUploadStartMs), 0);
  DispatchRest(static_cast<uint32_t>(start));  // a header block right behind the reply
}

void WifiBurnCtrl::OnFlashMarker(uint8_t* buffer, uint32_t& length) {
  BlankNuls(buffer, length);
  bool found = false;
  for (uint32_t i = 0; i + 4 <= length; ++i)
    if (std::memcmp(buffer + i, wifi::kFlashMarker, 4) == 0) {
      found = true;
      break;
    }
  if (found) {
    StopTimers();
    EnterConnected();
    SendData(&protocol::kEtx, 1);
    StartListAfterConnect();
    return;
  }
  const uint32_t keep = static_cast<uint32_t>(expectedPrompt.size() + 1);
  if (length > keep) {
    std::memmove(buffer, buffer + (length - keep), keep);
    std::memset(buffer + keep, 0, length - keep);
    length = keep;
  }
}

// ---- around the YMODEM sender --------------------------------------------------------------------

std::vector<uint8_t> WifiBurnCtrl::BuildHeaderBlock() {
  const int idx = commandIndex - 1;  // the index has already moved past the image command
  if (idx >= 0 && static_cast<size_t>(idx) < binList.size()) {
    const BinInfo& row = binList[idx];
    burnFileName = row.name;
    burnFileSize = row.fileSizeValue();
    burnFileSizeText = std::to_string(static_cast<uint32_t>(burnFileSize));
  }
  return NextHeaderBlock();
}

// The image's range of the package; progress runs on over the whole round.
bool WifiBurnCtrl::OpenTransferSource() {
  CloseBurnFile();
  const int idx = commandIndex - 1;
  if (idx < 0 || static_cast<size_t>(idx) >= binList.size()) return false;
  const BinInfo& row = binList[idx];
  source_ = TransferSource::Range(row.FileIndexValue(), row.fileSizeValue());
  source_.Expect(row.stamp);  // the package as it was when the list was made
  return source_.Open(burnFile, burnFilePath);
}

// The board answers an image with a reply frame, which may follow the ACK in the same chunk.
void WifiBurnCtrl::OnTransferDone(uint32_t ackEnd) {
  SetState(EngineState::kWaitImageReply);
  RestartStateTimer();
  DispatchRest(ackEnd);
}

}  // namespace zentor
