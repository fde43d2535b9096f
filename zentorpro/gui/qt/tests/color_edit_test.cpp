/*
 * Drives ColorEdit through real key, mouse, wheel and context-menu events on shown widgets, and
 * checks text, selection and painted pixels. A subclass that rejects any text with 'x' exercises
 * validation on paste and at focus-out. A plain QPlainTextEdit beside it serves as the focus
 * target and as the scrolling comparison.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include "zentor/engine/engine_sink.hpp"
#include "zgui/qt/color_edit.hpp"
#include "ztest/wait_bound.hpp"

using namespace zgui;

namespace {
// Accepts only texts without 'x'.
class NoX : public ColorEdit {
 public:
  bool isTextValid(const QString& t) const override { return !t.contains('x'); }
};
// Anchors at from and moves the cursor to to, so the selection covers from up to to.
void select(QPlainTextEdit& e, int from, int to) {
  QTextCursor c = e.textCursor();
  c.setPosition(from);
  c.setPosition(to, QTextCursor::KeepAnchor);
  e.setTextCursor(c);
}
}  // namespace

TEST(ColorEdit, PasteDeleteAndValidation) {
  QWidget host;
  auto* e = new NoX;
  e->setParent(&host);
  auto* other = new QPlainTextEdit(&host);
  other->move(0, 120);
  host.show();
  QApplication::setActiveWindow(&host);
  // Key clicks and focus changes need an active window; the wait is bounded at 5000 ms.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&host, ztest::WaitBoundMs(5000)));
  e->setFocus();
  QApplication::clipboard()->setText("abc");
  QTest::keyClick(e, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(e->toPlainText(), "abc");
  EXPECT_EQ(e->textCursor().position(), 3);
  // An empty clipboard removes the selection.
  QApplication::clipboard()->clear();
  // Selecting "a" with the clipboard empty leaves "bc".
  select(*e, 0, 1);
  QTest::keyClick(e, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(e->toPlainText(), "bc");
  // A paste making the text invalid is dropped.
  QApplication::clipboard()->setText("x");
  // An "x" in the text fails isTextValid, so nothing changes.
  QTest::keyClick(e, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(e->toPlainText(), "bc");
  // Delete: whole selection clears, part goes through the normal processing.
  e->setPlainText("hello");
  // Positions 1 to 3 cover "el" of "hello", leaving "hlo".
  select(*e, 1, 3);
  QTest::keyClick(e, Qt::Key_Delete);
  EXPECT_EQ(e->toPlainText(), "hlo");
  e->selectAll();
  QTest::keyClick(e, Qt::Key_Delete);
  EXPECT_EQ(e->toPlainText(), "");
  // An invalid text at focus-out goes back to the text of the focus gain.
  other->setFocus();
  e->setPlainText("ok");
  e->setFocus();
  e->setPlainText("bad x");
  other->setFocus();
  EXPECT_EQ(e->toPlainText(), "ok");
}

TEST(ColorEdit, ReadOnlyFilterDoubleClickWheelAndColours) {
  QWidget host;
  host.resize(200, 200);
  ColorEdit e(&host);
  e.setGeometry(0, 0, 120, 60);
  host.show();
  // With filterReadOnly set, typing, deletion, arrow keys and both paste paths leave the text
  // alone, while Ctrl+A still selects.
  e.filterReadOnly = 1;
  e.setPlainText("line");
  e.setFocus();
  for (auto key : {Qt::Key_X, Qt::Key_5, Qt::Key_Delete, Qt::Key_Backspace, Qt::Key_Up, Qt::Key_Down})
    QTest::keyClick(&e, key);
  EXPECT_EQ(e.toPlainText(), "line");
  QTest::keyClick(&e, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(e.textCursor().selectedText(), "line");
  QApplication::clipboard()->setText("paste");
  QTest::keyClick(&e, Qt::Key_V, Qt::ControlModifier);
  e.paste();  // the context menu's paste
  EXPECT_EQ(e.toPlainText(), "line");

  e.filterReadOnly = 0;
  e.setPlainText("two words");
  QTest::mouseDClick(e.viewport(), Qt::LeftButton, {}, QPoint(5, 5));
  // A double-click selects the whole text, not just the word under it.
  EXPECT_EQ(e.textCursor().selectedText(), "two words");

  // The wheel is not taken: the edit does not scroll.
  QString many;
  for (int i = 0; i < 50; ++i) many += QString("row %1\n").arg(i);
  e.setPlainText(many);
  e.verticalScrollBar()->setValue(0);
  // A delta of -120 is one notch downward.
  QWheelEvent wheel(QPointF(10, 10), e.viewport()->mapToGlobal(QPointF(10, 10)), {}, {0, -120},
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(e.viewport(), &wheel);
  EXPECT_FALSE(wheel.isAccepted());
  EXPECT_EQ(e.verticalScrollBar()->value(), 0);
  // The same rows and wheel on a plain QPlainTextEdit do scroll, showing the event could have
  // moved the edit.
  QPlainTextEdit plain(&host);
  plain.setGeometry(0, 80, 120, 60);
  plain.setPlainText(many);
  plain.show();
  QWheelEvent wheel2(QPointF(10, 10), plain.viewport()->mapToGlobal(QPointF(10, 10)), {}, {0, -120},
                     Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(plain.viewport(), &wheel2);
  EXPECT_GT(plain.verticalScrollBar()->value(), 0);

  // A PASS cell paints white on RGB(0, 176, 80).
  e.textColor = zentor::status_colour::kWhite;
  e.SetBkAndBrushColor(zentor::status_colour::kPassGreen);
  e.SetTextKeepSel("PASS");
  const QImage img = e.grab().toImage();
  // Sampled at mid-width, six pixels above the bottom edge.
  EXPECT_EQ(QColor(img.pixel(img.width() / 2, img.height() - 6)), QColor(0, 176, 80));
}

TEST(ColorEdit, NoContextMenuWhenDisabledAndMouseSwallowedWhenNotInteractive) {
  ColorEdit e;
  e.setPlainText("abc");
  e.show();
  e.interactive = 0;
  // With interactive cleared, the double-click is swallowed and nothing is selected.
  QTest::mouseDClick(e.viewport(), Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(e.textCursor().selectedText(), "");
  e.contextMenuEnabled = 0;
  QContextMenuEvent ev(QContextMenuEvent::Mouse, QPoint(5, 5), e.viewport()->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(e.viewport(), &ev);
  // No popup opens, so no menu was shown.
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

TEST(ColorEdit, CharactersStandOnTheTextBackground) {
  ColorEdit e;
  e.resize(200, 60);
  // With no scroll bar, the viewport spans the full width.
  e.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  e.show();
  e.SetBkColor(zentor::status_colour::kWhite);
  e.textBkColor = zentor::status_colour::kPassGreen;
  e.SetTextKeepSel("MMMM");
  const QImage img = e.viewport()->grab().toImage();
  int green = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) green += QColor(img.pixel(x, y)) == QColor(0, 176, 80);
  // More than 50 green pixels means the text background is painted behind the characters.
  EXPECT_GT(green, 50);                                                        // behind the text
  EXPECT_EQ(QColor(img.pixel(img.width() - 3, img.height() - 3)), Qt::white);  // the brush elsewhere
}
