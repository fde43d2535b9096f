#include "zgui/qt/dialogs.hpp"

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <cmath>

#include "zgui/com_settings_model.hpp"

namespace zgui {

void applyDialogFont() {
  QFont f(QStringLiteral("DejaVu Sans"));
  f.setPixelSize(11);
  f.setStretch(QFont::Condensed);
  QApplication::setFont(f);
}

QRect dluRect(int x, int y, int w, int h) {
  auto px = [](double dlu, double f) { return static_cast<int>(std::lround(dlu * f)); };
  return QRect(px(x, 1.5), px(y, 1.625), px(w, 1.5), px(h, 1.625));
}

namespace {
bool underOtherDialog(QWidget* w, QWidget* dlg) {
  for (QWidget* p = w->parentWidget(); p && p != dlg; p = p->parentWidget())
    if (p->objectName().startsWith("dlg")) return true;
  return false;
}
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

QWidget* byId(QWidget* dlg, int id) {
  const QString name = QStringLiteral("ctl%1").arg(id);
  for (QWidget* w : dlg->findChildren<QWidget*>(name))
    if (!underOtherDialog(w, dlg)) return w;
  return nullptr;
}

// ---- COM settings ------------------------------------------------------------------------------

ComSettingsDialog::ComSettingsDialog(const ComSettings& values, QWidget* parent)
    : QDialog(parent), filled_(values) {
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

void QtPrompter::info(const std::string& text, const std::string& caption, Icon icon) {
  QMessageBox box(parent_);
  box.setWindowTitle(q(caption));
  box.setText(q(text));
  box.setIcon(icon == Icon::Warning       ? QMessageBox::Warning
              : icon == Icon::Error       ? QMessageBox::Critical
              : icon == Icon::Information ? QMessageBox::Information
                                          : QMessageBox::NoIcon);
  box.setStandardButtons(QMessageBox::Ok);
  box.exec();
}

bool QtPrompter::yesNo(const std::string& text, const std::string& caption) {
  return QMessageBox::question(parent_, q(caption), q(text), QMessageBox::Yes | QMessageBox::No) ==
         QMessageBox::Yes;
}

bool QtPrompter::okCancel(const std::string& text, const std::string& caption) {
  return QMessageBox::question(parent_, q(caption), q(text), QMessageBox::Ok | QMessageBox::Cancel) ==
         QMessageBox::Ok;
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

void QtPrompter::notifyLater(const std::string& text) {
  QPointer<QWidget> parent = parent_;
  const QString t = q(text);
  QObject* ctx = parent_ ? static_cast<QObject*>(parent_.data()) : QCoreApplication::instance();
  QMetaObject::invokeMethod(
      ctx,
      [parent, t] {
        auto* box = new QMessageBox(QMessageBox::NoIcon, kAppCaption, t, QMessageBox::Ok, parent);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        box->show();
      },
      Qt::QueuedConnection);
}

}  // namespace zgui
