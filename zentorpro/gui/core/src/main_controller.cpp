#include "zgui/main_controller.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "zentor/engine/burn_codes.hpp"
#include "zentor/engine/engine_state.hpp"
#include "zentor/frames.hpp"
#include "zentor/number_text.hpp"
#include "zentor/regular_file.hpp"
#include "zgui/burn_list_check.hpp"
#include "zgui/com_settings_model.hpp"
#include "zgui/command_lines.hpp"
#include "zgui/zentor_config.hpp"
#include "zplat/port_resolver.hpp"

namespace zgui {

namespace fs = std::filesystem;

namespace {
bool fileExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}
}  // namespace

MainController::MainController(Deps deps) : d_(std::move(deps)) {
  if (!d_.panel) d_.panel = &nullPanel_;
  if (!d_.listPorts) d_.listPorts = [] { return zplat::PortResolver::list(); };
  if (!d_.sleepMs)
    d_.sleepMs = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  if (!d_.stdoutWrite)
    d_.stdoutWrite = [](const std::string& t) {
      std::fwrite(t.data(), 1, t.size(), stdout);
      std::fflush(stdout);
    };
  if (!d_.readPackage) d_.readPackage = zentor::ParseFirmwarePackage;
}

bool MainController::isBusy() const {
  if (!d_.engine) return true;
  return zentor::IsBusyState(d_.engine->burnState(), zentor::kMainWindowBusyUpper) || d_.panel->isAnyBusy();
}

bool MainController::refuseBusy() {
  if (!isBusy()) return false;
  d_.prompter->info(text::kBusy);
  return true;
}

void MainController::notifyAll(const std::vector<std::string>& messages) {
  for (const std::string& m : messages) d_.prompter->notifyLater(m);
}

// ---- start-up --------------------------------------------------------------------------------

void MainController::init() {
  refillPorts();
  s_.comSelection = s_.comList.empty() ? -1 : 0;
  s_.comText = s_.comList.empty() ? "" : s_.comList[0];
  onInterval(10);
  s_.selectAll = true;
  s_.cellCount = "20";
  s_.cellsPerRow = "10";
  if (d_.timers) d_.timers->startTimer(kStartupTimerId, kStartupTimerPeriodMs);
  s_.options.eraseMode = zentor::EraseMode::kNormal;
  s_.alwaysClear = true;
}

void MainController::onTimer(int id, bool windowVisible) {
  if (id != kStartupTimerId || !windowVisible) return;
  if (d_.timers) d_.timers->stopTimer(kStartupTimerId);
  if (startupOffered_) return;
  startupOffered_ = true;
  if (fileExists(configFilePath()) && d_.prompter->yesNo("Load existing config?")) importConfig();
}

// ---- port and connection ---------------------------------------------------------------------

void MainController::refillPorts() { s_.comList = sortedPortNames(d_.listPorts()); }

void MainController::onRefresh() {
  if (d_.engine && !zentor::IsIdle(d_.engine->burnState())) return;
  refillPorts();
  s_.comSelection = s_.comList.empty() ? -1 : 0;
  s_.comText = s_.comList.empty() ? "" : s_.comList[0];
}

void MainController::onComDropdown() {
  const std::string kept = s_.comText;
  refillPorts();
  s_.comSelection = -1;
  for (size_t i = 0; i < s_.comList.size(); ++i)
    if (s_.comList[i] == kept) s_.comSelection = static_cast<int>(i);
  s_.comText = s_.comSelection >= 0 ? kept : "";
}

void MainController::disconnectMain() {
  if (d_.engine) {
    d_.engine->disconnect();
    d_.engine->stopTimers();
    quietWhileClosed();
  }
  s_.connectCaption = text::kConnect;
  s_.progressPos = 0;
  ++s_.progressGen;
}

