#include "zgui/qt/main_window.hpp"

#include <QActionGroup>
#include <QApplication>
#include <QButtonGroup>
#include <QLayout>
#include <QVBoxLayout>

#include "zentor/text_utils.hpp"
#include <QCloseEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QTimer>
#include <cstdio>
#include <stdexcept>

#include "zgui/qt/dialog_units.hpp"
#include "zgui/qt/log_mirror.hpp"
#include "zgui/qt/port_list_combo.hpp"
#include "zgui/qt/qt_prompter.hpp"

namespace zgui {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& t) { return t.toStdString(); }
constexpr int kClientWidth = 635, kClientHeight = 666;
constexpr int kMoreWidth = 700, kMoreHeight = 120;
}  // namespace

MainWindow::MainWindow(Options o) {
  setObjectName("dlg137");
  if (o.prompter) {
    prompter_ = o.prompter;
  } else {
    ownPrompter_ = std::make_unique<QtPrompter>(this);
    prompter_ = ownPrompter_.get();
  }
  client_ = new QWidget(this);
  client_->setFixedSize(kClientWidth, kClientHeight);
  setCentralWidget(client_);
  buildControls();
  buildMenu();
  timers_ = new QtTimerHost(this, [this](int id) { onTimer(id); });
  if (o.panelWidget) {
    o.panelWidget->setParent(panelArea);
    auto* box = new QVBoxLayout(panelArea);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(o.panelWidget);
  }

  sink_ = std::make_unique<WindowEngineSink>(this, progress, prompter_);
  if (o.engine) {
    engine_ = o.engine;
  } else if (o.makeEngine) {
    ownEngine_ = o.makeEngine(sink_.get(), &log_);
    engine_ = ownEngine_.get();
  }
  if (!engine_) throw std::invalid_argument("MainWindow: no engine");
  new LogMirror(log_, logEdit);

  MainController::Deps d;
  d.engine = engine_;
  d.panel = o.panel;
  d.prompter = prompter_;
  d.timers = timers_;
  d.log = &log_;
  d.multiBurn = o.multiBurn;
  ui_ = std::make_unique<QtUiQueue>(this);
  d.ui = ui_.get();
  d.sleepMs = o.sleepMs;
  ctl_ = std::make_unique<MainController>(d);
  listModel_ = new ImageListQtModel(this, *ctl_);
  list->setModel(listModel_);
  for (int c = 0; c < ImageListModel::kColumns; ++c) list->setColumnWidth(c, ImageListModel::widths()[c]);
  wire();
  ctl_->init();
  render();
  setWindowTitle(q(ctl_->state().title));
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  layout()->setSizeConstraint(QLayout::SetFixedSize);
  // The fixed size is set before the window first maps: a window manager never sees it
  // resizable, and offers no maximise.
  layout()->activate();
  qApp->installEventFilter(this);
}

MainWindow::~MainWindow() {
  qApp->removeEventFilter(this);
  // The engine goes first: its threads stop before the log view and sink they report to.
  ownEngine_.reset();
  // The list model reads the controller, which as a member goes before the child widgets: the
  // widgets still ask the model for its rows while they are hidden and destroyed.
  delete listModel_;
  listModel_ = nullptr;
}

