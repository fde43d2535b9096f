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
#include <string>
#include <string_view>
#include <vector>

#include "zentor/engine/engine_sink.hpp"
#include "zentor/engine/log_view_model.hpp"
#include "zentor/package.hpp"
#include "zentor/zentor_home.hpp"
#include "zplat/msg_thread.hpp"
#include "zplat/timer_queue.hpp"

namespace zplat {
class SerialPort;
}

namespace zentor {

// What follows a command-list entry.
enum BurnCmdType : int32_t {
  kCmdTransfer = 0,  // a YMODEM transfer follows the command
  kCmdClosing = 2,   // closing command: reset and reconnect (console) or end of list (frame)
  kCmdNoFrame = 3,   // image entry sent without a command frame (loader)
};

// Result codes.
namespace burn_result {
constexpr int kPass = 0;
constexpr int kConnectTimeout = 1;
constexpr int kSecureTimeout = 2;
constexpr int kNextPacketTimeout = 12;
constexpr int kReplyTimeout = 14;
constexpr int kRefused = 15;
constexpr int kFileError = 16;
constexpr int kBurning = -2;
constexpr int kWaiting = -3;
}  // namespace burn_result

// Operation return codes.
namespace burn_ret {
constexpr int kOk = 0;
constexpr int kEmptyList = 2;
constexpr int kBusy = 8;
constexpr int kNoFile = 51;
constexpr int kNotConnected = 3215;
}  // namespace burn_ret

// Timer events.
namespace burn_event {
constexpr uint32_t kConsoleConnect = 1, kSecureConnect = 2, kWaitC = 4, kWaitHeaderAck = 5,
                   kSending = 6, kWaitEotAnswer = 7, kWaitZeroAck = 8, kTick = 10,
                   kReconnect = 11, kWaitPacket = 12, kUploadStart = 13, kWaitReply = 14,
                   kAllDone = 15, kNak = 16, kPresence = 18;
}  // namespace burn_event

// The files kept in ZentorHome().
std::string KeyFilePath();     // $ZENTOR_HOME/Key/zentor_private.key
std::string LoaderFilePath();  // $ZENTOR_HOME/Loader/zentor_loader.bin

constexpr const char* kPromptRoot = "korbinite #";
constexpr const char* kPromptUser = "korbinite $";

class BurnCtrl {
 public:
  static constexpr uint32_t kBufferSize = 409600;
  static constexpr uint32_t kWriteBufferSize = 2000;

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

  // ---- virtual operations -------------------------------------------------------------------
  virtual void SetKeyType(int type);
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
  int SetPortParams(int baud, int dataBits, int stopBits, char parity, int flow);
  virtual int StartBurn();
  void SetBootMode(int mode);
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
  virtual void SetFormal(int flag);
  virtual void SetEraseMode(int mode);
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
  void SetResult(int result);
  void UpdateStatus();
  void ResetStatus();
  void LockState() {}    // the worker serialises state changes; kept for callers' symmetry
  void UnlockState() {}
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
  int BurnResult() const { return burnResult.load(); }
  // Copy of the log buffer, which is then emptied.
  std::string TakeLog();
  // Copy of the log buffer.
  std::string LogText() const;
  // Whether SetResult ran since the last ClearResultFlag (a job closed by hand before any
  // result exits -3).
  bool ResultWasSet() const { return resultSet_.load(); }
  void ClearResultFlag() { resultSet_ = false; }

