/*
 * Builds the Qt view of one multiple-burn cell: a read-only status edit above a port combo box,
 * with Connect, Refresh and a progress bar created but shrunk to 1x1 and hidden. A PaneBinding
 * keeps the status edit and bar in step with the cell's status model, and after each shown change
 * it resets the hidden Connect caption from the caption callback. render() pushes the port list
 * and caption and re-reads the model. Every resize re-lays the two visible controls, and both
 * resizes and text changes refit the status font.
 */
#include "zgui/qt/cell_widget.hpp"

#include <QResizeEvent>
#include <algorithm>

#include "zgui/qt/dialog_units.hpp"
#include "zgui/qt/port_list_combo.hpp"

namespace zgui {

namespace {
// The status starts at kStatusPixels; fitStatus shrinks it one pixel at a time and never goes
// below kStatusMinPixels.
constexpr int kStatusPixels = 30, kStatusMinPixels = 8;
}  // namespace

CellWidget::CellWidget(MultiBurnCell& cell, std::function<std::string()> caption, QWidget* parent)
    : QWidget(parent), cell_(cell), caption_(std::move(caption)) {
  setObjectName("dlg143");
  setProperty("cellIndex", static_cast<int>(cell.index));
  ports = named(new QComboBox(this), 1029);
  status = named(new ColorEdit(this), 1031);
  status->setReadOnly(true);
  status->contextMenuEnabled = 0;  // a status field, as the engine leaves it
  status->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  status->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  status->setLineWrapMode(QPlainTextEdit::NoWrap);
  QFont f = status->font();
  f.setPixelSize(kStatusPixels);
  status->setFont(f);
  QObject::connect(status, &QPlainTextEdit::textChanged, this, [this] { fitStatus(); });
  connect = named(new QPushButton("Connect", this), 1000);
  refresh = named(new QPushButton("Refresh", this), 1023);
  progress = named(new QProgressBar(this), 1030);
  for (QWidget* w : {static_cast<QWidget*>(connect), static_cast<QWidget*>(refresh), static_cast<QWidget*>(progress)}) {
    w->resize(1, 1);
    w->hide();
  }
  binding_ = std::make_unique<PaneBinding>(cell.status, status, progress, false,
                                           [this] { connect->setText(QString::fromStdString(caption_())); });
  // Only a user's pick writes the index back into the cell model; the list itself is filled from
  // the model by render().
  QObject::connect(ports, qOverload<int>(&QComboBox::activated), this, [this](int i) { cell_.ports.selection = i; });
  resize(dluRect(0, 0, 70, 47).size());
}

void CellWidget::render() {
  renderPortList(ports, cell_.ports);
  connect->setText(QString::fromStdString(caption_()));
  binding_->refresh();
}

void CellWidget::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  const int h = ports->sizeHint().height();
  const int cx = width(), cy = height();
  // The status runs from y=5 to 5 px above the combo box, e.g. cy=100, h=20 gives height 70; max
  // keeps a tiny cell at height 1.
  status->setGeometry(0, 5, cx, std::max(1, (cy - h - 5) - 5));
  ports->setGeometry(0, cy - h, cx, h);
  fitStatus();
}

void CellWidget::fitStatus() {
  // The status font is large; a text (or a cell) it does not fit gets a smaller one, never
  // a wrapped or cut line.
  const QStringList lines = status->toPlainText().split('\n');
  // Document margin on both sides plus 2 px of slack.
  const int margin = static_cast<int>(2 * status->document()->documentMargin()) + 2;
  const int roomW = status->viewport()->width() - margin;
  const int roomH = status->viewport()->height() - margin;
  int shown = static_cast<int>(lines.size());
  // A text ending in '\n' splits into a trailing empty string, which takes no line of height.
  if (shown > 1 && lines.back().isEmpty()) --shown;  // the break after the last line
  QFont f = status->font();
  int px = kStatusPixels;
  // The first size from 30 down to 9 at which every line fits in width and all lines fit in height
  // wins; if none fits, px ends at 8.
  for (; px > kStatusMinPixels; --px) {
    f.setPixelSize(px);
    const QFontMetrics fm(f);
    int widest = 0;
    for (const QString& l : lines) widest = std::max(widest, fm.horizontalAdvance(l));
    if (widest <= roomW && fm.lineSpacing() * shown <= roomH) break;
  }
  if (status->font().pixelSize() != px) {
    f.setPixelSize(px);
    status->setFont(f);
  }
}

}  // namespace zgui
