#pragma once
// The command-line job's window (dlg138), shown with "-show": progress bar, log and a close
// button. The engine's close request, Esc and the close box are ignored; only the button
// (1000) ends it, so with auto burn the engine goes on board after board until then.
#include <QDialog>
#include <QProgressBar>
#include <QPushButton>
#include <memory>
#include <vector>

#include "zentor/engine/engine_sink.hpp"
#include "zentor/engine/log_view_model.hpp"
#include "zgui/qt/color_edit.hpp"
#include "zgui/qt/window_engine_sink.hpp"

namespace zgui {

class JobWindow : public QDialog {
 public:
  JobWindow();
  ~JobWindow() override;
  WindowEngineSink& sink() { return *sink_; }
  // Messages raised before the window was up (a package, the port), each in a box over the
  // window as the main window shows them; with wait, one after another until each is closed.
  void showMessages(const std::vector<WindowEngineSink::Held>& messages, bool wait);
  zentor::LogViewModel& logModel() { return log_; }

  QProgressBar* progress = nullptr;  // 1007
  ColorEdit* logEdit = nullptr;      // 1010
  QPushButton* closeButton = nullptr;  // 1000

 protected:
  void reject() override {}  // Esc and the engine's cancel
  void closeEvent(QCloseEvent* e) override;

 private:
  zentor::LogViewModel log_;
  std::unique_ptr<IPrompter> prompter_;
  std::unique_ptr<WindowEngineSink> sink_;
};

}  // namespace zgui
