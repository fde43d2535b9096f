// The main window's widgets over a recording engine: every control exists under its id, the
// clicks and keys reach the controller's handlers, the list and its cell editor behave.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSet>
#include <QTest>

#include "pkggen/pkg_builder.hpp"
#include "zgui/qt/com_settings_dialog.hpp"
#include "zgui/qt/dialog_units.hpp"
#include "zgui/qt/main_window.hpp"
#include "zgui/qt/qt_prompter.hpp"
#include "zguitest/gui_fakes.hpp"
#include "zguitest/qt_wait.hpp"

using namespace zgui;
using namespace zguitest;

namespace {

// Fixture that builds a fresh MainWindow over a fake engine, fake panel and scripted prompter for
// each test. The window holds pointers to these members, and every handler the tests trigger is
// checked through the strings the fakes record.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainWindow::Options o;
    o.engine = &engine;
    o.panel = &panel;
    o.prompter = &prompter;
    // The sleep hook records "sleep N" in the engine's call list instead of waiting. A test can
    // then check sends and pauses in one ordered list, as in the "sendString ver\n", "sleep 50"
    // pair after Return.
    o.sleepMs = [this](int ms) { engine.calls.push_back("sleep " + std::to_string(ms)); };
    w = std::make_unique<MainWindow>(o);
    w->show();
    // Key clicks go to the focused widget, so the window is made active and awaited before any
    // test presses a key.
    QApplication::setActiveWindow(w.get());
    EXPECT_TRUE(QTest::qWaitForWindowActive(w.get(), ztest::WaitBoundMs(5000)));
    // Drops whatever the engine recorded while the window was built and shown, so each test sees
    // only the calls its own actions cause.
    engine.calls.clear();
  }
  // Destroys the window while the engine, panel and prompter it points to still exist.
  void TearDown() override { w.reset(); }

  // Writes a package with two images into the home directory and returns its path. The 4097 given
  // for app.bin is what the list later shows in row 1's Burn Size cell.
  std::string package() {
    pkggen::PkgBuilder b(2);
    b.name("pkg");
    b.loader("loader", 0, 0);
    b.add({"app.bin", 1, 0x10000, 4097, {}, 3000, 3, {}});
    b.add({"rf.bin", 13, 0x80000, 0x1000, {}, 64, 4, {}});
    const std::string path = home.file("p.fwpkg");
    b.write(path);
    return path;
  }
  // Queues the package as the prompter's next file answer, so the file choice that Select file
  // asks for returns it and the list fills.
  void addPackage() {
    prompter.files.push_back(package());
    QTest::mouseClick(w->control(Ctl::SelectFile), Qt::LeftButton);
  }
  // Scrolls first because visualRect is in current viewport coordinates; a cell scrolled out of
  // view would give a point the click never reaches.
  QPoint cellCenter(int row, int col) {
    const QModelIndex i = w->list->model()->index(row, col);
    w->list->scrollTo(i);
    return w->list->visualRect(i).center();
  }

  HomeDir home;
  FakeEngine engine;
  FakePanel panel;
  ScriptedPrompter prompter;
  std::unique_ptr<MainWindow> w;
};

}  // namespace

