#pragma once
// The About dialog (dlgAbout).
#include <QDialog>
#include <QWidget>

namespace zgui {

class AboutDialog : public QDialog {
 public:
  explicit AboutDialog(QWidget* parent = nullptr);
};

}  // namespace zgui
