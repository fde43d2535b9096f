/*
 * Builds the main window from a table of control specs, then adds the menu, a timer host and a
 * MainController, and sends every user action through run(). run() has readControls copy every
 * widget value into the controller's MainViewState, runs the handler, then has render push the
 * state back into the widgets. While render writes widgets, rendering_ turns run() into a no-op,
 * so signals raised by rendering never reach the controller. The prompter and the engine are
 * either supplied by the caller or made and owned here. An application-wide event filter handles
 * keys, focus changes and double-clicks on the list, and generation counters limit list resets and
 * progress updates to real changes.
 */
#include "zgui/qt/main_window.hpp"

#include <QActionGroup>
#include <QApplication>
#include <QButtonGroup>
#include <QLayout>
#include <QVBoxLayout>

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
// Client area size in pixels; setPanelShown adds the More sizes when the side panel is shown.
constexpr int kClientWidth = 635, kClientHeight = 666;
constexpr int kMoreWidth = 700, kMoreHeight = 120;
}  // namespace

MainWindow::MainWindow(Options o) {
  setObjectName("dlg137");
  // A supplied prompter is borrowed, not owned; otherwise the window owns one parented to itself.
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
  // Timer callbacks reach the controller through onTimer and therefore through run().
  timers_ = new QtTimerHost(this, [this](int id) { onTimer(id); });
  // The panel widget is moved into panelArea, which stays hidden until setPanelShown shows it.
  if (o.panelWidget) {
    o.panelWidget->setParent(panelArea);
    auto* box = new QVBoxLayout(panelArea);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(o.panelWidget);
  }

  // The sink must exist before the engine, because makeEngine receives pointers to it and to log_.
  sink_ = std::make_unique<WindowEngineSink>(this, progress, prompter_);
  if (o.engine) {
    engine_ = o.engine;
  } else if (o.makeEngine) {
    ownEngine_ = o.makeEngine(sink_.get(), &log_);
    engine_ = ownEngine_.get();
  }
  // With neither an engine nor a factory, or a factory that returns null, construction throws
  // before any controller exists.
  if (!engine_) throw std::invalid_argument("MainWindow: no engine");
  // The mirror is owned by logEdit as its QObject parent.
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
  // Order matters: handlers are connected, init fills the state, and render then pushes that state
  // into the widgets before the window is shown.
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
  // The filter sees events for every widget in the application; handleKey and eventFilter then
  // keep only the ones that belong to this window.
  qApp->installEventFilter(this);
}

MainWindow::~MainWindow() {
  // The filter is removed first, so no event reaches members that are being torn down.
  qApp->removeEventFilter(this);
  // The engine goes first: its threads stop before the log view and sink they report to.
  ownEngine_.reset();
  // The list model reads the controller, which as a member goes before the child widgets: the
  // widgets still ask the model for its rows while they are hidden and destroyed.
  delete listModel_;
  listModel_ = nullptr;
}

