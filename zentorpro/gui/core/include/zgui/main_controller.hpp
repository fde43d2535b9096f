#pragma once
// Every handler of the main burn window, without widgets. The view copies its controls into
// `state()` before a handler and renders `state()` afterwards; the controller reaches the
// engine, the panel, message boxes and timers only through their interfaces.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zentor/engine/burn_options.hpp"
#include "zentor/engine/log_view_model.hpp"
#include "zentor/frames.hpp"
#include "zgui/efuse_table.hpp"
#include "zgui/iburn_engine.hpp"
#include "zgui/image_list_model.hpp"
#include "zgui/ipanel.hpp"
#include "zgui/iprompter.hpp"
#include "zgui/itimer_host.hpp"
#include "zgui/multi_burn.hpp"
#include "zgui/ui_queue.hpp"

namespace zgui {

constexpr int kStartupTimerId = 257;
constexpr int kStartupTimerPeriodMs = 100;

namespace text {
constexpr const char* kBusy = "Zentor is busy, please wait until idle";
constexpr const char* kBusyShort = "Zentor is busy, please wait";
constexpr const char* kConnect = "Connect";
constexpr const char* kDisconnect = "Disconnect";
constexpr const char* kFileFilter = "burn Files (*.hbin *.hnv *.bin *.fwpkg);;All Files (*)";
constexpr const char* kTargetFilter = "burn Files (*.hbin *.hnv *.bin);;All Files (*)";
constexpr const char* kConfigFilter = "burn Files (*.txt *.ini);;All Files (*)";
constexpr const char* kAnyFilter = "所有文件 (*)";
constexpr const char* kFileFormatError = "File Format Error!";
constexpr const char* kConnectFirst = "Please connect first.";
constexpr const char* kConfigFileWhat = "Config file";
}  // namespace text

// The controls' contents. Inputs are copied in by the view; outputs are rendered by it. The
// comments name the main window's controls (zgui::Ctl).
struct MainViewState {
  // Port list (Ctl::Com).
  std::vector<std::string> comList;
  int comSelection = -1;
  std::string comText;
  // Check boxes and radios.
  bool alwaysClear = true;    // Ctl::AlwaysClear
  bool selectAll = true;      // Ctl::SelectAll
  // The controls that are burn options: autoBurn Ctl::AutoBurn, formal Ctl::Formal,
  // secureConnect Ctl::Secure, bootMode Ctl::RomBoot/FlashBoot, keyType Ctl::Rsa/Ecc, eraseMode
  // Ctl::EraseMode (the combo's index). The other fields are not shown: each engine holds its own.
  zentor::BurnOptions options;
  int intervalMs = 10;        // menu: 2 or 10
  // Texts.
  std::string filePathText;   // Ctl::FilePath
  std::string targetText;     // Ctl::Target
  std::string exportAddr;     // Ctl::ExportAddr
  std::string exportSize;     // Ctl::ExportSize
  std::string efuseStart;     // Ctl::EfuseStart
  std::string efuseWidth;     // Ctl::EfuseWidth
  std::string commandText;    // Ctl::Command
  std::string cellCount = "20";  // Ctl::CellCount
  std::string cellsPerRow = "10";  // Ctl::PerRow
  // eFuse combo (Ctl::Efuse).
  std::vector<EfuseField> efuse;
  int efuseSelection = -1;
  // Outputs.
  std::string title = "Zentor ";
  std::string connectCaption = text::kConnect;
  bool connectEnabled = true;  // Ctl::Connect
  bool sendEnabled = true;     // Ctl::SendFile
  std::string version;         // Ctl::Version
  std::string fileInfo = "File info";  // Ctl::FileInfo
  uint32_t progressMax = 0;    // Ctl::Progress, applied when progressGen moves
  uint32_t progressPos = 0;
  unsigned progressGen = 0;
  bool panelShown = false;
  unsigned listGen = 0;        // moves whenever the list's rows or cells change
  // Cell editor (Ctl::CellEditor).
  bool cellEditorVisible = false;
  int editRow = 0, editColumn = 0;
  std::string cellEditorText;
  // Multiple-burn window open.
  int multipleBurnRunning = 0;
  // File chosen last.
  std::string filePath, fileName, fileSizeText;
  uint64_t fileSize = 0;
};

class MainController {
 public:
  using PackageReader = std::function<std::vector<std::string>(const std::string& path,
                                                               zentor::BinList& list,
                                                               std::string& packageName)>;
  struct Deps {
    IBurnEngine* engine = nullptr;  // none: every engine action is skipped, IsBusy is true
    IPanel* panel = nullptr;        // none: a panel without engines
    IPrompter* prompter = nullptr;  // required
    ITimerHost* timers = nullptr;
    zentor::LogViewModel* log = nullptr;  // the engine's log view
    IMultiBurnLauncher* multiBurn = nullptr;
    IUiQueue* ui = nullptr;  // engine answers come back through it (none: answered in place)
    std::function<std::vector<std::string>()> listPorts;  // default: PortResolver::list
    std::function<void(int ms)> sleepMs;                  // default: a real sleep
    std::function<void(const std::string&)> stdoutWrite;  // default: standard output
    PackageReader readPackage;                            // default: ParseFirmwarePackage
  };

