/*
 * Drives a fixed set of rows for a panel that burns several boards at once; each row pairs a pane,
 * a port list and an optional cell engine. createEngines gives every row a sink and an engine and
 * pushes the panel-wide settings into them. Later setters keep a copy where needed and forward to
 * every engine. Connect paths check the burn list, open the row's selected port and start a run,
 * and a refusal or failed open leaves the row unconnected. Port lists refresh only while the
 * engines involved are idle.
 */
#include "zgui/panel_controller.hpp"

#include "zentor/engine/engine_state.hpp"
#include "zgui/burn_list_check.hpp"
#include "zgui/cell_burn_ctrl_engine.hpp"
#include "zplat/port_resolver.hpp"

namespace zgui {

// A Deps without a factory or port lister falls back to the burn-control cell factory and the
// platform port list; every other member stays as given.
PanelController::PanelController(Deps deps) : d_(std::move(deps)) {
  if (!d_.makeEngine) d_.makeEngine = burnCtrlCellFactory();
  if (!d_.listPorts) d_.listPorts = [] { return zplat::PortResolver::list(); };
}

PanelController::~PanelController() {
  // Engines first: each stops its timers, closes its port and joins its threads while the
  // panes it writes into still exist.
  for (auto& r : rows_) r.engine.reset();
}

// Each engine gets raw pointers to its row's sink and pane log, which the row keeps owning.
// autoBurn and the offered line are set, and disconnectOnPortLoss recorded in options_ and
// forwarded, before buildCommandList runs on every engine.
void PanelController::createEngines(int chipType) {
  for (auto& r : rows_) {
    // The panel's engines report to no window: their results show in their panes only.
    r.sink = std::make_unique<CellSink>(r.pane, &prompter_, nullptr, nullptr, std::weak_ptr<void>());
    r.engine = d_.makeEngine(chipType, r.sink.get(), &r.pane.log());
  }
  options_.autoBurn = true;
  forEachEngine([this](ICellEngine& e) {
    e.base().setOfferedLine(offeredLine_);
    e.base().setAutoBurn(options_.autoBurn);
  });
  // A row whose adapter is unplugged ends disconnected, so that "Connect all" opens it again.
  updateBurnOptions([](zentor::BurnOptions& o) { o.disconnectOnPortLoss = true; });
  forEachEngine([](ICellEngine& e) { e.base().buildCommandList(); });
}

std::string PanelController::connectCaption(int k) const { return rowConnected(k) ? "Disconnect" : "Connect"; }

bool PanelController::rowConnected(int k) const {
  const Row& r = row(k);
  return r.engine && r.engine->base().connectionActive();
}

bool PanelController::isAnyBusy() const {
  for (const auto& r : rows_)
    if (r.engine && zentor::IsBusyState(r.engine->base().burnState(), zentor::kEightPortBusyUpper)) return true;
  return false;
}

// The edit runs once on the panel's own options_ and once on each engine's options, so an edit
// that reads an old value sees each object's own value.
void PanelController::updateBurnOptions(const std::function<void(zentor::BurnOptions&)>& edit) {
  edit(options_);
  forEachEngine([&](ICellEngine& e) { e.base().updateBurnOptions(edit); });
}
void PanelController::setForceRead(int on, int intervalMs) {
  forEachEngine([&](ICellEngine& e) { e.base().setForceRead(on, intervalMs); });
}
void PanelController::setPortSettings(const zentor::PortSettings& s) {
  forEachEngine([&](ICellEngine& e) { e.base().setPortSettings(s); });
}
void PanelController::setOfferedLine(const zentor::PortSettings& line) {
  offeredLine_ = line;
  forEachEngine([&](ICellEngine& e) { e.base().setOfferedLine(line); });
}
void PanelController::setBurnList(const zentor::BinList& list) {
  burnList_ = list;
  forEachEngine([&](ICellEngine& e) { e.base().setBinList(list); });
}

void PanelController::refreshAllCom() {
  // The port list is read once and every row gets the same names with its first item selected.
  const auto names = d_.listPorts();
  for (auto& r : rows_) {
    r.ports.fillSelectFirst(names);
  }
}

void PanelController::resetStatus() {
  forEachEngine([](ICellEngine& e) { e.resetStatus(); });
}

void PanelController::disconnectActiveRows() {
  // Rows whose engine is not idle go through toggleConnect, which also syncs the owner's burn list
  // first when no row is connected.
  for (int k = 0; k < kRows; ++k)
    if (row(k).engine && !zentor::IsIdle(row(k).engine->base().burnState())) toggleConnect(k);
}

// A negative selection means no port was chosen: the row warns through the panel prompter, which
// collects messages during Connect all, and fails. Otherwise the engine takes the selection's
// portNumber() and the result is openPort's.
bool PanelController::openRowPort(int k) {
  Row& r = row(k);
  if (r.ports.selection < 0) {
    prompter_.info(panel_text::kNoValidCom, panel_text::kErrorCaption, Icon::Warning);
    return false;
  }
  if (!r.engine) return false;
  r.engine->base().setComPort(r.ports.portNumber());
  return r.engine->base().openPort();
}

// The owner's burn list is pulled only when no row is connected; a single connected row skips it.
void PanelController::syncOwnerListIfIdle() {
  if (!d_.owner) return;
  for (int k = 0; k < kRows; ++k)
    if (rowConnected(k)) return;
  d_.owner->syncBurnList();
}

void PanelController::connectRow(int k) {
  Row& r = row(k);
  r.pane.setText(panel_text::kConnecting);
  r.engine->startRun(false);
}

void PanelController::disconnectRow(int k) {
  Row& r = row(k);
  r.engine->base().disconnect();
}

// Returns -1 when the row has no engine, the burn list is refused or the port does not open, and 0
// after a disconnect or a started connect. The list check runs only with a port selected, so a row
// without one reaches openRowPort's warning instead.
int PanelController::toggleConnect(int k) {
  if (!row(k).engine) return -1;
  syncOwnerListIfIdle();
  if (rowConnected(k)) {
    disconnectRow(k);
    return 0;
  }
  // The burn list refusal speaks through d_.prompter, while port errors go through the panel's own
  // prompter_.
  if (row(k).ports.selection >= 0 && sayBurnListRefusal(*d_.prompter, burnList_)) return -1;
  if (!openRowPort(k)) return -1;
  connectRow(k);
  return 0;
}

void PanelController::onRefresh(int k) {
  Row& r = row(k);
  // A row without an engine or with a working engine keeps its current port list.
  if (!r.engine || !zentor::IsIdle(r.engine->base().burnState())) return;
  r.ports.fillSelectFirst(d_.listPorts());
}

void PanelController::onConnectAll() {
  syncOwnerListIfIdle();
  bool anyToConnect = false;
  // The burn list is checked once for the whole set, and only if some row with an engine is still
  // unconnected. Even after a refusal, unconnected rows have their status reset.
  for (int k = 0; k < kRows; ++k) anyToConnect = anyToConnect || (row(k).engine && !rowConnected(k));
  if (anyToConnect && sayBurnListRefusal(*d_.prompter, burnList_)) {
    showIdleUnlessConnected();
    return;
  }
  // Rows on one busy port, or without a port, fail alike: one box per distinct message.
  prompter_.gather();
  for (int k = 0; k < kRows; ++k) {
    if (!row(k).engine || rowConnected(k)) continue;
    if (openRowPort(k)) connectRow(k);
  }
  showIdleUnlessConnected();
  prompter_.showGathered();
}

void PanelController::showIdleUnlessConnected() {
  // A row that did not connect would otherwise go on showing its last board's PASS.
  for (int k = 0; k < kRows; ++k)
    if (row(k).engine && !rowConnected(k)) row(k).engine->resetStatus();
}

void PanelController::onDisconnectAll() {
  for (int k = 0; k < kRows; ++k)
    if (rowConnected(k)) disconnectRow(k);
}

void PanelController::onRefreshAll() {
  // Any row without an engine, or any engine not idle, blocks the refresh for all rows.
  for (const auto& r : rows_)
    if (!r.engine || !zentor::IsIdle(r.engine->base().burnState())) return;
  refreshAllCom();
}

void PanelController::onImportCom() {
  auto path = d_.prompter->openFile(panel_text::kLayoutFilter);
  // A cancelled or empty path does nothing; otherwise the layout file is read and applied to the
  // rows' port lists in row order.
  if (!path || path->empty()) return;
  std::vector<PortList*> lists;
  for (auto& r : rows_) lists.push_back(&r.ports);
  applyComLayout(readComLayout(*path), lists);
}

}  // namespace zgui
