#pragma once
// One picture of a window for `make screenshots`: the grab with a strip above it carrying the
// window's title and object name (offscreen grabs have no title bar).
#include <QApplication>
#include <QPainter>
#include <QTest>
#include <QWidget>
#include <cstdio>

namespace zguishots {

// Shows w when hidden (a shown window keeps its size and state), grabs its window and writes
// dir/file. Prints the path; false, with a message naming `tool`, when the file cannot be written.
// With settle false the grab is taken at once, before queued events run (a passing moment).
inline bool saveShot(QWidget* w, const QString& dir, const QString& file, const char* tool, bool settle = true) {
  if (!w->isVisible()) w->show();
  if (settle) {
    QApplication::processEvents();
    QTest::qWait(50);
  }
  QWidget* win = w->window();
  const QPixmap shot = win->grab();
  QImage img(shot.width(), shot.height() + 22, QImage::Format_RGB32);
  img.fill(QColor(0xDD, 0xE3, 0xEA));
  QPainter p(&img);
  p.setPen(Qt::black);
  p.drawText(QRect(6, 0, img.width() - 12, 22), Qt::AlignVCenter | Qt::AlignLeft,
             QStringLiteral("\"%1\"   (%2)").arg(win->windowTitle(), win->objectName()));
  p.drawPixmap(0, 22, shot);
  p.end();
  const QString path = dir + "/" + file;
  if (!img.save(path)) {
    std::fprintf(stderr, "%s: cannot write %s\n", tool, qPrintable(path));
    return false;
  }
  std::printf("%s\n", qPrintable(path));
  return true;
}

}  // namespace zguishots
