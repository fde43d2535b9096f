/*
 * Guards the closing of the multiple-burn window with typed confirmation: OK runs accept(), which
 * lets closeTextAccepted judge the edit's text, and Cancel rejects.
 */
#include "zgui/qt/close_confirm_dialog.hpp"

#include <QLabel>
#include <QPushButton>

#include "zgui/multi_burn_controller.hpp"
#include "zgui/qt/dialog_units.hpp"

namespace zgui {

CloseConfirmDialog::CloseConfirmDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("dlg147");
  setWindowTitle("Confirm");
  auto* text = new QLabel(multi_text::kConfirmText, this);
  text->setWordWrap(true);
  text->setGeometry(dluRect(7, 7, 200, 20));
  edit = named(new QLineEdit(this), 1086);
  edit->setGeometry(dluRect(7, 30, 200, 14));
  auto* ok = named(new QPushButton("OK", this), 1);
  ok->setGeometry(dluRect(100, 52, 50, 14));
  ok->setDefault(true);
  auto* cancel = named(new QPushButton("Cancel", this), 2);
  cancel->setGeometry(dluRect(157, 52, 50, 14));
  QObject::connect(ok, &QPushButton::clicked, this, &CloseConfirmDialog::accept);
  QObject::connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  setFixedSize(dluRect(0, 0, 214, 73).size());
}

// Text that is not accepted rejects the dialog rather than leaving it open, so one OK always ends
// it.
void CloseConfirmDialog::accept() {
  if (closeTextAccepted(edit->text().toStdString())) QDialog::accept();
  else QDialog::reject();
}

}  // namespace zgui