// Every id in the table maps to exactly one widget named "ctl<id>" of the expected class, shown or
// hidden as listed. Each button's caption must match; labels and edits have their captions left
// unchecked.
TEST_F(MainWindowTest, EveryControlOnceUnderItsId) {
  struct Expected {
    Ctl id;
    const char* cls;
    bool shown;
    const char* caption;
  } table[] = {
      {Ctl::Com, "QComboBox", true, ""}, {Ctl::Connect, "QPushButton", true, "Connect"},
      {Ctl::AutoBurn, "QCheckBox", true, "Auto burn"}, {Ctl::AlwaysClear, "QCheckBox", true, "Always clear"},
      {Ctl::Version, "QLabel", true, ""}, {Ctl::SelectFile, "QPushButton", true, "Select file"},
      {Ctl::FilePath, "QLineEdit", true, ""}, {Ctl::Delete, "QPushButton", true, "Delete"},
      {Ctl::ImportEfuse, "QPushButton", true, "Import Efuse"}, {Ctl::Efuse, "QComboBox", true, ""},
      {Ctl::ReadEfuse, "QPushButton", true, "Read Efuse"}, {Ctl::SelectAll, "QCheckBox", true, "Select all"},
      {Ctl::EraseMode, "QComboBox", true, ""}, {Ctl::SendFile, "QPushButton", true, "Send file"},
      {Ctl::List, "QTableView", true, ""}, {Ctl::FileInfo, "QLabel", true, "File info"},
      {Ctl::Progress, "QProgressBar", true, ""}, {Ctl::Log, "QPlainTextEdit", true, ""},
      {Ctl::SelectTarget, "QPushButton", true, "Select target"}, {Ctl::Target, "QLineEdit", true, ""},
      {Ctl::ExportAddr, "QLineEdit", true, ""}, {Ctl::ExportSize, "QLineEdit", true, ""},
      {Ctl::Reset, "QPushButton", true, "Reset"}, {Ctl::EraseAll, "QPushButton", true, "Erase all"},
      {Ctl::PerRow, "QLineEdit", true, ""}, {Ctl::CellCount, "QLineEdit", true, ""},
      {Ctl::MultipleBurn, "QPushButton", true, "Multiple burn"}, {Ctl::Export, "QPushButton", true, "Export"},
      {Ctl::More, "QPushButton", true, "More"}, {Ctl::CellEditor, "QLineEdit", false, ""},
      {Ctl::ReadLock, "QPushButton", false, "Read lock"}, {Ctl::Unlock, "QPushButton", false, "Unlock"},
      {Ctl::RomBoot, "QRadioButton", false, "RomBoot"}, {Ctl::FlashBoot, "QRadioButton", false, "FlashBoot"},
      {Ctl::Secure, "QCheckBox", false, "安全连接"}, {Ctl::Formal, "QCheckBox", false, "Formal"},
      {Ctl::EfuseStart, "QLineEdit", false, ""}, {Ctl::EfuseWidth, "QLineEdit", false, ""},
      {Ctl::Rsa, "QRadioButton", false, "RSA"}, {Ctl::Ecc, "QRadioButton", false, "ECC"},
      {Ctl::SendCmd, "QPushButton", false, "Send cmd"}, {Ctl::SendTarget, "QPushButton", false, "传输文件"},
      {Ctl::Add, "QPushButton", false, "Add"}, {Ctl::Refresh, "QPushButton", false, "Refresh"},
      {Ctl::Command, "QPlainTextEdit", false, ""}, {Ctl::HexDisplay, "QCheckBox", false, "十六进制显示"},
  };
  for (const Expected& c : table) {
    const int id = static_cast<int>(c.id);
    const auto all = w->findChildren<QWidget*>(QStringLiteral("ctl%1").arg(id));
    // ASSERT rather than EXPECT: with zero or two widgets under one name, the byId lookup below
    // would have no single answer to compare.
    ASSERT_EQ(all.size(), 1) << id;
    QWidget* x = byId(w.get(), id);
    EXPECT_EQ(x, w->control(c.id)) << id;
    EXPECT_TRUE(x->inherits(c.cls)) << id;
    EXPECT_EQ(x->isVisible(), c.shown) << id;
    if (auto* b = qobject_cast<QAbstractButton*>(x)) {
      EXPECT_EQ(b->text().toStdString(), c.caption) << id;
    }
  }
  // The menu commands exist as actions named "act<id>".
  for (MenuCmd id : {MenuCmd::ComSettings, MenuCmd::About, MenuCmd::ImportLoader, MenuCmd::Interval2ms,
                     MenuCmd::Interval10ms, MenuCmd::SaveConfig, MenuCmd::ImportConfig})
    EXPECT_NE(w->findChild<QAction*>(QStringLiteral("act%1").arg(static_cast<int>(id))), nullptr)
        << static_cast<int>(id);
  EXPECT_EQ(w->windowTitle(), "Zentor ");
  EXPECT_EQ(w->client()->size(), QSize(635, 666));
  // The 10 ms interval is checked from the start; triggering 2 ms moves the check and sends
  // exactly one setBurnOptions call, with the value shown.
  EXPECT_TRUE(w->act10ms->isChecked());
  w->act2ms->trigger();
  EXPECT_TRUE(w->act2ms->isChecked());
  EXPECT_FALSE(w->act10ms->isChecked());
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"setBurnOptions connectInterval 1"}));
}