namespace {
using K = MainWindow::ControlKind;
// Each kControls row gives id, kind, caption, then x, y, width and height in dialog units for
// dluRect, and whether it starts shown; Ctl::Static rows are plain labels and may repeat.
constexpr bool kShown = true, kHidden = false;
// The dialog template's controls in its order (which is the focus order).
constexpr MainWindow::ControlSpec kControls[] = {
    {Ctl::Static, K::Label, "COM:", 25, 16, 23, 8, kShown},
    {Ctl::Com, K::PortList, "", 53, 14, 48, 14, kShown},
    {Ctl::Connect, K::Button, "Connect", 110, 13, 50, 14, kShown},
    {Ctl::AutoBurn, K::Check, "Auto burn", 170, 15, 48, 10, kShown},
    {Ctl::AlwaysClear, K::Check, "Always clear", 222, 15, 56, 10, kShown},
    {Ctl::Version, K::Label, "", 24, 3, 385, 8, kShown},
    {Ctl::SelectFile, K::Button, "Select file", 23, 31, 50, 14, kShown},
    {Ctl::FilePath, K::Edit, "", 75, 31, 218, 14, kShown},
    {Ctl::Delete, K::Button, "Delete", 297, 30, 50, 14, kShown},
    {Ctl::ImportEfuse, K::Button, "Import Efuse", 23, 46, 50, 14, kShown},
    {Ctl::Efuse, K::Combo, "", 75, 47, 70, 14, kShown},
    {Ctl::ReadEfuse, K::Button, "Read Efuse", 148, 46, 50, 14, kShown},
    {Ctl::SelectAll, K::Check, "Select all", 203, 48, 44, 10, kShown},
    {Ctl::EraseMode, K::Combo, "", 245, 47, 48, 14, kShown},
    {Ctl::SendFile, K::Button, "Send file", 297, 46, 50, 14, kShown},
    {Ctl::List, K::List, "", 23, 64, 375, 109, kShown},
    {Ctl::FileInfo, K::Label, "File info", 24, 174, 299, 10, kShown},
    {Ctl::Progress, K::Progress, "", 23, 186, 376, 13, kShown},
    {Ctl::Log, K::Log, "", 23, 206, 376, 124, kShown},
    {Ctl::SelectTarget, K::Button, "Select target", 22, 346, 50, 14, kShown},
    {Ctl::Target, K::Edit, "", 75, 346, 186, 14, kShown},
    {Ctl::Static, K::Label, "addr:", 264, 348, 18, 8, kShown},
    {Ctl::ExportAddr, K::Edit, "", 284, 346, 45, 14, kShown},
    {Ctl::Static, K::Label, "size:", 334, 348, 16, 8, kShown},
    {Ctl::ExportSize, K::Edit, "", 352, 346, 47, 14, kShown},
    {Ctl::Reset, K::Button, "Reset", 22, 362, 50, 14, kShown},
    {Ctl::EraseAll, K::Button, "Erase all", 77, 362, 50, 14, kShown},
    {Ctl::PerRow, K::Edit, "", 172, 366, 28, 14, kShown},
    {Ctl::CellCount, K::Edit, "", 206, 366, 29, 14, kShown},
    {Ctl::MultipleBurn, K::Button, "Multiple burn", 240, 366, 50, 14, kShown},
    {Ctl::Export, K::Button, "Export", 296, 366, 50, 14, kShown},
    {Ctl::More, K::Button, "More", 350, 366, 50, 14, kShown},
    {Ctl::CellEditor, K::Edit, "", 1, 393, 40, 14, kHidden},
    // Controls present but never shown.
    {Ctl::ReadLock, K::Button, "Read lock", 20, 377, 50, 14, kHidden},
    {Ctl::Unlock, K::Button, "Unlock", 74, 377, 50, 14, kHidden},
    {Ctl::RomBoot, K::Radio, "RomBoot", 148, 377, 45, 10, kHidden},
    {Ctl::FlashBoot, K::Radio, "FlashBoot", 193, 377, 46, 10, kHidden},
    {Ctl::Secure, K::Check, "安全连接", 354, 382, 43, 10, kHidden},
    {Ctl::Formal, K::Check, "Formal", 382, 383, 37, 10, kHidden},
    {Ctl::EfuseStart, K::Edit, "", 61, 394, 40, 14, kHidden},
    {Ctl::EfuseWidth, K::Edit, "", 105, 394, 40, 14, kHidden},
    {Ctl::Rsa, K::Radio, "RSA", 344, 394, 29, 10, kHidden},
    {Ctl::Ecc, K::Radio, "ECC", 374, 394, 29, 10, kHidden},
    {Ctl::SendCmd, K::Button, "Send cmd", 215, 396, 50, 14, kHidden},
    {Ctl::SendTarget, K::Button, "传输文件", 268, 396, 50, 14, kHidden},
    {Ctl::Add, K::Button, "Add", 289, 396, 50, 14, kHidden},
    {Ctl::Refresh, K::Button, "Refresh", 328, 396, 50, 14, kHidden},
    {Ctl::Command, K::CommandEdit, "", 0, 397, 19, 13, kHidden},
    {Ctl::HexDisplay, K::Check, "十六进制显示", 362, 400, 57, 10, kHidden},
};

// A compile-time check that every id except Ctl::Static appears exactly once (the inner count
// includes the row itself, so a unique id counts 1); a repeated id would overwrite the earlier
// widget in controls_.
constexpr bool eachIdOnce() {
  for (const auto& a : kControls) {
    int seen = 0;
    for (const auto& b : kControls) seen += a.id == b.id;
    if (a.id != Ctl::Static && seen != 1) return false;
  }
  return true;
}
static_assert(eachIdOnce(), "a control id is in the table twice");
}  // namespace

// Returns a copy of the whole table, hidden rows included.
std::vector<MainWindow::ControlSpec> MainWindow::controlTable() { return {std::begin(kControls), std::end(kControls)}; }

