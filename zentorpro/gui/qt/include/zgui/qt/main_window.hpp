#pragma once
// The main burn window (dlg137): a thin view over MainController. Before each handler the
// controls are copied into the controller's state, afterwards the state is rendered back.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "zgui/main_controller.hpp"
#include "zgui/qt/color_edit.hpp"
#include "zgui/qt/image_list_qt_model.hpp"
#include "zgui/qt/port_combo.hpp"
#include "zgui/qt/qt_timer_host.hpp"
#include "zgui/qt/qt_ui_queue.hpp"
#include "zgui/qt/window_engine_sink.hpp"

namespace zgui {

// The main window's controls, each valued by its id in the dialog template: the widget's object
// name is "ctl<id>", the name layout data, tests and pictures find it by. Code names the
// control; the number is written here only.
enum class Ctl : int {
  Static = -1,  // the labels: no id, never looked up
  EraseAll = 1000,
  Refresh = 1002,
  FilePath = 1003,
  SelectFile = 1004,
  SendFile = 1005,
  FileInfo = 1006,
  Progress = 1007,
  SelectTarget = 1008,
  Target = 1009,
  Log = 1010,
  Command = 1011,
  SendCmd = 1012,
  SendTarget = 1013,
  RomBoot = 1014,
  FlashBoot = 1015,
  HexDisplay = 1016,
  Secure = 1017,
  Add = 1023,
  More = 1026,
  AutoBurn = 1032,
  Rsa = 1059,
  Ecc = 1060,
  List = 1063,
  CellEditor = 1065,
  Delete = 1067,
  ReadLock = 1068,
  Export = 1069,
  ExportSize = 1070,
  ExportAddr = 1071,
  ReadEfuse = 1072,
  EfuseWidth = 1073,
  EfuseStart = 1074,
  Efuse = 1075,
  ImportEfuse = 1076,
  Formal = 1078,
  Unlock = 1079,
  Reset = 1080,
  SelectAll = 1083,
  MultipleBurn = 1084,
  CellCount = 1085,
  Com = 1088,
  Connect = 1089,
  PerRow = 1093,
  EraseMode = 1094,
  AlwaysClear = 1095,
  Version = 1096,
};

// The menu's commands, each valued by its command id: the action's object name is "act<id>".
enum class MenuCmd : int {
  ComSettings = 32772,
  About = 32773,
  ImportLoader = 32781,
  Interval2ms = 32783,
  Interval10ms = 32784,
  SaveConfig = 32787,
  ImportConfig = 32789,
};

class MainWindow : public QMainWindow {
 public:
  enum class ControlKind { Label, Button, Check, Radio, Edit, Combo, PortList, List, Progress, Log, CommandEdit };
  // One control as the window creates it: its text and its place in dialog units. A control
  // not shown is hidden from the start (the cell editor shows while a cell is edited).
  struct ControlSpec {
    Ctl id;
    ControlKind kind;
    const char* text;
    int x, y, w, h;
    bool shown;
  };
  // The window's controls, in creation (and so focus) order.
  static std::vector<ControlSpec> controlTable();

  struct Options {
    IPrompter* prompter = nullptr;       // null: message boxes of our own
    // The window's engine: one of the caller's (engine), or one the window makes over its sink
    // and log view (makeEngine) and owns. One of the two is required.
    IBurnEngine* engine = nullptr;
    BurnEngineFactory makeEngine;
    IPanel* panel = nullptr;
    IMultiBurnLauncher* multiBurn = nullptr;
    QWidget* panelWidget = nullptr;      // the panel's widget, placed by "More" (taken over)
    std::function<void(int)> sleepMs;    // tests may replace the 50 ms pause
  };
  explicit MainWindow(Options options);
  ~MainWindow() override;

  MainController& controller() { return *ctl_; }
  zentor::LogViewModel& logModel() { return log_; }
  IPrompter& prompter() { return *prompter_; }
  QWidget* client() const { return client_; }
  // The engine of the window (the one given or the one it made).
  IBurnEngine* engine() const { return engine_; }

  // Runs a controller handler between copying the controls in and rendering them back.
  void run(const std::function<void()>& handler);
  void render();
  void onTimer(int id);
  QtTimerHost& timerHost() { return *timers_; }

  // The widget of a control of the table, as W; a control not in the table, or not a W, throws.
  template <class W = QWidget>
  W* control(Ctl id) const {
    auto* w = dynamic_cast<W*>(controlWidget(id));
    if (!w)
      throw std::logic_error("MainWindow: control " + std::to_string(static_cast<int>(id)) + " is no such widget");
    return w;
  }

 protected:
  bool eventFilter(QObject* obj, QEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  void buildControls();
  void buildMenu();
  void wire();
  void readControls();
  void placeCellEditor();
  void openCellEditor(const QModelIndex& index);
  void setPanelShown(bool shown);
  bool handleKey(QObject* obj, QKeyEvent* k);
  QWidget* controlWidget(Ctl id) const;

  std::unique_ptr<IPrompter> ownPrompter_;
  IPrompter* prompter_ = nullptr;
  zentor::LogViewModel log_;
  QWidget* client_ = nullptr;
  QtTimerHost* timers_ = nullptr;
  std::unique_ptr<WindowEngineSink> sink_;
  std::unique_ptr<QtUiQueue> ui_;
  std::unique_ptr<IBurnEngine> ownEngine_;
  IBurnEngine* engine_ = nullptr;
  std::unique_ptr<MainController> ctl_;
  ImageListQtModel* listModel_ = nullptr;
  unsigned renderedListGen_ = ~0u;
  unsigned renderedProgressGen_ = ~0u;
  bool panelShownRendered_ = false;
  bool rendering_ = false;
  std::map<Ctl, QWidget*> controls_;

 public:
  // The controls the window itself reads and renders, typed (taken from the table).
  QLabel* version = nullptr;
  PortCombo* comCombo = nullptr;
  QPushButton* connectButton = nullptr;
  QCheckBox* autoBurn = nullptr;
  QCheckBox* alwaysClear = nullptr;
  QLineEdit* filePathEdit = nullptr;
  QComboBox* efuseCombo = nullptr;
  QCheckBox* selectAll = nullptr;
  QComboBox* eraseCombo = nullptr;
  QPushButton* sendButton = nullptr;
  QTableView* list = nullptr;
  QLabel* fileInfo = nullptr;
  QProgressBar* progress = nullptr;
  ColorEdit* logEdit = nullptr;
  QLineEdit* targetEdit = nullptr;
  QLineEdit* addrEdit = nullptr;
  QLineEdit* sizeEdit = nullptr;
  QLineEdit* perRowEdit = nullptr;
  QLineEdit* cellCountEdit = nullptr;
  QLineEdit* cellEditor = nullptr;
  QRadioButton *romBoot = nullptr, *flashBoot = nullptr;
  QCheckBox* secure = nullptr;
  QCheckBox* formal = nullptr;
  QLineEdit *efuseStart = nullptr, *efuseWidth = nullptr;
  QRadioButton *rsa = nullptr, *ecc = nullptr;
  QPlainTextEdit* commandEdit = nullptr;
  QWidget* panelArea = nullptr;       // where the eight-port panel sits
  QAction *act2ms = nullptr, *act10ms = nullptr;
};

}  // namespace zgui
