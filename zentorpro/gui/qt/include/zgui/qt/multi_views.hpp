#pragma once
// Qt views of the eight-port panel (dlg136), the multiple-burn window (dlg145), its cells
// (dlg143) and the closing confirmation (dlg147). They build widgets, forward input and
// resizes to the controllers and render the models; the logic lives in PanelController and
// MultiBurnController.
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <atomic>
#include <memory>
#include <vector>

#include "zgui/cell_engine.hpp"
#include "zgui/grid.hpp"
#include "zgui/main_controller.hpp"
#include "zgui/multi_burn.hpp"
#include "zgui/multi_burn_controller.hpp"
#include "zgui/panel_controller.hpp"
#include "zgui/qt/color_edit.hpp"
#include "zgui/qt/dialogs.hpp"
#include "zgui/qt/qt_bridge.hpp"

namespace zgui {

// Shows a PaneModel in an edit (text and colours) and a progress bar. Model changes from any
// thread are coalesced into one re-read on the UI thread; values are never queued.
class PaneBinding : public QObject {
 public:
  // followEnd: a log pane scrolled to its last line; else the text shows from its start.
  PaneBinding(PaneModel& model, ColorEdit* edit, QProgressBar* bar, bool followEnd);
  ~PaneBinding() override;
  // Re-reads the model now.
  void refresh();

 private:
  PaneModel& model_;
  QPointer<ColorEdit> edit_;
  QPointer<QProgressBar> bar_;
  std::shared_ptr<std::atomic<bool>> posted_ = std::make_shared<std::atomic<bool>>(false);
  uint64_t shown_ = ~0ull;
  bool followEnd_;
};

// Port list contents into a combo box (items and selection).
void renderPortList(QComboBox* combo, const PortList& ports);

class EightPortPanel : public QWidget {
 public:
  EightPortPanel(PanelController& ctl, QWidget* parent = nullptr);
  PanelController& controller() { return ctl_; }
  // Captions and port lists from the controller.
  void render();

  struct RowWidgets {
    ColorEdit* pane = nullptr;
    QProgressBar* bar = nullptr;
    QComboBox* ports = nullptr;
    QPushButton* refresh = nullptr;
    QPushButton* connect = nullptr;
  };
  RowWidgets rows[PanelController::kRows];

 protected:
  // Shown by the main window's "More", which refreshed the port lists: render them.
  void showEvent(QShowEvent* e) override;

 private:
  void run(const std::function<void()>& handler);
  PanelController& ctl_;
};

class CellWidget : public QWidget {
 public:
  CellWidget(MultiBurnCell& cell, QWidget* parent);
  MultiBurnCell& cell() { return cell_; }
  void render();

  QComboBox* ports = nullptr;    // 1029
  ColorEdit* status = nullptr;   // 1031
  QPushButton* connect = nullptr;  // 1000, hidden
  QPushButton* refresh = nullptr;  // 1023, hidden
  QProgressBar* progress = nullptr;  // 1030, hidden

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  // The status text on one line each, in the largest font up to the status size that fits.
  void fitStatus();
  MultiBurnCell& cell_;
  std::unique_ptr<PaneBinding> binding_;
};

class CloseConfirmDialog : public QDialog {
 public:
  explicit CloseConfirmDialog(QWidget* parent = nullptr);
  void accept() override;  // OK: accepted only for exactly "YES"
  QLineEdit* edit = nullptr;  // 1086
};

class MultipleBurnWindow : public QDialog {
 public:
  struct Options {
    IPrompter* prompter = nullptr;     // null: message boxes of our own
    IBurnOwner* owner = nullptr;
    CellEngineFactory makeEngine;      // null: frame engines
    IClock* clock = nullptr;
    std::string logFolder;
    std::function<bool()> confirmClose;  // null: the confirmation dialog
  };
  MultipleBurnWindow(const MultiBurnSettings& settings, Options options, QWidget* parent = nullptr);
  ~MultipleBurnWindow() override;

  MultiBurnController& controller() { return *ctl_; }
  // Engines, port lists, counters and the saved layout (the dialog's initialisation).
  void init();
  void render();
  // Lays the cells out by the grid rule in a space of w x h (client coordinates).
  void layoutCells(int w, int h);
  std::vector<CellWidget*> cells;

  QMenuBar* menu = nullptr;
  QPushButton *connectAll = nullptr, *disconnectAll = nullptr, *refreshAll = nullptr, *saveConfig = nullptr;
  QPushButton* importCom = nullptr;  // 1000, hidden
  ColorEdit *elapsed = nullptr, *passed = nullptr, *failed = nullptr, *rate = nullptr;
  QAction* saveAction = nullptr;

  void reject() override;  // Esc: the closing confirmation
  void accept() override;  // Enter without a focused button: the same

 protected:
  void closeEvent(QCloseEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  // Enter on a focused button clicks it; Enter elsewhere asks to close, as Esc does.
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void requestClose();
  std::unique_ptr<IPrompter> ownPrompter_;
  IPrompter* prompter_ = nullptr;
  QtUiQueue queue_;
  QtTimerHost* timers_ = nullptr;
  std::unique_ptr<MultiBurnController> ctl_;
  bool closing_ = false;
};

// The main window as the owner of the panel and the multiple-burn window.
class MainControllerOwner : public IBurnOwner {
 public:
  explicit MainControllerOwner(MainController& c) : c_(c) {}
  void syncBurnList() override { c_.syncBurnList(); }
  bool exportConfig() override { return c_.exportConfig(); }

 private:
  MainController& c_;
};

// The main window's multiple-burn launcher: the window, run modally.
class QtMultiBurnLauncher : public IMultiBurnLauncher {
 public:
  QtMultiBurnLauncher(QWidget* parent = nullptr, IBurnOwner* owner = nullptr) : parent_(parent), owner_(owner) {}
  // The window it opens over and the owner, for a launcher made before the main window.
  void attach(QWidget* parent, IBurnOwner* owner) {
    parent_ = parent;
    owner_ = owner;
  }
  void run(const MultiBurnSettings& settings) override;

 private:
  QPointer<QWidget> parent_;
  IBurnOwner* owner_;
};

}  // namespace zgui