// An unregistered id, Ctl::Static included, throws and names the numeric id.
QWidget* MainWindow::controlWidget(Ctl id) const {
  const auto it = controls_.find(id);
  if (it == controls_.end())
    throw std::out_of_range("MainWindow: no control " + std::to_string(static_cast<int>(id)));
  return it->second;
}

void MainWindow::buildControls() {
  QWidget* c = client_;
  for (const ControlSpec& spec : kControls) {
    QWidget* w = nullptr;
    switch (spec.kind) {
      case K::Label:
        w = new QLabel(spec.text, c);
        break;
      case K::Button: {
        auto* b = new QPushButton(spec.text, c);
        b->setAutoDefault(false);
        w = b;
        break;
      }
      case K::Check:
        w = new QCheckBox(spec.text, c);
        break;
      case K::Radio:
        w = new QRadioButton(spec.text, c);
        break;
      case K::Edit:
        w = new QLineEdit(c);
        break;
      case K::Combo:
        w = new QComboBox(c);
        break;
      case K::PortList:
        // Opening the port dropdown goes through run(), so the controller sees the current widget
        // values and the refreshed port list is rendered.
        w = new PortCombo(c, [this] { run([this] { ctl_->onComDropdown(); }); });
        break;
      case K::List:
        w = new QTableView(c);
        break;
      case K::Progress:
        w = new QProgressBar(c);
        break;
      case K::Log:
        w = new ColorEdit(c);
        break;
      case K::CommandEdit:
        w = new QPlainTextEdit(c);
        break;
    }
    w->setGeometry(dluRect(spec.x, spec.y, spec.w, spec.h));
    // Static labels are neither registered nor named; every other widget's object name comes from
    // its numeric id.
    if (spec.id != Ctl::Static) controls_[spec.id] = named(w, static_cast<int>(spec.id));
    if (!spec.shown) w->hide();
  }

  version = control<QLabel>(Ctl::Version);
  comCombo = control<PortCombo>(Ctl::Com);
  connectButton = control<QPushButton>(Ctl::Connect);
  autoBurn = control<QCheckBox>(Ctl::AutoBurn);
  alwaysClear = control<QCheckBox>(Ctl::AlwaysClear);
  filePathEdit = control<QLineEdit>(Ctl::FilePath);
  efuseCombo = control<QComboBox>(Ctl::Efuse);
  selectAll = control<QCheckBox>(Ctl::SelectAll);
  eraseCombo = control<QComboBox>(Ctl::EraseMode);
  sendButton = control<QPushButton>(Ctl::SendFile);
  list = control<QTableView>(Ctl::List);
  fileInfo = control<QLabel>(Ctl::FileInfo);
  progress = control<QProgressBar>(Ctl::Progress);
  logEdit = control<ColorEdit>(Ctl::Log);
  targetEdit = control<QLineEdit>(Ctl::Target);
  addrEdit = control<QLineEdit>(Ctl::ExportAddr);
  sizeEdit = control<QLineEdit>(Ctl::ExportSize);
  perRowEdit = control<QLineEdit>(Ctl::PerRow);
  cellCountEdit = control<QLineEdit>(Ctl::CellCount);
  cellEditor = control<QLineEdit>(Ctl::CellEditor);
  romBoot = control<QRadioButton>(Ctl::RomBoot);
  flashBoot = control<QRadioButton>(Ctl::FlashBoot);
  secure = control<QCheckBox>(Ctl::Secure);
  formal = control<QCheckBox>(Ctl::Formal);
  efuseStart = control<QLineEdit>(Ctl::EfuseStart);
  efuseWidth = control<QLineEdit>(Ctl::EfuseWidth);
  rsa = control<QRadioButton>(Ctl::Rsa);
  ecc = control<QRadioButton>(Ctl::Ecc);
  commandEdit = control<QPlainTextEdit>(Ctl::Command);

  // Item order matters: the index converts to and from the erase mode through EraseModeOf and
  // ToInt.
  eraseCombo->addItems({"nomal", "erase all", "no erase"});
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  // Qt's own editing is off; a double-click opens cellEditor through eventFilter instead.
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list->setShowGrid(true);
  list->verticalHeader()->hide();
  list->verticalHeader()->setDefaultSectionSize(18);
  list->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  progress->setTextVisible(false);
  progress->setRange(0, 100);
  progress->setValue(0);
  logEdit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Two radio groups.
  auto* bootGroup = new QButtonGroup(c);
  // readControls checks flashBoot and ecc directly, so these group ids serve only to make each
  // pair exclusive.
  bootGroup->addButton(romBoot, 0);
  bootGroup->addButton(flashBoot, 1);
  auto* keyGroup = new QButtonGroup(c);
  keyGroup->addButton(rsa, 0);
  keyGroup->addButton(ecc, 1);
  // Created last in the client, panelArea stacks above the earlier siblings it overlaps.
  panelArea = new QWidget(c);
  panelArea->setObjectName("panelArea");  // holds the panel (dlg136)
  panelArea->hide();
}

