#pragma once
// ICellEngine over the frame engine, on top of the main window's adapter.
#include <memory>

#include "zgui/burn_ctrl_engine.hpp"
#include "zgui/icell_engine.hpp"

namespace zgui {

class CellBurnCtrlEngine : public BurnCtrlEngine, public ICellEngine {
 public:
  CellBurnCtrlEngine(std::unique_ptr<zentor::BurnCtrl> engine, zentor::EngineSink* sink, zentor::LogViewModel* log);

  IBurnEngine& base() override { return *this; }
  void setNoReconnect(int flag) override;
  void setResult(zentor::BurnResultCode result) override;
  void updateStatus() override;
  void startRun(bool reportWaiting) override;
  void handOffResult() override;
  void reconnectIfIdle() override;
  void resetStatus() override;
  void disconnectAndReset() override;
  std::string takeLog() override;
};

// The frame engines through NewBurnCtrl.
CellEngineFactory burnCtrlCellFactory();

}  // namespace zgui
