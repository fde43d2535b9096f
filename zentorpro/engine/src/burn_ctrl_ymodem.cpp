// The base engine's YMODEM sender (whole files; used by the console engine, and by the frame
// engine for the EOT and closing-block steps).
#include <cstdio>
#include <cstring>

#include "engine_internal.hpp"
#include "zentor/engine/burn_ctrl.hpp"
#include "zentor/ymodem_blocks.hpp"

namespace zentor {

// Refuses a board that is not connected, a transfer already running (states 9 to 14 are this
// sender's own) and a file of size 0 or none; otherwise waits in state 9 for the board's 'C'.
int BurnCtrl::StartBurn() {
  ZENTOR_ON_WORKER(StartBurn());
  if (!boardConnected) return burn_ret::kNotConnected;
  const int s = burnState.load();
  if (s >= 9 && s <= 14) return burn_ret::kBusy;
  SetBurnFile(CurrentFile());
  if (burnFileSize == 0) return burn_ret::kNoFile;
  SetState(9);
  // The bar counts whole KiB, rounded down: a 3000-byte file gives a range of 2.
  if (sink_->hasProgress()) sink_->progressRange(static_cast<uint32_t>(burnFileSize / 1024));
  ArmTimer(kStateSlot, burn_event::kWaitC, Scaled(150000), 0);
  return 0;
}

std::vector<uint8_t> BurnCtrl::BuildHeaderBlock() {
  // Re-reads the file's name and size so the header announces the file as it stands when the board
  // asks.
  SetBurnFile(burnFilePath);  // name and size as the file stands now
  return NextHeaderBlock();
}

std::vector<uint8_t> BurnCtrl::NextHeaderBlock() {
  bool truncated = false;
  auto block = zentor::BuildHeaderBlock(blockNumber, burnFileName, burnFileSizeText, &truncated);
  // The header uses up a block number, so the first data block follows it.
  ++blockNumber;
  if (truncated) AppendLog("header block: file name truncated to fit its size");
  return block;
}

void BurnCtrl::SendDataBlock(const uint8_t* data, size_t length, bool withProgress) {
  SendData(zentor::BuildDataBlock(blockNumber, data, length));
  ++blockNumber;
  if (withProgress) {
    // The position reported is the count before this block, so the first data block shows 0.
    UpdateProgress(static_cast<uint32_t>(blockCount));
    ++blockCount;
  }
  rxConsumed = 1;
}

void BurnCtrl::FailFile() { Fail("Open file fail!", burn_result::kFileError, false); }

void BurnCtrl::SendNextBlock() {
  uint8_t data[ymodem::kLongDataSize] = {};
  size_t n = burnFile ? std::fread(data, 1, sizeof data, burnFile) : 0;
  SendDataBlock(data, n, true);
  // A short read marks the last block (state 12). A file that is an exact multiple of the block
  // size stays in state 11; the next ACK reads 0 bytes, sends that block and moves to state 12.
  SetState(n == ymodem::kLongDataSize ? 11 : 12);
  ArmTimer(kStateSlot, burn_event::kSending, Scaled(150000), 0);
}

void BurnCtrl::SendClosingBlock() {
  SendData(zentor::BuildClosingBlock());
  ++blockNumber;
}

void BurnCtrl::OnReceiveData(uint8_t* buffer, uint32_t& length) { BaseReceive(buffer, length); }

void BurnCtrl::BaseReceive(uint8_t* buffer, uint32_t& length) {
  if (buffer == nullptr || length > kBufferSize) return;
  for (uint32_t i = 0; i < length; ++i)
    if (buffer[i] == 0) buffer[i] = ' ';
  // An ACK or 'C' anywhere in the chunk counts, not only at its start.
  const bool ack = std::memchr(buffer, ymodem::kAck, length) != nullptr;
  const bool c = std::memchr(buffer, ymodem::kCrcRequest, length) != nullptr;
  switch (burnState.load()) {
    // In state 7 the transfer is over and whatever arrives is dropped.
    case 7: rxConsumed = 1; break;
    case 9:
      if (!c) break;
      StopStateTimer();
      SendData(BuildHeaderBlock());
      SetState(10);
      rxConsumed = 1;
      ArmTimer(kStateSlot, burn_event::kWaitHeaderAck, Scaled(150000), 0);
      break;
    case 10:
      if (!ack) break;
      StopStateTimer();
      CloseBurnFile();
      // The file opens only after the header's ACK; failing to open ends the burn with a file
      // error.
      burnFile = std::fopen(burnFilePath.c_str(), "rb");
      if (!burnFile) {
        FailFile();
        break;
      }
      blockCount = 0;
      SendNextBlock();
      break;
    case 11:
      if (!ack) break;
      StopStateTimer();
      SendNextBlock();
      break;
    case 12: {
      if (!ack) break;
      StopStateTimer();
      const uint8_t eot = ymodem::kEot;
      SendData(&eot, 1);
      CloseBurnFile();
      rxConsumed = 1;
      SetState(13);
      ArmTimer(kStateSlot, burn_event::kWaitEotAnswer, Scaled(50000), 0);
      break;
    }
    case 13:
      if (!c) break;
      StopStateTimer();
      SendClosingBlock();
      rxConsumed = 1;
      SetState(14);
      ArmTimer(kStateSlot, burn_event::kWaitZeroAck, Scaled(50000), 0);
      break;
    case 14:
      if (!ack) break;
      StopStateTimer();
      // Resetting the number lets the next file's header start again at block 0.
      blockNumber = 0;
      SetState(7);
      rxConsumed = 1;
      // Closing the owner takes precedence over starting the next board.
      if (closeOwnerWhenDone) {
        RequestCloseIfOwned();
      } else if (autoBurn) {
        SetBurnFile(GetNextFile());
        StartConnecting();
      }
      break;
    default: break;
  }
}

}  // namespace zentor
