/*
 * Builds a fixed-size job dialog with a progress bar, a coloured log view and a Close button, all
 * placed in dialog units, plus hidden OK and Cancel buttons that carry ids 1 and 2. It owns a
 * prompter and an engine sink that reports progress and notices into this window, and a LogMirror
 * copies log_ into the log view. Closing from the window frame is refused, so the Close button,
 * which ends the dialog as Rejected, is the only way out. showMessages shows held messages either
 * as notices or as modal boxes shown one after another.
 */
#include "zgui/qt/job_window.hpp"

#include <QCloseEvent>
#include <QMessageBox>

#include "zgui/qt/dialog_units.hpp"
#include "zgui/qt/log_mirror.hpp"
#include "zgui/qt/qt_prompter.hpp"

namespace zgui {

JobWindow::JobWindow() {
  setObjectName("dlg138");
  setWindowTitle("Zentor");
  setFixedSize(dluRect(0, 0, 309, 169).size());
  progress = named(new QProgressBar(this), 1007);
  progress->setGeometry(dluRect(5, 7, 294, 13));
  progress->setTextVisible(false);
  progress->setValue(0);
  logEdit = named(new ColorEdit(this), 1010);
  logEdit->setGeometry(dluRect(5, 25, 295, 124));
  logEdit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  closeButton = named(new QPushButton("关闭", this), 1000);
  closeButton->setGeometry(dluRect(251, 153, 50, 14));
  closeButton->setAutoDefault(false);
  // Buttons with ids 1 and 2 get their object names and are created, but stay hidden and never
  // become auto-default.
  for (int id : {1, 2}) {
    auto* hidden = named(new QPushButton(id == 1 ? "OK" : "Cancel", this), id);
    hidden->setAutoDefault(false);
    hidden->hide();
  }
  connect(closeButton, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
  // The prompter is made before the sink because the sink keeps its raw pointer; both unique_ptr
  // members live as long as the window.
  prompter_ = std::make_unique<QtPrompter>(this);
  sink_ = std::make_unique<WindowEngineSink>(this, progress, prompter_.get());
  sink_->setOwner([] {});  // the engine's close request: ignored while the window is shown
  sink_->setNotifyToStderr(true);
  // The mirror's QObject parent is logEdit, so Qt deletes it together with the log view; no
  // pointer to it is kept here.
  new LogMirror(log_, logEdit);
}

JobWindow::~JobWindow() = default;

void JobWindow::showMessages(const std::vector<WindowEngineSink::Held>& messages, bool wait) {
  for (const WindowEngineSink::Held& m : messages) {
    // Without wait, each message goes to the prompter's notice and the loop moves straight on.
    if (!wait) {
      prompter_->notice(m.kind, m.text);
      continue;
    }
    const bool portError = m.kind == zentor::Notice::PortError;
    // Every box, the port's own error box included, belongs to this window and stays over it.
    std::unique_ptr<QMessageBox> box(makeMessageBox(this, m.text,
                                                    portError ? kPortErrorCaption : kAppCaption,
                                                    portError ? Icon::Error : Icon::None, QMessageBox::Ok));
    // exec() blocks until the box is dismissed, so boxes appear one at a time in the vector's
    // order.
    box->exec();
  }
}

// Every close request from outside is ignored; done() from the Close button still ends the dialog.
void JobWindow::closeEvent(QCloseEvent* e) { e->ignore(); }

}  // namespace zgui