void MainWindow::buildMenu() {
  QMenu* setting = menuBar()->addMenu("Setting");
  // Action object names are "act" followed by the MenuCmd number.
  auto name = [](QAction* a, MenuCmd id) { a->setObjectName(QStringLiteral("act%1").arg(static_cast<int>(id))); };
  // Every action's trigger goes through run(h), like button clicks.
  auto add = [this, name](QMenu* m, const char* t, MenuCmd id, std::function<void()> h) {
    QAction* a = m->addAction(t);
    name(a, id);
    connect(a, &QAction::triggered, this, [this, h] { run(h); });
    return a;
  };
  add(setting, "Com settings", MenuCmd::ComSettings, [this] { ctl_->onComSetting(); });
  add(setting, "Import loader", MenuCmd::ImportLoader, [this] { ctl_->onImportLoader(); });
  QMenu* interval = setting->addMenu("Burn interval");
  act2ms = add(interval, "2MS", MenuCmd::Interval2ms, [this] { ctl_->onInterval(2); });
  act10ms = add(interval, "10MS", MenuCmd::Interval10ms, [this] { ctl_->onInterval(10); });
  // Only one interval stays checked; render also sets both from intervalMs.
  auto* group = new QActionGroup(this);
  group->setExclusive(true);
  for (QAction* a : {act2ms, act10ms}) {
    a->setCheckable(true);
    group->addAction(a);
  }
  add(setting, "Import config", MenuCmd::ImportConfig, [this] { ctl_->onImportConfig(); });
  add(setting, "Save config", MenuCmd::SaveConfig, [this] { ctl_->onSaveConfig(); });
  // The Help menu is added empty; About is a separate action directly on the menu bar.
  menuBar()->addMenu("Help");
  QAction* about = menuBar()->addAction("About");
  name(about, MenuCmd::About);
  // About calls the prompter directly, with no read or render around it.
  connect(about, &QAction::triggered, this, [this] { prompter_->about(); });
}

void MainWindow::wire() {
  // clicked fires on user clicks but not on render's setChecked, so rendering never triggers these
  // handlers.
  auto onClick = [this](Ctl id, std::function<void()> h) {
    connect(control<QAbstractButton>(id), &QAbstractButton::clicked, this, [this, h] { run(h); });
  };
  MainController& c = *ctl_;
  onClick(Ctl::Connect, [&c] { c.onConnect(); });
  onClick(Ctl::Refresh, [&c] { c.onRefresh(); });
  onClick(Ctl::SendCmd, [&c] { c.onSendCmd(); });
  onClick(Ctl::RomBoot, [&c] { c.onBootMode(zentor::BootMode::kRomBoot); });
  onClick(Ctl::FlashBoot, [&c] { c.onBootMode(zentor::BootMode::kFlashBoot); });
  onClick(Ctl::Rsa, [&c] { c.onKeyType(zentor::KeyType::kRsa); });
  onClick(Ctl::Ecc, [&c] { c.onKeyType(zentor::KeyType::kEcc); });
  // By the time this runs, readControls has already copied the new checked state into the state as
  // well.
  onClick(Ctl::Secure, [this, &c] { c.onSecure(secure->isChecked()); });
  onClick(Ctl::More, [&c] { c.onMore(); });
  onClick(Ctl::SelectFile, [&c] { c.onSelectFile(); });
  onClick(Ctl::Add, [&c] { c.onAdd(); });
  onClick(Ctl::Delete, [&c] { c.onDelete(); });
  onClick(Ctl::SendFile, [&c] { c.onSendFile(); });
  onClick(Ctl::SendTarget, [&c] { c.onSendTarget(); });
  onClick(Ctl::Reset, [&c] { c.onReset(); });
  onClick(Ctl::EraseAll, [&c] { c.onEraseAll(); });
  onClick(Ctl::Export, [&c] { c.onExport(); });
  onClick(Ctl::ReadEfuse, [&c] { c.onReadEfuse(); });
  onClick(Ctl::ImportEfuse, [&c] { c.onImportEfuse(); });
  onClick(Ctl::SelectTarget, [&c] { c.onSelectTarget(); });
  onClick(Ctl::MultipleBurn, [&c] { c.onMultipleBurn(); });
  onClick(Ctl::ReadLock, [&c] { c.onReadLock(); });
  onClick(Ctl::Unlock, [&c] { c.onUnlock(); });
  onClick(Ctl::SelectAll, [this, &c] { c.onSelectAll(selectAll->isChecked()); });
  onClick(Ctl::Formal, [this, &c] { c.onFormal(formal->isChecked()); });
  // activated reports only user choices, not render's setCurrentIndex, whose signals are blocked
  // anyway.
  connect(eraseCombo, qOverload<int>(&QComboBox::activated), this,
          [this](int sel) { run([this, sel] { ctl_->onEraseModeChanged(zentor::EraseModeOf(sel)); }); });
  // These filters drive the busy check on the erase combo, the cell editor commit, the list's
  // focus-out and the double-click editing.
  eraseCombo->installEventFilter(this);
  cellEditor->installEventFilter(this);
  list->installEventFilter(this);
  list->viewport()->installEventFilter(this);
}

