/*
 * Provides the dialog font and dialog-unit helpers, the COM settings and About dialogs, and
 * QtPrompter, which serves the controllers' prompts. info, yesNo, okCancel, comSettings, about and
 * the file dialogs run modally with exec and return the operator's answer; notifyLater and notice
 * queue a non-modal box to the parent's thread and return at once. Every message box comes from
 * makeMessageBox, which puts the program's name on boxes without a caption and widens the box so
 * its title bar shows the whole caption.
 */
#include "zgui/qt/dialogs.hpp"

#include <QApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QSpacerItem>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <cmath>
#include <memory>

#include "zgui/com_settings_model.hpp"

namespace zgui {

void applyDialogFont() {
  // A pixel size keeps the text the same pixel height at any screen DPI, as the fixed factors of
  // dluRect do for the layout.
  QFont f(QStringLiteral("DejaVu Sans"));
  f.setPixelSize(11);
  f.setStretch(QFont::Condensed);
  QApplication::setFont(f);
}

QRect dluRect(int x, int y, int w, int h) {
  auto px = [](double dlu, double f) { return static_cast<int>(std::lround(dlu * f)); };
  // E.g. (20, 17, 50, 10) gives x 30, y 28 (from 27.625), width 75 and height 16 (from 16.25).
  return QRect(px(x, 1.5), px(y, 1.625), px(w, 1.5), px(h, 1.625));
}

namespace {
// Walks from w's parent up to dlg; any dlg-named widget on the way means w belongs to a nested
// dialog.
bool underOtherDialog(QWidget* w, QWidget* dlg) {
  for (QWidget* p = w->parentWidget(); p && p != dlg; p = p->parentWidget())
    if (p->objectName().startsWith("dlg")) return true;
  return false;
}
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

// Returns the first ctl<id> descendant, e.g. ctl1018, that is not inside a nested dialog, or null
// when there is none.
QWidget* byId(QWidget* dlg, int id) {
  const QString name = QStringLiteral("ctl%1").arg(id);
  for (QWidget* w : dlg->findChildren<QWidget*>(name))
    if (!underOtherDialog(w, dlg)) return w;
  return nullptr;
}

// ---- COM settings ------------------------------------------------------------------------------

ComSettingsDialog::ComSettingsDialog(const ComSettings& values, QWidget* parent)
    : QDialog(parent), filled_(values) {
  // The dlg prefix hides this dialog's controls from byId on an enclosing window.
  setObjectName("dlg132");
  setWindowTitle("Com settings");
  setFixedSize(326, 286);
  const char* labels[] = {"Baud：", "Data Bit：", "Stop Bit：", "Parity：", "Flow ctrl："};
  for (int i = 0; i < 5; ++i) {
    auto* l = new QLabel(labels[i], this);
    l->setGeometry(dluRect(20, 17 + 22 * i, 50, 10));
  }
  auto combo = [this](int id, int row, const std::vector<std::string>& entries, bool editable) {
    auto* c = named(new QComboBox(this), id);
    c->setEditable(editable);
    for (const auto& e : entries) c->addItem(q(e));
    c->setGeometry(dluRect(80, 15 + 22 * row, 110, 14));
    return c;
  };
  baud = combo(1018, 0, comsettings::baudEntries(), true);
  data = combo(1019, 1, comsettings::dataEntries(), false);
  stop = combo(1020, 2, comsettings::stopEntries(), false);
  parity = combo(1021, 3, comsettings::parityEntries(), false);
  flow = combo(1022, 4, comsettings::flowEntries(), false);
  forceRead = named(new QCheckBox("Force Read Time", this), 1081);
  forceRead->setGeometry(dluRect(20, 127, 80, 10));
  forceReadTime = named(new QLineEdit(this), 1082);
  forceReadTime->setGeometry(dluRect(110, 125, 80, 14));
  auto* okButton = named(new QPushButton("确定", this), 1);
  okButton->setGeometry(dluRect(50, 152, 50, 14));
  okButton->setDefault(true);
  auto* cancel = named(new QPushButton("取消", this), 2);
  cancel->setGeometry(dluRect(120, 152, 50, 14));
  connect(okButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

  const comsettings::Shown s = comsettings::fill(values);
  baud->setCurrentIndex(s.baudIndex);
  // Set after the index, so an unlisted rate from fill overrides the selected entry's text in the
  // editable field.
  baud->setEditText(q(s.baudText));
  data->setCurrentIndex(s.dataIndex);
  stop->setCurrentIndex(s.stopIndex);
  parity->setCurrentIndex(s.parityIndex);
  flow->setCurrentIndex(s.flowIndex);
  forceRead->setChecked(s.forceRead);
  forceReadTime->setText(q(s.forceReadTimeText));
}

ComSettings ComSettingsDialog::result() const {
  comsettings::Entered e;
  e.baudText = baud->currentText().toStdString();
  e.dataText = data->currentText().toStdString();
  // Only stop bits go by index; the other fields are read as their shown text.
  e.stopIndex = stop->currentIndex();
  e.parityText = parity->currentText().toStdString();
  e.flowText = flow->currentText().toStdString();
  e.forceRead = forceRead->isChecked();
  e.forceReadTimeText = forceReadTime->text().toStdString();
  return comsettings::ok(filled_, e);
}

// ---- About ---------------------------------------------------------------------------------------

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("dlgAbout");
  setWindowTitle("关于 ZentorPro");
  // 170 x 62 dialog units, which is 255 x 101 pixels.
  setFixedSize(dluRect(0, 0, 170, 62).size());
  auto* icon = new QLabel(this);
  icon->setPixmap(QApplication::style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(32, 32));
  icon->setGeometry(dluRect(14, 14, 21, 20));
  auto* name = new QLabel("ZentorPro, 1.0 版", this);
  name->setGeometry(dluRect(42, 14, 114, 8));
  auto* copyright = new QLabel("Copyright (C) 2026", this);
  copyright->setGeometry(dluRect(42, 26, 114, 8));
  auto* ok = named(new QPushButton("确定", this), 1);
  ok->setGeometry(dluRect(113, 41, 50, 14));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

// ---- prompter ------------------------------------------------------------------------------------

namespace {
// Icon::None, and any other value, give a box without an icon.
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
  // pixelSize is -1 for a point-sized font, so pixel-sized fonts grow by 3 pixels and point-sized
  // fonts by 2 points.
  if (f.pixelSize() > 0) f.setPixelSize(f.pixelSize() + 3);
  else f.setPointSizeF(f.pointSizeF() + 2);
  // E.g. a caption 200 pixels wide in that font asks for 340.
  return QFontMetrics(f).horizontalAdvance(caption) + 140;
}

QMessageBox* makeMessageBox(QWidget* parent, const std::string& text, const std::string& caption, Icon icon,
                            QMessageBox::StandardButtons buttons) {
  // Not deleted on close: execBox frees it after exec, and showLater marks it WA_DeleteOnClose.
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
  // exec returns the clicked standard button, and the unique_ptr deletes the box afterwards.
  return box->exec();
}

// The parent is held as a QPointer, so a window gone before the call runs gives a null parent and
// an unowned box.
void showLater(QPointer<QWidget> parent, const std::string& text, const std::string& caption, Icon icon) {
  // The call runs on the parent's thread, or the application's when there is no parent; Qt drops
  // it if that context object is destroyed first.
  QObject* ctx = parent ? static_cast<QObject*>(parent.data()) : QCoreApplication::instance();
  QMetaObject::invokeMethod(
      ctx,
      [parent, text, caption, icon] {
        QMessageBox* box = makeMessageBox(parent, text, caption, icon, QMessageBox::Ok);
        // Non-modal and freed when closed, so nothing waits on it.
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        box->show();
      },
      Qt::QueuedConnection);
}
}  // namespace

// Blocks until the operator dismisses the box.
void QtPrompter::info(const std::string& text, const std::string& caption, Icon icon) {
  execBox(parent_, text, caption, icon, QMessageBox::Ok);
}

bool QtPrompter::yesNo(const std::string& text, const std::string& caption) {
  // Any outcome but Yes, No included, gives false.
  return execBox(parent_, text, caption, Icon::None, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

bool QtPrompter::okCancel(const std::string& text, const std::string& caption) {
  return execBox(parent_, text, caption, Icon::None, QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
}

std::optional<std::string> QtPrompter::openFile(const std::string& filter) {
  // Qt's own file dialog, not the platform's; a cancel gives an empty name, which is returned as
  // nullopt.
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

// inOut is written only on OK; otherwise it stays as it was and false is returned.
bool QtPrompter::comSettings(ComSettings& inOut) {
  ComSettingsDialog dlg(inOut, parent_);
  if (dlg.exec() != QDialog::Accepted) return false;
  inOut = dlg.result();
  return true;
}

void QtPrompter::about() {
  AboutDialog dlg(parent_);
  dlg.exec();
}

// Always captioned with the program's name and shown without an icon, queued rather than shown
// now.
void QtPrompter::notifyLater(const std::string& text) { showLater(parent_, text, kAppCaption, Icon::None); }

// Port errors use their own caption and the error icon; every other notice goes through
// notifyLater over parent_.
void QtPrompter::notice(zentor::Notice kind, const std::string& text) {
  // The serial layer's error box has no owner window.
  if (kind == zentor::Notice::PortError) showLater(nullptr, text, kPortErrorCaption, Icon::Error);
  else notifyLater(text);
}

}  // namespace zgui