  // ---- members (worker-owned; names as the dialogs know them) -----------------------------
  std::atomic<uint8_t> connectionActive{0};
  std::atomic<uint8_t> boardConnected{0};
  std::vector<std::string> fileList = std::vector<std::string>(1);
  size_t fileListNext = 0;
  std::string burnFilePath;
  std::string burnFileName;
  std::string burnFileSizeText;
  uint64_t burnFileSize = 0;
  uint8_t blockNumber = 0;
  std::vector<uint8_t> rxBuffer = std::vector<uint8_t>(kBufferSize);
  uint32_t rxLength = 0;
  std::atomic<int> burnState{0};
  std::FILE* burnFile = nullptr;
  int blockCount = 0;
  int bootMode = 1;
  std::string commandLineText;
  std::string expectedPrompt;
  int baudRate = 115200;
  int comPort = -1;
  char parity = 'N';
  int dataBits = 8;
  int stopBits = 0;
  int flowControl = 0;
  uint32_t tickCount = 0;
  uint32_t connectTimeout = 60000;   // ms; the tick limit is connectTimeout / connectInterval
  uint32_t connectInterval = 10;     // ms (0 is taken as 1)
  uint32_t eventMask = 11;
  uint8_t secureConnect = 0;
  int keyType = 0;
  uint8_t autoBurn = 0;
  int closeOwnerWhenDone = 0;
  std::vector<std::string> commandList;
  std::vector<int32_t> commandTypes;
  int ackReturnCode = 0;
  int commandIndex = 0;
  std::atomic<int> burnResult{0};
  uint8_t rxConsumed = 0;
  int forceRead = 1;
  int cellMode = 0;
  int forceReadTime = 10;
  int nakCount = 0;
  int confirmSleepTimeout = 100;  // ms, not scaled
  int confirmWaitTimeout = 200;   // ms, not scaled
  int clearLog = 0;
  int noReconnect = 0;
  // The NAK period of an upload (event 16), ms; not scaled, since it races real line time.
  int nakInterval = 500;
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
  // A protocol time-out or sleep of the Part's length, scaled by timeoutScale.
  long long Scaled(long long ms) const;
  void SleepMs(long long ms) const;  // blocking sleep on the worker, scaled
  // Timer event on the worker (already checked to be current).
  virtual void OnTimerEvent(uint32_t event);
  // The failure path: log line, result, Abort, "Timeout event %d" (when timeoutEvent), close.
  void Fail(std::string_view text, int result, bool timeoutEvent);
  // Post a close request when closeOwnerWhenDone is set and there is an owner.
  void RequestCloseIfOwned();
  // The board answered: every byte is delivered at once from now on, connected, state 7, the
  // chunk consumed.
  void EnterConnected();
  // Base YMODEM handler (states 7, 9-14).
  void BaseReceive(uint8_t* buffer, uint32_t& length);
  // Header block of burnFileName / burnFileSizeText under blockNumber, which moves on.
  std::vector<uint8_t> NextHeaderBlock();
  // Sends one data block under blockNumber, which moves on; withProgress: blockCount is
  // reported, then counted.
  void SendDataBlock(const uint8_t* data, size_t length, bool withProgress);
  // The failure path for a file that cannot be read: "Open file fail!", result 16, abort.
  void FailFile();
  // Base data block of the sender.
  void SendNextBlock();
  void SendClosingBlock();
  void CloseBurnFile();
  // Bytes of rxBuffer that the echo keeps: 6, 8, 9, 10, 13, 0x20-0x7F.
  static std::string EchoText(const uint8_t* data, size_t length);
  // Zero the used part of rxBuffer and empty it.
  void ClearRx();
  // Drop `count` bytes at `start` of rxBuffer, moving the rest down.
  void RemoveRx(size_t start, size_t count);
  // Append a chunk to rxBuffer, dropping the oldest bytes beyond kBufferSize.
  void AppendRx(const uint8_t* data, size_t length);
  // Tick limit reached: connect time-out.
  uint32_t TickLimit() const;
  uint32_t EffectiveInterval() const { return connectInterval == 0 ? 1 : connectInterval; }
  void ReplaceLogViewIfTooLong();
  // The file of the current command-list entry (GetCurrentFile on the worker).
  virtual std::string CurrentFile();

  zplat::MsgThread worker_;
  std::unique_ptr<zplat::TimerQueue> timers_;
  std::unique_ptr<zplat::SerialPort> port_;
  EngineSink* sink_;
  LogViewModel* logView_ = nullptr;
  TimerSlot slots_[2];

 private:
  void OnTimerMessage(SlotIndex slot, uint32_t generation);
  bool ImportFile(const std::string& src, const std::string& dst, bool secret);

  mutable std::mutex logMu_;
  std::string logBuffer_;
  std::atomic<bool> resultSet_{false};
  std::atomic<bool> shutDown_{false};
};

// Engine factory by chip type: 0 console engine, 2 frame engine, anything else none.
std::unique_ptr<BurnCtrl> NewBurnCtrl(int chipType);

}  // namespace zentor