// Driven by the window's own controlTable, so a new table entry is checked without editing this
// test.
TEST_F(MainWindowTest, EveryTableControlAtItsPlace) {
  // The window is its table: each control named once after its id, with its text, at its place,
  // shown as the table says; the labels too; no control named outside the table.
  QSet<QString> named;
  for (const MainWindow::ControlSpec& c : MainWindow::controlTable()) {
    // dluRect turns the table's x, y, w, h into the pixel rectangle the widget must occupy.
    const QRect place = dluRect(c.x, c.y, c.w, c.h);
    // Static entries have no id of their own. Each is found by its text among the client's unnamed
    // direct-child labels, and exactly one must match.
    if (c.id == Ctl::Static) {
      int found = 0;
      for (QLabel* l : w->client()->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
        // Named labels such as Version and FileInfo are controls, so they are skipped here and
        // cannot be counted as static text.
        if (!l->objectName().isEmpty() || l->text() != c.text) continue;
        ++found;
        EXPECT_EQ(l->geometry(), place) << c.text;
        EXPECT_TRUE(l->isVisible()) << c.text;
      }
      EXPECT_EQ(found, 1) << c.text;
      continue;
    }
    const int id = static_cast<int>(c.id);
    QWidget* x = w->control(c.id);
    EXPECT_EQ(x->objectName(), QStringLiteral("ctl%1").arg(id));
    EXPECT_FALSE(named.contains(x->objectName())) << id;
    named.insert(x->objectName());
    EXPECT_EQ(x->parentWidget(), w->client()) << id;
    EXPECT_EQ(x->geometry(), place) << id;
    EXPECT_EQ(x->isVisible(), c.shown) << id;
    if (auto* b = qobject_cast<QAbstractButton*>(x)) {
      EXPECT_EQ(b->text().toStdString(), c.text) << id;
    }
    if (auto* l = qobject_cast<QLabel*>(x)) {
      EXPECT_EQ(l->text().toStdString(), c.text) << id;
    }
  }
  // Reverse check: any "ctl"-named direct child of the client must have come from the table.
  for (QWidget* x : w->client()->findChildren<QWidget*>(QRegularExpression("^ctl"), Qt::FindDirectChildrenOnly))
    EXPECT_TRUE(named.contains(x->objectName())) << x->objectName().toStdString();
  // A control outside the table, or asked for as the wrong kind, is refused aloud.
  EXPECT_THROW(w->control(Ctl::Static), std::out_of_range);
  EXPECT_THROW(w->control(static_cast<Ctl>(0)), std::out_of_range);
  // The typed overload checks the widget's kind. Log is a QPlainTextEdit, so asking for it as a
  // QPushButton throws instead of returning null.
  EXPECT_THROW(w->control<QPushButton>(Ctl::Log), std::logic_error);
}

