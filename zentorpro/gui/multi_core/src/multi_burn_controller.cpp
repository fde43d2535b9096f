/*
 * Runs the multi-cell burn window. It creates one cell per jig position, each with a status pane,
 * port list, sink and engine built from shared settings, and connects, disconnects and refreshes
 * the cells on user commands. Engine results come back through each cell's sink onto the UI queue
 * and are fed to the jig state machine, which calls back into this controller as its host for
 * timers, cell actions, counters and the log. The display struct holds caption, elapsed time and
 * counters, and its generation is bumped for the observer on every change. Results are tied to
 * this object's lifetime through the alive_ token.
 */
#include "zgui/multi_burn_controller.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "zentor/engine/engine_state.hpp"
#include "zentor/regular_file.hpp"
#include "zgui/burn_list_check.hpp"
#include "zgui/cell_burn_ctrl_engine.hpp"
#include "zgui/counter_texts.hpp"
#include "zplat/port_resolver.hpp"

namespace zgui {

namespace {
std::string logFolderOf(const MultiBurnController::Deps& d) {
  return d.logFolder.empty() ? zentor::BurnLog::defaultFolder() : d.logFolder;
}
}  // namespace

MultiBurnController::MultiBurnController(Deps deps, MultiBurnSettings settings)
    : d_(std::move(deps)),
      settings_(std::move(settings)),
      log_(logFolderOf(d_), d_.clock ? *d_.clock : systemClock_) {
  // Defaults fill whatever the caller left empty: the system clock, the real engine factory, the
  // port resolver and the standard com_config.ini path.
  if (!d_.clock) d_.clock = &systemClock_;
  if (!d_.makeEngine) d_.makeEngine = burnCtrlCellFactory();
  if (!d_.listPorts) d_.listPorts = [] { return zplat::PortResolver::list(); };
  if (d_.comConfigPath.empty()) d_.comConfigPath = comConfigFilePath();
}

MultiBurnController::~MultiBurnController() {
  // The timer is stopped and the log closed before the engines are destroyed, and the alive token
  // is reset last.
  if (elapsedRunning_ && d_.timers) d_.timers->stopTimer(kElapsedTimerId);
  log_.close();
  destroyCells();
  alive_.reset();  // results still queued for this window are dropped
}

void MultiBurnController::destroyCells() {
  // Each engine stops its timers, closes its port and joins its threads before its cell's
  // models go.
  for (auto& c : cells_) c->engine.reset();
  cells_.clear();
}

void MultiBurnController::createCells(uint32_t count) {
  // A count above kMaxCells is ignored, and the old cells stay.
  if (count > kMaxCells) return;
  destroyCells();
  for (uint32_t i = 0; i < count; ++i) cells_.push_back(std::make_unique<MultiBurnCell>(i));
  // The jig expects every created cell to arm; onConnectAll later recounts this to the cells that
  // connect.
  jig_.expectedCells = count;
}

void MultiBurnController::setupEngine(MultiBurnCell& c) {
  c.sink = std::make_unique<CellSink>(
      c.status, &prompter_, d_.queue, [this](int32_t r) { onResult(r); }, std::weak_ptr<void>(alive_));
  c.engine = d_.makeEngine(c.settings.chip, c.sink.get(), nullptr);
  // A null from the factory leaves the cell without an engine, and the handlers below check for
  // this.
  if (!c.engine) return;
  const MultiBurnSettings& s = c.settings;
  IBurnEngine& e = c.engine->base();
  // The options are replaced wholesale with the cell's copy, then the port settings, offered line
  // and bin list follow.
  e.updateBurnOptions([&s](zentor::BurnOptions& o) { o = s.options; });
  e.setPortSettings(s.port);
  e.setOfferedLine(s.offeredLine);
  e.setBinList(s.binList);
}

bool MultiBurnController::initDialog() {
  for (auto& c : cells_) {
    // Each cell copies the shared settings, then overrides its options below.
    c->settings = settings_;
    // A cell burns every board the jig brings, waits long for it and keeps "Waiting" out of its
    // status field.
    zentor::BurnOptions& o = c->settings.options;
    o.autoBurn = true;
    o.cellMode = true;
    o.connectTimeout = 6000000;
    // A cell whose adapter is unplugged ends disconnected: "Connect all" opens it again.
    o.disconnectOnPortLoss = true;
    setupEngine(*c);
  }
  fillComLists();
  // The caption shows the path of the first bin file.
  if (!settings_.binList.empty()) display_.caption = settings_.binList.front().path;
  displayChanged();
  struct stat st {};
  // With no saved layout file, the default selections from fillComLists stay; declining the
  // question returns false.
  if (::stat(d_.comConfigPath.c_str(), &st) != 0) return true;
  if (!d_.prompter->yesNo(multi_text::kLoadComConfig, "")) return false;
  const ComLayout layout = readComLayout(d_.comConfigPath);
  // A file with no usable key is reported, then its empty layout is applied, which changes no
  // selection.
  if (!layout.anyRead) d_.prompter->info(multi_text::kFileFormatError, "", Icon::None);
  std::vector<PortList*> lists;
  for (auto& c : cells_) lists.push_back(&c->ports);
  applyComLayout(layout, lists);
  return true;
}

void MultiBurnController::fillComLists() {
  const auto names = d_.listPorts();
  for (auto& c : cells_) {
    c->ports.fill(names);
    // Cell i takes the i-th listed port; with fewer ports than cells the remaining cells get -1,
    // no selection.
    c->ports.selection = c->index < c->ports.items.size() ? static_cast<int>(c->index) : -1;
  }
}

bool MultiBurnController::cellConnected(uint32_t i) const {
  const auto& c = *cells_[i];
  return c.engine && c.engine->base().connectionActive();
}

bool MultiBurnController::openCellPort(MultiBurnCell& c) {
  // Nothing opens without a selected port or an engine.
  if (c.ports.selection < 0 || !c.engine) return false;
  c.engine->base().setComPort(c.ports.portNumber());
  return c.engine->base().openPort();
}

void MultiBurnController::syncOwnerIfIdle(uint32_t i) {
  // The owner re-syncs the burn list only when this cell is not connected.
  if (d_.owner && !cellConnected(i)) d_.owner->syncBurnList();
}

void MultiBurnController::startCell(MultiBurnCell& c, bool reportWaiting) {
  c.status.setText(panel_text::kConnecting);
  c.engine->startRun(reportWaiting);
}

// Returns 0 if the cell was already connected or has been started, and -1 otherwise; reportWaiting
// is true, so a started cell reports Waiting and counts toward arming the jig.
int MultiBurnController::connectForAll(uint32_t i) {
  syncOwnerIfIdle(i);
  MultiBurnCell& c = *cells_[i];
  if (!c.engine) return -1;
  if (cellConnected(i)) return 0;
  if (!openCellPort(c)) return -1;
  startCell(c, true);
  return 0;
}

int MultiBurnController::toggleConnect(uint32_t i) {
  MultiBurnCell& c = *cells_[i];
  if (!c.engine) return -1;
  syncOwnerIfIdle(i);
  if (cellConnected(i)) {
    c.engine->base().disconnect();
    return 0;
  }
  // A single-cell connect checks the burn list itself, and a refusal shows its message and opens
  // no port.
  if (sayBurnListRefusal(*d_.prompter, settings_.binList)) return -1;
  if (!openCellPort(c)) return -1;
  // With false, no Waiting report is made.
  startCell(c, false);
  return 0;
}

void MultiBurnController::onCellRefresh(uint32_t i) {
  MultiBurnCell& c = *cells_[i];
  // Only an idle engine's port list is refilled, and the selection moves to the first port.
  if (!c.engine || !zentor::IsIdle(c.engine->base().burnState())) return;
  c.ports.fillSelectFirst(d_.listPorts());
}

void MultiBurnController::onConnectAll() {
  bool anyToConnect = false;
  // The burn list is checked only if some cell with an engine is not yet connected.
  for (uint32_t i = 0; i < cells_.size(); ++i) anyToConnect = anyToConnect || (cells_[i]->engine && !cellConnected(i));
  // The cells burn when their boards connect: nothing to burn, or an entry past the end of its
  // file, refuses before any port opens (said once).
  if (anyToConnect && sayBurnListRefusal(*d_.prompter, settings_.binList)) {
    showIdleUnlessConnected();
    return;
  }
  // expectedCells is recounted as the cells for which connectForAll returns 0.
  jig_.expectedCells = 0;
  // Cells on one busy port fail alike: one box per distinct message.
  prompter_.gather();
  for (uint32_t i = 0; i < cells_.size(); ++i)
    if (connectForAll(i) == 0) ++jig_.expectedCells;
  showIdleUnlessConnected();
  // The gathered messages are shown after idle cells have had their status reset.
  prompter_.showGathered();
  // The log opens on connect-all if it is not already open, and closes on disconnect-all.
  if (!log_.isOpen()) log_.open();
  writeLog("click connect all");
}

void MultiBurnController::showIdleUnlessConnected() {
  // A cell left out of the run would otherwise go on showing its last board's PASS.
  for (uint32_t i = 0; i < cells_.size(); ++i)
    if (cells_[i]->engine && !cellConnected(i)) cells_[i]->engine->resetStatus();
}

void MultiBurnController::sayLogFailure() {
  const std::string failure = log_.takeFailure();
  if (!failure.empty()) d_.prompter->notifyLater(failure);
}

void MultiBurnController::onDisconnectAll() {
  for (auto& c : cells_) {
    if (!c->engine) continue;
    // Every engine has its timers stopped and noReconnect set before any cell is disconnected.
    c->engine->base().stopTimers();
    c->engine->setNoReconnect(1);
  }
  for (uint32_t i = 0; i < cells_.size(); ++i) {
    if (!cellConnected(i)) continue;
    MultiBurnCell& c = *cells_[i];
    c.engine->disconnectAndReset();
    c.status.setText(multi_text::kStop);
  }
  // The jig returns to Arming and stops the elapsed timer.
  jig_.disconnectReset(*this);
  writeLog("click disconnect all");
  dumpEngineLogs();
  sayLogFailure();
  // Engine logs are written and any log failure is reported before the log closes.
  log_.close();
}

void MultiBurnController::onRefreshAll() {
  for (auto& c : cells_)
    if (c->engine && !zentor::IsIdle(c->engine->base().burnState())) return;
  fillComLists();
}

void MultiBurnController::onSaveConfig() {
  if (d_.owner) d_.owner->exportConfig();
  std::vector<int> ports;
  // Port numbers are saved in cell order, so cell 0 becomes COM_INDEX1.
  for (auto& c : cells_) ports.push_back(c->ports.portNumber());
  int err = 0;
  if (!writeComLayout(d_.comConfigPath, ports, &err))
    d_.prompter->info(zentor::WriteFailureLine(multi_text::kComConfigWhat, d_.comConfigPath, err), kAppCaption, Icon::Warning);
  if (!d_.prompter->yesNo(multi_text::kOutputConfig, "")) return;
  auto target = d_.prompter->saveFile(panel_text::kLayoutFilter);
  if (!target || target->empty()) return;
  std::error_code ec;
  // Copying the file onto itself would be a no-op at best; a naive copy would empty it.
  if (std::filesystem::equivalent(*target, d_.comConfigPath, ec)) return;
  zentor::FileProblem problem = zentor::FileProblem::None;
  // Success returns silently; a file problem gets the format notice, and any other failure gets
  // the write-failure line for the target.
  if (zentor::ReplaceFileFrom(*target, d_.comConfigPath, &problem, &err)) return;
  if (problem != zentor::FileProblem::None) d_.prompter->info(multi_text::kFileFormatError, "", Icon::None);
  else d_.prompter->info(zentor::WriteFailureLine(multi_text::kComConfigWhat, *target, err), kAppCaption, Icon::Warning);
}

void MultiBurnController::onTimer(int id) {
  if (id != kElapsedTimerId) return;
  // Elapsed time runs on the monotonic clock from the clamp mark: 65,000 ms later shows 00:01:05.
  display_.elapsed = formatElapsed(d_.clock->monotonicMs() - clampMono_);
  displayChanged();
}

bool MultiBurnController::onClose() {
  // With no confirm callback, or a declined confirm, the window stays open and nothing is
  // disconnected.
  if (!d_.confirmClose || !d_.confirmClose()) return false;
  onDisconnectAll();
  return true;
}

// Runs once a posted result comes off the UI queue, with this controller as the jig's host.
void MultiBurnController::onResult(int32_t result) { jig_.onResult(result, *this); }

void MultiBurnController::startElapsedTimer() {
  d_.timers->startTimer(kElapsedTimerId, kElapsedTimerPeriodMs);
  elapsedRunning_ = true;
}

void MultiBurnController::stopElapsedTimer() {
  d_.timers->stopTimer(kElapsedTimerId);
  elapsedRunning_ = false;
}

void MultiBurnController::markClamp() {
  int ms = 0;
  const std::tm tm = d_.clock->localNow(ms);
  // The wall-clock stamp and the monotonic time are taken together, and onTimer measures from the
  // monotonic one.
  clampStamp_ = zentor::TimeStamp::FromLocal(tm, ms);
  clampMono_ = d_.clock->monotonicMs();
}

void MultiBurnController::dumpEngineLogs() {
  for (auto& c : cells_)
    if (c->engine) log_.writeBlock(c->engine->takeLog());
}

int32_t MultiBurnController::cellResult(uint32_t i) const {
  // Needs the cell to have an engine; roundReset checks cellHasEngine before calling this.
  return zentor::ToInt(cells_[i]->engine->base().burnResult());
}
void MultiBurnController::cellSetResult(uint32_t i, int32_t r) { cells_[i]->engine->setResult(zentor::BurnResultOf(r)); }
void MultiBurnController::cellUpdateStatus(uint32_t i) {
  if (cells_[i]->engine) cells_[i]->engine->updateStatus();
}
void MultiBurnController::cellHandOff(uint32_t i) {
  if (cells_[i]->engine) cells_[i]->engine->handOffResult();
}

void MultiBurnController::cellReconnectIfIdle(uint32_t i) {
  if (cells_[i]->engine) cells_[i]->engine->reconnectIfIdle();
}

void MultiBurnController::showCounters(const std::string& passed, const std::string& failed,
                                       const std::optional<std::string>& rate) {
  display_.passed = passed;
  display_.failed = failed;
  // A missing rate leaves the last rate shown.
  if (rate) display_.rate = *rate;
  displayChanged();
}

void MultiBurnController::displayChanged() {
  // The generation grows with every change, so an observer can tell a new display from one it has
  // already read.
  ++display_.generation;
  if (displayObserver_) displayObserver_();
}

}  // namespace zgui