void MainWindow::buildControls() {
  QWidget* c = client_;
  auto label = [c](const char* t, int x, int y, int w, int h) {
    auto* l = new QLabel(t, c);
    l->setGeometry(dluRect(x, y, w, h));
    return l;
  };
  auto button = [c](int id, const char* t, int x, int y, int w, int h) {
    auto* b = named(new QPushButton(t, c), id);
    b->setGeometry(dluRect(x, y, w, h));
    b->setAutoDefault(false);
    return b;
  };
  auto check = [c](int id, const char* t, int x, int y, int w, int h) {
    auto* b = named(new QCheckBox(t, c), id);
    b->setGeometry(dluRect(x, y, w, h));
    return b;
  };
  auto edit = [c](int id, int x, int y, int w, int h) {
    auto* e = named(new QLineEdit(c), id);
    e->setGeometry(dluRect(x, y, w, h));
    return e;
  };
  auto radio = [c](int id, const char* t, int x, int y, int w, int h) {
    auto* r = named(new QRadioButton(t, c), id);
    r->setGeometry(dluRect(x, y, w, h));
    return r;
  };

  label("COM:", 25, 16, 23, 8);
  comCombo = named(new PortCombo(c, [this] { run([this] { ctl_->onComDropdown(); }); }), 1088);
  comCombo->setGeometry(dluRect(53, 14, 48, 14));
  connectButton = button(1089, "Connect", 110, 13, 50, 14);
  autoBurn = check(1032, "Auto burn", 170, 15, 48, 10);
  alwaysClear = check(1095, "Always clear", 222, 15, 56, 10);
  version = named(new QLabel(c), 1096);
  version->setGeometry(dluRect(24, 3, 385, 8));
  button(1004, "Select file", 23, 31, 50, 14);
  filePathEdit = edit(1003, 75, 31, 218, 14);
  button(1067, "Delete", 297, 30, 50, 14);
  button(1076, "Import Efuse", 23, 46, 50, 14);
  efuseCombo = named(new QComboBox(c), 1075);
  efuseCombo->setGeometry(dluRect(75, 47, 70, 14));
  button(1072, "Read Efuse", 148, 46, 50, 14);
  selectAll = check(1083, "Select all", 203, 48, 44, 10);
  eraseCombo = named(new QComboBox(c), 1094);
  eraseCombo->addItems({"nomal", "erase all", "no erase"});
  eraseCombo->setGeometry(dluRect(245, 47, 48, 14));
  sendButton = button(1005, "Send file", 297, 46, 50, 14);
  list = named(new QTableView(c), 1063);
  list->setGeometry(dluRect(23, 64, 375, 109));
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list->setShowGrid(true);
  list->verticalHeader()->hide();
  list->verticalHeader()->setDefaultSectionSize(18);
  list->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  fileInfo = named(new QLabel("File info", c), 1006);
  fileInfo->setGeometry(dluRect(24, 174, 299, 10));
  progress = named(new QProgressBar(c), 1007);
  progress->setGeometry(dluRect(23, 186, 376, 13));
  progress->setTextVisible(false);
  progress->setRange(0, 100);
  progress->setValue(0);
  logEdit = named(new ColorEdit(c), 1010);
  logEdit->setGeometry(dluRect(23, 206, 376, 124));
  logEdit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  button(1008, "Select target", 22, 346, 50, 14);
  targetEdit = edit(1009, 75, 346, 186, 14);
  label("addr:", 264, 348, 18, 8);
  addrEdit = edit(1071, 284, 346, 45, 14);
  label("size:", 334, 348, 16, 8);
  sizeEdit = edit(1070, 352, 346, 47, 14);
  button(1080, "Reset", 22, 362, 50, 14);
  button(1000, "Erase all", 77, 362, 50, 14);
  perRowEdit = edit(1093, 172, 366, 28, 14);
  cellCountEdit = edit(1085, 206, 366, 29, 14);
  button(1084, "Multiple burn", 240, 366, 50, 14);
  button(1069, "Export", 296, 366, 50, 14);
  button(1026, "More", 350, 366, 50, 14);
  cellEditor = edit(1065, 1, 393, 40, 14);
  cellEditor->hide();
  // Controls present but never shown.
  std::vector<QWidget*> hidden = {
      button(1068, "Read lock", 20, 377, 50, 14),
      button(1079, "Unlock", 74, 377, 50, 14),
      romBoot = radio(1014, "RomBoot", 148, 377, 45, 10),
      flashBoot = radio(1015, "FlashBoot", 193, 377, 46, 10),
      secure = check(1017, "安全连接", 354, 382, 43, 10),
      formal = check(1078, "Formal", 382, 383, 37, 10),
      efuseStart = edit(1074, 61, 394, 40, 14),
      efuseWidth = edit(1073, 105, 394, 40, 14),
      rsa = radio(1059, "RSA", 344, 394, 29, 10),
      ecc = radio(1060, "ECC", 374, 394, 29, 10),
      button(1012, "Send cmd", 215, 396, 50, 14),
      button(1013, "传输文件", 268, 396, 50, 14),
      button(1023, "Add", 289, 396, 50, 14),
      button(1002, "Refresh", 328, 396, 50, 14),
      commandEdit = named(new QPlainTextEdit(c), 1011),
      check(1016, "十六进制显示", 362, 400, 57, 10),
  };
  commandEdit->setGeometry(dluRect(0, 397, 19, 13));
  for (QWidget* w : hidden) w->hide();
  // Two radio groups.
  auto* bootGroup = new QButtonGroup(c);
  bootGroup->addButton(romBoot, 0);
  bootGroup->addButton(flashBoot, 1);
  auto* keyGroup = new QButtonGroup(c);
  keyGroup->addButton(rsa, 0);
  keyGroup->addButton(ecc, 1);
  panelArea = new QWidget(c);
  panelArea->setObjectName("panelArea");  // holds the panel (dlg136)
  panelArea->hide();
}