void MainController::onConnect() {
  if (!d_.engine) return;
  // With "Auto burn" the connection starts a round: it takes the packages as they are now.
  syncBurnList(s_.options.autoBurn && !d_.engine->connectionActive());
  if (d_.engine->connectionActive()) {
    disconnectMain();
    return;
  }
  if (s_.comSelection < 0) {
    d_.prompter->info("No valid com", "error", Icon::Warning);
    return;
  }
  // With "Auto burn" the connection itself starts a round.
  if (refuseBurnList(burnRows(), s_.options.autoBurn)) return;
  d_.engine->setComPort(parsePortNumber(s_.comText));
  if (!d_.engine->openPort()) return;
  d_.engine->setAutoBurn(s_.options.autoBurn);
  const std::string connecting = "Connecting...\r\n";
  if (d_.log) d_.log->replaceAll(connecting);
  d_.stdoutWrite(connecting);
  // The list is built before the connect tick starts reading it.
  d_.engine->buildCommandList();
  d_.engine->startConnecting();
  s_.connectCaption = text::kDisconnect;
}

void MainController::onSendCmd() {
  for (const std::string& line : splitCommandLines(s_.commandText)) {
    if (d_.engine) d_.engine->sendString(line);
    d_.sleepMs(50);
  }
}

void MainController::sendBootKey(zentor::BootKey key) {
  if (!d_.engine) return;
  if (zentor::IsPastConnect(d_.engine->burnState())) d_.engine->sendData({key.payload});
  else d_.engine->sendData(zentor::BuildBootFrame(key));
}
void MainController::onKeyCtrlB() { sendBootKey(zentor::kRomBootKey); }
void MainController::onKeyCtrlC() { sendBootKey(zentor::kFlashBootKey); }

void MainController::onMore() {
  if (!d_.engine) return;
  if (!s_.panelShown) {
    if (!d_.prompter->okCancel(
            "Com will disconnect and button will disable while click ok, are you sure?"))
      return;
    if (d_.engine->connectionActive()) {
      d_.engine->disconnect();
      quietWhileClosed();
      s_.connectCaption = text::kConnect;
    }
    s_.connectEnabled = s_.sendEnabled = false;
    d_.panel->refreshAllCom();
    d_.panel->resetStatus();
    s_.panelShown = true;
  } else {
    if (!d_.prompter->okCancel("Com will disconnect while click ok, are you sure?")) return;
    s_.connectEnabled = s_.sendEnabled = true;
    d_.panel->disconnectActiveRows();
    s_.panelShown = false;
  }
}

// ---- settings --------------------------------------------------------------------------------

// Each engine applies the change on its worker in one step, so what its own connect set in the
// meantime (the tick interval) stays unless the change is to that field.
void MainController::changeOptions(const std::function<void(zentor::BurnOptions&)>& change) {
  if (d_.engine) d_.engine->updateBurnOptions(change);
  d_.panel->updateBurnOptions(change);
}

// A radio pair's choice reaches the engines; any other value goes nowhere.
void MainController::onBootMode(zentor::BootMode mode) {
  s_.options.bootMode = mode;
  if (mode != zentor::BootMode::kRomBoot && mode != zentor::BootMode::kFlashBoot) return;
  changeOptions([mode](zentor::BurnOptions& o) { o.bootMode = mode; });
}

void MainController::onSecure(bool on) {
  s_.options.secureConnect = on;
  changeOptions([on](zentor::BurnOptions& o) { o.secureConnect = on; });
}

void MainController::onKeyType(zentor::KeyType type) {
  s_.options.keyType = type;
  if (type != zentor::KeyType::kRsa && type != zentor::KeyType::kEcc) return;
  changeOptions([type](zentor::BurnOptions& o) { o.keyType = type; });
}

void MainController::onInterval(int menuMs) {
  if (refuseBusy()) return;
  s_.intervalMs = menuMs == 2 ? 2 : 10;
  const uint32_t ms = menuMs == 2 ? 1 : 10;  // "2MS" runs the tick every millisecond
  changeOptions([ms](zentor::BurnOptions& o) { o.connectInterval = ms; });
}

void MainController::onEraseModeChanged(zentor::EraseMode mode) {
  if (refuseBusyShort()) return;
  s_.options.eraseMode = mode;
  changeOptions([mode](zentor::BurnOptions& o) { o.eraseMode = mode; });
  onListKillFocus();
}

bool MainController::refuseBusyShort() {
  if (!isBusy()) return false;
  d_.prompter->info(text::kBusyShort);
  return true;
}

void MainController::onEraseModeFocusBusy() { d_.prompter->info(text::kBusyShort); }

