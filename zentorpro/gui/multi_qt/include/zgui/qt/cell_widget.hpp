#pragma once
// Qt view of one cell (dlg143) of the multiple-burn window.
#include <QComboBox>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "zgui/multi_burn_controller.hpp"
#include "zgui/qt/color_edit.hpp"
#include "zgui/qt/pane_binding.hpp"

namespace zgui {

class CellWidget : public QWidget {
 public:
  // caption: the cell's "Connect" caption as its controller reads it.
  CellWidget(MultiBurnCell& cell, std::function<std::string()> caption, QWidget* parent);
  MultiBurnCell& cell() { return cell_; }
  void render();

  QComboBox* ports = nullptr;    // 1029
  ColorEdit* status = nullptr;   // 1031
  QPushButton* connect = nullptr;  // 1000, hidden
  QPushButton* refresh = nullptr;  // 1023, hidden
  QProgressBar* progress = nullptr;  // 1030, hidden

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  // The status text on one line each, in the largest font up to the status size that fits.
  void fitStatus();
  MultiBurnCell& cell_;
  std::function<std::string()> caption_;
  std::unique_ptr<PaneBinding> binding_;
};

}  // namespace zgui
