// Frame engine: command list, commands, progress.
#include "zentor/engine/wifi_burn_ctrl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine_internal.hpp"
#include "wifi_protocol.hpp"
#include "zcommon/regular_file.hpp"
#include "zentor/case_trim.hpp"
#include "zentor/frames.hpp"
#include "zentor/hex_bytes.hpp"
#include "zentor/number_text.hpp"
#include "zplat/serial_port.hpp"

namespace zentor {

namespace {
// Whether the row's file is no longer the version its stamp names (gone, rewritten, replaced).
bool FileChangedSince(const BinInfo& row) { return row.stamp.known && StampOf(row.path) != row.stamp; }

bool HoldsHexDigit(const std::string& text) {
  for (char c : text)
    if (IsHexDigit(c)) return true;
  return false;
}

uint32_t EraseSize(uint32_t burnSize) {
  if (burnSize % 4096 != 0 && burnSize < 0xF0FFFFFFu) burnSize = (burnSize / 4096 + 1) * 4096;
  return burnSize;
}
}  // namespace

WifiBurnCtrl::WifiBurnCtrl() {
  fileList.assign(2, std::string());
  resendOnRepeat_ = true;
}

WifiBurnCtrl::~WifiBurnCtrl() {
  Shutdown();
  CloseExportFile();
}

void WifiBurnCtrl::SetOnlyEraseAll(int flag) {
  ZENTOR_ON_WORKER(SetOnlyEraseAll(flag));
  onlyEraseAll = static_cast<uint8_t>(flag);
}
void WifiBurnCtrl::SetOnlyBurnList(const std::vector<std::string>& names) {
  ZENTOR_ON_WORKER(SetOnlyBurnList(names));
  onlyBurnList = names;
}
void WifiBurnCtrl::ResetFileList() {
  ZENTOR_ON_WORKER(ResetFileList());
  fileList.assign(2, std::string());
  fileListNext = 0;
}

std::string WifiBurnCtrl::CurrentFile() {
  // Every transfer takes its path from its own row (rows dropped by the only-burn list would
  // shift an index into fileList).
  if (commandIndex >= 0 && static_cast<size_t>(commandIndex) < binList.size() &&
      static_cast<size_t>(commandIndex) < commandTypes.size())
    return binList[commandIndex].path;
  return BurnCtrl::CurrentFile();
}

// ---- command list -----------------------------------------------------------------------------

bool WifiBurnCtrl::BuildImageCommand(const BinInfo& row, bool& eraseAllDone, BinList& selected) {
  if (!onlyBurnList.empty()) {
    bool named = false;
    for (const auto& n : onlyBurnList)
      if (EqualsIgnoringAsciiCase(row.name, n)) named = true;
    if (!named) return false;
  }
  selected.push_back(row);
  const uint32_t addr = row.burnAddrValue();
  const uint32_t len = row.fileSizeValue();
  auto erase = [&]() -> uint32_t {
    switch (burnOptions.eraseMode) {
      case EraseMode::kNormal: return EraseSize(row.burnSizeValue());
      case EraseMode::kEraseAll:
        if (eraseAllDone) return 0;
        eraseAllDone = true;
        return 0xFFFFFFFFu;
      default: return 0;
    }
  };
  std::vector<uint8_t> frame;
  switch (row.type) {
    case image_type::kType2:
      if (burnOptions.eraseMode == EraseMode::kNormal) {
        frame = ImageType2Frame(addr, len, erase());
        break;
      }
      frame = ImageFrame(cmd::kImage, addr, len, erase(), burnOptions.formal);
      break;
    case image_type::kType3:
    case image_type::kType4: frame = LengthFrame(cmd::kImageLength, len); break;
    case image_type::kType6: frame = ImageFrame(cmd::kImageType6, addr, len, erase(), burnOptions.formal); break;
    case image_type::kType7: frame = LengthFrame(cmd::kImageType7, len); break;
    default: frame = ImageFrame(cmd::kImage, addr, len, erase(), burnOptions.formal); break;
  }
  commandList.push_back(BytesToHex(frame));
  commandTypes.push_back(kCmdTransfer);
  return true;
}

void WifiBurnCtrl::SetBinList(const BinList& rows) {
  ZENTOR_ON_WORKER(SetBinList(rows));
  BinList source = rows;  // rows may be binList itself (BuildCommandList)
  // A row that does not say which version of its file it was made from is taken as the file
  // stands now (and again whenever the list is rebuilt): the burn sends that version or none.
  for (BinInfo& row : source) {
    if (row.stamp.known) continue;
    row.stamp = StampOf(row.path);
    row.stamp.renewable = true;
  }
  commandList.clear();
  commandTypes.clear();
  commandIndex = 0;
  fileList.assign(source.size(), std::string());
  fileListNext = 0;
  BinList selected;
  bool eraseAllDone = false;
  for (size_t i = 0; i < source.size(); ++i) {
    const BinInfo& row = source[i];
    if (row.type == image_type::kLoader) {
      commandList.emplace_back("\n");
      commandTypes.push_back(kCmdNoFrame);
      fileList[i] = row.path;
      selected.push_back(row);
    } else if (!onlyEraseAll) {
      BuildImageCommand(row, eraseAllDone, selected);
      fileList[i] = row.path;
    }
  }
  binList = std::move(selected);
  if (burnOptions.autoBurn) {
    commandList.push_back(onlyEraseAll ? BytesToHex(EraseAllFrame()) : std::string("\n"));
    commandTypes.push_back(kCmdClosing);
    fileList.emplace_back();
  }
  commandIndex = 0;
}

void WifiBurnCtrl::BuildCommandList() {
  ZENTOR_ON_WORKER(BuildCommandList());
  // A window rebuilds the list as it connects, after reading its packages again: rows stamped
  // here stand for the files as they are now. Stamps of the package reader stay.
  BinList rows = binList;
  for (BinInfo& row : rows)
    if (row.stamp.renewable) row.stamp = {};
  SetBinList(rows);
}

uint64_t WifiBurnCtrl::TotalBytes() const {
  uint64_t total = 0;
  for (const auto& b : binList) total += b.fileSizeValue();
  return total;
}

uint32_t WifiBurnCtrl::TotalKB() const {
  return static_cast<uint32_t>(std::min<uint64_t>(TotalBytes() / 1024, UINT32_MAX));
}

uint32_t WifiBurnCtrl::RoundBlocks() const {
  uint64_t blocks = 0;
  for (const auto& b : binList) blocks += BlocksOf(b.fileSizeValue());
  return static_cast<uint32_t>(std::min<uint64_t>(blocks, UINT32_MAX));
}

// ---- walking the list -------------------------------------------------------------------------

int WifiBurnCtrl::SendNextCommand() {
  ZENTOR_ON_WORKER(SendNextCommand());
  if (commandList.empty()) return burn_ret::kEmptyList;
  if (commandIndex < 0 || static_cast<size_t>(commandIndex) >= commandList.size()) commandIndex = 0;
  const size_t ci = static_cast<size_t>(commandIndex);
  const int32_t type = ci < commandTypes.size() ? commandTypes[ci] : -1;

  // A round burns the files as the list was made from them: a file rebuilt since is refused
  // before anything of the round goes to the board (at its start, and again before each image,
  // so a rebuild during the round stops it between two images rather than half-way through one).
  const BinInfo* changed = nullptr;
  if (ci == 0) {
    auto it = std::find_if(binList.begin(), binList.end(), FileChangedSince);
    if (it != binList.end()) changed = &*it;
  } else if ((type == kCmdTransfer || type == kCmdNoFrame) && ci < binList.size() &&
             FileChangedSince(binList[ci])) {
    changed = &binList[ci];
  }
  if (changed) {
    RefuseChangedFile(changed->path);
    return burn_ret::kFileChanged;
  }

  if (ci == 0) {
    // Every round counts its blocks from 0, whatever the last one left (a second "Send file"
    // in the same connection, a round refused half-way).
    imageSentThisRound_ = false;
    blockCount = 0;
    BeginProgressRound(RoundBlocks());
  }
  // A list that reaches its end without sending anything burned nothing: no result, and the
  // closing entry is not acted on. Only a closing erase-all (onlyEraseAll) stands on its own.
  if (type == kCmdClosing && !imageSentThisRound_ && !HoldsHexDigit(commandList[ci])) {
    AppendLogLine("No image to burn");
    RequestCloseIfOwned();
    return burn_ret::kEmptyList;
  }

  if (ci < binList.size()) AppendLogLine("\r\n" + binList[ci].name);

  // An image command is checked before its frame goes out: a refused start must not leave the
  // board waiting for a transfer that never comes.
  if (type == kCmdTransfer) {
    if (!boardConnected) return burn_ret::kNotConnected;
    if (IsSending(burnState.load())) return burn_ret::kBusy;
    if (ci >= binList.size() || binList[ci].fileSizeValue() == 0) return burn_ret::kNoFile;
  }

  const std::string& text = commandList[ci];
  if (HoldsHexDigit(text)) {
    std::vector<uint8_t> bytes;
    HexToBytes(text, bytes);
    if (bytes.size() > wifi::kMaxFrameBytes) bytes.resize(wifi::kMaxFrameBytes);
    SendData(bytes);
  }
  ++commandsSent;

  switch (type) {
    case kCmdTransfer: {
      int r = StartBurn();
      if (r == burn_ret::kOk) imageSentThisRound_ = true;
      ++commandIndex;
      return r;
    }
    case kCmdNoFrame: {
      if (burnOptions.autoBurn && ci < binList.size() &&
          !CheckPackageImage(binList[ci], static_cast<uint32_t>(ackReturnCode))) {
        ++commandIndex;
        return SendNextCommand();
      }
      SleepMs(protocol::kBeforeTransferMs);
      SetResult(BurnResultCode::kBurning);
      int r = BurnCtrl::StartBurn();
      if (r == burn_ret::kOk) imageSentThisRound_ = true;
      InitProgressRange();
      ++commandIndex;
      return r;
    }
    case kCmdClosing: {
      if (onlyEraseAll && HoldsHexDigit(text)) {
        // The erase-all frame closing the list: wait for its reply like a single erase.
        closingIndex_ = commandIndex;
        closingEraseAll_ = true;
        SetState(EngineState::kResetCommandSent);
        RestartStateTimer();
        return 0;
      }
      return FinishList(commandIndex);
    }
    default: ++commandIndex; return 0;
  }
}

int WifiBurnCtrl::FinishList(int closingIndex) {
  if (burnOptions.closeOwnerWhenDone) {
    UpdateProgress(TotalKB());
    ProgressRoundDone();
    if (!Sink().hasOwner()) return 0;
    AppendLogLine("======================================================");
    AppendLogLine("All images burn successfully");
    AppendLogLine("======================================================");
    SetResult(BurnResultCode::kPass);
    Sink().requestClose();
  } else {
    ProgressRoundDone();
    SetResult(BurnResultCode::kPass);
  }
  commandIndex = closingIndex + 1;
  SetState(EngineState::kListDone);
  SendConnectTick();
  ArmTimer(kStateSlot, burn_event::kPresence, burnOptions.confirmWaitTimeout, 0);
  return 0;
}

int WifiBurnCtrl::StartBurn() {
  ZENTOR_ON_WORKER(StartBurn());
  if (!boardConnected) return burn_ret::kNotConnected;
  if (IsSending(burnState.load())) return burn_ret::kBusy;
  SetBurnFile(CurrentFile());
  if (commandIndex < 0 || static_cast<size_t>(commandIndex) >= binList.size()) return burn_ret::kNoFile;
  burnFileSizeText = binList[commandIndex].fileSize;
  burnFileSize = StrToUInt(burnFileSizeText);
  if (burnFileSize == 0) return burn_ret::kNoFile;
  SetState(EngineState::kImageCommandSent);
  RestartStateTimer();
  AppendLogLine("StartBurn");
  return 0;
}

void WifiBurnCtrl::StartListAfterConnect() {
  if (burnOptions.autoBurn || (static_cast<size_t>(commandIndex) < commandList.size() && commandsSent != 0)) {
    SleepMs(wifi::kBeforeListMs);
    SendNextOrFailFile();
  }
}

void WifiBurnCtrl::SendNextOrFailFile() {
  const int r = SendNextCommand();
  if (r != burn_ret::kOk && r != burn_ret::kEmptyList && r != burn_ret::kFileChanged) FailFile();
}

// ---- single commands --------------------------------------------------------------------------

namespace {
// The export's destination as it stands: nothing at the name, or a regular file this user may
// write (its mode is kept for the new content). A FIFO, a device or a folder named by mistake is
// refused without blocking, and so is a link at the name, dangling or not: the board's bytes
// never land where a link points.
bool ExportTargetUsable(const std::string& path, mode_t& mode) {
  int err = 0;
  const int fd = zcommon::open_regular_for_write(path, O_WRONLY | O_NOFOLLOW, 0, false, &err);
  if (fd < 0) return err == ENOENT;
  struct stat st {};
  if (::fstat(fd, &st) == 0) mode = st.st_mode & 07777;
  ::close(fd);
  return true;
}
}  // namespace

void WifiBurnCtrl::ExportToFile(const std::string& path, uint32_t address, uint32_t length) {
  ZENTOR_ON_WORKER(ExportToFile(path, address, length));
  CloseExportFile();
  if (!Port().Running()) {
    // Nothing can come back: the target is left as it is and the wait ends (at once on a closed
    // port; a port whose device just went is ended by its own message).
    SetState(EngineState::kExportSent);
    RestartStateTimer();
    return;
  }
  // The bytes go to a temporary file beside the destination: the destination changes only
  // when the whole export checked out.
  mode_t mode = 0644;
  if (!ExportTargetUsable(path, mode) || !exportFile.begin(path, mode)) {
    AppendLogLine("Open file fail!");
    Abort();
    return;
  }
  exportAsked = length;
  exportBlocks_ = 0;
  nakCount = 0;  // a failed export before this one does not shorten its NAKs
  auto frame = ExportFrame(length, address);
  ClearRx();
  SendData(frame);
  SetState(EngineState::kExportSent);
  RestartStateTimer();
}

void WifiBurnCtrl::SingleCommand(const std::vector<uint8_t>& frame, EngineState state) {
  SendData(frame);
  SetState(state);
  RestartStateTimer();
}

void WifiBurnCtrl::ReadEfuse(uint16_t firstBit, uint16_t bitCount) {
  ZENTOR_ON_WORKER(ReadEfuse(firstBit, bitCount));
  SingleCommand(EfuseReadFrame(firstBit, bitCount), EngineState::kEfuseReadSent);
}
void WifiBurnCtrl::ReadLock() {
  ZENTOR_ON_WORKER(ReadLock());
  SingleCommand(ReadLockFrame(0), EngineState::kLockCommandSent);
}
void WifiBurnCtrl::Unlock() {
  ZENTOR_ON_WORKER(Unlock());
  SingleCommand(ReadLockFrame(1), EngineState::kLockCommandSent);
}
void WifiBurnCtrl::ResetBoard() {
  ZENTOR_ON_WORKER(ResetBoard());
  SingleCommand(ResetFrame(), EngineState::kResetCommandSent);
}
void WifiBurnCtrl::EraseAll() {
  ZENTOR_ON_WORKER(EraseAll());
  SingleCommand(EraseAllFrame(), EngineState::kResetCommandSent);
}

// ---- progress ---------------------------------------------------------------------------------

void WifiBurnCtrl::InitProgressRange() {
  ZENTOR_ON_WORKER(InitProgressRange());
  SetProgressBarRange(RoundBlocks());
  UpdateProgress(0);
}

void WifiBurnCtrl::UpdateProgress(uint32_t position) {
  ZENTOR_ON_WORKER(UpdateProgress(position));
  BurnCtrl::UpdateProgress(position);
  const uint32_t totalKB = TotalKB();
  if (totalKB > 0 && position <= totalKB) {
    char line[48];
    float pct = static_cast<float>(position) / static_cast<float>(totalKB) * 100.0f;
    int n = std::snprintf(line, sizeof line, "progress[%.2f%%]\r\n", static_cast<double>(pct));
    Sink().stdoutWrite(std::string_view(line, static_cast<size_t>(n)));
  }
}

void WifiBurnCtrl::Disconnect() {
  ZENTOR_ON_WORKER(Disconnect());
  AppendText(EchoText(rxBuffer.data(), rxLength));
  rxConsumed = false;
  BurnCtrl::Disconnect();
  CloseExportFile();
  closingEraseAll_ = false;
  commandsSent = 0;
}

void WifiBurnCtrl::CloseExportFile() { exportFile.abandon(); }

namespace {
// The export's states, from its command to the board's closing reply.
bool InExport(int s) {
  return IsUploading(s) || s == ToInt(EngineState::kUploadWaitReply) || s == ToInt(EngineState::kExportSent);
}
}  // namespace

void WifiBurnCtrl::OnTimerEvent(uint32_t event) {
  BurnCtrl::OnTimerEvent(event);
  // A time-out that ended the export (a port that went away included) takes its file along.
  if (exportFile.active() && !InExport(burnState.load())) CloseExportFile();
}

}  // namespace zentor
