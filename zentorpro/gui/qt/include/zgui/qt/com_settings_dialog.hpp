#pragma once
// The COM settings dialog (dlg132).
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QWidget>

#include "zgui/com_settings.hpp"

namespace zgui {

class ComSettingsDialog : public QDialog {
 public:
  ComSettingsDialog(const ComSettings& values, QWidget* parent = nullptr);
  // The values OK would return now.
  ComSettings result() const;

  QComboBox *baud, *data, *stop, *parity, *flow;
  QCheckBox* forceRead;
  QLineEdit* forceReadTime;

 private:
  ComSettings filled_;
};

}  // namespace zgui
