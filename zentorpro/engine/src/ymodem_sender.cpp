// The YMODEM sender of every engine (states 9 to 14): 'C' → header block, ACK → data blocks,
// ACK of the last → EOT, 'C' → closing block, ACK → OnTransferDone. The bytes come from a
// TransferSource; each engine opens its own (OpenTransferSource) and carries on after the
// closing ACK in its own way (OnTransferDone).
#include <cstdio>
#include <cstring>

#include "burn_protocol.hpp"
#include "engine_internal.hpp"
#include "zentor/engine/burn_ctrl.hpp"
#include "zentor/hex_bytes.hpp"
#include "zentor/ymodem_blocks.hpp"

namespace zentor {

int BurnCtrl::StartBurn() {
  ZENTOR_ON_WORKER(StartBurn());
  if (!boardConnected) return burn_ret::kNotConnected;
  if (IsSending(burnState.load())) return burn_ret::kBusy;
  SetBurnFile(CurrentFile());
  if (burnFileSize == 0) return burn_ret::kNoFile;
  if (!BurnFileFits()) return burn_ret::kNoFile;
  SetState(EngineState::kWaitStart);
  BeginProgressRound(BlocksOf(burnFileSize));
  RestartStateTimer();
  return 0;
}

std::vector<uint8_t> BurnCtrl::BuildHeaderBlock() {
  SetBurnFile(burnFilePath);  // name and size as the file stands now
  if (!BurnFileFits()) return {};
  return NextHeaderBlock();
}

bool BurnCtrl::BurnFileFits() {
  if (burnFileSize <= kMaxImageBytes) return true;
  AppendLogLine("File too large to send: " + burnFilePath + " holds " + burnFileSizeText + " bytes, more than " +
                std::to_string(kMaxImageBytes));
  return false;
}

std::vector<uint8_t> BurnCtrl::NextHeaderBlock() {
  bool truncated = false;
  auto block = zentor::BuildHeaderBlock(blockNumber, burnFileName, burnFileSizeText, &truncated);
  ++blockNumber;
  if (truncated) AppendLog("header block: file name truncated to fit its size");
  return block;
}

bool BurnCtrl::OpenTransferSource() {
  CloseBurnFile();
  source_ = TransferSource::WholeFile();
  source_.Expect(burnFileStamp);  // the file whose size the header block announced
  if (!source_.Open(burnFile, burnFilePath)) return false;
  blockCount = 0;
  return true;
}

void BurnCtrl::FailFile() { Fail("Open file fail!", BurnResultCode::kFileError, false); }

void BurnCtrl::FailFileInTransfer() {
  CancelTransfer();
  FailFile();
}

void BurnCtrl::CancelTransfer() {
  static constexpr uint8_t kCancel[] = {ymodem::kCan, ymodem::kCan};
  SendData(kCancel, sizeof kCancel);
  commandIndex = 0;
}

void BurnCtrl::FailChanged() {
  CancelTransfer();
  RefuseChangedFile(burnFilePath);
}

void BurnCtrl::RefuseChangedFile(const std::string& path) {
  const std::string line = "File changed since the burn was prepared: " + path;
  // The board's echo (its 'C's) may have left the log in mid-line.
  AppendLogLine(logAtLineStart_ ? line : "\r\n" + line);
  SetResult(BurnResultCode::kFileError);
  StopTransfer();
  ClearRx();
  commandIndex = 0;
  sink_->notify(Notice::Error, line);
  RequestCloseIfOwned();
}

void BurnCtrl::SendDataBlock(const uint8_t* data, size_t length) {
  SendData(zentor::BuildDataBlock(blockNumber, data, length));
  ++blockNumber;
  UpdateProgress(static_cast<uint32_t>(blockCount));
  ++blockCount;
  rxConsumed = true;
}

void BurnCtrl::SendNextBlock(bool first) {
  uint8_t data[ymodem::kLongDataSize] = {};
  size_t n = 0;
  const TransferSource::Block block = source_.Next(burnFile, data, n, first);
  if (source_.Changed(burnFile)) {
    FailChanged();
    return;
  }
  if (block == TransferSource::Block::kFailed) {
    FailFileInTransfer();
    return;
  }
  SendDataBlock(data, n);
  SetState(block == TransferSource::Block::kFull ? EngineState::kSendingData
                                                 : EngineState::kLastBlockSent);
  RestartStateTimer();
}

void BurnCtrl::ResendLastBlock() {
  uint8_t data[ymodem::kLongDataSize];
  size_t n = 0;
  bool ok = false;
  if (!source_.Last(burnFile, data, n, ok)) return;
  if (source_.Changed(burnFile)) {
    FailChanged();
    return;
  }
  if (!ok) {
    FailFileInTransfer();
    return;
  }
  SendData(zentor::BuildDataBlock(static_cast<uint8_t>(blockNumber - 1), data, n));
  rxConsumed = true;
}

void BurnCtrl::OnTransferDone(uint32_t) {
  ProgressRoundDone();
  SetState(EngineState::kConnected);
  rxConsumed = true;
  if (burnOptions.closeOwnerWhenDone) {
    RequestCloseIfOwned();
  } else if (burnOptions.autoBurn) {
    SetBurnFile(GetNextFile());
    StartConnecting();
  }
}

void BurnCtrl::SenderReceive(uint8_t* buffer, uint32_t& length) {
  const bool ack = ContainsByte(buffer, length, ymodem::kAck);
  const bool c = ContainsByte(buffer, length, ymodem::kCrcRequest);
  // A 'C' without an ACK asks again for what was sent last.
  const bool repeat = resendOnRepeat_ && c && !ack;
  switch (State()) {
    case EngineState::kWaitStart:
      if (!c) return;
      StopStateTimer();
      if (auto header = BuildHeaderBlock(); !header.empty()) {
        SendData(header);
      } else {
        FailFile();  // grown past what a header can announce since the start: nothing sent
        return;
      }
      SetState(EngineState::kWaitHeaderAck);
      rxConsumed = true;
      RestartStateTimer();
      return;
    case EngineState::kWaitHeaderAck:
      if (repeat) {
        blockNumber = 0;
        if (auto header = BuildHeaderBlock(); !header.empty()) {
          SendData(header);
        } else {
          FailFileInTransfer();
        }
        rxConsumed = true;
        return;
      }
      if (!ack) return;
      StopStateTimer();
      if (!OpenTransferSource()) {
        FailFileInTransfer();  // the board took the header: it is inside the transfer
        return;
      }
      SendNextBlock(true);
      return;
    case EngineState::kSendingData:
      if (repeat) {
        ResendLastBlock();
        return;
      }
      if (!ack) return;
      StopStateTimer();
      SendNextBlock(false);
      return;
    case EngineState::kLastBlockSent: {
      if (repeat) {
        ResendLastBlock();
        return;
      }
      BlankNuls(buffer, length);  // the echo of the closing exchange shows NULs as blanks
      if (!ack) return;
      StopStateTimer();
      const uint8_t eot = ymodem::kEot;
      SendData(&eot, 1);
      CloseBurnFile();
      rxConsumed = true;
      SetState(EngineState::kWaitEotAnswer);
      ArmTimer(kStateSlot, burn_event::kWaitEotAnswer, Scaled(protocol::kYmodemClosingMs), 0);
      return;
    }
    case EngineState::kWaitEotAnswer:
      BlankNuls(buffer, length);
      if (!c) return;
      StopStateTimer();
      SendData(zentor::BuildClosingBlock());
      ++blockNumber;
      rxConsumed = true;
      SetState(EngineState::kWaitClosingAck);
      ArmTimer(kStateSlot, burn_event::kWaitZeroAck, Scaled(protocol::kYmodemClosingMs), 0);
      return;
    case EngineState::kWaitClosingAck: {
      const void* at = std::memchr(buffer, ymodem::kAck, length);
      if (!at) return;
      StopStateTimer();
      blockNumber = 0;
      OnTransferDone(static_cast<uint32_t>(static_cast<const uint8_t*>(at) - buffer) + 1);
      return;
    }
    default: return;
  }
}

// What the base engine does with a chunk: the sender in states 9 to 14; connected, every chunk
// is taken.
void BurnCtrl::OnReceiveData(uint8_t* buffer, uint32_t& length) {
  if (buffer == nullptr || length > kBufferSize) return;
  if (IsSending(burnState.load())) {
    SenderReceive(buffer, length);
    return;
  }
  BlankNuls(buffer, length);
  if (State() == EngineState::kConnected) rxConsumed = true;
}

}  // namespace zentor
