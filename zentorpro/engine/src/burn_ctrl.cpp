#include "zentor/engine/burn_ctrl.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "burn_protocol.hpp"
#include "engine_internal.hpp"
#include "zcommon/fd_write.hpp"
#include "zcommon/replace_file.hpp"
#include "zcommon/time_scale.hpp"
#include "zentor/regular_file.hpp"
#include "zentor/ymodem_blocks.hpp"
#include "zplat/serial_port.hpp"

namespace zentor {

namespace fs = std::filesystem;

namespace {
NullEngineSink g_nullSink;

std::string LastComponent(const std::string& path) {
  auto pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

uint64_t FileLength(const std::string& path) {
  std::error_code ec;
  if (path.empty()) return 0;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(n);
}
}  // namespace

namespace {
// A file in the data folder; empty when there is none (a refused folder), never "/<name>".
std::string InZentorHome(const char* name) {
  const std::string home = ZentorHome();
  return home.empty() ? std::string() : home + name;
}
}  // namespace

std::string KeyFilePath() { return InZentorHome("/Key/zentor_private.key"); }
std::string LoaderFilePath() { return InZentorHome("/Loader/zentor_loader.bin"); }

BurnCtrl::BurnCtrl()
    : timeoutScale(zcommon::timeScale()),
      timers_(std::make_unique<zplat::TimerQueue>()),
      port_(std::make_unique<zplat::SerialPort>()),
      sink_(&g_nullSink) {
  WirePort();
}

// ---- the worker and the port's hand-off to it ---------------------------------------------------
// Everything the engine does runs on worker_, one message at a time: owner calls (through
// ZENTOR_ON_WORKER), timer events (ArmTimer) and what the port's reader thread delivers. The
// reader never touches engine state: each of its callbacks only queues a message here.
//
// Received bytes wait in one inbox with at most one message queued for it: while that message
// has not run, new chunks join the bytes it will take, and once kInboxLimit bytes wait the
// reader stops reading until the worker has taken them. So a line that sends faster than the
// engine can handle costs bounded memory, and a timer event or an owner's call waits behind at
// most one inbox's worth of data.

void BurnCtrl::WirePort() {
  port_->SetChunkCallback([this](std::vector<uint8_t>&& chunk) {
    std::lock_guard<std::mutex> lk(inboxMu_);
    if (inboxQueued_) {
      inbox_.insert(inbox_.end(), chunk.begin(), chunk.end());
      return;
    }
    inbox_ = std::move(chunk);
    inboxQueued_ = worker_.post([this] { TakeInbox(); });
  });
  port_->SetReadGate([this] {
    std::lock_guard<std::mutex> lk(inboxMu_);
    return inbox_.size() < kInboxLimit;
  });
  port_->SetErrorCallback([this](const std::string& step, int err, int portNumber) {
    std::string text = zplat::FormatPortError(step, err, portNumber);
    worker_.post([this, text] { sink_->notify(Notice::PortError, text); });
  });
  port_->SetWarningCallback([this](const std::string& text) {
    worker_.post([this, text] { AppendLog(text); });
  });
  port_->SetGoneCallback([this](int) { worker_.post([this] { OnPortGone(); }); });
}

void BurnCtrl::TakeInbox() {
  std::vector<uint8_t> chunk;
  {
    std::lock_guard<std::mutex> lk(inboxMu_);
    chunk.swap(inbox_);
    inboxQueued_ = false;
  }
  if (chunk.size() >= kInboxLimit) port_->ResumeReading();
  if (!chunk.empty()) OnSerialData(std::move(chunk));
}

// The device is gone: what follows is what the time-out of the current state does, at once. A
// state without a time-out has nothing running that could end.
void BurnCtrl::OnPortGone() {
  if (port_->Running()) return;  // opened again since
  port_->Close();                // the device is released whatever follows
  if (!burnOptions.disconnectOnPortLoss) {
    FireStateTimeout();
    return;
  }
  // An engine that stays connected to nothing would never open the port again. Only a board
  // the engine was working on gets a result: a burn cut short fails as its time-out fails it,
  // a burned board that can no longer be checked counts as removed. Without a board there is
  // nothing to fail: the port is lost, no board.
  const int state = burnState.load();
  if (burnResult.load() == BurnResultCode::kBurning) {
    FireStateTimeout();
    if (burnResult.load() == BurnResultCode::kBurning) OnTimerEvent(burn_event::kWaitReply);
  } else if (state == ToInt(EngineState::kListDone)) {
    FireStateTimeout();
  }
  Disconnect();
  char line[48];
  std::snprintf(line, sizeof line, "COM%d lost", comPort);
  AppendLogLine(line);
  if (sink_->hasStatusCell()) sink_->statusCell(kPortLostWord, status_colour::kLostGrey, status_colour::kBlack);
}

void BurnCtrl::FireStateTimeout() {
  const TimerSlot& s = slots_[kStateSlot];
  if (s.id == 0) return;
  const uint32_t event = s.event;
  if (event == burn_event::kNak) nakCount = protocol::kMaxUploadNaks;  // its last NAK's time-out
  OnTimerEvent(event);
}

BurnCtrl::~BurnCtrl() {
  Shutdown();
  CloseBurnFile();
}

void BurnCtrl::Shutdown() {
  if (shutDown_.exchange(true)) return;
  // Order matters: once the worker stops, late chunks and timer events are dropped at post();
  // then nothing can fire and the reader can be joined.
  worker_.stop();
  timers_->shutdown();
  port_->Close();
}

void BurnCtrl::SetSink(EngineSink* sink) {
  ZENTOR_ON_WORKER(SetSink(sink));
  sink_ = sink ? sink : &g_nullSink;
}

void BurnCtrl::SetLogView(LogViewModel* view) {
  ZENTOR_ON_WORKER(SetLogView(view));
  logView_ = view;
}

void BurnCtrl::SetPortOpener(PortOpener opener) {
  ZENTOR_ON_WORKER(SetPortOpener(std::move(opener)));
  portOpener_ = std::move(opener);
}

// ---- timers ---------------------------------------------------------------------------------

long long BurnCtrl::Scaled(long long ms) const {
  if (ms <= 0) return ms;
  auto v = static_cast<long long>(static_cast<double>(ms) * timeoutScale + 0.5);
  return v < 1 ? 1 : v;
}

void BurnCtrl::SleepMs(long long ms) const {
  std::this_thread::sleep_for(std::chrono::milliseconds(Scaled(ms)));
}

void BurnCtrl::ArmTimer(SlotIndex slot, uint32_t event, long long dueMs, long long periodMs) {
  StopTimer(slot);
  TimerSlot& s = slots_[slot];
  s.event = event;
  const uint32_t gen = s.generation;
  // At most one message of a periodic timer waits on the worker: a firing due while one is
  // queued is merged into it.
  auto pending = std::make_shared<std::atomic<bool>>(false);
  s.id = timers_->schedule(std::chrono::milliseconds(dueMs), std::chrono::milliseconds(periodMs),
                           [this, slot, gen, pending] {
                             if (pending->exchange(true)) return;
                             worker_.post([this, slot, gen, pending] {
                               pending->store(false);
                               OnTimerMessage(slot, gen);
                             });
                           });
}

void BurnCtrl::StopTimer(SlotIndex slot) {
  TimerSlot& s = slots_[slot];
  ++s.generation;  // a message already queued for the old timer is now stale
  if (s.id) timers_->cancel(s.id);
  s.id = 0;
  s.event = 0;
}

void BurnCtrl::OnTimerMessage(SlotIndex slot, uint32_t generation) {
  TimerSlot& s = slots_[slot];
  if (generation != s.generation || s.id == 0) return;
  OnTimerEvent(s.event);
}

void BurnCtrl::StopTimers() {
  ZENTOR_ON_WORKER(StopTimers());
  StopTimer(kTickSlot);
  StopTimer(kStateSlot);
}

void BurnCtrl::RestartStateTimer() {
  ZENTOR_ON_WORKER(RestartStateTimer());
  const EngineState state = State();
  if (state == EngineState::kUploadReceiving) {
    ArmTimer(kStateSlot, burn_event::kNak, burnOptions.nakInterval, burnOptions.nakInterval);
    return;
  }
  for (const protocol::StateTimeout& t : protocol::kStateTimeouts) {
    if (t.state == state) {
      ArmTimer(kStateSlot, t.event, Scaled(t.ms), 0);
      break;
    }
  }
  // The state waits for an answer to what was just sent; on a closed port nothing was sent.
  // Posted, so the command that armed the time-out finishes first. (A port whose device has
  // just gone is still open: its own message ends the wait.)
  if (!port_->IsOpen()) Post([this] { EndCommandOnClosedPort(); });
}

void BurnCtrl::EndCommandOnClosedPort() {
  if (port_->IsOpen()) return;  // opened since
  const bool wasIdle = !connectionActive;
  FireStateTimeout();
  if (wasIdle) SetState(EngineState::kIdle);
}

void BurnCtrl::Fail(std::string_view text, BurnResultCode result, bool timeoutEvent) {
  DropPendingOutput();
  AppendLogLine(text);
  SetResult(result);
  Abort();
  if (timeoutEvent) AppendLog("Timeout event " + std::to_string(ToInt(result)));
  RequestCloseIfOwned();
}

void BurnCtrl::RequestCloseIfOwned() {
  if (burnOptions.closeOwnerWhenDone && sink_->hasOwner()) sink_->requestClose();
}

void BurnCtrl::OnTimerEvent(uint32_t event) {
  using namespace burn_event;
  switch (event) {
    // A time-out's result is its event number.
    case kConsoleConnect:
      Fail("Wait connect success flag (korbinite) overtime.", BurnResultCode::kConnectTimeout, true);
      break;
    case kSecureConnect: Fail("Wait random num overtime.", BurnResultCode::kSecureTimeout, true); break;
    case kWaitC: Fail("Wait start flag (C) overtime", BurnResultCode::kWaitStartTimeout, true); break;
    case kWaitHeaderAck: Fail("Wait ACK overtime", BurnResultCode::kHeaderAckTimeout, true); break;
    case kSending: Fail("Sending file overtime", BurnResultCode::kSendingTimeout, true); break;
    case kWaitEotAnswer: Fail("Wait EOT ACK C overtime", BurnResultCode::kEotAnswerTimeout, true); break;
    case kWaitZeroAck: Fail("Wait zero ACK overtime", BurnResultCode::kZeroAckTimeout, true); break;
    case kWaitPacket: Fail("Wait Next Packet overtime", BurnResultCode::kNextPacketTimeout, true); break;
    case kWaitReply: Fail("Wait SELoadr ACK overtime", BurnResultCode::kReplyTimeout, true); break;
    case kTick:
    case kUploadStart: SendConnectTick(); break;
    case kReconnect:
      if (burnOptions.autoBurn && logView_) logView_->replaceAll("Connecting...\r\n");
      StopTimers();
      StartConnecting();
      break;
    case kAllDone:
      AppendLogLine("======================================================");
      AppendLogLine("All images burn successfully");
      AppendLogLine("======================================================");
      StopTimers();
      break;
    case kNak:
      if (nakCount < protocol::kMaxUploadNaks) {
        const uint8_t nak = ymodem::kNak;
        SendData(&nak, 1);
        ++nakCount;
      } else {
        Fail("Wait Next Packet overtime", BurnResultCode::kFileError, true);
      }
      break;
    case kPresence:
      SetResult(BurnResultCode::kWaiting);
      Abort();
      AppendLog("loss connect");
      RequestCloseIfOwned();
      break;
    default: break;
  }
}

// ---- port -----------------------------------------------------------------------------------

bool BurnCtrl::OpenPort() {
  ZENTOR_ON_WORKER(OpenPort());
  if (comPort == -1) {
    sink_->notify(Notice::Error, "No valid com");
    return false;
  }
  // The board is never told, and the line never set to, a speed the port cannot run at.
  // Both speeds are read as the signed 32-bit number owners have always handed in: one above
  // INT32_MAX is no speed (refused as negative).
  std::vector<long long> speeds = {static_cast<int32_t>(portSettings.baud)};
  if (const auto announced = AnnouncedBaud()) speeds.push_back(static_cast<int32_t>(*announced));
  for (const long long baud : speeds) {
    if (baud <= 0) {
      RefuseSpeed(baud);
      return false;
    }
  }
  zplat::SerialPortConfig cfg;
  cfg.portNumber = comPort;
  cfg.settings = portSettings;
  cfg.writeBufferSize = kWriteBufferSize;
  cfg.deliveryThreshold = protocol::kOpenDeliveryThreshold;
  const int opened = portOpener_ ? portOpener_(*port_, cfg) : port_->Open(cfg);
  if (opened != 1) {
    char msg[96];
    std::snprintf(msg, sizeof msg, "Com%d open fail, please check com is busy or exist", comPort);
    sink_->notify(Notice::Error, msg);
    return false;
  }
  for (const long long baud : speeds) {
    if (!port_->CanRun(static_cast<uint32_t>(baud))) {
      port_->Close();
      RefuseSpeed(baud);
      return false;
    }
  }
  return true;
}

void BurnCtrl::RefuseSpeed(long long baud) {
  char msg[80];
  std::snprintf(msg, sizeof msg, "Com%d cannot run at %lld baud", comPort, baud);
  sink_->notify(Notice::Error, msg);
}

void BurnCtrl::EnterConnected() {
  Port().SetDeliveryThreshold(protocol::kConnectedDeliveryThreshold);
  boardConnected = true;
  SetState(EngineState::kConnected);
  rxConsumed = true;
}

bool BurnCtrl::ApplyPortSettings() {
  ZENTOR_ON_WORKER(ApplyPortSettings());
  if (!port_->IsOpen()) return false;
  return port_->Reconfigure(portSettings);
}

int BurnCtrl::SetPortParams(const PortSettings& line) {
  ZENTOR_ON_WORKER(SetPortParams(line));
  portSettings = portSettings.withLineOf(line);
  return 1;
}

void BurnCtrl::SetBurnOptions(const BurnOptions& options) {
  ZENTOR_ON_WORKER(SetBurnOptions(options));
  burnOptions = options;
}

void BurnCtrl::SendData(const uint8_t* bytes, size_t length) {
  ZENTOR_ON_WORKER(SendData(bytes, length));
  if (State() == EngineState::kIdle || bytes == nullptr || !port_->Running()) return;
  if (length > kWriteBufferSize) return;  // longer than the port's write buffer: not sent
  port_->Write(bytes, length);
}

void BurnCtrl::SendString(std::string_view text) {
  SendData(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void BurnCtrl::SendCommandLine() {
  ZENTOR_ON_WORKER(SendCommandLine());
  const char* ws = " \t\r\n\v\f";
  auto b = commandLineText.find_first_not_of(ws);
  if (b == std::string::npos) return;
  auto e = commandLineText.find_last_not_of(ws);
  SendString(commandLineText.substr(b, e - b + 1) + "\n");
}

// ---- connecting and the command list --------------------------------------------------------

uint32_t BurnCtrl::TickLimit() const { return burnOptions.connectTimeout / EffectiveInterval(); }

int BurnCtrl::StartConnecting() {
  ZENTOR_ON_WORKER(StartConnecting());
  connectionActive = true;
  ClearRx();
  StopTimers();
  StartConnect();
  tickCount = 0;
  commandIndex = 0;
  SendConnectTick();
  // A first tick that hit the limit has already handled the time-out.
  if (IsConnecting(burnState.load())) {
    ArmTimer(kTickSlot, burn_event::kTick, EffectiveInterval(), EffectiveInterval());
  }
  return 0;
}

void BurnCtrl::StartConnect() {}
void BurnCtrl::SendConnectTick() {}

int BurnCtrl::SendNextCommand() {
  ZENTOR_ON_WORKER(SendNextCommand());
  if (!boardConnected) return burn_ret::kNotConnected;
  if (commandList.empty()) return burn_ret::kEmptyList;
  if (commandIndex < 0 || static_cast<size_t>(commandIndex) >= commandList.size()) commandIndex = 0;
  SendString(commandList[commandIndex]);
  if (static_cast<size_t>(commandIndex) < commandTypes.size()) {
    int32_t type = commandTypes[commandIndex];
    if (type == kCmdTransfer) {
      SleepMs(protocol::kBeforeTransferMs);
      SetBurnFile(GetNextFile());
      int r = StartBurn();
      ++commandIndex;
      return r;
    }
    if (type == kCmdClosing)
      ArmTimer(kTickSlot, burn_event::kReconnect, Scaled(protocol::kReconnectDelayMs), 0);
  }
  ++commandIndex;
  return 0;
}

void BurnCtrl::BuildCommandList() {}
void BurnCtrl::SetBinList(const BinList&) {}
void BurnCtrl::ResetFileList() {}
void BurnCtrl::ExportToFile(const std::string&, uint32_t, uint32_t) {}
void BurnCtrl::ReadEfuse(uint16_t, uint16_t) {}
void BurnCtrl::SetOnlyEraseAll(int) {}
void BurnCtrl::ReadLock() {}
void BurnCtrl::Unlock() {}
void BurnCtrl::ResetBoard() {}
void BurnCtrl::EraseAll() {}
void BurnCtrl::InitProgressRange() {}
void BurnCtrl::SetOnlyBurnList(const std::vector<std::string>&) {}

void BurnCtrl::Disconnect() {
  ZENTOR_ON_WORKER(Disconnect());
  StopTimers();
  SetState(EngineState::kIdle);
  port_->Close();
  connectionActive = false;
  boardConnected = false;
  ClearRx();
  commandIndex = 0;
  CloseBurnFile();
  blockNumber = 0;
  nakCount = 0;
  blockCount = 0;
  UpdateProgress(0);
}

void BurnCtrl::Abort() {
  ZENTOR_ON_WORKER(Abort());
  StopTransfer();
  // A disconnected engine stays disconnected: only a connection looks for the next board.
  if (burnOptions.autoBurn && connectionActive) StartConnecting();
}

void BurnCtrl::StopTransfer() {
  ZENTOR_ON_WORKER(StopTransfer());
  StopTimers();
  SetState(EngineState::kConnected);
  blockCount = 0;
  tickCount = 0;
  CloseBurnFile();
  blockNumber = 0;
  UpdateProgress(0);
}

// ---- state, result, status ------------------------------------------------------------------

void BurnCtrl::SetState(int state) {
  ZENTOR_ON_WORKER(SetState(state));
  burnState = state;
  if (sink_->hasOwner()) sink_->burnState(state, kStateChange);
}

void BurnCtrl::SetResult(BurnResultCode result) {
  ZENTOR_ON_WORKER(SetResult(result));
  burnResult = result;
  resultSet_ = true;
  AppendLog("set result " + std::to_string(ToInt(result)));
  if (sink_->hasOwner()) sink_->burnState(kResultReport, ToInt(result));
  if (!(result == BurnResultCode::kWaiting && burnOptions.cellMode)) UpdateStatus();
}

void BurnCtrl::UpdateStatus() {
  ZENTOR_ON_WORKER(UpdateStatus());
  if (!sink_->hasStatusCell()) return;
  using namespace status_colour;
  switch (burnResult.load()) {
    case BurnResultCode::kPass: sink_->statusCell("PASS", kPassGreen, kWhite); break;
    case BurnResultCode::kBurning: sink_->statusCell("Doing", kDoingYellow, kBlack); break;
    case BurnResultCode::kWaiting: sink_->statusCell("Waiting", kWhite, kBlack); break;
    default: sink_->statusCell("Fail", kFailRed, kWhite); break;
  }
}

void BurnCtrl::ResetStatus() {
  ZENTOR_ON_WORKER(ResetStatus());
  if (!sink_->hasStatusCell()) return;
  sink_->statusCell("", status_colour::kWhite, status_colour::kBlack);
}

void BurnCtrl::UpdateProgress(uint32_t position) {
  ZENTOR_ON_WORKER(UpdateProgress(position));
  // A bar ignores a value past its range: held at the end instead.
  if (sink_->hasProgress()) sink_->progressPos(barRange_ ? std::min(position, *barRange_) : position);
  if (sink_->hasOwner()) sink_->burnState(burnState.load(), static_cast<int32_t>(position));
}

void BurnCtrl::SetProgressBarRange(uint32_t blocks) {
  barRange_ = blocks;
  if (sink_->hasProgress()) sink_->progressRange(blocks);
}

void BurnCtrl::BeginProgressRound(uint32_t blocks) {
  SetProgressBarRange(blocks);
  if (sink_->hasProgress()) sink_->progressPos(0);
}

void BurnCtrl::ProgressRoundDone() {
  if (sink_->hasProgress() && barRange_) sink_->progressPos(*barRange_);
}

uint32_t BurnCtrl::BlocksOf(uint64_t bytes) {
  const uint64_t blocks = (bytes + ymodem::kLongDataSize - 1) / ymodem::kLongDataSize;
  return static_cast<uint32_t>(std::min<uint64_t>(blocks, UINT32_MAX));
}

// ---- logging --------------------------------------------------------------------------------

void BurnCtrl::AppendText(std::string_view text) {
  ZENTOR_ON_WORKER(AppendText(text));
  if (logView_) logView_->append(text);
  if (!text.empty()) logAtLineStart_ = text.back() == '\n';
  AppendLog(text);
  sink_->stdoutWrite(text);  // bytes as they are: received text never reaches a format string
}

void BurnCtrl::AppendLogLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  AppendText(line);
}

void BurnCtrl::AppendLog(std::string_view text) {
  // Any thread: the lines go into the buffer under its own lock, together. Texts arrive with
  // line breaks of their own (an image name after "\r\n", a board's echo): each line of the
  // text gets its own stamp, and a line with nothing to say gets none, so the jig log that
  // copies this buffer holds no empty stamped lines.
  char prefix[64];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  int n = std::snprintf(prefix, sizeof prefix, "[COM%d] ", comPort);
  n += static_cast<int>(std::strftime(prefix + n, sizeof prefix - n, "%Y:%m:%d: %H:%M:%S ", &tm));
  std::string block;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (line.find_first_not_of(" \t") != std::string_view::npos) {
      block.append(prefix, static_cast<size_t>(n));
      block.append(line);
      block.append("\r\n");
    }
    start = end + 1;
  }
  if (block.empty()) return;
  std::lock_guard<std::mutex> lk(logMu_);
  if (logBuffer_.size() + block.size() > kBufferSize) {
    logBuffer_.clear();
    if (block.size() > kBufferSize) return;  // lines that can never fit are not stored
  }
  logBuffer_.append(block);
}

void BurnCtrl::ClearLogBuffer() {
  std::lock_guard<std::mutex> lk(logMu_);
  logBuffer_.clear();
}

std::string BurnCtrl::TakeLog() {
  std::lock_guard<std::mutex> lk(logMu_);
  std::string out;
  out.swap(logBuffer_);
  return out;
}

std::string BurnCtrl::LogText() const {
  std::lock_guard<std::mutex> lk(logMu_);
  return logBuffer_;
}

void BurnCtrl::ReplaceLogViewIfTooLong() {
  if (logView_ && logView_->lineCount() > 4000)
    logView_->replaceAll("***The Length of the Text is too long, Emptied Automaticly!!!***\r\n");
}

// ---- files ----------------------------------------------------------------------------------

void BurnCtrl::SetFileAt(size_t index, const std::string& path) {
  ZENTOR_ON_WORKER(SetFileAt(index, path));
  if (index < fileList.size()) fileList[index] = path;
}

std::string BurnCtrl::GetNextFile() {
  ZENTOR_ON_WORKER(GetNextFile());
  if (fileList.empty()) return "";
  if (fileListNext >= fileList.size()) fileListNext = 0;
  return fileList[fileListNext++];
}

std::string BurnCtrl::GetCurrentFile() {
  ZENTOR_ON_WORKER(GetCurrentFile());
  return CurrentFile();
}

std::string BurnCtrl::CurrentFile() {
  if (!fileList.empty() && commandIndex >= 0 &&
      static_cast<size_t>(commandIndex) < commandTypes.size() &&
      static_cast<size_t>(commandIndex) < fileList.size())
    return fileList[commandIndex];
  return "";
}

void BurnCtrl::SetBurnFile(const std::string& path) {
  ZENTOR_ON_WORKER(SetBurnFile(path));
  burnFilePath = path;
  burnFileName = LastComponent(path);
  burnFileSize = FileLength(path);
  burnFileStamp = StampOf(path);
  burnFileSizeText = std::to_string(burnFileSize);
}

void BurnCtrl::CloseBurnFile() {
  if (burnFile) {
    std::fclose(burnFile);
    burnFile = nullptr;
  }
}

// ---- receive buffer -------------------------------------------------------------------------

void BurnCtrl::ClearRx() {
  std::fill(rxBuffer.begin(), rxBuffer.begin() + rxLength, 0);
  rxLength = 0;
}

void BurnCtrl::RemoveRx(size_t start, size_t count) {
  if (start >= rxLength) return;
  count = std::min<size_t>(count, rxLength - start);
  std::memmove(rxBuffer.data() + start, rxBuffer.data() + start + count, rxLength - start - count);
  std::fill(rxBuffer.begin() + (rxLength - count), rxBuffer.begin() + rxLength, 0);
  rxLength -= static_cast<uint32_t>(count);
}

void BurnCtrl::AppendRx(const uint8_t* data, size_t length) {
  if (length > kBufferSize) {
    data += length - kBufferSize;  // only the newest bytes can be kept
    length = kBufferSize;
  }
  if (rxLength + length > kBufferSize) {
    size_t drop = rxLength + length - kBufferSize;
    std::memmove(rxBuffer.data(), rxBuffer.data() + drop, rxLength - drop);
    rxLength -= static_cast<uint32_t>(drop);
  }
  // The buffer grows as the line fills it (doubling, up to kBufferSize) and then stays.
  const size_t needed = rxLength + length;
  if (needed > rxBuffer.size())
    rxBuffer.resize(std::min<size_t>(kBufferSize, std::max<size_t>(needed, 2 * rxBuffer.size())));
  std::memcpy(rxBuffer.data() + rxLength, data, length);
  rxLength += static_cast<uint32_t>(length);
}

std::string BurnCtrl::EchoText(const uint8_t* data, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    uint8_t b = data[i];
    if (b == 6 || b == 8 || b == 9 || b == 10 || b == 13 || (b >= 0x20 && b <= 0x7F))
      out.push_back(static_cast<char>(b));
  }
  return out;
}

void BurnCtrl::BlankNuls(uint8_t* buffer, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i)
    if (buffer[i] == 0) buffer[i] = ' ';
}

