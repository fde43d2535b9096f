// Message boxes: captions in full, the program's name where a box has none of its own, and the
// serial layer's error box.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QAbstractButton>
#include <QTest>
#include <QTimer>

#include "zgui/qt/qt_prompter.hpp"
#include "zguitest/qt_wait.hpp"

using namespace zgui;

namespace {

// The message boxes shown now, by title.
QMessageBox* shownBox(const QString& title) {
  // Returns the first visible top-level message box with exactly that title, or null.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible() && b->windowTitle() == title) return b;
  return nullptr;
}

TEST(MessageBoxes, WideEnoughForTheirCaption) {
  struct Case {
    const char* text;
    const char* caption;
    const char* title;
  } cases[] = {{"Crc error.", "", "ZentorPro"},
               {"No valid com", "error", "error"},
               {"Load com config?", "", "ZentorPro"},
               {"ok", "Application Error", "Application Error"}};
  for (const Case& c : cases) {
    // makeMessageBox hands back a box without an owner; unique_ptr deletes it at the end of each
    // case.
    std::unique_ptr<QMessageBox> box(makeMessageBox(nullptr, c.text, c.caption, Icon::None, QMessageBox::Ok));
    box->show();
    // Processing events lets the box take its laid-out size before its width is read.
    QApplication::processEvents();
    EXPECT_EQ(box->windowTitle(), c.title);
    // The spacer row that makeMessageBox adds keeps the box at least captionRoom wide.
    EXPECT_GE(box->width(), captionRoom(c.title)) << c.text;
    // captionRoom exceeds the title's width in the plain application font, since it measures bold,
    // a size up, and adds 140.
    EXPECT_GT(captionRoom(c.title), QFontMetrics(QApplication::font()).horizontalAdvance(c.title));
  }
}

TEST(MessageBoxes, PortErrorIsAnApplicationErrorWithTheErrorIcon) {
  QWidget owner;
  owner.show();
  QtPrompter prompter(&owner);
  prompter.notice(zentor::Notice::PortError, "WARNING:  SetCommState Failed with the following error: \n22\nPort: 5\n");
  prompter.notice(zentor::Notice::Error, "Com5 open fail, please check com is busy or exist");
  // Both notices show their boxes through queued calls, so the test waits for them.
  EXPECT_TRUE(zguitest::waitFor([&] { return shownBox("Application Error") && shownBox("ZentorPro"); }));
  QMessageBox* port = shownBox("Application Error");
  // Only PortError gets the error icon and its own caption; the other notice takes the program's
  // caption.
  EXPECT_EQ(port->icon(), QMessageBox::Critical);
  // Owned by the window whose port failed, and modal to it: it stays above that window.
  EXPECT_EQ(port->parentWidget(), &owner);
  EXPECT_EQ(port->windowModality(), Qt::WindowModal);
  EXPECT_TRUE(port->text().startsWith("WARNING:  SetCommState Failed"));
  QMessageBox* open = shownBox("ZentorPro");
  EXPECT_EQ(open->parentWidget(), &owner);
  EXPECT_EQ(open->windowModality(), Qt::WindowModal);
  EXPECT_EQ(open->text(), "Com5 open fail, please check com is busy or exist");
  // Closing is enough, since both boxes were made with delete-on-close.
  port->close();
  open->close();
}

}  // namespace

namespace {

TEST(MessageBoxes, QuestionsWaitForTheirAnswer) {
  QWidget owner;
  owner.show();
  QtPrompter prompter(&owner);
  for (auto [button, want] : {std::pair{QMessageBox::Ok, true}, {QMessageBox::Cancel, false}}) {
    QString title;
    // The zero-delay timer fires inside the event loop that exec starts, so it finds the modal box
    // and answers it.
    QTimer::singleShot(0, [&title, button = button] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      title = box->windowTitle();
      box->button(button)->click();
    });
    EXPECT_EQ(prompter.okCancel("Com will disconnect while click ok, are you sure?", kAppCaption), want);
    EXPECT_EQ(title, "ZentorPro");
  }
}

}  // namespace
