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
#include <memory>

#include "zgui/main_controller.hpp"
#include "zgui/qt/color_edit.hpp"
#include "zgui/qt/image_list_qt_model.hpp"
#include "zgui/qt/port_combo.hpp"
#include "zgui/qt/qt_timer_host.hpp"
#include "zgui/qt/qt_ui_queue.hpp"
#include "zgui/qt/window_engine_sink.hpp"

namespace zgui {

class MainWindow : public QMainWindow {
 public:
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

 public:
  // Controls (names as the controls' roles).
  QLabel* version = nullptr;          // 1096
  PortCombo* comCombo = nullptr;      // 1088
  QPushButton* connectButton = nullptr;  // 1089
  QCheckBox* autoBurn = nullptr;      // 1032
  QCheckBox* alwaysClear = nullptr;   // 1095
  QLineEdit* filePathEdit = nullptr;  // 1003
  QComboBox* efuseCombo = nullptr;    // 1075
  QCheckBox* selectAll = nullptr;     // 1083
  QComboBox* eraseCombo = nullptr;    // 1094
  QPushButton* sendButton = nullptr;  // 1005
  QTableView* list = nullptr;         // 1063
  QLabel* fileInfo = nullptr;         // 1006
  QProgressBar* progress = nullptr;   // 1007
  ColorEdit* logEdit = nullptr;       // 1010
  QLineEdit* targetEdit = nullptr;    // 1009
  QLineEdit* addrEdit = nullptr;      // 1071
  QLineEdit* sizeEdit = nullptr;      // 1070
  QLineEdit* perRowEdit = nullptr;    // 1093
  QLineEdit* cellCountEdit = nullptr; // 1085
  QLineEdit* cellEditor = nullptr;    // 1065
  QRadioButton *romBoot = nullptr, *flashBoot = nullptr;  // 1014, 1015
  QCheckBox* secure = nullptr;        // 1017
  QCheckBox* formal = nullptr;        // 1078
  QLineEdit *efuseStart = nullptr, *efuseWidth = nullptr;  // 1074, 1073
  QRadioButton *rsa = nullptr, *ecc = nullptr;  // 1059, 1060
  QPlainTextEdit* commandEdit = nullptr;  // 1011
  QWidget* panelArea = nullptr;       // where the eight-port panel sits
  QAction *act2ms = nullptr, *act10ms = nullptr;
};

}  // namespace zgui
