#pragma once
// Qt view of the multiple-burn window (dlg145): builds widgets, forwards input and resizes to
// MultiBurnController and renders its models.
#include <QAction>
#include <QCloseEvent>
#include <QDialog>
#include <QKeyEvent>
#include <QMenuBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QShowEvent>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zentor/clock.hpp"
#include "zgui/iburn_owner.hpp"
#include "zgui/icell_engine.hpp"
#include "zgui/iprompter.hpp"
#include "zgui/multi_burn.hpp"
#include "zgui/multi_burn_controller.hpp"
#include "zgui/qt/cell_widget.hpp"
#include "zgui/qt/color_edit.hpp"
#include "zgui/qt/qt_timer_host.hpp"
#include "zgui/qt/qt_ui_queue.hpp"

namespace zgui {

class MultipleBurnWindow : public QDialog {
 public:
  struct Options {
    IPrompter* prompter = nullptr;     // null: message boxes of our own
    IBurnOwner* owner = nullptr;
    CellEngineFactory makeEngine;      // null: frame engines
    zentor::IClock* clock = nullptr;
    std::string logFolder;
    std::function<bool()> confirmClose;  // null: the confirmation dialog
  };
  MultipleBurnWindow(const MultiBurnSettings& settings, Options options, QWidget* parent = nullptr);
  ~MultipleBurnWindow() override;

  MultiBurnController& controller() { return *ctl_; }
  // Engines, port lists, counters and the saved layout (the dialog's initialisation).
  void init();
  void render();
  // Lays the cells out by the grid rule in a space of w x h (client coordinates); the window
  // does so for its own size whenever it is shown or resized.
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
  void showEvent(QShowEvent* e) override;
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

}  // namespace zgui
