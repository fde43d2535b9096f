#pragma once
// The program's coloured edit control: log panes, status cells and counters. Paints with its
// own text and background colours (0x00BBGGRR), filters keys, validates pasted and edited
// text through isTextValid(), and hands wheel turns to its parent.
#include <QPlainTextEdit>
#include <QString>
#include <cstdint>

namespace zgui {

class ColorEdit : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit ColorEdit(QWidget* parent = nullptr);

  // Flags and colours as owners set them (the values after attach).
  int keepSelection = 0;
  int contextMenuEnabled = 1;
  int interactive = 1;
  int filterReadOnly = 0;  // key filter: only selection and copy keys pass, pastes are dropped
  uint32_t textColor = 0x000000;
  uint32_t textBkColor = 0xFFFFFF;
  uint32_t brushColor = 0xFFFFFF;
  QString savedText;

  void SetBkColor(uint32_t colour);
  void SetBkAndBrushColor(uint32_t colour);
  void SetTextKeepSel(const QString& text);
  // Applies textColor and brushColor to the palette (the next paint shows them).
  void applyColours();

  static QColor toQColor(uint32_t colour);

 signals:
  void gotFocus(ColorEdit* self);
  void lostFocus(ColorEdit* self);

 protected:
  virtual bool onDeleteKey();
  virtual bool isTextValid(const QString& text) const;
  // One validated paste of the clipboard's text.
  void pasteValidated();

  void keyPressEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void insertFromMimeData(const QMimeData* source) override;

 private:
  void selectAllText();
};

}  // namespace zgui
