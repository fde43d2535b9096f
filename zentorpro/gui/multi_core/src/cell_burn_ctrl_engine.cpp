#include "zgui/cell_burn_ctrl_engine.hpp"

#include <exception>
#include <string>

namespace zgui {

namespace {
// The result of a waiting cell whose board the jig hands off: a failure, as a board that never
// answered.
constexpr zentor::BurnResultCode kHandedOffResult = zentor::BurnResultCode::kConnectTimeout;

std::unique_ptr<zentor::BurnCtrl> wired(std::unique_ptr<zentor::BurnCtrl> e, zentor::EngineSink* sink,
                                        zentor::LogViewModel* log) {
  e->SetSink(sink);
  e->SetLogView(log);
  return e;
}
}  // namespace

CellBurnCtrlEngine::CellBurnCtrlEngine(std::unique_ptr<zentor::BurnCtrl> engine, zentor::EngineSink* sink,
                                       zentor::LogViewModel* log)
    : BurnCtrlEngine(wired(std::move(engine), sink, log)) {}

void CellBurnCtrlEngine::setNoReconnect(int flag) {
  ctrl().Run([&] { ctrl().burnOptions.noReconnect = flag != 0; });
}
void CellBurnCtrlEngine::setResult(zentor::BurnResultCode result) {
  ctrl().Post([this, result] { ctrl().SetResult(result); });
}
void CellBurnCtrlEngine::updateStatus() {
  ctrl().Post([this] { ctrl().UpdateStatus(); });
}

void CellBurnCtrlEngine::startRun(bool reportWaiting) {
  // Synchronous, so that the cell counts as connected when the handler returns.
  ctrl().Run([this, reportWaiting] {
    auto& e = ctrl();
    e.BuildCommandList();
    e.StartConnecting();
    if (reportWaiting) e.SetResult(zentor::BurnResultCode::kWaiting);
  });
}

void CellBurnCtrlEngine::handOffResult() {
  ctrl().Post([this] {
    auto& e = ctrl();
    if (!e.connectionActive.load() || e.BurnResult() != zentor::BurnResultCode::kWaiting) return;
    // Directly: no "set result" line, report or repaint of its own.
    e.StoreResult(kHandedOffResult);
    e.AppendLog("set result from a to b " + std::to_string(zentor::ToInt(kHandedOffResult)));
    if (e.Sink().hasOwner()) e.Sink().burnState(zentor::kResultReport, zentor::ToInt(kHandedOffResult));
    e.UpdateStatus();
    e.StopTransfer();
    if (e.burnOptions.autoBurn) e.StartConnecting();
  });
}

void CellBurnCtrlEngine::reconnectIfIdle() {
  ctrl().Post([this] {
    auto& e = ctrl();
    if (e.connectionActive.load() && e.State() == zentor::EngineState::kConnected) e.StartConnecting();
  });
}

void CellBurnCtrlEngine::resetStatus() { ctrl().ResetStatus(); }

void CellBurnCtrlEngine::disconnectAndReset() {
  ctrl().Run([this] {
    ctrl().Disconnect();
    ctrl().ResetStatus();
  });
}

std::string CellBurnCtrlEngine::takeLog() { return ctrl().TakeLog(); }

CellEngineFactory burnCtrlCellFactory() {
  return [](int chip, zentor::EngineSink* sink, zentor::LogViewModel* log) -> std::unique_ptr<ICellEngine> {
    // An engine that cannot get its threads or memory leaves its cell without an engine.
    try {
      auto e = zentor::NewBurnCtrl(chip);
      if (!e) return nullptr;
      return std::make_unique<CellBurnCtrlEngine>(std::move(e), sink, log);
    } catch (const std::exception&) {
      return nullptr;
    }
  };
}

}  // namespace zgui
