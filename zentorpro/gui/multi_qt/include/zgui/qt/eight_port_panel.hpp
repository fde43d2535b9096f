#pragma once
// Qt view of the eight-port panel (dlg136); the logic lives in PanelController.
#include <QComboBox>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <functional>

#include "zgui/panel_controller.hpp"
#include "zgui/qt/color_edit.hpp"

namespace zgui {

class EightPortPanel : public QWidget {
 public:
  EightPortPanel(PanelController& ctl, QWidget* parent = nullptr);
  PanelController& controller() { return ctl_; }
  // Captions and port lists from the controller.
  void render();

  struct RowWidgets {
    ColorEdit* pane = nullptr;
    QProgressBar* bar = nullptr;
    QComboBox* ports = nullptr;
    QPushButton* refresh = nullptr;
    QPushButton* connect = nullptr;
  };
  RowWidgets rows[PanelController::kRows];

 protected:
  // Shown by the main window's "More", which refreshed the port lists: render them.
  void showEvent(QShowEvent* e) override;

 private:
  void run(const std::function<void()>& handler);
  PanelController& ctl_;
};

}  // namespace zgui