void MainWindow::buildMenu() {
  QMenu* setting = menuBar()->addMenu("Setting");
  auto add = [this](QMenu* m, const char* t, int id, std::function<void()> h) {
    QAction* a = m->addAction(t);
    a->setObjectName(QStringLiteral("act%1").arg(id));
    connect(a, &QAction::triggered, this, [this, h] { run(h); });
    return a;
  };
  add(setting, "Com settings", 32772, [this] { ctl_->onComSetting(); });
  add(setting, "Import loader", 32781, [this] { ctl_->onImportLoader(); });
  QMenu* interval = setting->addMenu("Burn interval");
  act2ms = add(interval, "2MS", 32783, [this] { ctl_->onInterval(2); });
  act10ms = add(interval, "10MS", 32784, [this] { ctl_->onInterval(10); });
  auto* group = new QActionGroup(this);
  group->setExclusive(true);
  for (QAction* a : {act2ms, act10ms}) {
    a->setCheckable(true);
    group->addAction(a);
  }
  add(setting, "Import config", 32789, [this] { ctl_->onImportConfig(); });
  add(setting, "Save config", 32787, [this] { ctl_->onSaveConfig(); });
  menuBar()->addMenu("Help");
  QAction* about = menuBar()->addAction("About");
  about->setObjectName("act32773");
  connect(about, &QAction::triggered, this, [this] { prompter_->about(); });
}

void MainWindow::wire() {
  auto onClick = [this](int id, std::function<void()> h) {
    auto* b = qobject_cast<QAbstractButton*>(byId(this, id));
    connect(b, &QAbstractButton::clicked, this, [this, h] { run(h); });
  };
  MainController& c = *ctl_;
  onClick(1089, [&c] { c.onConnect(); });
  onClick(1002, [&c] { c.onRefresh(); });
  onClick(1012, [&c] { c.onSendCmd(); });
  onClick(1014, [&c] { c.onBootMode(zentor::BootMode::kRomBoot); });
  onClick(1015, [&c] { c.onBootMode(zentor::BootMode::kFlashBoot); });
  onClick(1059, [&c] { c.onKeyType(zentor::KeyType::kRsa); });
  onClick(1060, [&c] { c.onKeyType(zentor::KeyType::kEcc); });
  onClick(1017, [this, &c] { c.onSecure(secure->isChecked()); });
  onClick(1026, [&c] { c.onMore(); });
  onClick(1004, [&c] { c.onSelectFile(); });
  onClick(1023, [&c] { c.onAdd(); });
  onClick(1067, [&c] { c.onDelete(); });
  onClick(1005, [&c] { c.onSendFile(); });
  onClick(1013, [&c] { c.onSendTarget(); });
  onClick(1080, [&c] { c.onReset(); });
  onClick(1000, [&c] { c.onEraseAll(); });
  onClick(1069, [&c] { c.onExport(); });
  onClick(1072, [&c] { c.onReadEfuse(); });
  onClick(1076, [&c] { c.onImportEfuse(); });
  onClick(1008, [&c] { c.onSelectTarget(); });
  onClick(1084, [&c] { c.onMultipleBurn(); });
  onClick(1068, [&c] { c.onReadLock(); });
  onClick(1079, [&c] { c.onUnlock(); });
  onClick(1083, [this, &c] { c.onSelectAll(selectAll->isChecked()); });
  onClick(1078, [this, &c] { c.onFormal(formal->isChecked()); });
  connect(eraseCombo, qOverload<int>(&QComboBox::activated), this,
          [this](int sel) { run([this, sel] { ctl_->onEraseModeChanged(zentor::EraseModeOf(sel)); }); });
  eraseCombo->installEventFilter(this);
  cellEditor->installEventFilter(this);
  list->installEventFilter(this);
  list->viewport()->installEventFilter(this);
}