// A double-click off any cell gives an invalid index and does nothing. If beginCellEdit opens an
// edit, the render inside run() has already placed and shown the editor; raise and focus follow.
void MainWindow::openCellEditor(const QModelIndex& i) {
  if (!i.isValid()) return;
  bool opened = false;
  run([&] { opened = ctl_->beginCellEdit(static_cast<size_t>(i.row()), i.column()); });
  if (opened) {
    cellEditor->raise();
    cellEditor->setFocus();
  }
}

// Every field is copied unconditionally, so a state value changed outside run() and not yet
// rendered is overwritten by what the widget shows.
void MainWindow::readControls() {
  MainViewState& st = ctl_->state();
  st.comSelection = comCombo->currentIndex();
  st.comText = s(comCombo->currentText());
  st.options.autoBurn = autoBurn->isChecked();
  st.alwaysClear = alwaysClear->isChecked();
  st.selectAll = selectAll->isChecked();
  st.options.formal = formal->isChecked();
  st.options.secureConnect = secure->isChecked();
  // If flashBoot is unchecked, the mode is RomBoot even when neither radio is checked; likewise
  // the key type is RSA unless ecc is checked.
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
  // Calls made while render is updating widgets are dropped, handler included, so a caller's
  // result flag keeps its initial value.
  if (rendering_) return;
  readControls();
  handler();
  render();
}

void MainWindow::render() {
  rendering_ = true;
  const MainViewState& st = ctl_->state();
  // The three combos stay blocked for the whole render; the blockers restore their signals on
  // return.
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
  // intervalMs 2 checks 2MS; any other value, such as 10 or 5, checks 10MS.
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
  // The combo is rebuilt only when its names differ, so its selection and open popup are not reset
  // on every render. The popup is made as wide as the widest name plus one average character, plus
  // 20 px.
  if (efuse != efuseShown) {
    efuseCombo->clear();
    efuseCombo->addItems(efuse);
    int widest = 0;
    const QFontMetrics fm(efuseCombo->font());
    for (const QString& n : efuse) widest = std::max(widest, fm.horizontalAdvance(n) + fm.averageCharWidth());
    efuseCombo->view()->setMinimumWidth(widest + 20);
  }
  efuseCombo->setCurrentIndex(st.efuseSelection);
  // Progress changes only with progressGen; a progressMax of 0 keeps the previous range, and
  // larger values are clamped to INT32_MAX to fit the bar's int range.
  if (st.progressGen != renderedProgressGen_) {
    renderedProgressGen_ = st.progressGen;
    if (st.progressMax > 0) progress->setRange(0, static_cast<int>(std::min<uint32_t>(st.progressMax, INT32_MAX)));
    progress->setValue(static_cast<int>(st.progressPos));
  }
  // A model reset clears the view's selection, so it happens only when listGen changes.
  if (st.listGen != renderedListGen_) {
    renderedListGen_ = st.listGen;
    listModel_->reload();
  }
  if (st.cellEditorVisible) {
    // Text and position are set only as the editor goes from hidden to shown, so later renders do
    // not overwrite what the user is typing.
    if (!cellEditor->isVisible()) {
      cellEditor->setText(q(st.cellEditorText));
      placeCellEditor();
      cellEditor->show();
    }
  } else {
    cellEditor->hide();
  }
  // The window is resized only when the panel's shown state actually changes.
  if (st.panelShown != panelShownRendered_) setPanelShown(st.panelShown);
  rendering_ = false;
}

