// The frame engine's export receiver (states 16, 17, 19): header block → ACK 'C', data blocks →
// ACK each (a repeat of the block just written is only acknowledged), EOT → 'C', closing block →
// ACK and the board's reply frame (state 20). The engine's tick sends 'C' while it waits and the
// NAK timer asks for a missing block.
#include <algorithm>
#include <cstdio>

#include "zentor/engine/wifi_burn_ctrl.hpp"
#include "zentor/scanners.hpp"
#include "zentor/ymodem_blocks.hpp"

namespace zentor {

void WifiBurnCtrl::ReceiverReceive(uint8_t*, uint32_t&) {
  const EngineState state = State();
  if (state == EngineState::kUploadWaitHeader) {
    if (rxLength < ymodem::kShortBlockSize) return;
    ScanResult r = FindHeaderBlock(rxBuffer.data(), rxLength, 0);
    if (!r.found()) return;
    RemoveRx(r.start, ymodem::kShortBlockSize);
    uploadTotal = uploadRemaining = r.fileSize;
    blockCount = 0;
    lastExportBlock_ = -1;
    SetProgressBarRange(uploadTotal / 1024);
    UpdateProgress(0);
    StopTimers();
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
        SetState(EngineState::kUploadReceiving);
        RestartStateTimer();
        rxConsumed = true;
        const uint8_t ack = ymodem::kAck;
        SendData(&ack, 1);
      }
    }
    if (rxLength == 1 && rxBuffer[0] == ymodem::kEot) {
      StopTimers();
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
    CloseExportFile();
    SetState(EngineState::kUploadWaitReply);
    RestartStateTimer();
    rxConsumed = true;
    const uint8_t ack = ymodem::kAck;
    SendData(&ack, 1);
  }
}

}  // namespace zentor
