#pragma once
// The multiple-burn window without widgets: a grid of cells, one engine and one port list per
// cell, the jig state machine and its counters, the elapsed-time clock, the log file and the
// COM layout file. Every handler runs on the UI thread; engine results arrive through the UI
// queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zentor/burn_log.hpp"
#include "zentor/time_stamp.hpp"
#include "zgui/cell_sink.hpp"
#include "zgui/com_layout.hpp"
#include "zgui/gathering_prompter.hpp"
#include "zgui/icell_engine.hpp"
#include "zgui/iprompter.hpp"
#include "zgui/itimer_host.hpp"
#include "zgui/jig_state_machine.hpp"
#include "zgui/multi_burn.hpp"
#include "zgui/pane_model.hpp"
#include "zgui/panel_controller.hpp"

namespace zgui {

constexpr int kElapsedTimerId = 4;
constexpr int kElapsedTimerPeriodMs = 200;
constexpr uint32_t kMaxCells = 65535;

namespace multi_text {
constexpr const char* kCaption = "Multiple burn";
constexpr const char* kLoadComConfig = "Load com config?";
constexpr const char* kFileFormatError = "File Format Error!";
constexpr const char* kOutputConfig = "Output config file?";
constexpr const char* kStop = "Stop";
constexpr const char* kComConfigWhat = "COM config file";
constexpr const char* kConfirmText = "You will exit multiple burn window.Please input \"YES\" to confirm.";
constexpr const char* kConfirmWord = "YES";
}  // namespace multi_text

// The closing confirmation accepts exactly "YES".
inline bool closeTextAccepted(const std::string& typed) { return typed == multi_text::kConfirmWord; }

struct MultiBurnCell {
  explicit MultiBurnCell(uint32_t i) : index(i) {}
  uint32_t index;
  MultiBurnSettings settings;  // the window's, copied when the window opens, with the cell's options
  PaneModel status;            // before the engine, which writes into it
  PortList ports;
  std::unique_ptr<CellSink> sink;
  std::unique_ptr<ICellEngine> engine;
};

class MultiBurnController : private JigHost {
 public:
  struct Deps {
    CellEngineFactory makeEngine;      // default: burnCtrlCellFactory()
    IPrompter* prompter = nullptr;     // required
    ITimerHost* timers = nullptr;      // required (timer 4)
    IUiQueue* queue = nullptr;         // required: engine results reach onResult through it
    zentor::IClock* clock = nullptr;   // default: the system clock
    IBurnOwner* owner = nullptr;
    std::function<std::vector<std::string>()> listPorts;  // default: PortResolver::list
    std::string logFolder;             // default: zentor::BurnLog::defaultFolder()
    std::string comConfigPath;         // default: comConfigFilePath()
    std::function<bool()> confirmClose;  // the "YES" confirmation; true: confirmed
  };

  // Counter fields and caption as the view shows them.
  struct Display {
    std::string caption = multi_text::kCaption;
    std::string elapsed = "00:00:00";
    std::string passed = "0";
    std::string failed = "0";
    std::string rate = "0%";
    uint64_t generation = 0;
  };

  MultiBurnController(Deps deps, MultiBurnSettings settings);
  ~MultiBurnController() override;

  // Replaces the cells by `count` new ones (nothing above 65535); expectedCells := count.
  void createCells(uint32_t count);
  void setCellsPerRow(uint32_t n) { cellsPerRow_ = n; }
  uint32_t cellsPerRow() const { return cellsPerRow_; }
  // Engines, port lists, caption, counters and the saved layout. false when the operator
  // declined to load the layout.
  bool initDialog();

  // Handlers.
  void onConnectAll();
  void onDisconnectAll();
  void onRefreshAll();
  void onSaveConfig();
  void onTimer(int id);
  // Close box, Esc and Enter: the confirmation, then "Disconnect all"; true: close now.
  bool onClose();
  // A cell engine's result report (zentor::kResultReport, r).
  void onResult(int32_t result);

  // Cell operations.
  int connectForAll(uint32_t i);
  int toggleConnect(uint32_t i);
  void onCellRefresh(uint32_t i);
  bool cellConnected(uint32_t i) const override;
  // The cell's "Connect" caption, read from its engine as the panel's rows do.
  std::string connectCaption(uint32_t i) const { return cellConnected(i) ? "Disconnect" : "Connect"; }

  uint32_t cellCount() const override { return static_cast<uint32_t>(cells_.size()); }
  MultiBurnCell& cell(uint32_t i) { return *cells_[i]; }
  const Display& display() const { return display_; }
  const JigStateMachine& jig() const { return jig_; }
  const std::string& logPath() const { return log_.path(); }
  bool logOpen() const { return log_.isOpen(); }
  // Tells the view that the counters or caption changed (UI thread).
  void setDisplayObserver(std::function<void()> f) { displayObserver_ = std::move(f); }

 private:
  // JigHost.
  void startElapsedTimer() override;
  void stopElapsedTimer() override;
  void markClamp() override;
  void writeLog(const std::string& text) override {
    log_.writeLine(text);
    sayLogFailure();
  }
  // A log that cannot be opened or written is said once per file.
  void sayLogFailure();
  void dumpEngineLogs() override;
  bool cellHasEngine(uint32_t i) const override { return cells_[i]->engine != nullptr; }
  int32_t cellResult(uint32_t i) const override;
  void cellSetResult(uint32_t i, int32_t result) override;
  void cellUpdateStatus(uint32_t i) override;
  void cellHandOff(uint32_t i) override;
  void cellReconnectIfIdle(uint32_t i) override;
  void showCounters(const std::string& passed, const std::string& failed,
                    const std::optional<std::string>& rate) override;

  void setupEngine(MultiBurnCell& c);
  void fillComLists();
  bool openCellPort(MultiBurnCell& c);
  void syncOwnerIfIdle(uint32_t i);
  void startCell(MultiBurnCell& c, bool reportWaiting);
  void showIdleUnlessConnected();
  void destroyCells();
  void displayChanged();

  Deps d_;
  // The cells' engines speak through this, so that "Connect all" shows each distinct message once.
  GatheringPrompter prompter_{d_.prompter};
  MultiBurnSettings settings_;
  zentor::SystemClock systemClock_;
  zentor::BurnLog log_;
  JigStateMachine jig_;
  uint32_t cellsPerRow_ = 10;
  std::vector<std::unique_ptr<MultiBurnCell>> cells_;
  Display display_;
  zentor::TimeStamp clampStamp_;
  int64_t clampMono_ = 0;
  bool elapsedRunning_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::function<void()> displayObserver_;
};

}  // namespace zgui
