#pragma once
// Burn engine base: one board on one COM port. The engine owns its port, a worker thread that
// runs all protocol logic, a timer queue, the receive buffer and the log buffer. It reports
// through an EngineSink and an optional LogViewModel and never touches a widget.
//
// Threading. Every operation runs on the engine's worker. The public operations below may be
// called from any thread: called elsewhere they hop onto the worker and wait (a short
// synchronous call). Serial chunks and timer events arrive on the worker as messages. The
// members are worker-owned; code on other threads reads them only inside Run(), except the
// atomics burnState, burnResult, connectionActive and boardConnected.
//
// Concrete engines must call Shutdown() first thing in their destructor, so that no message
// runs on a half-destroyed object.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zentor/engine/burn_codes.hpp"
#include "zentor/engine/burn_options.hpp"
#include "zentor/engine/engine_sink.hpp"
#include "zentor/engine/engine_state.hpp"
#include "zentor/engine/log_view_model.hpp"
#include "zentor/engine/transfer_source.hpp"
#include "zentor/frames.hpp"
#include "zentor/package.hpp"
#include "zentor/port_settings.hpp"
#include "zentor/zentor_home.hpp"
#include "zplat/msg_thread.hpp"
#include "zplat/timer_queue.hpp"

namespace zplat {
class SerialPort;
struct SerialPortConfig;
}

namespace zentor {

// What follows a command-list entry.
enum BurnCmdType : int32_t {
  kCmdTransfer = 0,  // a YMODEM transfer follows the command
  kCmdClosing = 2,   // closing command: reset and reconnect (console) or end of list (frame)
  kCmdNoFrame = 3,   // image entry sent without a command frame (loader)
};

// Timer events.
namespace burn_event {
constexpr uint32_t kConsoleConnect = 1, kSecureConnect = 2, kWaitC = 4, kWaitHeaderAck = 5,
                   kSending = 6, kWaitEotAnswer = 7, kWaitZeroAck = 8, kTick = 10,
                   kReconnect = 11, kWaitPacket = 12, kUploadStart = 13, kWaitReply = 14,
                   kAllDone = 15, kNak = 16, kPresence = 18;
}  // namespace burn_event

// The files kept in ZentorHome().
// Empty when the data folder is refused: importing into it then fails.
std::string KeyFilePath();     // $ZENTOR_HOME/Key/zentor_private.key
std::string LoaderFilePath();  // $ZENTOR_HOME/Loader/zentor_loader.bin

constexpr const char* kPromptRoot = "korbinite #";
constexpr const char* kPromptUser = "korbinite $";
// The status word of an engine whose port went away (disconnectOnPortLoss).
constexpr const char* kPortLostWord = "Port lost";

// Opens the engine's port with the engine's settings; 1 when it opened (SerialPort::Open's
// contract). Tests hand in one that runs the port over a socketpair.
using PortOpener = std::function<int(zplat::SerialPort&, const zplat::SerialPortConfig&)>;

class BurnCtrl {
 public:
  static constexpr uint32_t kBufferSize = 409600;
  static constexpr uint32_t kInitialRxSize = 4096;
  static constexpr uint32_t kWriteBufferSize = 2000;
  // Received bytes waiting for the worker before the port stops reading.
  static constexpr size_t kInboxLimit = 64 * 1024;

  BurnCtrl();
  virtual ~BurnCtrl();
  BurnCtrl(const BurnCtrl&) = delete;
  BurnCtrl& operator=(const BurnCtrl&) = delete;

  // ---- threading -------------------------------------------------------------------------
  // Run f on the worker and wait for its result (inline when already there).
  template <class F>
  auto Run(F&& f) {
    return worker_.call(std::forward<F>(f));
  }
  // Queue f on the worker; false once the engine shuts down.
  bool Post(std::function<void()> f) { return worker_.post(std::move(f)); }
  // Stop the worker, the timers and the port, in that order; idempotent.
  void Shutdown();

  // ---- owner wiring (set before OpenPort) ---------------------------------------------------
  void SetSink(EngineSink* sink);      // null: reports go nowhere
  void SetLogView(LogViewModel* view); // null: "log view not set"
  void SetPortOpener(PortOpener opener);  // null: the COM port of comPort

  // The line a ROM-boot connect offers the board in the UART-configuration frame and that the
  // port switches to once the board accepts (frame engine). The engine's own: its owner hands
  // it in, from any thread and at any time (the frame keeps its own lock); the next connect
  // tick sends it. Default: the line of a default PortSettings.
  void SetOfferedLine(const PortSettings& line) { offeredFrame_.set(line); }

