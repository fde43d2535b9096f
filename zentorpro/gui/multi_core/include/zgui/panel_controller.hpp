#pragma once
// The eight-port panel beside the main window, without widgets: eight rows, each with its own
// engine, log pane (which is also the engine's status field), progress bar, port list and
// "Connect" button. Every handler runs on the UI thread.
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zgui/cell_sink.hpp"
#include "zgui/com_layout.hpp"
#include "zgui/gathering_prompter.hpp"
#include "zgui/iburn_owner.hpp"
#include "zgui/icell_engine.hpp"
#include "zgui/ipanel.hpp"
#include "zgui/iprompter.hpp"
#include "zgui/pane_model.hpp"

namespace zgui {

namespace panel_text {
constexpr const char* kConnecting = "Connecting...\r\n";
constexpr const char* kNoValidCom = "No valid com";
constexpr const char* kErrorCaption = "error";
constexpr const char* kLayoutFilter = "burn Files (*.txt *.ini);;All Files (*)";
}  // namespace panel_text

class PanelController : public IPanel {
 public:
  static constexpr int kRows = 8;

  struct Row {
    PaneModel pane;  // before the engine: the engine writes into it until it is gone
    PortList ports;
    std::unique_ptr<CellSink> sink;
    std::unique_ptr<ICellEngine> engine;
  };

  struct Deps {
    CellEngineFactory makeEngine;                  // default: burnCtrlCellFactory()
    IPrompter* prompter = nullptr;                 // required
    IBurnOwner* owner = nullptr;
    std::function<std::vector<std::string>()> listPorts;  // default: PortResolver::list
  };

  explicit PanelController(Deps deps);
  ~PanelController() override;

  // Eight engines of chipType (2 from the main window), autoBurn on, command lists built.
  void createEngines(int chipType);

  // The main window, once it exists (it is made after the panel it is given).
  void setOwner(IBurnOwner* owner) { d_.owner = owner; }

  Row& row(int k) { return rows_[static_cast<size_t>(k)]; }
  const Row& row(int k) const { return rows_[static_cast<size_t>(k)]; }
  bool rowConnected(int k) const;
  // "Disconnect" while the row's engine is connected (connecting included), else "Connect":
  // read from the engine, so a row whose port went away offers to connect again.
  std::string connectCaption(int k) const;

  // IPanel.
  bool isAnyBusy() const override;
  void updateBurnOptions(const std::function<void(zentor::BurnOptions&)>& edit) override;
  void setForceRead(int on, int intervalMs) override;
  void setPortSettings(const zentor::PortSettings& s) override;
  void setOfferedLine(const zentor::PortSettings& line) override;
  void setBurnList(const zentor::BinList& rows) override;
  void refreshAllCom() override;
  void resetStatus() override;
  void disconnectActiveRows() override;

  // Row operations and handlers.
  bool openRowPort(int k);
  int toggleConnect(int k);
  void syncOwnerListIfIdle();
  void onConnect(int k) { toggleConnect(k); }
  void onRefresh(int k);
  void onConnectAll();
  void onDisconnectAll();
  void onRefreshAll();
  void onImportCom();

 private:
  template <class F>
  void forEachEngine(F&& f) {
    for (auto& r : rows_)
      if (r.engine) f(*r.engine);
  }
  void connectRow(int k);
  void disconnectRow(int k);
  void showIdleUnlessConnected();

  Deps d_;
  // The rows' engines speak through this, so that "Connect all" shows each distinct message once.
  GatheringPrompter prompter_{d_.prompter};
  // What the engines were last given. Every row burns it when its board connects, so nothing
  // to burn, or an entry past the end of its file, refuses a connection before a port opens.
  zentor::BinList burnList_;
  // The line the engines were last told to offer; engines made later take it too.
  zentor::PortSettings offeredLine_;
  // The option edits the engines were given, applied in turn; they burn every board they find
  // (autoBurn).
  zentor::BurnOptions options_;
  std::array<Row, kRows> rows_;
};

}  // namespace zgui
