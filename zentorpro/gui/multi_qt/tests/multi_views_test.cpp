// The panel and multiple-burn views offscreen, over recording engines.
#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <filesystem>

#include "zentor/engine/burn_ctrl.hpp"
#include "zgui/grid.hpp"
#include "zgui/qt/cell_widget.hpp"
#include "zgui/qt/close_confirm_dialog.hpp"
#include "zgui/qt/dialog_units.hpp"
#include "zgui/qt/eight_port_panel.hpp"
#include "zgui/qt/multiple_burn_window.hpp"
#include "zguitest/multi_fakes.hpp"
#include "zguitest/qt_wait.hpp"

using namespace zgui;
using namespace zguitest;

namespace {

// Searches the window's children named dlg143 for the one whose cellIndex property equals i;
// returns null if there is none.
CellWidget* cellAt(MultipleBurnWindow& w, int i) {
  for (auto* c : w.findChildren<CellWidget*>("dlg143"))
    if (c->property("cellIndex").toInt() == i) return c;
  return nullptr;
}

// Builds a window over fake engines, a fake clock and a scripted prompter, with its ports
// directory and log folder in temp dirs. The members are declared after the constructor but
// initialised before its body runs, so they exist when it uses them.
struct WindowRig {
  explicit WindowRig(uint32_t cells = 20, uint32_t perRow = 10) {
    ::setenv("ZENTOR_PORTS_DIR", dir.file("ports").c_str(), 1);
    s.cellCount = cells;
    s.cellsPerRow = perRow;
    s.binList = twoImages(images);
    MultipleBurnWindow::Options o;
    o.prompter = &prompter;
    o.makeEngine = factory.make();
    o.clock = &clock;
    o.logFolder = dir.path();
    // closeTextAccepted reads `typed` at the moment of each close, so a test can change the word
    // between attempts.
    o.confirmClose = [this] { return closeTextAccepted(typed); };
    w = std::make_unique<MultipleBurnWindow>(s, o);
    w->init();
  }
  HomeDir home;
  ztest::TempDir dir;
  ztest::TempDir images;
  MultiBurnSettings s;
  ScriptedPrompter prompter;
  FakeFactory factory;
  FakeClock clock;
  std::string typed;
  std::unique_ptr<MultipleBurnWindow> w;
};

// The panel view over eight recording engines; ports COM3 and COM4.
struct PanelRig {
  static PanelController::Deps deps(ScriptedPrompter& prompter, FakeFactory& factory) {
    PanelController::Deps d;
    d.makeEngine = factory.make();
    d.prompter = &prompter;
    // The ports are listed out of order; after a refresh, row 0 is expected to show COM3.
    d.listPorts = [] { return std::vector<std::string>{"COM4", "COM3"}; };
    return d;
  }
  HomeDir home;
  ScriptedPrompter prompter;
  FakeFactory factory;
  ztest::TempDir images;
  // ctl is declared after prompter and factory, so its deps refer to members that are already
  // built.
  PanelController ctl{deps(prompter, factory)};
  // The rows burn when their boards connect: without a list they would not connect.
  EightPortPanel panel{(ctl.createEngines(2), ctl.setBurnList(twoImages(images)), ctl)};
};

// Every control is found by its id, the two hidden buttons stay hidden, the counters and colours
// start as expected, and the two buttons reach the controller.
TEST(MultiViewsTest, WindowControlsAndClicks) {
  WindowRig r;
  MultipleBurnWindow& w = *r.w;
  for (int id : {1061, 1076, 1062, 1092, 1089, 1090, 1091, 1000, 1001}) EXPECT_NE(byId(&w, id), nullptr) << id;
  EXPECT_EQ(static_cast<QPushButton*>(byId(&w, 1000))->text(), "Import com");
  EXPECT_FALSE(byId(&w, 1000)->isVisibleTo(&w));
  EXPECT_FALSE(byId(&w, 1001)->isVisibleTo(&w));
  EXPECT_NE(w.findChild<QMenu*>("menu149"), nullptr);
  EXPECT_NE(w.findChild<QAction*>("ctl32787"), nullptr);
  ASSERT_EQ(w.cells.size(), 20u);
  CellWidget* c7 = cellAt(w, 7);
  ASSERT_NE(c7, nullptr);
  for (int id : {1029, 1031, 1000, 1023, 1030}) EXPECT_NE(byId(c7, id), nullptr) << id;
  EXPECT_FALSE(byId(c7, 1000)->isVisibleTo(c7));
  EXPECT_EQ(c7->status->font().pixelSize(), 30);
  EXPECT_EQ(w.elapsed->toPlainText(), "00:00:00");
  EXPECT_EQ(w.passed->toPlainText(), "0");
  EXPECT_EQ(w.rate->toPlainText(), "0%");
  // Colours are 0x00BBGGRR, so 0x000000FF is the red of the failed counter and 0x0050B000 the
  // green of the passed counter.
  EXPECT_EQ(w.passed->brushColor, 0x0050B000u);
  EXPECT_EQ(w.failed->brushColor, 0x000000FFu);

  // No ports: nothing connects, but the click reaches the controller (log opened).
  QTest::mouseClick(w.connectAll, Qt::LeftButton);
  EXPECT_TRUE(w.controller().logOpen());
  QTest::mouseClick(w.disconnectAll, Qt::LeftButton);
  // Disconnect all closes the log that Connect all opened.
  EXPECT_FALSE(w.controller().logOpen());
}

// At 1200×700, cells 0, 13 and 24 must sit where gridRect puts them for 25 cells at 10 per row,
// using the origin and area layoutCells computes; the last cell's bottom stays inside the window.
TEST(MultiViewsTest, ResizeLaysCellsOutByTheGrid) {
  WindowRig r(25, 10);
  MultipleBurnWindow& w = *r.w;
  w.resize(1200, 700);
  w.show();
  QApplication::processEvents();
  const QRect b = w.connectAll->geometry();
  const int gridTop = b.bottom() + 1 + 10;
  // These indices cover the first cell, one in the middle row, and the last cell on a third row
  // that holds only five.
  for (int i : {0, 13, 24}) {
    const CellRect g = gridRect(static_cast<uint32_t>(i), 25, 10, b.left(), gridTop, 1200 - b.left() - 100, 700 - gridTop);
    EXPECT_EQ(cellAt(w, i)->geometry(), QRect(g.x, g.y, g.w, g.h)) << i;
  }
  EXPECT_LE(cellAt(w, 24)->geometry().bottom(), 700);
}

TEST(MultiViewsTest, StatusModelRendersTextAndColours) {
  WindowRig r(2, 2);
  MultipleBurnWindow& w = *r.w;
  // The model change reaches the widget through a queued refresh, so the check waits for it.
  r.w->controller().cell(1).status.setStatus("PASS", 0x0050B000, 0x00FFFFFF);
  EXPECT_TRUE(zguitest::waitFor([&] { return cellAt(w, 1)->status->toPlainText() == QString("PASS"); })) << (cellAt(w, 1)->status->toPlainText()).toStdString();
  EXPECT_EQ(cellAt(w, 1)->status->brushColor, 0x0050B000u);
  r.w->controller().cell(0).status.setText("Connecting...\r\n");
  // The CR LF the model keeps shows as a single line break.
  EXPECT_TRUE(zguitest::waitFor([&] { return cellAt(w, 0)->status->toPlainText() == QString("Connecting...\n"); })) << (cellAt(w, 0)->status->toPlainText()).toStdString();
}

// True when a right-click on `e` opened a menu (closed again at once).
bool contextMenuOpens(ColorEdit* e) {
  // The flag is static so the capture-less single-shot lambda can set it; it is reset on each
  // call.
  static bool opened;
  opened = false;
  // The zero timer fires inside the popup's own event loop if a menu opened, where it records the
  // popup and closes it so the call returns; otherwise it fires during processEvents below.
  QTimer::singleShot(0, [] {
    if (QWidget* p = QApplication::activePopupWidget()) {
      opened = true;
      p->close();
    }
  });
  // The event goes to the viewport, which is where QPlainTextEdit receives mouse and context-menu
  // events.
  QContextMenuEvent ev(QContextMenuEvent::Mouse, QPoint(5, 5), e->viewport()->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(e->viewport(), &ev);
  QApplication::processEvents();
  return opened;
}

// At 1280×720 with 20 cells, each status text must fit on one line, within 2 pixels of the
// viewport width, at no more than 30 px. At 2400×900 the font returns to the full 30 px.
TEST(MultiViewsTest, CellTextsFitTheirCells) {
  // The default grid on a screen the size of the window; "Connecting..." stays one whole line.
  WindowRig r(20, 10);
  MultipleBurnWindow& w = *r.w;
  w.resize(1280, 720);
  w.show();
  // layoutCells is called directly, so the cells have their size even before the shown window's
  // resize events are processed.
  w.layoutCells(1280, 720);
  for (const char* text : {"Connecting...\r\n", "Waiting", "Stop"}) {
    r.w->controller().cell(3).status.setText(text);
    ColorEdit* st = cellAt(w, 3)->status;
    // The expected text is what the edit shows, with CR dropped and the ends trimmed:
    // "Connecting...\r\n" becomes "Connecting...".
    const QString shown = QString(text).remove('\r').trimmed();
    EXPECT_TRUE(zguitest::waitFor([&] { return st->toPlainText().trimmed() == shown; })) << (st->toPlainText().trimmed()).toStdString();
    const QFontMetrics fm(st->font());
    EXPECT_EQ(st->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_LE(fm.horizontalAdvance(shown), st->viewport()->width() - 2) << text;
    EXPECT_LE(fm.lineSpacing(), st->viewport()->height()) << text;
    EXPECT_LE(st->font().pixelSize(), 30);
  }
  // Room enough: the full status size.
  w.resize(2400, 900);
  w.layoutCells(2400, 900);
  r.w->controller().cell(3).status.setStatus("PASS", 0x0050B000, 0x00FFFFFF);
  EXPECT_TRUE(zguitest::waitFor([&] { return cellAt(w, 3)->status->font().pixelSize() == 30; })) << testing::PrintToString(cellAt(w, 3)->status->font().pixelSize());
}

// Status cells, the passed counter and the panel's panes open no menu on right-click; a plain
// ColorEdit does, which proves the helper can detect a menu at all.
TEST(MultiViewsTest, StatusFieldsHaveNoContextMenu) {
  WindowRig r(2, 2);
  r.w->show();
  EXPECT_FALSE(contextMenuOpens(cellAt(*r.w, 0)->status));
  EXPECT_FALSE(contextMenuOpens(r.w->passed));

  PanelRig p;
  p.panel.show();
  for (const auto& row : p.panel.rows) EXPECT_FALSE(contextMenuOpens(row.pane));
  // A plain edit of the program still has its menu.
  ColorEdit plain;
  plain.show();
  EXPECT_TRUE(contextMenuOpens(&plain));
}

// Esc, close() and Return with no focused button all go to the confirmation. "yes" is refused and
// the window stays; "YES" lets Esc close it.
TEST(MultiViewsTest, EscAndCloseBoxAskForYes) {
  WindowRig r(2, 2);
  MultipleBurnWindow& w = *r.w;
  w.show();
  r.typed = "yes";
  QTest::keyClick(&w, Qt::Key_Escape);
  EXPECT_TRUE(w.isVisible());
  w.close();
  EXPECT_TRUE(w.isVisible());
  // With focus on the window and no push button focused, Return takes the close path.
  w.setFocus();
  QTest::keyClick(&w, Qt::Key_Return);
  EXPECT_TRUE(w.isVisible());
  r.typed = "YES";
  QTest::keyClick(&w, Qt::Key_Escape);
  EXPECT_FALSE(w.isVisible());
}

TEST(MultiViewsTest, ConfirmDialogNeedsExactYes) {
  // Only the exact word "YES" accepts; lower case, a leading space and empty text are all refused.
  for (auto [word, accepted] : {std::pair{"YES", true}, {"yes", false}, {" YES", false}, {"", false}}) {
    CloseConfirmDialog d;
    EXPECT_EQ(d.windowTitle(), "Confirm");
    ASSERT_NE(byId(&d, 1086), nullptr);
    d.edit->setText(word);
    // The OK click (id 1) is queued so that it runs inside exec()'s event loop.
    QTimer::singleShot(0, &d, [&d] { QTest::mouseClick(static_cast<QPushButton*>(byId(&d, 1)), Qt::LeftButton); });
    EXPECT_EQ(d.exec() == QDialog::Accepted, accepted) << word;
  }
}

// After the ports refresh, row 0 shows COM3. Connecting row 3 flips its button to Disconnect and
// its pane to "Connecting...", and Disconnect all (1076) flips the button back.
TEST(MultiViewsTest, PanelControlsAndConnect) {
  PanelRig p;
  p.ctl.refreshAllCom();
  EightPortPanel& panel = p.panel;
  panel.render();
  for (int id : {1061, 1076, 1062, 1084, 1031, 1030, 1029, 1023, 1000, 1052, 1051, 1050, 1058, 1007})
    EXPECT_NE(byId(&panel, id), nullptr) << id;
  EXPECT_EQ(panel.rows[0].ports->currentText(), "COM3");
  QTest::mouseClick(panel.rows[3].connect, Qt::LeftButton);
  EXPECT_EQ(panel.rows[3].connect->text(), "Disconnect");
  EXPECT_TRUE(zguitest::waitFor([&] { return panel.rows[3].pane->toPlainText() == QString("Connecting...\n"); })) << (panel.rows[3].pane->toPlainText()).toStdString();
  QTest::mouseClick(static_cast<QPushButton*>(byId(&panel, 1076)), Qt::LeftButton);
  EXPECT_EQ(panel.rows[3].connect->text(), "Connect");
}

// A row whose port went away: its engine disconnects itself and paints "Port lost" into the
// pane; the row's button follows without a click, and offers "Connect" again.
TEST(MultiViewsTest, PanelButtonFollowsARowWhosePortWentAway) {
  PanelRig p;
  p.ctl.refreshAllCom();
  EightPortPanel& panel = p.panel;
  QTest::mouseClick(panel.rows[2].connect, Qt::LeftButton);
  ASSERT_EQ(panel.rows[2].connect->text(), "Disconnect");
  FakeCellEngine& e = *p.factory.made[2];
  e.active = false;  // as the engine does when the port vanishes
  e.sink->statusCell(zentor::kPortLostWord, zentor::status_colour::kLostGrey, zentor::status_colour::kBlack);
  // The button follows the engine's state without any click; waitFor is given 2000 ms.
  EXPECT_TRUE(waitFor([&] { return panel.rows[2].connect->text() == "Connect"; }, 2000));
  EXPECT_EQ(panel.rows[2].pane->toPlainText(), zentor::kPortLostWord);
  EXPECT_EQ(panel.rows[2].pane->brushColor, zentor::status_colour::kLostGrey);
  // Row 3 was never connected, so it still offers Connect.
  EXPECT_EQ(panel.rows[3].connect->text(), "Connect");
}

// After a round that passed, a refused "Connect all" (the package gone, a port that will not
// open) shows the panes and cells left out idle, not the last round's green PASS; the
// counters keep their totals.
bool showsIdle(ColorEdit* e) {
  // Idle means empty text on white, waited for up to 2000 ms.
  return waitFor([e] { return e->toPlainText().isEmpty() && e->brushColor == zentor::status_colour::kWhite; }, 2000);
}
bool shows(ColorEdit* e, const QString& text) {
  return waitFor([&] { return e->toPlainText() == text; }, 2000);
}

TEST(MultiViewsTest, RefusedConnectAllShowsPanesIdle) {
  PanelRig p;
  p.ctl.refreshAllCom();
  EightPortPanel& panel = p.panel;
  auto* connectAll = static_cast<QPushButton*>(byId(&panel, 1061));
  auto* disconnectAll = static_cast<QPushButton*>(byId(&panel, 1076));
  // Each round paints every row PASS, waits until the last row shows it, then disconnects all.
  auto passRound = [&] {
    for (int k = 0; k < PanelController::kRows; ++k) p.ctl.row(k).pane.setStatus("PASS", 0x0050B000, 0x00FFFFFF);
    ASSERT_TRUE(shows(panel.rows[7].pane, "PASS"));
    QTest::mouseClick(disconnectAll, Qt::LeftButton);
  };
  // Row 2's port will not open: that row shows idle, the others connect.
  passRound();
  // Only row 2's engine fails to open its port; the rows checked after it still show Connecting.
  p.factory.made[2]->openPortOk(false);
  QTest::mouseClick(connectAll, Qt::LeftButton);
  EXPECT_TRUE(showsIdle(panel.rows[2].pane));
  for (int k : {0, 1, 3, 7}) EXPECT_TRUE(shows(panel.rows[k].pane, "Connecting...\n")) << k;

  // The package is gone: nothing connects, every row shows idle.
  passRound();
  // With the package removed, Connect all is refused as a whole: exactly one prompter message,
  // every row idle and none connected.
  std::filesystem::remove(p.images.file("fw.fwpkg"));
  // The log is cleared so that only this attempt's message is counted.
  p.prompter.log.clear();
  QTest::mouseClick(connectAll, Qt::LeftButton);
  EXPECT_EQ(p.prompter.log.size(), 1u);
  for (int k = 0; k < PanelController::kRows; ++k) {
    EXPECT_TRUE(showsIdle(panel.rows[k].pane)) << k;
    EXPECT_FALSE(p.ctl.rowConnected(k)) << k;
  }
}

// After a round in which both cells pass, a refused Connect all leaves both cells idle while the
// counters keep 2 passed, 0 failed and 100.000%.
TEST(MultiViewsTest, RefusedConnectAllShowsCellsIdle) {
  WindowRig r(2, 2);
  MultipleBurnWindow& w = *r.w;
  w.show();
  MultiBurnController& ctl = w.controller();
  // A round of two passes, its boards lifted.
  for (int32_t result : {-3, -3, -2, -2, 0, 0, -3, -3}) ctl.onResult(result);
  for (uint32_t i = 0; i < 2; ++i) ctl.cell(i).status.setStatus("PASS", 0x0050B000, 0x00FFFFFF);
  ASSERT_TRUE(shows(cellAt(w, 1)->status, "PASS"));
  std::filesystem::remove(r.images.file("fw.fwpkg"));
  QTest::mouseClick(w.connectAll, Qt::LeftButton);
  EXPECT_EQ(r.prompter.log.size(), 1u);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(showsIdle(cellAt(w, i)->status)) << i;
  // The rate shows three decimals: 2 of 2 passed gives "100.000%", while the untouched window
  // shows "0%".
  EXPECT_EQ(w.passed->toPlainText(), "2");
  EXPECT_EQ(w.failed->toPlainText(), "0");
  EXPECT_EQ(w.rate->toPlainText(), "100.000%");
}

}  // namespace