  // ---- virtual operations -------------------------------------------------------------------
  virtual void Disconnect();
  virtual void SendConnectTick();
  virtual void StartConnect();
  bool OpenPort();
  bool ApplyPortSettings();
  // The 133-byte header block of the current transfer.
  virtual std::vector<uint8_t> BuildHeaderBlock();
  // Receive state machine over rxBuffer[0..length); may shorten `length`.
  virtual void OnReceiveData(uint8_t* buffer, uint32_t& length);
  void StopTransfer();
  void SendString(std::string_view text);
  void SendData(const uint8_t* bytes, size_t length);
  void SendData(const std::vector<uint8_t>& bytes) { SendData(bytes.data(), bytes.size()); }
  void SendCommandLine();
  // Takes the line of `line` (baud, data bits, stop bits, parity, flow); the read fields stay.
  int SetPortParams(const PortSettings& line);
  virtual int StartBurn();
  // The whole value at once (an owner's settings).
  void SetBurnOptions(const BurnOptions& options);
  // Copies the file into place. The caller has already asked "Overwrite privateKey?" /
  // "是否覆盖已有Loader文件" when the target exists. Result through notify(); true on success.
  bool ImportPrivateKey(const std::string& path);
  bool ImportLoader(const std::string& path);
  virtual int SendNextCommand();
  virtual void BuildCommandList();
  virtual void SetBinList(const BinList& rows);
  virtual void ResetFileList();
  // Steps after the owner's questions: open the file, send the export command.
  virtual void ExportToFile(const std::string& path, uint32_t address, uint32_t length);
  virtual void ReadEfuse(uint16_t firstBit, uint16_t bitCount);
  virtual void SetOnlyEraseAll(int flag);
  virtual void ReadLock();
  virtual void Unlock();
  virtual void ResetBoard();
  virtual void EraseAll();
  virtual void InitProgressRange();
  virtual void SetOnlyBurnList(const std::vector<std::string>& names);
  virtual void UpdateProgress(uint32_t position);
  // A chunk from the port (on the worker).
  virtual void OnSerialData(std::vector<uint8_t>&& chunk);

  // ---- non-virtual operations -------------------------------------------------------------
  int StartConnecting();
  void Abort();
  void StopTimers();
  void RestartStateTimer();
  void SetState(int state);
  void SetState(EngineState state) { SetState(ToInt(state)); }
  void SetResult(BurnResultCode result);
  // Only stores the result: no log line, no report, no repaint, ResultWasSet unchanged. For an
  // owner that hands a result over and reports it itself.
  void StoreResult(BurnResultCode result) { burnResult = result; }
  void UpdateStatus();
  void ResetStatus();
  void AppendText(std::string_view text);
  void AppendLogLine(std::string_view text);
  void AppendLog(std::string_view text);
  void ClearLogBuffer();
  void SetFileAt(size_t index, const std::string& path);
  std::string GetNextFile();
  std::string GetCurrentFile();
  void SetBurnFile(const std::string& path);

  // ---- reads for other threads --------------------------------------------------------------
  int BurnState() const { return burnState.load(); }
  EngineState State() const { return static_cast<EngineState>(burnState.load()); }
  BurnResultCode BurnResult() const { return burnResult.load(); }
  // Copy of the log buffer, which is then emptied.
  std::string TakeLog();
  // Copy of the log buffer.
  std::string LogText() const;
  // Whether SetResult ran since the last ClearResultFlag (a job closed by hand before any
  // result exits -3).
  bool ResultWasSet() const { return resultSet_.load(); }
  void ClearResultFlag() { resultSet_ = false; }

  // ---- reads of worker-owned protocol data (inside Run) ------------------------------------
  const std::vector<uint8_t>& ReceiveBuffer() const { return rxBuffer; }
  uint32_t ReceiveLength() const { return rxLength; }
  uint8_t BlockNumber() const { return blockNumber; }
  int NakCount() const { return nakCount; }
  int AckReturnCode() const { return ackReturnCode; }

  // ---- members (worker-owned unless atomic) ----------------------------------------------
  std::atomic<bool> connectionActive{false};  // connecting or connected (Connect/Disconnect)
  std::atomic<bool> boardConnected{false};    // the board answered the handshake
  int comPort = -1;  // the n of COM<n>; -1 none
  PortSettings portSettings;
  BurnOptions burnOptions;
  std::vector<std::string> fileList = std::vector<std::string>(1);
  size_t fileListNext = 0;      // round-robin position of GetNextFile (owners reset it)
  std::string burnFilePath;
  std::string commandLineText;  // a console line typed by the user (SendCommandLine)
  std::vector<std::string> commandList;
  std::vector<int32_t> commandTypes;
  int commandIndex = 0;
  // Factor on the fixed protocol time-outs and sleeps (ZENTOR_TIME_SCALE by default).
  double timeoutScale;