TEST_F(MainWindowTest, KeysReachTheHandlersOnce) {
  auto* cmd = w->control<QPlainTextEdit>(Ctl::Command);
  cmd->show();
  cmd->setPlainText("ver");
  cmd->setFocus();
  // Return in the command edit sends the text with a trailing newline, then pauses 50 ms. The key
  // is consumed, so the edit gains no newline and the window stays open.
  QTest::keyClick(cmd, Qt::Key_Return);
  EXPECT_EQ(cmd->toPlainText(), "ver");  // no new line
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"sendString ver\n", "sleep 50"}));
  EXPECT_TRUE(w->isVisible());

  engine.calls.clear();
  // With the engine in state 7, Ctrl+B sends the single data byte 02 and types nothing.
  engine.state = 7;
  QTest::keyClick(cmd, Qt::Key_B, Qt::ControlModifier);
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"sendData 02"}));
  // Without Ctrl the letter is typed where the cursor sits, at the start after setPlainText,
  // giving "bver" and no engine call.
  QTest::keyClick(cmd, Qt::Key_B);  // no Ctrl held: a plain letter
  EXPECT_EQ(engine.calls.size(), 1u);
  EXPECT_EQ(cmd->toPlainText(), "bver");

  // Ctrl+A selects in the log and command edits only; elsewhere it selects nothing.
  QTest::keyClick(cmd, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(cmd->textCursor().selectedText(), "bver");
  w->logEdit->setPlainText("log line");
  w->logEdit->setFocus();
  QTest::keyClick(w->logEdit, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(w->logEdit->textCursor().selectedText(), "log line");
  w->targetEdit->setText("abc");
  w->targetEdit->setFocus();
  // The cursor is placed mid-text so any selection Ctrl+A made would show; in line edits it must
  // select nothing and leave the text alone.
  w->targetEdit->setCursorPosition(1);
  QTest::keyClick(w->targetEdit, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(w->targetEdit->selectedText(), "");
  EXPECT_EQ(w->targetEdit->text(), "abc");
  w->filePathEdit->setText("/tmp/x");
  w->filePathEdit->setFocus();
  QTest::keyClick(w->filePathEdit, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(w->filePathEdit->selectedText(), "");

  // Escape hides the whole window.
  QTest::keyClick(w->filePathEdit, Qt::Key_Escape);
  EXPECT_FALSE(w->isVisible());
}

TEST_F(MainWindowTest, ListChecksQuestionAndCellEditor) {
  addPackage();
  // Three rows appear, while the engine's list later holds only app.bin and rf.bin. Row 1 is
  // app.bin (Burn Size 4097) and row 2 is rf.bin.
  ASSERT_EQ(w->list->model()->rowCount(), 3);
  EXPECT_EQ(w->version->text(), "Version pkg");
  EXPECT_FALSE(w->selectAll->isChecked());
  // Column 0 toggles the check; the radio-configuration row asks first.
  prompter.answers = {false};
  QTest::mouseClick(w->list->viewport(), Qt::LeftButton, {}, cellCenter(2, 0));
  EXPECT_FALSE(w->controller().list().checked(2));
  prompter.answers = {true};
  QTest::mouseClick(w->list->viewport(), Qt::LeftButton, {}, cellCenter(2, 0));
  EXPECT_TRUE(w->controller().list().checked(2));
  EXPECT_TRUE(w->selectAll->isChecked());
  QTest::mouseClick(w->list->viewport(), Qt::LeftButton, {}, cellCenter(0, 0));
  EXPECT_FALSE(w->controller().list().checked(0));
  // State 9 is the busy state the Reset/Export test uses; a check click while busy changes
  // nothing.
  engine.state = 9;
  QTest::mouseClick(w->list->viewport(), Qt::LeftButton, {}, cellCenter(0, 0));
  EXPECT_FALSE(w->controller().list().checked(0));
  engine.state = 0;

  // Double click: not on Name, yes on Burn Size; the editor commits on focus-out.
  QTest::mouseDClick(w->list->viewport(), Qt::LeftButton, {}, cellCenter(1, 1));
  EXPECT_FALSE(w->cellEditor->isVisible());
  QTest::mouseDClick(w->list->viewport(), Qt::LeftButton, {}, cellCenter(1, 6));
  ASSERT_TRUE(w->cellEditor->isVisible());
  EXPECT_EQ(w->cellEditor->text(), "4097");
  // Over its cell with the cell's grid lines, inside the list's viewport.
  const QModelIndex idx = w->list->model()->index(1, 6);
  const QPoint origin = w->list->viewport()->mapTo(w->client(), QPoint(0, 0));
  const QRect cell = w->list->visualRect(idx).translated(origin);
  const QRect viewport(origin, w->list->viewport()->size());
  // The editor covers the cell grown by one pixel on each side, so it overlaps the grid lines. It
  // is clipped to the viewport, with both mapped into client coordinates.
  EXPECT_EQ(w->cellEditor->geometry(), cell.adjusted(-1, -1, 1, 1).intersected(viewport));
  EXPECT_GE(w->cellEditor->width(), cell.width());
  w->cellEditor->setText("0x100000");
  // Longer text must not widen the editor past the viewport.
  EXPECT_TRUE(viewport.contains(w->cellEditor->geometry()));
  // Moving focus away commits the edit. The hide is awaited because it need not be immediate. The
  // new text reaches both the list and the engine's list, where app.bin is entry 0.
  w->targetEdit->setFocus();
  EXPECT_TRUE(zguitest::waitFor([&] { return !w->cellEditor->isVisible(); }));
  EXPECT_EQ(w->controller().list().text(1, 6), "0x100000");
  ASSERT_EQ(rowsText(engine.lastList), "[app.bin,rf.bin]");
  EXPECT_EQ(engine.lastList[0].burnSize, "0x100000");

  // A cell cut by the list's right edge: the list shows it whole before the editor is placed
  // over it (a view that scrolled later would leave the editor beside its cell).
  w->list->horizontalScrollBar()->setValue(0);
  const int right = w->list->viewport()->width();
  // Finds the first column, from 1, whose right edge reaches the viewport's right edge. Column 0
  // is skipped because clicking it toggles the check.
  int col = 1;
  while (col < w->list->model()->columnCount() &&
         w->list->visualRect(w->list->model()->index(0, col)).right() < right)
    ++col;
  ASSERT_LT(col, w->list->model()->columnCount());
  // A left edge above 0 means the column is partly visible, so a click 3 px inside the right edge
  // lands on it.
  ASSERT_GT(w->list->visualRect(w->list->model()->index(0, col)).left(), 0);
  QTest::mouseDClick(w->list->viewport(), Qt::LeftButton, {},
                     QPoint(right - 3, w->list->visualRect(w->list->model()->index(1, col)).center().y()));
  ASSERT_TRUE(w->cellEditor->isVisible()) << col;
  const QRect cut = w->list->visualRect(w->list->model()->index(1, col));
  // After the double click the cell lies wholly inside the viewport, so the list scrolled before
  // the editor was placed.
  EXPECT_TRUE(w->list->viewport()->rect().contains(cut));
  EXPECT_EQ(w->cellEditor->geometry(), cut.translated(origin).adjusted(-1, -1, 1, 1).intersected(viewport));
  w->targetEdit->setFocus();
  EXPECT_TRUE(zguitest::waitFor([&] { return !w->cellEditor->isVisible(); }));
}

TEST_F(MainWindowTest, ButtonsAndComSettingsThroughTheRealDialog) {
  engine.state = 9;
  // While busy, Reset returns without a word; Export shows the one busy message; neither reaches
  // the engine.
  QTest::mouseClick(w->control(Ctl::Reset), Qt::LeftButton);  // Reset: silent while busy
  QTest::mouseClick(w->control(Ctl::Export), Qt::LeftButton);  // Export: busy message
  EXPECT_EQ(prompter.texts(), (std::vector<std::string>{"info:Zentor is busy, please wait until idle"}));
  EXPECT_TRUE(engine.calls.empty());
  engine.state = 0;
  QTest::mouseClick(w->control(Ctl::EraseAll), Qt::LeftButton);
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"eraseAll"}));

  // The real COM settings dialog, driven through the application's modal widget.
  QtPrompter real(w.get());
  zentor::PortSettings cs;
  cs.baud = 115200;
  cs.dataBits = 8;
  cs.parity = 'N';
  QTimer::singleShot(0, [] {
    auto* dlg = dynamic_cast<ComSettingsDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dlg, nullptr);
    dlg->baud->setEditText("921600");
    dlg->stop->setCurrentIndex(1);
    dlg->parity->setCurrentText("Even");
    QTest::mouseClick(byId(dlg, 1), Qt::LeftButton);
  });
  ASSERT_TRUE(real.comSettings(cs));
  EXPECT_EQ(cs.baud, 921600u);
  // Stop list index 1 holds "2", so stopBits becomes 2.
  EXPECT_EQ(cs.stopBits, 2);  // the list's "2"
  EXPECT_EQ(cs.parity, 'E');

  // An emptied baud field is 0, not the speed it showed: the next Connect refuses it.
  QTimer::singleShot(0, [] {
    auto* dlg = dynamic_cast<ComSettingsDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dlg, nullptr);
    dlg->baud->clearEditText();
    QTest::mouseClick(byId(dlg, 1), Qt::LeftButton);
  });
  ASSERT_TRUE(real.comSettings(cs));
  EXPECT_EQ(cs.baud, 0u);
  EXPECT_EQ(cs.parity, 'E');
}

