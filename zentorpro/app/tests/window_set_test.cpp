// The main window as the program assembles it, offscreen: "More" shows the eight-port panel's
// rows, and "Multiple burn" opens the multiple-burn window over it.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include "pkggen/pkg_builder.hpp"
#include "zapp/window_modes.hpp"
#include "zgui/qt/eight_port_panel.hpp"
#include "zgui/qt/main_window.hpp"
#include "zguitest/gui_fakes.hpp"
#include "zguitest/qt_wait.hpp"

using namespace zgui;
using namespace zguitest;

namespace {

struct SetRig {
  SetRig() {
    zapp::MainWindowSet::Parts parts;
    parts.prompter = &prompter;
    parts.listPorts = [] {
      return std::vector<std::string>{"COM3", "COM4", "COM5", "COM6", "COM7", "COM8", "COM9", "COM10"};
    };
    set = std::make_unique<zapp::MainWindowSet>(parts);
    set->window().show();
  }
  HomeDir home;
  ScriptedPrompter prompter;
  std::unique_ptr<zapp::MainWindowSet> set;
};

TEST(MainWindowSet, MoreShowsTheEightPanelRows) {
  SetRig rig;
  MainWindow& w = rig.set->window();
  EightPortPanel& panel = rig.set->panelView();
  EXPECT_FALSE(panel.isVisibleTo(&w));
  const QSize before = w.client()->size();

  rig.prompter.answers = {true};  // "Com will disconnect and button will disable ..."
  QTest::mouseClick(w.control(Ctl::More), Qt::LeftButton);
  ASSERT_TRUE(w.panelArea->isVisible());
  EXPECT_TRUE(panel.isVisible());
  EXPECT_EQ(panel.parentWidget(), w.panelArea);
  EXPECT_EQ(w.client()->size(), before + QSize(700, 120));
  for (int k = 0; k < PanelController::kRows; ++k) {
    const EightPortPanel::RowWidgets& row = panel.rows[k];
    SCOPED_TRACE(k);
    ASSERT_TRUE(row.pane && row.bar && row.ports && row.refresh && row.connect);
    EXPECT_TRUE(row.pane->isVisible());
    EXPECT_TRUE(row.connect->isVisible());
    EXPECT_EQ(row.connect->text(), "Connect");
    EXPECT_EQ(row.ports->count(), 8);  // "More" refreshed every row's port list
    // Every row has its own engine of the main window's chip.
    EXPECT_NE(rig.set->panel().row(k).engine, nullptr);
  }
  // The main window's own connect is off while the panel is out.
  EXPECT_FALSE(w.connectButton->isEnabled());
}

TEST(MainWindowSet, MultipleBurnOpensItsWindowMaximisedOverTheMainWindow) {
  SetRig rig;
  MainWindow& w = rig.set->window();
  ztest::TempDir work("zentor-window-set");
  pkggen::PkgBuilder b(2);
  b.name("set-pkg");
  b.loader("loader", 0, 0);
  b.add({"app.bin", 1, 0x10000, 0x10000, {}, 2000, 3, {}});
  const std::string pkg = work.file("set.fwpkg");
  b.write(pkg);
  rig.prompter.files.push_back(pkg);
  QTest::mouseClick(w.control(Ctl::SelectFile), Qt::LeftButton);  // open the package: its rows come checked
  ASSERT_GT(w.list->model()->rowCount(), 0);

  // The window runs modally: look at it from inside its event loop, then end it.
  bool seen = false, maximised = false, modal = false;
  QWidget* parent = nullptr;
  int polls = 0;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      auto* mb = qobject_cast<QDialog*>(top);
      if (!mb || mb->objectName() != "dlg145" || !mb->isVisible()) continue;
      seen = true;
      maximised = mb->windowState().testFlag(Qt::WindowMaximized);
      modal = mb->isModal();
      parent = mb->parentWidget();
      mb->done(0);  // past the closing confirmation: the test only opens it
      return;
    }
    if (++polls > 500) {  // bounded: never left waiting on a window that did not come up
      for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QDialog*>(top); d && d->isVisible()) d->done(0);
    }
  });
  probe.start(20);
  rig.prompter.answers = {true};  // "Com will disconnect and button will disable ..."
  QTest::mouseClick(w.control(Ctl::MultipleBurn), Qt::LeftButton);
  probe.stop();
  EXPECT_TRUE(seen);
  EXPECT_TRUE(maximised);
  EXPECT_TRUE(modal);
  EXPECT_EQ(parent, &w);
  // Back in the main window: its buttons are on again.
  EXPECT_TRUE(w.connectButton->isEnabled());
}

}  // namespace

namespace {

TEST(MainWindowSet, QuestionBoxWaitsForTheUser) {
  HomeDir home;
  zapp::MainWindowSet set;  // its own message boxes
  MainWindow& w = set.window();
  w.show();
  QString shown;
  QTimer::singleShot(0, [&shown] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    shown = box->text();
    box->button(QMessageBox::Cancel)->click();
  });
  QTest::mouseClick(w.control(Ctl::More), Qt::LeftButton);
  EXPECT_EQ(shown, "Com will disconnect and button will disable while click ok, are you sure?");
  EXPECT_FALSE(w.panelArea->isVisible());  // Cancel: nothing changes
}

}  // namespace
