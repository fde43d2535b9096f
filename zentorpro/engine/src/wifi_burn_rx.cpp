// Frame engine: connecting, the data handler and the receive state machine, with the YMODEM
// sender of image ranges and the export receiver.
#include <algorithm>
#include <cstdio>
#include <thread>
#include <cstring>

#include "engine_internal.hpp"
#include "zentor/engine/wifi_burn_ctrl.hpp"
#include "zentor/frames.hpp"
#include "zentor/scanners.hpp"
#include "zentor/text_utils.hpp"
#include "zentor/ymodem_blocks.hpp"
#include "zplat/serial_port.hpp"

namespace zentor {

namespace {
const uint8_t kMarker[4] = {0xEF, 0xBE, 0xAD, 0xDE};

long IndexOf(const uint8_t* data, uint32_t length, uint8_t value) {
  const void* p = std::memchr(data, value, length);
  return p ? static_cast<const uint8_t*>(p) - data : -1;
}
}  // namespace

// ---- connecting -------------------------------------------------------------------------------

void WifiBurnCtrl::StartConnect() {
  ZENTOR_ON_WORKER(StartConnect());
  if (static_cast<size_t>(commandIndex) >= commandList.size()) commandIndex = 0;
  std::memset(markerTail_, 0, sizeof markerTail_);
  if (secureConnect == 1) {
    SetState(5);
    connectInterval = 12;
    Port().setDeliveryThreshold(0);
    ArmTimer(kStateSlot, burn_event::kSecureConnect, Scaled(60000), 0);
  } else if (bootMode == 0) {
    SetPortParams(115200, 8, 0, 'n', 0);
    ApplyPortSettings();
    noReconnect = 0;
    SetState(2);
    SetBurnFile(CurrentFile());
    Port().setDeliveryThreshold(20);
  } else {
    connectInterval = 10;
    SetState(3);
    Port().setDeliveryThreshold(20);
  }
  expectedPrompt = kPromptRoot;
}

void WifiBurnCtrl::SendConnectTick() {
  ZENTOR_ON_WORKER(SendConnectTick());
  const int state = burnState.load();
  // Only connect attempts count towards the connect limit: presence checks of a burned board
  // and the upload's 'C' never turn into a connect time-out.
  if (state == 2 || state == 3) {
    ++tickCount;
    if (tickCount >= TickLimit()) {
      AppendLogLine("Wait connect success flag (korbinite) overtime.");
      SetResult(burn_result::kConnectTimeout);
      StopTransfer();
      if (autoBurn) Post([this] { StartConnecting(); });  // not recursive when the limit is 0
      RequestCloseIfOwned();
      return;
    }
    // A frame still leaving the line would only queue a stale one behind it.
    if (Port().outputPending() > 0) return;
  }
  const bool haveType = commandIndex >= 0 && static_cast<size_t>(commandIndex) < commandTypes.size();
  const int32_t type = haveType ? commandTypes[commandIndex] : -1;
  if (state >= 16 && state <= 19) {
    ClearRx();
    const uint8_t c = ymodem::kCrcRequest;
    SendData(&c, 1);
  } else if (bootMode == 0 && (commandIndex == 0 || type == kCmdNoFrame || !haveType)) {
    auto frame = UartConfigFrame::instance().snapshot();
    SendData(frame.data(), frame.size());
  } else if (bootMode == 1 && commandIndex == 0) {
    SendData(FlashHandshakeFrame());
  } else {
    const uint8_t etx = 0x03;
    SendData(&etx, 1);
  }
}

// ---- data handler -----------------------------------------------------------------------------

void WifiBurnCtrl::DispatchRest(uint32_t consumedEnd) {
  rxConsumed = 1;
  restPending_ = true;
  restStart_ = consumedEnd;
}

void WifiBurnCtrl::OnSerialData(std::vector<uint8_t>&& chunk) {
  if (burnState.load() == 0) return;
  AppendRx(chunk.data(), chunk.size());
  bool connectPhase = burnState.load() == 2 || burnState.load() == 3;

  if (burnState.load() == 7) {
    for (;;) {
      ScanResult r = FindAckFrame(rxBuffer.data(), rxLength);
      if (!r.found()) break;
      RemoveRx(r.start, kAckFrameSize);
    }
  }

  // A handler that consumed only part of the chunk (a transition whose follow-up arrived in
  // the same chunk) has the rest handled at once, in the new state.
  for (int round = 0; round < 8; ++round) {
    rxConsumed = 0;
    restPending_ = false;
    OnReceiveData(rxBuffer.data(), rxLength);
    const bool rest = restPending_;
    restPending_ = false;
    if (rxConsumed && burnState.load() > 6) {
      const uint32_t end = rest ? std::min(restStart_, rxLength) : rxLength;
      if (!connectPhase) {
        std::string echo = EchoText(rxBuffer.data(), end);
        if (logView_) logView_->removeAll("|d");
        if (!clearLog) AppendText(echo);
      }
      RemoveRx(0, end);
      if (!rest) ClearRx();
    }
    rxConsumed = 0;
    if (!rest || rxLength == 0) break;
    connectPhase = false;
  }
  ReplaceLogViewIfTooLong();
}

void WifiBurnCtrl::OnReceiveData(uint8_t* buffer, uint32_t& length) {
  if (buffer == nullptr || length > kBufferSize) return;
  switch (burnState.load()) {
    case 2:
    case 8:
    case 15:
    case 20:
    case 23:
    case 24:
    case 25: OnReply(buffer, length); break;
    case 3: OnFlashMarker(buffer, length); break;
    case 9:
    case 10:
    case 11:
    case 12:
    case 14: SenderReceive(buffer, length); break;
    case 16:
    case 17:
    case 19: ReceiverReceive(buffer, length); break;
    case 21: OnExportReply(length); break;
    case 22: OnImageCommandReply(length); break;
    default: BaseReceive(buffer, length); break;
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
    if (state == 2) {
      if (f.refused()) {
        if (more) continue;
        return;
      }
      ackReturnCode = f.returnCode;
      StopTimers();
      const UartSettings uart = UartConfigFrame::instance().get();
      baudRate = static_cast<int>(uart.baud);
      dataBits = uart.dataBits;
      stopBits = uart.stopSelection;
      parity = uart.parity;
      flowControl = uart.flowControl;
      ApplyPortSettings();
      EnterConnected();
      AppendLog("connect success");
      const uint8_t etx = 0x03;
      SendData(&etx, 1);
      StartListAfterConnect();
      ClearRx();  // the rest of an accepting chunk is discarded
      return;
    }
    if (state == 8) {
      StopTimers();
      boardConnected = 1;
      rxConsumed = 1;
      if (confirmSleepTimeout > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(confirmSleepTimeout));
      ClearRx();
      if (noReconnect != 1) {
        SendConnectTick();
        ArmTimer(kStateSlot, burn_event::kPresence, confirmWaitTimeout, 0);
      }
      return;
    }
    if (state == 15) {
      StopStateTimer();
      blockNumber = 0;
      rxConsumed = 1;
      SetState(7);
      if (f.refused()) {
        commandIndex = 0;
        SetResult(burn_result::kRefused);
        RequestCloseIfOwned();
      } else if (closeOwnerWhenDone && static_cast<size_t>(commandIndex) >= commandList.size()) {
        RequestCloseIfOwned();
      } else {
        commandsSent = 0;
        if (autoBurn || static_cast<size_t>(commandIndex) < commandList.size()) {
          int r = SendNextCommand();
          if (r != burn_ret::kOk && r != burn_ret::kEmptyList) FailFile();
        } else {
          ArmTimer(kStateSlot, burn_event::kAllDone, Scaled(200), 0);
        }
      }
      return;
    }
    // 20, 23, 24, 25
    StopStateTimer();
    blockNumber = 0;
    rxConsumed = 1;
    SetState(7);
    const bool closing = closingEraseAll_ && state == 25;
    closingEraseAll_ = false;
    commandIndex = 0;
    nakCount = 0;
    if (f.refused()) {
      SetResult(burn_result::kRefused);
      AppendLogLine("Cmd fail");
      if (closing) RequestCloseIfOwned();
    } else {
      commandsSent = 0;
      if (closing) FinishList(closingIndex_);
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
    AppendLogLine("Fail ack ret:" + std::to_string(f.returnCode));
    SetState(7);
    rxConsumed = 1;
    SetResult(burn_result::kRefused);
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
  if (burnState.load() == 22) {
    SetState(9);
    RestartStateTimer();
  }
  DispatchRest(static_cast<uint32_t>(start));  // a 'C' right behind the reply counts
}

void WifiBurnCtrl::OnExportReply(uint32_t&) {
  size_t start = 0;
  if (!TakeAcceptedReply(start)) return;
  StopTimers();
  SetState(16);
  ArmTimer(kTickSlot, burn_event::kUploadStart, Scaled(3000), 0);
  DispatchRest(static_cast<uint32_t>(start));  // a header block right behind the reply
}

void WifiBurnCtrl::OnFlashMarker(uint8_t* buffer, uint32_t& length) {
  for (uint32_t i = 0; i < length; ++i)
    if (buffer[i] == 0) buffer[i] = ' ';
  bool found = false;
  for (uint32_t i = 0; i + 4 <= length; ++i)
    if (std::memcmp(buffer + i, kMarker, 4) == 0) {
      found = true;
      break;
    }
  if (found) {
    StopTimers();
    EnterConnected();
    const uint8_t etx = 0x03;
    SendData(&etx, 1);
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

// ---- YMODEM sender ----------------------------------------------------------------------------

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

bool WifiBurnCtrl::OpenImage() {
  CloseBurnFile();
  const int idx = commandIndex - 1;
  if (idx < 0 || static_cast<size_t>(idx) >= binList.size()) return false;
  burnFile = std::fopen(burnFilePath.c_str(), "rb");
  if (!burnFile) return false;
  const BinInfo& row = binList[idx];
  imageOffset_ = row.FileIndexValue();
  imageEnd_ = imageOffset_ + row.fileSizeValue();
  imagePos_ = imageOffset_;
  haveLastBlock_ = false;
  if (fseeko(burnFile, static_cast<off_t>(imageOffset_), SEEK_SET) != 0) {
    CloseBurnFile();
    return false;
  }
  return true;
}

bool WifiBurnCtrl::SendImageBlock(bool withProgress, size_t& readCount) {
  size_t want = ymodem::kLongDataSize;
  if (imageEnd_ - imagePos_ < want) want = static_cast<size_t>(imageEnd_ - imagePos_);
  uint8_t data[ymodem::kLongDataSize];
  readCount = 0;
  if (burnFile && want > 0) {
    if (fseeko(burnFile, static_cast<off_t>(imagePos_), SEEK_SET) == 0)
      readCount = std::fread(data, 1, want, burnFile);
  }
  if (readCount < want) return false;  // the image range is not all there
  lastBlockStart_ = imagePos_;
  lastBlockLen_ = readCount;
  haveLastBlock_ = true;
  imagePos_ += readCount;
  SendDataBlock(data, readCount, withProgress);
  return true;
}

void WifiBurnCtrl::ResendPreviousBlock() {
  if (!haveLastBlock_) return;
  uint8_t data[ymodem::kLongDataSize];
  size_t n = 0;
  if (burnFile && lastBlockLen_ > 0 &&
      fseeko(burnFile, static_cast<off_t>(lastBlockStart_), SEEK_SET) == 0)
    n = std::fread(data, 1, lastBlockLen_, burnFile);
  if (n < lastBlockLen_) {
    FailFile();
    return;
  }
  SendData(zentor::BuildDataBlock(static_cast<uint8_t>(blockNumber - 1), data, n));
  rxConsumed = 1;
}

void WifiBurnCtrl::SenderReceive(uint8_t* buffer, uint32_t& length) {
  const int state = burnState.load();
  const bool ack = ContainsByte(buffer, length, ymodem::kAck);
  const bool c = ContainsByte(buffer, length, ymodem::kCrcRequest);
  switch (state) {
    case 9:
      if (!c) return;
      StopStateTimer();
      SendData(BuildHeaderBlock());
      rxConsumed = 1;
      if (burnState.load() == 9) {
        SetState(10);
        RestartStateTimer();
      }
      return;
    case 10:
      if (ack) {
        StopStateTimer();
        if (!OpenImage()) {
          FailFile();
          return;
        }
        size_t n = 0;
        if (!SendImageBlock(true, n)) {
          FailFile();
          return;
        }
        SetState(n == ymodem::kLongDataSize ? 11 : 12);
        RestartStateTimer();
      } else if (c) {
        blockNumber = 0;
        SendData(BuildHeaderBlock());
        rxConsumed = 1;
      }
      return;
    case 11:
      if (ack) {
        StopStateTimer();
        size_t n = 0;
        if (!SendImageBlock(true, n)) {
          FailFile();
          return;
        }
        SetState(n == ymodem::kLongDataSize && imagePos_ < imageEnd_ ? 11 : 12);
        RestartStateTimer();
      } else if (c) {
        ResendPreviousBlock();
      }
      return;
    case 12:
      if (!ack && c) {
        ResendPreviousBlock();
        return;
      }
      BaseReceive(buffer, length);
      return;
    case 14: {
      const long at = IndexOf(buffer, length, ymodem::kAck);
      if (at < 0) return;
      StopStateTimer();
      blockNumber = 0;
      SetState(15);
      RestartStateTimer();
      DispatchRest(static_cast<uint32_t>(at + 1));  // the reply may follow the ACK at once
      return;
    }
    default: return;
  }
}

// ---- export receiver --------------------------------------------------------------------------

void WifiBurnCtrl::ReceiverReceive(uint8_t*, uint32_t&) {
  const int state = burnState.load();
  if (state == 16) {
    if (rxLength < ymodem::kShortBlockSize) return;
    ScanResult r = FindHeaderBlock(rxBuffer.data(), rxLength, 0);
    if (!r.found()) return;
    RemoveRx(r.start, ymodem::kShortBlockSize);
    uploadTotal = uploadRemaining = r.fileSize;
    blockCount = 0;
    lastExportBlock_ = -1;
    if (Sink().hasProgress()) Sink().progressRange(uploadTotal / 1024);
    UpdateProgress(0);
    StopTimers();
    SetState(17);
    RestartStateTimer();
    rxConsumed = 1;
    const uint8_t ackC[2] = {ymodem::kAck, ymodem::kCrcRequest};
    SendData(ackC, 2);
    return;
  }
  if (state == 17) {
    const bool longBlock = uploadRemaining > ymodem::kShortDataSize;
    const size_t blockSize = longBlock ? ymodem::kLongBlockSize : ymodem::kShortBlockSize;
    const size_t dataSize = longBlock ? ymodem::kLongDataSize : ymodem::kShortDataSize;
    if (rxLength >= blockSize) {
      ScanResult r = longBlock ? Find1KBlock(rxBuffer.data(), rxLength) : FindBlock(rxBuffer.data(), rxLength);
      if (r.found()) {
        RemoveRx(r.start, blockSize);
        const int number = r.frame[1];
        StopTimers();
        if (number != lastExportBlock_) {  // a repeat of the block just written is only ACKed
          lastExportBlock_ = number;
          ++blockCount;
          UpdateProgress(static_cast<uint32_t>(blockCount));
          size_t n = std::min<size_t>(dataSize, uploadRemaining);
          if (exportFile && n) std::fwrite(r.frame.data() + 3, 1, n, exportFile);
          uploadRemaining -= static_cast<uint32_t>(n);
        }
        SetState(17);
        RestartStateTimer();
        rxConsumed = 1;
        const uint8_t ack = ymodem::kAck;
        SendData(&ack, 1);
      }
    }
    if (rxLength == 1 && rxBuffer[0] == ymodem::kEot) {
      StopTimers();
      SetState(19);
      RestartStateTimer();
      rxConsumed = 1;
      const uint8_t c = ymodem::kCrcRequest;
      SendData(&c, 1);
    }
    return;
  }
  if (state == 19) {
    if (rxLength < ymodem::kShortBlockSize) return;
    ScanResult r = FindHeaderBlock(rxBuffer.data(), rxLength, 0);
    if (!r.found()) return;
    RemoveRx(r.start, ymodem::kShortBlockSize);
    AppendLogLine("Upload end");
    StopTimers();
    CloseExportFile();
    SetState(20);
    RestartStateTimer();
    rxConsumed = 1;
    const uint8_t ack = ymodem::kAck;
    SendData(&ack, 1);
  }
}

}  // namespace zentor