void MainWindow::openCellEditor(const QModelIndex& i) {
  if (!i.isValid()) return;
  bool opened = false;
  run([&] { opened = ctl_->beginCellEdit(static_cast<size_t>(i.row()), i.column()); });
  if (opened) {
    cellEditor->raise();
    cellEditor->setFocus();
  }
}

void MainWindow::readControls() {
  MainViewState& st = ctl_->state();
  st.comSelection = comCombo->currentIndex();
  st.comText = s(comCombo->currentText());
  st.options.autoBurn = autoBurn->isChecked();
  st.alwaysClear = alwaysClear->isChecked();
  st.selectAll = selectAll->isChecked();
  st.options.formal = formal->isChecked();
  st.options.secureConnect = secure->isChecked();
  st.options.bootMode = flashBoot->isChecked() ? zentor::BootMode::kFlashBoot : zentor::BootMode::kRomBoot;
  st.options.keyType = ecc->isChecked() ? zentor::KeyType::kEcc : zentor::KeyType::kRsa;
  st.options.eraseMode = zentor::EraseModeOf(eraseCombo->currentIndex());
  st.filePathText = s(filePathEdit->text());
  st.targetText = s(targetEdit->text());
  st.exportAddr = s(addrEdit->text());
  st.exportSize = s(sizeEdit->text());
  st.efuseStart = s(efuseStart->text());
  st.efuseWidth = s(efuseWidth->text());
  st.commandText = s(commandEdit->toPlainText());
  st.cellCount = s(cellCountEdit->text());
  st.cellsPerRow = s(perRowEdit->text());
  st.efuseSelection = efuseCombo->currentIndex();
}

void MainWindow::run(const std::function<void()>& handler) {
  if (rendering_) return;
  readControls();
  handler();
  render();
}

void MainWindow::render() {
  rendering_ = true;
  const MainViewState& st = ctl_->state();
  const QSignalBlocker blockers[] = {QSignalBlocker(comCombo), QSignalBlocker(eraseCombo),
                                     QSignalBlocker(efuseCombo)};
  setWindowTitle(q(st.title));
  renderPortList(comCombo, st.comList, st.comSelection);
  connectButton->setText(q(st.connectCaption));
  connectButton->setEnabled(st.connectEnabled);
  sendButton->setEnabled(st.sendEnabled);
  autoBurn->setChecked(st.options.autoBurn);
  alwaysClear->setChecked(st.alwaysClear);
  selectAll->setChecked(st.selectAll);
  formal->setChecked(st.options.formal);
  secure->setChecked(st.options.secureConnect);
  (st.options.bootMode == zentor::BootMode::kFlashBoot ? flashBoot : romBoot)->setChecked(true);
  (st.options.keyType == zentor::KeyType::kEcc ? ecc : rsa)->setChecked(true);
  eraseCombo->setCurrentIndex(zentor::ToInt(st.options.eraseMode));
  act2ms->setChecked(st.intervalMs == 2);
  act10ms->setChecked(st.intervalMs != 2);
  filePathEdit->setText(q(st.filePathText));
  targetEdit->setText(q(st.targetText));
  cellCountEdit->setText(q(st.cellCount));
  perRowEdit->setText(q(st.cellsPerRow));
  version->setText(q(st.version));
  fileInfo->setText(q(st.fileInfo));
  QStringList efuse;
  for (const auto& f : st.efuse) efuse << q(f.name);
  QStringList efuseShown;
  for (int i = 0; i < efuseCombo->count(); ++i) efuseShown << efuseCombo->itemText(i);
  if (efuse != efuseShown) {
    efuseCombo->clear();
    efuseCombo->addItems(efuse);
    int widest = 0;
    const QFontMetrics fm(efuseCombo->font());
    for (const QString& n : efuse) widest = std::max(widest, fm.horizontalAdvance(n) + fm.averageCharWidth());
    efuseCombo->view()->setMinimumWidth(widest + 20);
  }
  efuseCombo->setCurrentIndex(st.efuseSelection);
  if (st.progressGen != renderedProgressGen_) {
    renderedProgressGen_ = st.progressGen;
    if (st.progressMax > 0) progress->setRange(0, static_cast<int>(std::min<uint32_t>(st.progressMax, INT32_MAX)));
    progress->setValue(static_cast<int>(st.progressPos));
  }
  if (st.listGen != renderedListGen_) {
    renderedListGen_ = st.listGen;
    listModel_->reload();
  }
  if (st.cellEditorVisible) {
    if (!cellEditor->isVisible()) {
      cellEditor->setText(q(st.cellEditorText));
      placeCellEditor();
      cellEditor->show();
    }
  } else {
    cellEditor->hide();
  }
  if (st.panelShown != panelShownRendered_) setPanelShown(st.panelShown);
  rendering_ = false;
}

