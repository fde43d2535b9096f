#pragma once
// The multiple-burn window's closing confirmation (dlg147).
#include <QDialog>
#include <QLineEdit>

namespace zgui {

class CloseConfirmDialog : public QDialog {
 public:
  explicit CloseConfirmDialog(QWidget* parent = nullptr);
  void accept() override;  // OK: accepted only for exactly "YES"
  QLineEdit* edit = nullptr;  // 1086
};

}  // namespace zgui
