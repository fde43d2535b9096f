/*
 * Builds the fixed serial port settings dialog and converts through the comsettings model both
 * ways: fill gives the indices and texts to show, and ok builds the settings from what was entered
 * together with the values the dialog was filled with.
 */
#include "zgui/qt/com_settings_dialog.hpp"

#include <QLabel>
#include <QPushButton>

#include "zgui/com_settings_model.hpp"
#include "zgui/qt/dialog_units.hpp"

namespace zgui {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

ComSettingsDialog::ComSettingsDialog(const zentor::PortSettings& values, QWidget* parent)
    : QDialog(parent), filled_(values) {
  // A dlg-prefixed name makes byId, called on an enclosing window, skip this dialog's controls.
  setObjectName("dlg132");
  setWindowTitle("Com settings");
  // Given in pixels, unlike the controls, which are placed in dialog units.
  setFixedSize(326, 286);
  const char* labels[] = {"Baud：", "Data Bit：", "Stop Bit：", "Parity：", "Flow ctrl："};
  for (int i = 0; i < 5; ++i) {
    auto* l = new QLabel(labels[i], this);
    l->setGeometry(dluRect(20, 17 + 22 * i, 50, 10));
  }
  // Rows are 22 units apart and each combo sits 2 units above its label's top; e.g. row 2 is at y
  // 59 units.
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
  // Set after the index, so an unlisted baud rate from fill replaces the text the selected entry
  // put in the editable field.
  baud->setEditText(q(s.baudText));
  data->setCurrentIndex(s.dataIndex);
  stop->setCurrentIndex(s.stopIndex);
  parity->setCurrentIndex(s.parityIndex);
  flow->setCurrentIndex(s.flowIndex);
  forceRead->setChecked(s.forceRead);
  forceReadTime->setText(q(s.forceReadTimeText));
}

zentor::PortSettings ComSettingsDialog::result() const {
  comsettings::Entered e;
  e.baudText = baud->currentText().toStdString();
  e.dataText = data->currentText().toStdString();
  // Stop bits are passed by index, the other combos by their shown text.
  e.stopIndex = stop->currentIndex();
  e.parityText = parity->currentText().toStdString();
  e.flowText = flow->currentText().toStdString();
  e.forceRead = forceRead->isChecked();
  e.forceReadTimeText = forceReadTime->text().toStdString();
  return comsettings::ok(filled_, e);
}

}  // namespace zgui