void MainWindow::placeCellEditor() {
  const MainViewState& st = ctl_->state();
  const QModelIndex idx = listModel_->index(st.editRow, st.editColumn);
  // Over the cell and its grid lines, cut to the list's viewport.
  list->scrollTo(idx);
  const QPoint origin = list->viewport()->mapTo(client_, QPoint(0, 0));
  const QRect cell = list->visualRect(idx).translated(origin).adjusted(-1, -1, 1, 1);
  cellEditor->setGeometry(cell.intersected(QRect(origin, list->viewport()->size())));
}

void MainWindow::setPanelShown(bool shown) {
  panelShownRendered_ = shown;
  const int w = kClientWidth + (shown ? kMoreWidth : 0);
  const int h = kClientHeight + (shown ? kMoreHeight : 0);
  client_->setFixedSize(w, h);
  if (shown) {
    const int x = logEdit->frameGeometry().width() + 59;
    panelArea->setGeometry(x, 0, w - x, h);
    panelArea->show();
  } else {
    panelArea->hide();
  }
  adjustSize();
}

void MainWindow::onTimer(int id) {
  run([this, id] { ctl_->onTimer(id, isVisible()); });
}

bool MainWindow::handleKey(QObject* obj, QKeyEvent* k) {
  auto* w = qobject_cast<QWidget*>(obj);
  if (!w || w->window() != this) return false;
  QWidget* focus = QApplication::focusWidget();
  if (focus ? w != focus : w != this) return false;
  const bool ctrl = k->modifiers() & Qt::ControlModifier;
  switch (k->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      run([this] { ctl_->onSendCmd(); });
      return true;  // never a new line, a commit or a default button
    case Qt::Key_Escape:
      close();
      return true;
    case Qt::Key_A:
      if (!ctrl) return false;
      // Ctrl+A selects in the log and the command edit only; elsewhere it selects nothing.
      if (w == logEdit || w == commandEdit) static_cast<QPlainTextEdit*>(w)->selectAll();
      return true;
    case Qt::Key_B:
      if (ctrl) run([this] { ctl_->onKeyCtrlB(); });
      return false;
    case Qt::Key_C:
      if (ctrl) run([this] { ctl_->onKeyCtrlC(); });
      return false;
    default:
      return false;
  }
}

bool MainWindow::eventFilter(QObject* obj, QEvent* e) {
  if (e->type() == QEvent::KeyPress && handleKey(obj, static_cast<QKeyEvent*>(e))) return true;
  if (obj == eraseCombo && e->type() == QEvent::FocusIn && ctl_->isBusy()) {
    client_->setFocus();
    QTimer::singleShot(0, this, [this] { ctl_->onEraseModeFocusBusy(); });
  }
  if (obj == cellEditor && e->type() == QEvent::FocusOut && cellEditor->isVisible())
    run([this] { ctl_->commitCellEdit(s(cellEditor->text())); });
  if (obj == list && e->type() == QEvent::FocusOut) run([this] { ctl_->onListKillFocus(); });
  if (obj == list->viewport() && e->type() == QEvent::MouseButtonDblClick) {
    openCellEditor(list->indexAt(static_cast<QMouseEvent*>(e)->position().toPoint()));
    return true;  // no selection by word, no editing of Qt's own
  }
  return QMainWindow::eventFilter(obj, e);
}

void MainWindow::closeEvent(QCloseEvent* e) {
  timers_->stopTimer(kStartupTimerId);
  e->accept();
}

}  // namespace zgui
