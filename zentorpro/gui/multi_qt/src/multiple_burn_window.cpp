/*
 * Builds the multiple-burn window: a dialog whose buttons, counters and grid of cell widgets are a
 * view over a MultiBurnController that it creates with its prompter, timers, UI queue and close
 * confirmation. Button clicks call the controller and then render(). The controller also calls
 * render() through its display observer, and render() copies the controller's display strings into
 * the title, the counters and each cell. init() must run after construction, since it makes the
 * cell widgets and lays them out. Every way of closing (Esc, Return, the close box, accept,
 * reject) goes through requestClose(), which closes only once the controller agrees.
 */
#include "zgui/qt/multiple_burn_window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QResizeEvent>
#include <QShowEvent>
#include <QVBoxLayout>

#include "zentor/engine/engine_sink.hpp"
#include "zgui/grid.hpp"
#include "zgui/qt/close_confirm_dialog.hpp"
#include "zgui/qt/dialog_units.hpp"
#include "zgui/qt/qt_prompter.hpp"

namespace zgui {

namespace {
// Makes a read-only, unwrapped field without scroll bars, named after its control id, with a
// one-pixel document margin.
ColorEdit* counterField(QWidget* parent, int id) {
  auto* e = named(new ColorEdit(parent), id);
  e->setReadOnly(true);
  e->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  e->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  e->setLineWrapMode(QPlainTextEdit::NoWrap);
  e->document()->setDocumentMargin(1);
  return e;
}

// A counter in white on `bk`, without the context menu.
void paintCounter(ColorEdit* e, uint32_t bk) {
  e->textColor = zentor::status_colour::kWhite;
  e->SetBkColor(bk);
  e->SetBkAndBrushColor(bk);
  e->contextMenuEnabled = 0;
}
}  // namespace

MultipleBurnWindow::MultipleBurnWindow(const MultiBurnSettings& settings, Options o, QWidget* parent)
    : QDialog(parent), queue_(this) {
  setObjectName("dlg145");
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setSizeGripEnabled(true);
  // A prompter passed in is used but not owned; without one the window makes and owns a QtPrompter
  // over itself.
  if (o.prompter) {
    prompter_ = o.prompter;
  } else {
    ownPrompter_ = std::make_unique<QtPrompter>(this);
    prompter_ = ownPrompter_.get();
  }
  // The timer callback reads ctl_ when a timer fires, so it relies on the controller made below
  // already existing by then.
  timers_ = new QtTimerHost(this, [this](int id) {
    ctl_->onTimer(id);
  });
  MultiBurnController::Deps d;
  d.makeEngine = o.makeEngine;
  d.prompter = prompter_;
  d.timers = timers_;
  d.queue = &queue_;
  d.clock = o.clock;
  d.owner = o.owner;
  d.logFolder = o.logFolder;
  // Without a confirmClose in the options, closing asks through a modal CloseConfirmDialog and
  // agrees only when that dialog is accepted.
  d.confirmClose = o.confirmClose ? o.confirmClose : [this] {
    CloseConfirmDialog dlg(this);
    return dlg.exec() == QDialog::Accepted;
  };
  ctl_ = std::make_unique<MultiBurnController>(d, settings);
  // The cell count and row width go to the controller before any cell widget exists; init() later
  // makes one CellWidget per controller cell.
  ctl_->createCells(settings.cellCount);
  ctl_->setCellsPerRow(settings.cellsPerRow);
  // The controller calls render() whenever its display changes; the destructor clears this
  // observer before the cell widgets are deleted.
  ctl_->setDisplayObserver([this] { render(); });

  menu = new QMenuBar(this);
  auto* setting = menu->addMenu("Setting");
  setting->setObjectName("menu149");
  saveAction = setting->addAction("Save config");
  saveAction->setObjectName("ctl32787");
  menu->adjustSize();
  // Everything below the menu bar is placed in dialog units and then shifted down by the bar's
  // height.
  const int top = menu->sizeHint().height();
  // Every button sits at y 7 and is 50×12 dialog units, with x stepping by 55 (7, 62, 117).
  // autoDefault is off so no button becomes the dialog's default; keyPressEvent handles Return
  // instead.
  auto button = [&](const char* text, int id, int x) {
    auto* b = named(new QPushButton(text, this), id);
    b->setAutoDefault(false);
    QRect r = dluRect(x, 7, 50, 12);
    r.translate(0, top);
    b->setGeometry(r);
    return b;
  };
  connectAll = button("Connect all", 1061, 7);
  disconnectAll = button("Disconnect all", 1076, 62);
  refreshAll = button("Refresh all", 1062, 117);
  // Present but invisible and tiny; "Import com" has no handler here.
  importCom = button("Import com", 1000, 0);
  saveConfig = button("Save config", 1001, 0);
  // Both buttons are shrunk to 1×1 at the top-left below the menu and hidden; saveConfig's click
  // still reaches onSaveConfig, as the menu's Save config does.
  for (QPushButton* b : {importCom, saveConfig}) {
    b->setGeometry(0, top, 1, 1);
    b->hide();
  }
  // Counter fields share the buttons' row and height; x and width are in dialog units (elapsed
  // 175/60, passed 240/40, failed 285/40, rate 330/50).
  auto field = [&](int id, int x, int w) {
    ColorEdit* e = counterField(this, id);
    QRect r = dluRect(x, 7, w, 12);
    r.translate(0, top);
    e->setGeometry(r);
    return e;
  };
  elapsed = field(1092, 175, 60);
  passed = field(1089, 240, 40);
  failed = field(1090, 285, 40);
  rate = field(1091, 330, 50);
  // Only passed and failed get colours here; elapsed and rate keep ColorEdit's defaults.
  paintCounter(passed, zentor::status_colour::kPassGreen);
  paintCounter(failed, zentor::status_colour::kFailRed);

  // Each of the three buttons renders right after its controller call, so the counters and cells
  // show the result at once.
  QObject::connect(connectAll, &QPushButton::clicked, this, [this] {
    ctl_->onConnectAll();
    render();
  });
  QObject::connect(disconnectAll, &QPushButton::clicked, this, [this] {
    ctl_->onDisconnectAll();
    render();
  });
  QObject::connect(refreshAll, &QPushButton::clicked, this, [this] {
    ctl_->onRefreshAll();
    render();
  });
  // Save config, from the hidden button or the menu, renders nothing afterwards.
  QObject::connect(saveConfig, &QPushButton::clicked, this, [this] { ctl_->onSaveConfig(); });
  QObject::connect(saveAction, &QAction::triggered, this, [this] { ctl_->onSaveConfig(); });
  // The starting size is 487×253 dialog units, converted to pixels through dluRect.
  resize(dluRect(0, 0, 487, 253).size());
}

MultipleBurnWindow::~MultipleBurnWindow() {
  // Engines go first (their threads end), then the cell widgets that show their models.
  ctl_->setDisplayObserver(nullptr);
  // With the observer cleared, no render() reaches the cell widgets while they are deleted here,
  // before the controller is reset.
  for (CellWidget* c : cells) delete c;
  cells.clear();
  ctl_.reset();
}

// Each CellWidget gets its controller cell and a caption function that captures the raw controller
// pointer and its index by value. Layout happens before the cells are shown, and one render()
// fills them.
void MultipleBurnWindow::init() {
  for (uint32_t i = 0; i < ctl_->cellCount(); ++i) {
    auto* c = new CellWidget(ctl_->cell(i), [ctl = ctl_.get(), i] { return ctl->connectCaption(i); }, this);
    cells.push_back(c);
  }
  ctl_->initDialog();
  layoutCells(width(), height());
  for (CellWidget* c : cells) c->show();
  render();
}

// SetTextKeepSel is used for the title's counters, then each cell renders itself from its own
// model.
void MultipleBurnWindow::render() {
  const auto& d = ctl_->display();
  setWindowTitle(QString::fromStdString(d.caption));
  elapsed->SetTextKeepSel(QString::fromStdString(d.elapsed));
  passed->SetTextKeepSel(QString::fromStdString(d.passed));
  failed->SetTextKeepSel(QString::fromStdString(d.failed));
  rate->SetTextKeepSel(QString::fromStdString(d.rate));
  for (CellWidget* c : cells) c->render();
}

// The grid is anchored to the Connect all button: it starts at the button's left edge, 10 pixels
// below its bottom, and is w - left - 100 wide and h - gridTop high. For example, with a button
// left of 11 and bottom of 40, the grid top is 51 and a 1200×700 window gives a 1089×649 area for
// gridRect.
void MultipleBurnWindow::layoutCells(int w, int h) {
  // Does nothing until the Connect all button exists, since its geometry anchors the grid.
  if (!connectAll) return;
  const QRect r = connectAll->geometry();
  const int left0 = r.left(), gridTop = r.bottom() + 1 + 10;
  const uint32_t n = static_cast<uint32_t>(cells.size());
  for (uint32_t i = 0; i < n; ++i) {
    const CellRect g = gridRect(i, n, ctl_->cellsPerRow(), left0, gridTop, w - left0 - 100, h - gridTop);
    cells[i]->setGeometry(g.x, g.y, g.w, g.h);
  }
}

void MultipleBurnWindow::resizeEvent(QResizeEvent* e) {
  QDialog::resizeEvent(e);
  // The menu bar is kept as wide as the window.
  if (menu) menu->setGeometry(0, 0, width(), menu->sizeHint().height());
  // The window's own size, not the event's: while the window manager maximises a window at its
  // first show, the last resize event may still carry the template size the window had before.
  if (!isMinimized()) layoutCells(width(), height());
}

void MultipleBurnWindow::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // The cells are laid out again on each show, except while the window is minimized.
  if (!isMinimized()) layoutCells(width(), height());
}

