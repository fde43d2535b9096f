#pragma once
// The frame engine (chip type 2): binary command frames, each image followed by a YMODEM
// transfer of its byte range, the board's reply frames releasing the next command; single
// commands (export, eFuse read, read lock, unlock, reset, erase all).
#include <cstdio>
#include <string>
#include <vector>

#include "zcommon/replace_file.hpp"
#include "zentor/engine/burn_ctrl.hpp"
#include "zentor/frames.hpp"

namespace zentor {

class WifiBurnCtrl : public BurnCtrl {
 public:
  WifiBurnCtrl();
  ~WifiBurnCtrl() override;

  void Disconnect() override;
  void SendConnectTick() override;
  void StartConnect() override;
  std::vector<uint8_t> BuildHeaderBlock() override;
  void OnReceiveData(uint8_t* buffer, uint32_t& length) override;
  int StartBurn() override;
  int SendNextCommand() override;
  void BuildCommandList() override;
  void SetBinList(const BinList& rows) override;
  void ResetFileList() override;
  void ExportToFile(const std::string& path, uint32_t address, uint32_t length) override;
  void ReadEfuse(uint16_t firstBit, uint16_t bitCount) override;
  void SetOnlyEraseAll(int flag) override;
  void ReadLock() override;
  void Unlock() override;
  void ResetBoard() override;
  void EraseAll() override;
  void InitProgressRange() override;
  void SetOnlyBurnList(const std::vector<std::string>& names) override;
  void UpdateProgress(uint32_t position) override;
  void OnSerialData(std::vector<uint8_t>&& chunk) override;

  // Members added by the frame engine.
  int commandsSent = 0;
  BinList binList;
  // The export's bytes, in a temporary file beside its destination until the board's reply ends
  // the export: only a whole, checked export replaces the destination.
  zcommon::PendingReplacement exportFile;
  uint32_t exportAsked = 0;  // the length the export command asked for
  uint32_t uploadTotal = 0;  // the length the board's header announced
  uint32_t uploadRemaining = 0;
  uint8_t onlyEraseAll = 0;
  std::vector<std::string> onlyBurnList;

 protected:
  std::string CurrentFile() override;
  bool OpenTransferSource() override;
  void OnTransferDone(uint32_t ackEnd) override;
  void FireStateTimeout() override;
  void OnTimerEvent(uint32_t event) override;
  void DropPendingOutput() override { CloseExportFile(); }
  std::optional<uint32_t> AnnouncedBaud() const override;

 private:
  // The connect time-out: result 1, back to connected, a new attempt under autoBurn.
  void FailConnect();
  // One command frame per image row; appends to the list.
  bool BuildImageCommand(const BinInfo& row, bool& eraseAllDone, BinList& selected);
  uint64_t TotalBytes() const;  // the round's images together, each up to kMaxImageBytes
  uint32_t TotalKB() const;
  // The bar's range for a round over binList: the 1 KiB blocks of every row.
  uint32_t RoundBlocks() const;
  // Reply frames (IsWaitingForReply: states 2, 8, 15, 20, 23, 24, 25).
  void OnReply(uint8_t* buffer, uint32_t& length);
  // Takes the first reply frame out of rxBuffer. A refusal gets "Fail ack ret:%d", result 15
  // and state 7. true: an accepted reply was taken (start: where it stood).
  bool TakeAcceptedReply(size_t& start);
  void OnImageCommandReply(uint32_t& length);  // state 22
  void OnExportReply(uint32_t& length);        // state 21
  void OnFlashMarker(uint8_t* buffer, uint32_t& length);  // state 3
  // Export receiver (states 16, 17, 19; wifi_export_receiver.cpp).
  void ReceiverReceive(uint8_t* buffer, uint32_t& length);
  // Stores one data block's bytes; false: the export has failed (said and ended).
  bool StoreExportBlock(const uint8_t* data, size_t n);
  // The receiver's own failures (a block out of order, an early EOT, a short header, a write
  // that failed): the board's transfer is cancelled, "Export fail: <why>", result 16.
  void FailExport(const std::string& why);
  // The temporary file goes and the destination stays as it was (every end but a pass).
  void CloseExportFile();
  // The closing entry's actions: result 0, state 8, first presence check.
  int FinishList(int closingIndex);
  void SingleCommand(const std::vector<uint8_t>& frame, EngineState state);
  // After an accepted connect or marker: start the list when asked to.
  void StartListAfterConnect();
  // Sends the next entry; one that cannot start for its file fails the round as a file error
  // (an empty list and a changed file have said why already).
  void SendNextOrFailFile();
  // Consume up to `end` bytes of the chunk, then run the rest at once in the new state.
  void DispatchRest(uint32_t consumedEnd);

  int exportBlocks_ = 0;       // data blocks stored (the next one due is this + 1, modulo 256)
  uint8_t markerTail_[12] = {};
  bool closingEraseAll_ = false;  // state 25 waits for the reply to the closing erase-all
  bool imageSentThisRound_ = false;  // an image (or loader) went out since the list began
  int closingIndex_ = 0;
  bool restPending_ = false;   // a handler asked for the rest of the chunk to be dispatched
  uint32_t restStart_ = 0;
};

}  // namespace zentor
