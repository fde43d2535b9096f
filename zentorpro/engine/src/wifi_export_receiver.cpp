// The frame engine's export receiver (states 16, 17, 19): header block → ACK 'C', data blocks →
// ACK each, EOT → 'C', closing block → ACK and the board's reply frame (state 20). The engine's
// tick sends 'C' while it waits and the NAK timer asks for a missing block.
//
// The board's bytes reach the file whole and in order or the export fails: a header announcing
// fewer bytes than were asked for, a block that is neither the one due nor a repeat of the last
// one, an EOT before every announced byte arrived and a write that fails each cancel the
// transfer (CAN CAN). The bytes go to a temporary file that only the board's accepting reply
// moves into place (wifi_burn_rx.cpp).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "zcommon/fd_write.hpp"
#include "zentor/engine/wifi_burn_ctrl.hpp"
#include "zentor/scanners.hpp"
#include "zentor/ymodem_blocks.hpp"

namespace zentor {

void WifiBurnCtrl::FailExport(const std::string& why) {
  CancelTransfer();
  rxConsumed = true;  // the rest of the board's transfer is not read as anything else
  Fail("Export fail: " + why, BurnResultCode::kFileError, false);
}

bool WifiBurnCtrl::StoreExportBlock(const uint8_t* data, size_t n) {
  if (n == 0) return true;
  if (!exportFile.active()) {
    FailExport("no file to write to");
    return false;
  }
  if (!zcommon::write_all(exportFile.fd(), data, n)) {
    const int err = errno;
    FailExport(std::string("write error (") + std::strerror(err) + ")");
    return false;
  }
  return true;
}

void WifiBurnCtrl::ReceiverReceive(uint8_t*, uint32_t&) {
  const EngineState state = State();
  if (state == EngineState::kUploadWaitHeader) {
    if (rxLength < ymodem::kShortBlockSize) return;
    ScanResult r = FindHeaderBlock(rxBuffer.data(), rxLength, 0);
    if (!r.found()) return;
    RemoveRx(r.start, ymodem::kShortBlockSize);
    StopTimers();
    if (r.fileSize < exportAsked) {
      FailExport("the board announces " + std::to_string(r.fileSize) + " of the " +
                 std::to_string(exportAsked) + " bytes asked for");
      return;
    }
    uploadTotal = uploadRemaining = r.fileSize;
    blockCount = 0;
    exportBlocks_ = 0;
    SetProgressBarRange(uploadTotal / 1024);
    UpdateProgress(0);
    SetState(EngineState::kUploadReceiving);
    RestartStateTimer();
    rxConsumed = true;
    const uint8_t ackC[2] = {ymodem::kAck, ymodem::kCrcRequest};
    SendData(ackC, 2);
    return;
  }
  if (state == EngineState::kUploadReceiving) {
    const bool longBlock = uploadRemaining > ymodem::kShortDataSize;
    const size_t blockSize = longBlock ? ymodem::kLongBlockSize : ymodem::kShortBlockSize;
    const size_t dataSize = longBlock ? ymodem::kLongDataSize : ymodem::kShortDataSize;
    if (rxLength >= blockSize) {
      ScanResult r = longBlock ? Find1KBlock(rxBuffer.data(), rxLength) : FindBlock(rxBuffer.data(), rxLength);
      if (r.found()) {
        RemoveRx(r.start, blockSize);
        const uint8_t number = r.frame[1];
        const uint8_t due = static_cast<uint8_t>(exportBlocks_ + 1);
        const uint8_t last = static_cast<uint8_t>(exportBlocks_);  // 0: the header
        StopTimers();
        if (number == due) {
          ++exportBlocks_;
          ++blockCount;
          UpdateProgress(static_cast<uint32_t>(blockCount));
          const size_t n = std::min<size_t>(dataSize, uploadRemaining);
          if (!StoreExportBlock(r.frame.data() + 3, n)) return;
          uploadRemaining -= static_cast<uint32_t>(n);
        } else if (number != last) {  // a repeat of the last block (its ACK was lost) is only ACKed
          FailExport("block " + std::to_string(number) + " where block " + std::to_string(due) + " was due");
          return;
        }
        SetState(EngineState::kUploadReceiving);
        RestartStateTimer();
        rxConsumed = true;
        const uint8_t ack = ymodem::kAck;
        SendData(&ack, 1);
      }
    }
    if (rxLength == 1 && rxBuffer[0] == ymodem::kEot) {
      StopTimers();
      if (uploadRemaining != 0) {
        FailExport("EOT after " + std::to_string(uploadTotal - uploadRemaining) + " of " +
                   std::to_string(uploadTotal) + " bytes");
        return;
      }
      SetState(EngineState::kUploadWaitClosing);
      RestartStateTimer();
      rxConsumed = true;
      const uint8_t c = ymodem::kCrcRequest;
      SendData(&c, 1);
    }
    return;
  }
  if (state == EngineState::kUploadWaitClosing) {
    if (rxLength < ymodem::kShortBlockSize) return;
    ScanResult r = FindHeaderBlock(rxBuffer.data(), rxLength, 0);
    if (!r.found()) return;
    RemoveRx(r.start, ymodem::kShortBlockSize);
    AppendLogLine("Upload end");
    StopTimers();
    SetState(EngineState::kUploadWaitReply);
    RestartStateTimer();
    rxConsumed = true;
    const uint8_t ack = ymodem::kAck;
    SendData(&ack, 1);
  }
}

}  // namespace zentor
