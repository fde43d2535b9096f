/*
 * A combo box that calls beforePopup_ every time its list is about to open, before Qt shows it, so
 * the items can be refilled first.
 */
#pragma once
#include <QComboBox>
#include <QWidget>
#include <functional>

namespace zgui {

class PortCombo : public QComboBox {
 public:
  PortCombo(QWidget* parent, std::function<void()> beforePopup)
      : QComboBox(parent), beforePopup_(std::move(beforePopup)) {}
  void showPopup() override {
    beforePopup_();
    QComboBox::showPopup();
  }

 private:
  std::function<void()> beforePopup_;
};

}  // namespace zgui
