#include "zgui/qt/about_dialog.hpp"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QStyle>

#include "zgui/qt/dialog_units.hpp"

namespace zgui {

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("dlgAbout");
  setWindowTitle("关于 ZentorPro");
  // 170 x 62 units come to 255 x 101 pixels, 100.75 rounded up.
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

}  // namespace zgui
