#include "zgui/qt/qt_prompter.hpp"

#include <QApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QSpacerItem>
#include <memory>

#include "zgui/qt/about_dialog.hpp"
#include "zgui/qt/com_settings_dialog.hpp"

namespace zgui {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
QMessageBox::Icon boxIcon(Icon icon) {
  return icon == Icon::Warning       ? QMessageBox::Warning
         : icon == Icon::Error       ? QMessageBox::Critical
         : icon == Icon::Information ? QMessageBox::Information
                                     : QMessageBox::NoIcon;
}
}  // namespace

int captionRoom(const QString& caption) {
  // The title bar's font is the window manager's: measure generously (bold, a size up) and
  // leave room for the window icon and the title bar's buttons.
  QFont f = QApplication::font();
  f.setBold(true);
  if (f.pixelSize() > 0) f.setPixelSize(f.pixelSize() + 3);
  else f.setPointSizeF(f.pointSizeF() + 2);
  return QFontMetrics(f).horizontalAdvance(caption) + 140;
}

QMessageBox* makeMessageBox(QWidget* parent, const std::string& text, const std::string& caption, Icon icon,
                            QMessageBox::StandardButtons buttons) {
  auto* box = new QMessageBox(parent);
  // A box without a caption of its own carries the program's name.
  const QString title = caption.empty() ? QString(kAppCaption) : q(caption);
  box->setWindowTitle(title);
  box->setText(q(text));
  box->setIcon(boxIcon(icon));
  box->setStandardButtons(buttons);
  // Wide enough that the title bar shows the whole caption.
  if (auto* grid = qobject_cast<QGridLayout*>(box->layout()))
    grid->addItem(new QSpacerItem(captionRoom(title), 0, QSizePolicy::Fixed, QSizePolicy::Minimum), grid->rowCount(),
                  0, 1, grid->columnCount());
  return box;
}

namespace {
int execBox(QWidget* parent, const std::string& text, const std::string& caption, Icon icon,
            QMessageBox::StandardButtons buttons) {
  std::unique_ptr<QMessageBox> box(makeMessageBox(parent, text, caption, icon, buttons));
  return box->exec();
}

void showLater(QPointer<QWidget> parent, const std::string& text, const std::string& caption, Icon icon) {
  QObject* ctx = parent ? static_cast<QObject*>(parent.data()) : QCoreApplication::instance();
  QMetaObject::invokeMethod(
      ctx,
      [parent, text, caption, icon] {
        QMessageBox* box = makeMessageBox(parent, text, caption, icon, QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        // Modal to the window it is about, and only to it: the window manager keeps it above
        // that window (also a maximised one), and a click on the window cannot bury it. The
        // caller goes on without waiting.
        box->setWindowModality(parent ? Qt::WindowModal : Qt::NonModal);
        box->show();
      },
      Qt::QueuedConnection);
}
}  // namespace

void QtPrompter::info(const std::string& text, const std::string& caption, Icon icon) {
  execBox(parent_, text, caption, icon, QMessageBox::Ok);
}

bool QtPrompter::yesNo(const std::string& text, const std::string& caption) {
  return execBox(parent_, text, caption, Icon::None, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

bool QtPrompter::okCancel(const std::string& text, const std::string& caption) {
  return execBox(parent_, text, caption, Icon::None, QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
}

std::optional<std::string> QtPrompter::openFile(const std::string& filter) {
  const QString f = QFileDialog::getOpenFileName(parent_, QString(), QString(), q(filter), nullptr,
                                                 QFileDialog::DontUseNativeDialog);
  if (f.isEmpty()) return std::nullopt;
  return f.toStdString();
}

std::optional<std::string> QtPrompter::saveFile(const std::string& filter) {
  const QString f = QFileDialog::getSaveFileName(parent_, QString(), QString(), q(filter), nullptr,
                                                 QFileDialog::DontUseNativeDialog);
  if (f.isEmpty()) return std::nullopt;
  return f.toStdString();
}

bool QtPrompter::comSettings(zentor::PortSettings& inOut) {
  ComSettingsDialog dlg(inOut, parent_);
  if (dlg.exec() != QDialog::Accepted) return false;
  inOut = dlg.result();
  return true;
}

void QtPrompter::about() {
  AboutDialog dlg(parent_);
  dlg.exec();
}

void QtPrompter::notifyLater(const std::string& text) { showLater(parent_, text, kAppCaption, Icon::None); }

void QtPrompter::notice(zentor::Notice kind, const std::string& text) {
  // The serial layer's error box belongs to the window whose port failed, like every other box.
  if (kind == zentor::Notice::PortError) showLater(parent_, text, kPortErrorCaption, Icon::Error);
  else notifyLater(text);
}

}  // namespace zgui
