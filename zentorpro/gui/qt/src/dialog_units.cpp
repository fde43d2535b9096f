/*
 * Sets the application font, converts dialog units to pixels (x 1.5 across, x 1.625 down,
 * rounded), and finds a dialog's ctl<id> control outside nested dlg-named widgets.
 */
#include "zgui/qt/dialog_units.hpp"

#include <QApplication>
#include <QFont>
#include <cmath>

namespace zgui {

void applyDialogFont() {
  QFont f(QStringLiteral("DejaVu Sans"));
  f.setPixelSize(11);
  f.setStretch(QFont::Condensed);
  QApplication::setFont(f);
}

QRect dluRect(int x, int y, int w, int h) {
  auto px = [](double dlu, double f) { return static_cast<int>(std::lround(dlu * f)); };
  // E.g. 50 x 14 units give 75 x 23 pixels, 22.75 rounded.
  return QRect(px(x, 1.5), px(y, 1.625), px(w, 1.5), px(h, 1.625));
}

namespace {
bool underOtherDialog(QWidget* w, QWidget* dlg) {
  for (QWidget* p = w->parentWidget(); p && p != dlg; p = p->parentWidget())
    if (p->objectName().startsWith("dlg")) return true;
  return false;
}
}  // namespace

QWidget* byId(QWidget* dlg, int id) {
  const QString name = QStringLiteral("ctl%1").arg(id);
  for (QWidget* w : dlg->findChildren<QWidget*>(name))
    if (!underOtherDialog(w, dlg)) return w;
  return nullptr;
}

}  // namespace zgui