TEST_F(MainWindowTest, MinimiseWithoutMaximise) {
  const Qt::WindowFlags f = w->windowFlags();
  EXPECT_TRUE(f & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(f & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(f & Qt::WindowCloseButtonHint);
  // Equal minimum and maximum sizes fix the window, matching the missing maximise button.
  EXPECT_EQ(w->minimumSize(), w->maximumSize());  // nothing to maximise into
}

TEST_F(MainWindowTest, MoreGrowsTheWindowAndBack) {
  const QSize before = w->client()->size();
  // Two yes answers are queued for any questions the More clicks ask.
  prompter.answers = {true, true};
  QTest::mouseClick(w->control(Ctl::More), Qt::LeftButton);
  // Expanding grows the client by 700×120 and disables Connect and Send file. The second click
  // restores the size and enables Connect again.
  EXPECT_EQ(w->client()->size(), before + QSize(700, 120));
  EXPECT_FALSE(w->control(Ctl::Connect)->isEnabled());
  EXPECT_FALSE(w->control(Ctl::SendFile)->isEnabled());
  QTest::mouseClick(w->control(Ctl::More), Qt::LeftButton);
  EXPECT_EQ(w->client()->size(), before);
  EXPECT_TRUE(w->control(Ctl::Connect)->isEnabled());
}