void MainWindow::placeCellEditor() {
  const MainViewState& st = ctl_->state();
  const QModelIndex idx = listModel_->index(st.editRow, st.editColumn);
  // Over the cell and its grid lines, cut to the list's viewport.
  list->scrollTo(idx);
  // cellEditor is a child of client_, so the viewport's origin is mapped into client_ coordinates.
  // For example, a cell at (10,18) sized 50×18 in a viewport at (40,90) becomes (50,108), then
  // (49,107) sized 52×20 before clipping.
  const QPoint origin = list->viewport()->mapTo(client_, QPoint(0, 0));
  const QRect cell = list->visualRect(idx).translated(origin).adjusted(-1, -1, 1, 1);
  cellEditor->setGeometry(cell.intersected(QRect(origin, list->viewport()->size())));
}

void MainWindow::setPanelShown(bool shown) {
  panelShownRendered_ = shown;
  // Shown gives 1335×786; hidden gives 635×666.
  const int w = kClientWidth + (shown ? kMoreWidth : 0);
  const int h = kClientHeight + (shown ? kMoreHeight : 0);
  client_->setFixedSize(w, h);
  if (shown) {
    // The panel starts 59 px past the log view's frame width and fills the rest of the widened
    // client; adjustSize then fits the window to the new fixed client size.
    const int x = logEdit->frameGeometry().width() + 59;
    panelArea->setGeometry(x, 0, w - x, h);
    panelArea->show();
  } else {
    panelArea->hide();
  }
  adjustSize();
}

void MainWindow::onTimer(int id) {
  // The controller also learns whether the window is currently visible.
  run([this, id] { ctl_->onTimer(id, isVisible()); });
}

bool MainWindow::handleKey(QObject* obj, QKeyEvent* k) {
  auto* w = qobject_cast<QWidget*>(obj);
  // Keys aimed at other windows pass through untouched.
  if (!w || w->window() != this) return false;
  QWidget* focus = QApplication::focusWidget();
  // An unhandled key event travels up to parent widgets, and this filter would see it again at
  // each one. Handling it only for the focused widget, or for the window when nothing has focus,
  // acts on each key once.
  if (focus ? w != focus : w != this) return false;
  const bool ctrl = k->modifiers() & Qt::ControlModifier;
  switch (k->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Return in any focused widget of this window, edits included, sends the command.
      run([this] { ctl_->onSendCmd(); });
      return true;  // never a new line, a commit or a default button
    case Qt::Key_Escape:
      // Escape closes the window through closeEvent, which accepts.
      close();
      return true;
    case Qt::Key_A:
      if (!ctrl) return false;
      // Ctrl+A selects in the log and the command edit only; elsewhere it selects nothing.
      if (w == logEdit || w == commandEdit) static_cast<QPlainTextEdit*>(w)->selectAll();
      // Ctrl+A is consumed even where it selects nothing.
      return true;
    case Qt::Key_B:
      // Ctrl+B and Ctrl+C return false after their handler, so the widget still gets the key, for
      // example to copy text in the log.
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
  // While the controller is busy, focus is pushed off the erase combo and the controller is told
  // on the next event-loop turn, after the focus change has finished; the event itself continues.
  if (obj == eraseCombo && e->type() == QEvent::FocusIn && ctl_->isBusy()) {
    client_->setFocus();
    QTimer::singleShot(0, this, [this] { ctl_->onEraseModeFocusBusy(); });
  }
  // Leaving the visible cell editor commits its text; the render inside run() hides the editor if
  // the controller clears cellEditorVisible.
  if (obj == cellEditor && e->type() == QEvent::FocusOut && cellEditor->isVisible())
    run([this] { ctl_->commitCellEdit(s(cellEditor->text())); });
  if (obj == list && e->type() == QEvent::FocusOut) run([this] { ctl_->onListKillFocus(); });
  if (obj == list->viewport() && e->type() == QEvent::MouseButtonDblClick) {
    // The position is in viewport coordinates, which is what indexAt expects.
    openCellEditor(list->indexAt(static_cast<QMouseEvent*>(e)->position().toPoint()));
    return true;  // no selection by word, no editing of Qt's own
  }
  return QMainWindow::eventFilter(obj, e);
}

void MainWindow::closeEvent(QCloseEvent* e) {
  // The startup timer stops before the close is accepted, so it never fires into a closing window.
  timers_->stopTimer(kStartupTimerId);
  e->accept();
}

}  // namespace zgui