  // Port and sink, for engines and tests.
  zplat::SerialPort& Port() { return *port_; }
  EngineSink& Sink() { return *sink_; }

 protected:
  // A timer slot: the member that holds a timer, with a generation so that a late event of a
  // stopped timer is dropped on the worker.
  struct TimerSlot {
    zplat::TimerQueue::Id id = 0;
    uint32_t generation = 0;
    uint32_t event = 0;
  };
  enum SlotIndex { kTickSlot = 0, kStateSlot = 1 };

  // Arm a slot (stopping what it held). period 0: once. Times in ms as given (not scaled).
  void ArmTimer(SlotIndex slot, uint32_t event, long long dueMs, long long periodMs);
  void StopTimer(SlotIndex slot);
  void StopStateTimer() { StopTimer(kStateSlot); }
  // A protocol time-out or sleep of `ms` at full scale, scaled by timeoutScale.
  long long Scaled(long long ms) const;
  void SleepMs(long long ms) const;  // blocking sleep on the worker, scaled
  // Timer event on the worker (already checked to be current).
  virtual void OnTimerEvent(uint32_t event);
  // The failure path: log line, result, Abort, "Timeout event %d" (when timeoutEvent), close.
  void Fail(std::string_view text, BurnResultCode result, bool timeoutEvent);
  // What a failing operation still holds of its output (an export's temporary file), dropped
  // before its result is told: whoever acts on the result finds nothing of it left. None here.
  virtual void DropPendingOutput() {}
  // Post a close request when closeOwnerWhenDone is set and there is an owner.
  void RequestCloseIfOwned();
  // The board answered: every byte is delivered at once from now on, connected, state 7, the
  // chunk consumed.
  void EnterConnected();
  // The port's device went away (on the worker): the port is closed and the state's time-out
  // acts at once (FireStateTimeout); with disconnectOnPortLoss the engine ends disconnected.
  void OnPortGone();
  // What the time-out of the current state does, now. Base: the state timer's event, if armed.
  virtual void FireStateTimeout();
  // The failure path for a file that cannot be read: "Open file fail!", result 16, abort.
  void FailFile();
  // The same when the file stops being readable half-way through its transfer: the board is
  // told the transfer is over first (CancelTransfer).
  void FailFileInTransfer();
  // A file that is no longer the version the burn was prepared with, found while it is sent:
  // the transfer is cancelled on the wire, then RefuseChangedFile.
  void FailChanged();
  // A file of the list is no longer the version the list was made from: one line naming it, on
  // a line of its own, and a notice; result 16; the engine is connected and idle with its list
  // back at the start, so the next round starts as after a fresh connect. No new connect is
  // started: the same board (or the next, with the same file) would only be refused again.
  void RefuseChangedFile(const std::string& path);
  // Ends the transfer the board is inside (YMODEM's two CANs), so it waits for the host again;
  // the list starts over at its first entry.
  void CancelTransfer();
  // The speed the board is told to switch to when it accepts the connect, if any.
  virtual std::optional<uint32_t> AnnouncedBaud() const { return std::nullopt; }

  // ---- the progress bar: one range per round, positions never past it -----------------------
  // The bar's range (1 KiB blocks); later positions are held inside it.
  void SetProgressBarRange(uint32_t blocks);
  // A round starts: its range, the bar back at 0. The bar only: no progress line, no report.
  void BeginProgressRound(uint32_t blocks);
  // The round's last image is burned: the bar at the end of its range.
  void ProgressRoundDone();
  // 1 KiB blocks of `bytes`, a partial last one included.
  static uint32_t BlocksOf(uint64_t bytes);
  void CloseBurnFile();

  // ---- YMODEM sender (ymodem_sender.cpp): states 9 to 14 of every engine ---------------------
  // The sender's part of a chunk in states 9 to 14.
  void SenderReceive(uint8_t* buffer, uint32_t& length);
  // Opens the bytes of the current transfer (the header's ACK arrived); false: cannot be read.
  // Base: the whole of burnFilePath, progress counted from 0.
  virtual bool OpenTransferSource();
  // The closing block was acknowledged (state timer stopped, block number back to 0); ackEnd is
  // where the ACK ended in the chunk. Base: connected, then the next file or the owner closes.
  virtual void OnTransferDone(uint32_t ackEnd);
  // Header block of burnFileName / burnFileSizeText under blockNumber, which moves on.
  std::vector<uint8_t> NextHeaderBlock();
  // Whether the burn file's length fits the 32 bits of the header block; logs the refusal.
  bool BurnFileFits();
  // Engines whose boards repeat a request with 'C' (the frame engine) answer it with the last
  // block again; the others ignore such a 'C'.
  bool resendOnRepeat_ = false;
  TransferSource source_;