void MainController::onFormal(bool checkedNow) {
  if (isBusy()) {
    s_.options.formal = !checkedNow;
    return;
  }
  s_.options.formal = checkedNow;
  changeOptions([checkedNow](zentor::BurnOptions& o) { o.formal = checkedNow; });
  onListKillFocus();
}

void MainController::onComSetting() {
  if (!d_.engine) return;
  const EngineSettings e = d_.engine->settings();
  // Flash boot edits the engine's own line; ROM boot the window's UART frame, which the
  // engines offer the board and switch to once the board accepts it. The read fields are
  // always the engine's.
  const bool flashBoot = s_.options.bootMode == zentor::BootMode::kFlashBoot;
  zentor::PortSettings cs = flashBoot ? e.port : e.port.withLineOf(uartFrame_.get());
  // Cancel hands the filled values back unchanged, so they are applied either way.
  d_.prompter->comSettings(cs);
  if (flashBoot) {
    d_.engine->setPortSettings(cs);
    d_.panel->setPortSettings(cs);
  } else {
    setOfferedLine(cs);
    d_.engine->setForceRead(cs.forceRead, cs.forceReadTime);
    d_.panel->setForceRead(cs.forceRead, cs.forceReadTime);
  }
}

void MainController::setOfferedLine(const zentor::PortSettings& line) {
  uartFrame_.set(line);
  if (d_.engine) d_.engine->setOfferedLine(line);
  d_.panel->setOfferedLine(line);
}

// ---- commands --------------------------------------------------------------------------------

namespace {
const char* burnRefusal(int r, bool emptyListToo) {
  if (r == zentor::burn_ret::kNotConnected) return text::kConnectFirst;
  if (r == zentor::burn_ret::kBusy) return "Burning, please wait.";
  if (r == zentor::burn_ret::kNoFile || (emptyListToo && r == zentor::burn_ret::kEmptyList))
    return kSelectBurnFile;
  return nullptr;
}
}  // namespace

zentor::BinList MainController::burnRows() const {
  return list_.walkable() ? list_.collectChecked() : zentor::BinList{};
}

bool MainController::refuseBurnList(const zentor::BinList& rows, bool roundStarts) {
  // Without a round, an empty list is fine (the connection serves the single commands).
  if (!roundStarts && rows.empty()) return false;
  return sayBurnListRefusal(*d_.prompter, rows);
}

// A disconnected engine must not start connecting by itself: a command that ends on the
// closed port (Reset, Erase all, ...) would otherwise leave it "connecting" with no port, and
// the next Connect click would only stop that. Connect sets "Auto burn" again from the check
// box, so every way of disconnecting the main engine ends here.
void MainController::quietWhileClosed() {
  if (d_.engine && !d_.engine->connectionActive()) d_.engine->setAutoBurn(false);
}

void MainController::onSendFile() {
  if (refuseBusy()) return;
  // The round takes the packages as they are now: rows read again (a rebuild with the same
  // layout changes only their stamps) and handed over below, so the engine burns this version
  // and refuses any other.
  syncBurnList(true);
  // Nothing to burn, an entry past the end of its file, or no connection: the engine is not
  // asked (its closing entry alone would count as a good round).
  if (refuseBurnList(burnRows(), true)) return;
  if (!d_.engine->connectionActive()) {
    d_.prompter->info(text::kConnectFirst);
    return;
  }
  // Also rows no read could stamp (a file that is no package entry of its own): the engine
  // stamps them as they are now.
  applyFileList();
  // The engine may pause before a loader: the window does not wait for it.
  IPrompter* prompter = d_.prompter;
  IUiQueue* ui = d_.ui;
  d_.engine->sendNextCommand([prompter, ui](int r) {
    const char* t = burnRefusal(r, true);
    if (!t) return;
    if (ui) ui->post([prompter, t] { prompter->info(t); });
    else prompter->info(t);
  });
}