// closing_ guards against re-entry: once the controller has agreed, later requests and close
// events go straight through without asking again. If onClose() refuses, the window stays open and
// a later request asks again.
void MultipleBurnWindow::requestClose() {
  if (closing_) return;
  if (!ctl_->onClose()) return;
  closing_ = true;
  // The base class's reject() hides the dialog and ends exec() with Rejected; calling it directly
  // bypasses the override below, which would lead back here.
  QDialog::reject();
}

void MultipleBurnWindow::keyPressEvent(QKeyEvent* e) {
  // Return and Enter click the focused push button if it belongs to this window; with no such
  // button they ask to close, as Esc does.
  if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    if (auto* b = qobject_cast<QPushButton*>(QApplication::focusWidget()); b && isAncestorOf(b)) b->click();
    else requestClose();
    return;
  }
  QDialog::keyPressEvent(e);  // Esc: reject()
}

// Both override QDialog's versions, so buttons, Esc and default actions all pass through the
// controller's close check.
void MultipleBurnWindow::reject() { requestClose(); }
void MultipleBurnWindow::accept() { requestClose(); }

// A close box or close() is refused at first and turned into a request; only after closing_ is set
// is the event accepted.
void MultipleBurnWindow::closeEvent(QCloseEvent* e) {
  if (closing_) {
    e->accept();
    return;
  }
  e->ignore();
  requestClose();
}

}  // namespace zgui
