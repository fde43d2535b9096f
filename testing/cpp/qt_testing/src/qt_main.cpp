// GoogleTest main for the widget tests: one QApplication for the whole run (offscreen).
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "zgui/qt/dialog_units.hpp"

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  QApplication::setStyle("Fusion");
  zgui::applyDialogFont();
  return RUN_ALL_TESTS();
}