void MainController::onSendTarget() {
  if (!d_.engine) return;
  if (const char* t = burnRefusal(d_.engine->startTargetBurn(), false)) {
    d_.prompter->info(t);
    return;
  }
  s_.filePath = s_.targetText;
  s_.fileName = fs::path(s_.filePath).filename().string();
  struct stat st {};
  s_.fileSize = ::stat(s_.filePath.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  s_.fileSizeText = std::to_string(s_.fileSize);
  s_.fileInfo = "FileName:" + s_.fileName + ";  FileSize:" + s_.fileSizeText;
  s_.progressMax = static_cast<uint32_t>(s_.fileSize >> 10);  // the whole KB count
  s_.progressPos = 0;
  ++s_.progressGen;
}

void MainController::onReset() {
  if (!isBusy()) d_.engine->resetBoard();
}
void MainController::onEraseAll() {
  if (!isBusy()) d_.engine->eraseAll();
}

void MainController::onExport() {
  if (refuseBusy()) return;
  if (!d_.engine->connectionActive()) {
    d_.prompter->info("Com not open");
    return;
  }
  const std::string path = s_.targetText;
  d_.engine->stopTimers();
  if (fileExists(path) && !d_.prompter->yesNo("Overwrite existing file")) return;
  std::error_code ec;
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  if (ec && !d_.prompter->yesNo("Create file fail")) return;
  d_.engine->exportToFile(path, zentor::StrToUInt(s_.exportAddr), zentor::StrToUInt(s_.exportSize));
}

void MainController::onReadEfuse() {
  if (refuseBusy()) return;
  const int sel = s_.efuseSelection;
  uint32_t first, count;
  if (sel >= 0 && static_cast<size_t>(sel) < s_.efuse.size()) {
    first = s_.efuse[sel].startBit;
    count = s_.efuse[sel].bitWidth;
  } else {
    first = zentor::StrToUInt(s_.efuseStart);
    count = zentor::StrToUInt(s_.efuseWidth);
  }
  // The frame carries 16-bit fields.
  d_.engine->readEfuse(static_cast<uint16_t>(first), static_cast<uint16_t>(count));
}

void MainController::onImportEfuse() {
  if (auto path = d_.prompter->openFile(text::kConfigFilter)) {
    // A file that cannot be read has no complete entries: the list is emptied, as for those.
    const std::optional<zentor::IniFile> ini = zentor::IniFile::read(*path);
    s_.efuse = ini ? readEfuseTable(*ini) : std::vector<EfuseField>{};
  }
  s_.efuseSelection = s_.efuse.empty() ? -1 : 0;
}

void MainController::onSelectTarget() {
  if (auto path = d_.prompter->saveFile(text::kTargetFilter)) {
    s_.filePath = *path;
    s_.targetText = *path;
  }
}

void MainController::onReadLock() {
  if (!refuseBusy()) d_.engine->readLock();
}
void MainController::onUnlock() {
  if (!refuseBusy()) d_.engine->unlock();
}

void MainController::onMultipleBurn() {
  if (!d_.engine || s_.multipleBurnRunning) return;
  if (list_.collectChecked().empty()) {
    d_.prompter->info("No file choosed, please confirm.");
    return;
  }
  if (!d_.prompter->okCancel("Com will disconnect and button will disable while click ok, are you sure?"))
    return;
  s_.multipleBurnRunning = 1;
  if (d_.engine->connectionActive()) {
    d_.engine->disconnect();
    quietWhileClosed();
    s_.connectCaption = text::kConnect;
  }
  s_.connectEnabled = s_.sendEnabled = false;
  // The cells burn the packages as they are when the window opens (the main engine is
  // disconnected by now); a rebuild after that is refused at a board's start.
  syncBurnList(true);
  const zentor::BinList rows = list_.collectChecked();
  const EngineSettings e = d_.engine->settings();
  MultiBurnSettings m;
  m.options = e.options;
  m.options.formal = s_.options.formal;
  m.options.eraseMode = s_.options.eraseMode;
  m.port = e.port;
  m.offeredLine = uartFrame_.get();
  m.binList = rows;
  m.cellCount = zentor::StrToUInt(s_.cellCount);
  m.cellsPerRow = zentor::StrToUInt(s_.cellsPerRow);
  if (d_.multiBurn) d_.multiBurn->run(m);
  s_.multipleBurnRunning = 0;
  s_.connectEnabled = s_.sendEnabled = true;
}

// ---- image list --------------------------------------------------------------------------------

void MainController::showVersion(const std::string& name) {
  s_.version = name.empty() ? "" : "Version " + name;
}

void MainController::applyFileList() {
  if (!d_.engine || !list_.walkable()) return;
  const zentor::BinList rows = list_.collectChecked();
  d_.engine->setBinList(rows);
  d_.panel->setBurnList(rows);
}

void MainController::syncBurnList(bool burnFollows) {
  if (!list_.walkable()) return;
  // Each distinct file is read once; the results are replayed in row order.
  struct Read {
    zentor::BinList records;
    std::vector<std::string> messages;
    bool setName = false;
    std::string name;
  };
  std::map<std::string, Read> reads;
  std::string packageName;
  bool changed = false;
  for (const std::string& path : list_.checkedPaths()) {
    auto it = reads.find(path);
    if (it == reads.end()) {
      Read r;
      static const std::string kUnset("\x01unset");
      std::string name = kUnset;
      r.messages = d_.readPackage(path, r.records, name);
      r.setName = name != kUnset;
      r.name = r.setName ? name : "";
      it = reads.emplace(path, std::move(r)).first;
    }
    notifyAll(it->second.messages);
    if (it->second.setName) packageName = it->second.name;
    if (list_.updateFromPackage(it->second.records)) changed = true;
  }
  if (changed) {
    touchList();
    applyFileList();
  }
  if (changed || burnFollows) showVersion(packageName);
}

// Rows put in by the program itself: the engines get the list once, afterwards.
void MainController::afterListRebuilt() {
  touchList();
  if (!d_.engine || isBusy()) return;
  syncBurnList();
  applyFileList();
  if (list_.walkable()) s_.selectAll = list_.allChecked();
}

void MainController::onSelectFile() {
  auto path = d_.prompter->openFile(text::kFileFilter);
  if (!path) return;
  s_.filePath = *path;
  s_.filePathText = *path;
  onAdd();
}

void MainController::onAdd() {
  if (refuseBusy()) return;
  if (s_.alwaysClear) list_.clear();
  s_.filePath = s_.filePathText;
  zentor::BinList fresh;
  std::string packageName;
  notifyAll(d_.readPackage(s_.filePath, fresh, packageName));
  showVersion(packageName);
  list_.fill(fresh);
  afterListRebuilt();
}

void MainController::onDelete() {
  if (refuseBusy()) return;
  list_.deleteChecked();
  touchList();
  applyFileList();
  if (list_.rowCount() == 0) showVersion("");
}

void MainController::onSelectAll(bool checkedNow) {
  s_.selectAll = checkedNow;
  if (isBusy() || !list_.walkable()) return;
  list_.setAllChecked(checkedNow);
  afterListRebuilt();
}

bool MainController::toggleCheck(size_t row) {
  if (!d_.engine || row >= list_.rowCount() || isBusy()) return false;
  if (list_.type(row) == zentor::image_type::kRadioConfig && !list_.checked(row) &&
      !d_.prompter->okCancel("You should recalibrate your board if RadioConfig file was updated"))
    return false;
  list_.setChecked(row, !list_.checked(row));
  touchList();
  syncBurnList();
  applyFileList();
  if (list_.walkable() && s_.selectAll != list_.allChecked()) s_.selectAll = list_.allChecked();
  return true;
}

bool MainController::beginCellEdit(size_t row, int column) {
  if (!d_.engine || isBusy() || row >= list_.rowCount()) return false;
  if (column < 5 || column > 7) return false;
  s_.editRow = static_cast<int>(row);
  s_.editColumn = column;
  s_.cellEditorText = list_.text(row, column);
  s_.cellEditorVisible = true;
  return true;
}

void MainController::commitCellEdit(const std::string& text) {
  s_.cellEditorText = text;
  // An empty text keeps the editor open; so does a burn in progress, whose engines must not
  // get a new list half-way.
  if (text.empty() || isBusy()) return;
  if (static_cast<size_t>(s_.editRow) < list_.rowCount()) list_.setText(s_.editRow, s_.editColumn, text);
  s_.cellEditorText.clear();
  s_.cellEditorVisible = false;
  touchList();
  applyFileList();
}

void MainController::onListKillFocus() {
  if (!d_.engine || isBusy()) return;
  syncBurnList();
  applyFileList();
}

// ---- configuration file and loader -----------------------------------------------------------

bool MainController::exportConfig() {
  const std::string path = configFilePath();
  if (fileExists(path) && !d_.prompter->yesNo("Overwrite config file?")) return false;
  ConfigValues v;
  v.uart = uartFrame_.get();
  if (list_.walkable()) v.rows = list_.collectChecked();
  v.cellCount = s_.cellCount;
  v.cellsPerRow = s_.cellsPerRow;
  v.multipleBurn = s_.multipleBurnRunning;
  v.eraseMode = s_.options.eraseMode;
  int err = 0;
  if (zentor::ReplaceFile(path, configText(v), &err)) return true;
  d_.prompter->info(zentor::WriteFailureLine(text::kConfigFileWhat, path, err), kAppCaption, Icon::Warning);
  return false;
}

void MainController::importConfig() {
  // A file that cannot be read (not a regular file, too large for a configuration) changes
  // nothing: applying it would empty the image list.
  const std::optional<zentor::IniFile> ini = zentor::IniFile::read(configFilePath());
  if (!ini) {
    d_.prompter->info(text::kFileFormatError);
    return;
  }
  const ConfigRead r = readConfig(*ini);
  setOfferedLine(r.uartOver(uartFrame_.get()));
  if (r.cellCount) s_.cellCount = *r.cellCount;
  if (r.cellsPerRow) s_.cellsPerRow = *r.cellsPerRow;
  list_.clear();
  list_.fill(r.rows);
  // The presence-check times are the main engine's only.
  if (d_.engine && (r.confirmSleep || r.confirmWait)) {
    d_.engine->updateBurnOptions([&r](zentor::BurnOptions& o) {
      if (r.confirmSleep) o.confirmSleepTimeout = static_cast<int>(*r.confirmSleep);
      if (r.confirmWait) o.confirmWaitTimeout = static_cast<int>(*r.confirmWait);
    });
  }
  if (r.eraseMode) s_.options.eraseMode = *r.eraseMode;
  afterListRebuilt();
  if (!r.complete) {
    d_.prompter->info(text::kFileFormatError);
    return;
  }
  if (r.multipleBurn && *r.multipleBurn != 0) onMultipleBurn();
}

void MainController::onSaveConfig() {
  exportConfig();
  if (!d_.prompter->yesNo("Output config file?")) return;
  if (auto target = d_.prompter->saveFile(text::kConfigFilter)) copyConfig(*target, configFilePath());
}

bool MainController::copyConfig(const std::string& target, const std::string& source) {
  zentor::FileProblem problem = zentor::FileProblem::None;
  int err = 0;
  if (zentor::ReplaceFileFrom(target, source, &problem, &err)) return true;
  if (problem != zentor::FileProblem::None) d_.prompter->info(text::kFileFormatError);
  else d_.prompter->info(zentor::WriteFailureLine(text::kConfigFileWhat, target, err), kAppCaption, Icon::Warning);
  return false;
}

void MainController::onImportConfig() {
  if (refuseBusy()) return;
  auto source = d_.prompter->openFile(text::kConfigFilter);
  if (!source) return;
  const std::string path = configFilePath();
  if (fileExists(path) && !d_.prompter->yesNo("Overwrite existing config?")) return;
  if (!copyConfig(path, *source)) return;
  importConfig();
}

void MainController::onImportLoader() {
  if (refuseBusy()) return;
  auto source = d_.prompter->openFile(text::kAnyFilter);
  if (!source) return;
  const std::string loader = loaderFilePath();
  if (!fileExists(loader) || d_.prompter->yesNo("是否覆盖已有Loader文件")) d_.engine->importLoader(*source);
  zentor::BinInfo row;
  row.path = loader;
  row.name = "Loader";
  struct stat st {};
  if (::stat(loader.c_str(), &st) == 0) row.fileSize = std::to_string(static_cast<long long>(st.st_size));
  row.type = zentor::image_type::kLoader;
  list_.fill({row});
  touchList();
  if (list_.walkable()) {
    const zentor::BinList rows = list_.collectChecked();
    d_.engine->setBinList(rows);
    d_.panel->setBurnList(rows);
  }
}

}  // namespace zgui