  // ---- receive buffer ------------------------------------------------------------------------
  // Bytes of rxBuffer that the echo keeps: 6, 8, 9, 10, 13, 0x20-0x7F.
  static std::string EchoText(const uint8_t* data, size_t length);
  // NULs in the buffer become blanks, so that the echo shows them.
  static void BlankNuls(uint8_t* buffer, uint32_t length);
  // Zero the used part of rxBuffer and empty it.
  void ClearRx();
  // Drop `count` bytes at `start` of rxBuffer, moving the rest down.
  void RemoveRx(size_t start, size_t count);
  // Append a chunk to rxBuffer, dropping the oldest bytes beyond kBufferSize.
  void AppendRx(const uint8_t* data, size_t length);
  // Tick limit reached: connect time-out.
  uint32_t TickLimit() const;
  uint32_t EffectiveInterval() const {
    return burnOptions.connectInterval == 0 ? 1 : burnOptions.connectInterval;
  }
  void ReplaceLogViewIfTooLong();
  // The file of the current command-list entry (GetCurrentFile on the worker).
  virtual std::string CurrentFile();

  // ---- worker-owned protocol data ------------------------------------------------------------
  std::atomic<int> burnState{0};
  std::atomic<BurnResultCode> burnResult{BurnResultCode::kPass};
  std::string burnFileName;          // header block: name without folders
  std::string burnFileSizeText;      // header block: length in decimal
  uint64_t burnFileSize = 0;
  FileStamp burnFileStamp;           // the file as SetBurnFile found it (size and header)
  std::FILE* burnFile = nullptr;     // the file being sent
  uint8_t blockNumber = 0;           // next YMODEM block number
  int blockCount = 0;                // blocks sent this round (progress in KB)
  std::optional<uint32_t> barRange_; // the bar's range as last reported
  int nakCount = 0;                  // NAKs sent in the current upload
  // Received bytes not yet handled: rxLength of them, at most kBufferSize. Allocated as the
  // line fills it, so an engine costs little until its board sends much at once.
  std::vector<uint8_t> rxBuffer = std::vector<uint8_t>(kInitialRxSize);
  uint32_t rxLength = 0;
  bool rxConsumed = false;           // the handler used the input: echo and empty the buffer
  uint32_t tickCount = 0;            // connect ticks since StartConnecting
  std::string expectedPrompt;        // console prompt of this connect
  int ackReturnCode = 0;             // return code of the reply that accepted the handshake
  UartConfigFrame offeredFrame_;     // under its own lock, not the worker's: see SetOfferedLine

  zplat::MsgThread worker_;
  std::unique_ptr<zplat::TimerQueue> timers_;
  std::unique_ptr<zplat::SerialPort> port_;
  PortOpener portOpener_;
  EngineSink* sink_;
  LogViewModel* logView_ = nullptr;
  TimerSlot slots_[2];

 private:
  // Points the port's reader callbacks at the worker queue.
  void WirePort();
  void OnTimerMessage(SlotIndex slot, uint32_t generation);
  // Hands the inbox's bytes to OnSerialData (the inbox's message).
  void TakeInbox();
  // A command that went out on a closed port gets no answer: its state's time-out acts at
  // once, as when the port goes away. An engine that was disconnected is idle again
  // afterwards.
  void EndCommandOnClosedPort();
  // "Com%d cannot run at %lld baud" to the owner.
  void RefuseSpeed(long long baud);
  bool ImportFile(const std::string& src, const std::string& dst, bool secret);
  // Sends the next data block of source_ (state 10 or 11 on an ACK); `first`: the block after
  // the header.
  void SendNextBlock(bool first);
  void ResendLastBlock();
  void SendDataBlock(const uint8_t* data, size_t length);

  std::mutex inboxMu_;
  std::vector<uint8_t> inbox_;  // received, not yet taken by the worker
  bool inboxQueued_ = false;    // a TakeInbox message waits on the worker
  mutable std::mutex logMu_;
  std::string logBuffer_;
  std::atomic<bool> resultSet_{false};
  bool logAtLineStart_ = true;  // the last text logged ended its line (worker)
  std::atomic<bool> shutDown_{false};
};

// The engine of a chip number (0 console engine, 2 frame engine), or none; from the chip table
// (chip_table.hpp).
std::unique_ptr<BurnCtrl> NewBurnCtrl(int chipType);

}  // namespace zentor
