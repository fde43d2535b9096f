#pragma once
// The COM settings dialog (dlg132).
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QWidget>

#include "zentor/port_settings.hpp"

namespace zgui {

class ComSettingsDialog : public QDialog {
 public:
  ComSettingsDialog(const zentor::PortSettings& values, QWidget* parent = nullptr);
  // The values OK would return now.
  zentor::PortSettings result() const;

  QComboBox *baud, *data, *stop, *parity, *flow;
  QCheckBox* forceRead;
  QLineEdit* forceReadTime;

 private:
  zentor::PortSettings filled_;
};

}  // namespace zgui