void BurnCtrl::OnSerialData(std::vector<uint8_t>&&) {}

// ---- key and loader import ------------------------------------------------------------------

bool BurnCtrl::ImportFile(const std::string& src, const std::string& dst, bool secret) {
  if (dst.empty()) return false;  // no data folder to keep it in
  std::error_code ec;
  fs::path target(dst);
  fs::create_directories(target.parent_path(), ec);
  if (ec) return false;
  if (secret) ::chmod(target.parent_path().c_str(), 0700);
  const int in = OpenRegularFile(src);
  if (in < 0) return false;
  const bool ok = zcommon::replace_file_atomically(
      dst,
      [in](int fd) {
        char buf[8192];
        for (;;) {
          const ssize_t n = ::read(in, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return errno;
          if (n == 0) return 0;
          if (!zcommon::write_all(fd, buf, static_cast<size_t>(n))) return errno;
        }
      },
      nullptr, secret ? 0600 : 0644);
  ::close(in);
  return ok;
}

bool BurnCtrl::ImportPrivateKey(const std::string& path) {
  ZENTOR_ON_WORKER(ImportPrivateKey(path));
  bool ok = ImportFile(path, KeyFilePath(), true);
  sink_->notify(ok ? Notice::Info : Notice::Error, ok ? "Import success" : "Import fail");
  return ok;
}

bool BurnCtrl::ImportLoader(const std::string& path) {
  ZENTOR_ON_WORKER(ImportLoader(path));
  bool ok = ImportFile(path, LoaderFilePath(), false);
  sink_->notify(ok ? Notice::Info : Notice::Error, ok ? "Loader导入成功" : "Loader导入失败");
  return ok;
}

}  // namespace zentor