  explicit MainController(Deps deps);

  MainViewState& state() { return s_; }
  const MainViewState& state() const { return s_; }
  ImageListModel& list() { return list_; }
  const ImageListModel& list() const { return list_; }
  IBurnEngine* engine() const { return d_.engine; }

  // The window's UART-configuration frame: the line that the ROM-boot connects of the main
  // engine, the panel's engines and the multiple-burn window's cells offer the board.
  const zentor::UartConfigFrame& uartFrame() const { return uartFrame_; }
  // Takes the line into the frame and hands it to the main engine and the panel.
  void setOfferedLine(const zentor::PortSettings& line);

  bool isBusy() const;

  // Start-up: ports, interval, defaults, start-up timer.
  void init();
  void onTimer(int id, bool windowVisible);

  // Port and connection.
  void onConnect();
  void onRefresh();
  void onComDropdown();
  void onSendCmd();
  void onKeyCtrlB();
  void onKeyCtrlC();
  void onMore();

  // Settings.
  void onBootMode(zentor::BootMode mode);
  void onSecure(bool on);
  void onKeyType(zentor::KeyType type);
  void onInterval(int menuMs);  // 2 or 10
  void onEraseModeChanged(zentor::EraseMode mode);
  void onEraseModeFocusBusy();  // the busy message of the erase combo, shown after focus moved
  void onFormal(bool checkedNow);
  void onComSetting();

  // Commands.
  void onSendFile();
  void onSendTarget();
  void onReset();
  void onEraseAll();
  void onExport();
  void onReadEfuse();
  void onImportEfuse();
  void onSelectTarget();
  void onReadLock();
  void onUnlock();
  void onMultipleBurn();

  // Image list.
  void onSelectFile();
  void onAdd();
  void onDelete();
  void onSelectAll(bool checkedNow);
  // A click on a row's check box: true when the check changed.
  bool toggleCheck(size_t row);
  // A double click: true when the cell editor opened.
  bool beginCellEdit(size_t row, int column);
  // The cell editor lost the focus with this text.
  void commitCellEdit(const std::string& text);
  void onListKillFocus();
  // Re-reads the checked packages and updates the rows they changed (stamps included), handing
  // a changed list to the engines. burnFollows: a burn is about to take the list, so the
  // "Version" line names the package read now even when no row changed.
  void syncBurnList(bool burnFollows = false);
  void applyFileList();

  // Configuration and loader.
  bool exportConfig();
  void importConfig();
  void onSaveConfig();
  void onImportConfig();
  void onImportLoader();

 private:
  bool refuseBusy();       // busy: the busy message, true
  bool refuseBusyShort();  // busy: the short busy message, true
  void disconnectMain();
  // One change to the options of the main engine and of the panel's engines; each keeps the
  // rest of what it holds.
  void changeOptions(const std::function<void(zentor::BurnOptions&)>& change);
  void showVersion(const std::string& name);
  void afterListRebuilt();
  void refillPorts();
  void sendBootKey(zentor::BootKey key);
  void notifyAll(const std::vector<std::string>& messages);
  // The checked rows the engines burn (none when the list is too long to walk).
  zentor::BinList burnRows() const;
  // Before a port opens or a round starts: "Please select burn file." when a round would start
  // with nothing to burn, else the first entry past the end of its file (the job's line).
  // true when refused (and said).
  bool refuseBurnList(const zentor::BinList& rows, bool roundStarts);
  void quietWhileClosed();
  // Copies a configuration file; a source that cannot be read, or a target that cannot be
  // written, is said. true when copied.
  bool copyConfig(const std::string& target, const std::string& source);
  void touchList() { ++s_.listGen; }

  Deps d_;
  NullPanel nullPanel_;
  MainViewState s_;
  ImageListModel list_;
  zentor::UartConfigFrame uartFrame_;
  bool startupOffered_ = false;
};

}  // namespace zgui
