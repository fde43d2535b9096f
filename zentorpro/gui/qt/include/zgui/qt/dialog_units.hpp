#pragma once
// Dialog layout as the dialog templates give it: the dialog font, dialog units, controls named
// after their ids.
#include <QRect>
#include <QString>
#include <QWidget>

namespace zgui {

// The dialogs' font: a narrow sans face at the size of an 8 pt dialog font at 96 dpi, so
// captions fit the controls laid out in dialog units.
void applyDialogFont();

// Dialog units to pixels (8 pt dialog font at 96 dpi).
QRect dluRect(int x, int y, int w, int h);
// The control whose objectName is "ctl<id>" under dialog `dlg`, skipping nested dialogs.
QWidget* byId(QWidget* dlg, int id);
// A widget named after its control id.
template <class W>
W* named(W* w, int id) {
  w->setObjectName(QStringLiteral("ctl%1").arg(id));
  return w;
}

}  // namespace zgui
