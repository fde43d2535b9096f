/*
 * A QPlainTextEdit whose text colour, control background and per-line text background come from
 * packed colour values, with operator input gated by flags. Colours reach the control through the
 * palette, except textBkColor, which paintEvent fills behind each line. Pastes and drops build the
 * would-be text and pass it through isTextValid, and focus-out restores the text saved at focus-in
 * if the current text fails that check. filterReadOnly limits keys to select-all, copy and
 * Left/Right; interactive gates mouse presses and double clicks.
 */
#include "zgui/qt/color_edit.hpp"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QPaintEvent>
#include <QPalette>
#include <QTextLayout>
#include <QScrollBar>
#include <QTextBlock>

namespace zgui {

ColorEdit::ColorEdit(QWidget* parent) : QPlainTextEdit(parent) { applyColours(); }

// The low byte is red and the third byte is blue, so 0x0000FF gives QColor(255, 0, 0).
QColor ColorEdit::toQColor(uint32_t c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

void ColorEdit::applyColours() {
  QPalette p = palette();
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    p.setColor(group, QPalette::Text, toQColor(textColor));
    p.setColor(group, QPalette::Base, toQColor(brushColor));
  }
  setPalette(p);
}

void ColorEdit::SetBkColor(uint32_t colour) {
  brushColor = colour;
  applyColours();
}

void ColorEdit::SetBkAndBrushColor(uint32_t colour) {
  textBkColor = colour;
  brushColor = colour;
  applyColours();
}

// With keepSelection set, the anchor and caret are re-applied, clamped to the new length: a
// selection 5..12 over new 8-character text becomes 5..8.
void ColorEdit::SetTextKeepSel(const QString& text) {
  if (!keepSelection) {
    setPlainText(text);
    return;
  }
  QTextCursor c = textCursor();
  const int anchor = c.anchor(), pos = c.position();
  setPlainText(text);
  const int len = toPlainText().size();
  c = textCursor();
  c.setPosition(std::min(anchor, len));
  c.setPosition(std::min(pos, len), QTextCursor::KeepAnchor);
  setTextCursor(c);
  ensureCursorVisible();
}

bool ColorEdit::isTextValid(const QString&) const { return true; }

// Deletes here only when the whole non-empty text is selected, and always returns true, so the
// base class still gets the key afterwards.
bool ColorEdit::onDeleteKey() {
  QTextCursor c = textCursor();
  const int len = toPlainText().size();
  if (c.selectionStart() == 0 && c.selectionEnd() == len && len > 0) c.removeSelectedText();
  return true;
}

void ColorEdit::selectAllText() {
  selectAll();
  ensureCursorVisible();
}

// The selection is clamped to the current length and replaced by the clipboard text; nothing
// changes unless isTextValid accepts the result.
void ColorEdit::pasteValidated() {
  if (filterReadOnly) return;
  const QString clip = QApplication::clipboard()->text();
  QTextCursor c = textCursor();
  const QString current = toPlainText();
  const int start = std::max(0, std::min(c.selectionStart(), static_cast<int>(current.size())));
  const int end = std::max(start, std::min(c.selectionEnd(), static_cast<int>(current.size())));
  const QString next = current.left(start) + clip + current.mid(end);
  if (!isTextValid(next)) return;
  // keepSelection is cleared so the old selection is not put back; the caret then goes after the
  // paste, e.g. start 3 plus 4 pasted characters gives 7.
  const int keep = keepSelection;
  keepSelection = 0;
  SetTextKeepSel(next);
  keepSelection = keep;
  c = textCursor();
  c.setPosition(start + clip.size());
  setTextCursor(c);
  ensureCursorVisible();
}

// Drops and base-class pastes ignore the given data and paste the clipboard through the same
// check.
void ColorEdit::insertFromMimeData(const QMimeData*) { pasteValidated(); }

void ColorEdit::keyPressEvent(QKeyEvent* e) {
  const bool ctrl = e->modifiers() & Qt::ControlModifier;
  const int key = e->key();
  if (filterReadOnly) {
    if (ctrl && key == Qt::Key_A) {
      selectAllText();
      return;
    }
    if (ctrl && key == Qt::Key_C) {
      copy();
      return;
    }
    if (key == Qt::Key_Left || key == Qt::Key_Right) {
      QPlainTextEdit::keyPressEvent(e);
      return;
    }
    // Every other key is accepted, so it does nothing and does not propagate to the parent.
    e->accept();  // swallowed
    return;
  }
  // Each Ctrl action runs once; the key is then consumed.
  if (ctrl) {
    switch (key) {
      case Qt::Key_A: selectAllText(); return;
      case Qt::Key_C: copy(); return;
      case Qt::Key_V: pasteValidated(); return;
      case Qt::Key_X: cut(); return;
      case Qt::Key_Z: undo(); return;
      default: break;
    }
  }
  if (key == Qt::Key_Delete && !onDeleteKey()) return;
  QPlainTextEdit::keyPressEvent(e);
}

void ColorEdit::mousePressEvent(QMouseEvent* e) {
  if (!interactive) return;
  QPlainTextEdit::mousePressEvent(e);
}
void ColorEdit::mouseReleaseEvent(QMouseEvent* e) {
  if (!interactive) return;
  QPlainTextEdit::mouseReleaseEvent(e);
}
void ColorEdit::mouseDoubleClickEvent(QMouseEvent*) {
  if (!interactive) return;
  selectAllText();
}

// Ignored, so the wheel event goes on to the parent instead of scrolling this edit.
void ColorEdit::wheelEvent(QWheelEvent* e) { e->ignore(); }

void ColorEdit::focusInEvent(QFocusEvent* e) {
  QPlainTextEdit::focusInEvent(e);
  // focusOutEvent puts this text back if the edit is left holding text that isTextValid rejects.
  savedText = toPlainText();
  if (!interactive) setCursorWidth(0);
  emit gotFocus(this);
}

void ColorEdit::focusOutEvent(QFocusEvent* e) {
  if (!isTextValid(toPlainText())) SetTextKeepSel(savedText);
  QPlainTextEdit::focusOutEvent(e);
  emit lostFocus(this);
}

void ColorEdit::paintEvent(QPaintEvent* e) {
  // The characters stand on textBkColor; the rest of the control shows brushColor.
  if (textBkColor != brushColor) {
    QPainter p(viewport());
    const QColor bk = toQColor(textBkColor);
    const QPointF offset = contentOffset();
    // Fills only visible blocks and stops at the first one below the repaint area; the base paint
    // then draws the glyphs over these fills.
    for (QTextBlock block = firstVisibleBlock(); block.isValid(); block = block.next()) {
      const QRectF r = blockBoundingGeometry(block).translated(offset);
      if (r.top() > e->rect().bottom()) break;
      const QTextLayout* layout = block.layout();
      for (int i = 0; layout && i < layout->lineCount(); ++i)
        p.fillRect(layout->lineAt(i).naturalTextRect().translated(r.topLeft()), bk);
    }
  }
  QPlainTextEdit::paintEvent(e);
}

void ColorEdit::contextMenuEvent(QContextMenuEvent* e) {
  if (!contextMenuEnabled) {
    e->accept();
    return;
  }
  QPlainTextEdit::contextMenuEvent(e);
}

}  // namespace zgui
