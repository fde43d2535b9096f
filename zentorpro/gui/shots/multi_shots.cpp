// Pictures of the eight-port panel and the multiple-burn window: `zentor_multi_shots --out DIR`.
// Offscreen, from real runs: frame engines burn into simulated boards on pseudo-terminals, so
// every picture shows a state the live windows reach.
#include <QApplication>
#include <QDir>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "shot_save.hpp"
#include "zgui/burn_ctrl_engine.hpp"
#include "zgui/pane_model.hpp"
#include "zgui/qt/close_confirm_dialog.hpp"
#include "zgui/qt/dialog_units.hpp"
#include "zgui/qt/eight_port_panel.hpp"
#include "zgui/qt/main_controller_owner.hpp"
#include "zgui/qt/main_window.hpp"
#include "zgui/qt/multiple_burn_window.hpp"
#include "zguitest/jig_rig.hpp"
#include "zguitest/multi_fakes.hpp"
#include "zguitest/qt_wait.hpp"

using namespace zgui;
using namespace zguitest;

namespace {

QString outDir;
bool failed = false;

void save(QWidget* w, const QString& file) {
  if (!zguishots::saveShot(w, outDir, file, "zentor_multi_shots")) failed = true;
}

// Waits with the event loop running; a state that never comes fails the run.
template <class F>
void await(const char* what, F cond, int ms = 30000) {
  if (waitFor(cond, ms)) return;
  std::fprintf(stderr, "zentor_multi_shots: no %s\n", what);
  failed = true;
}

bool startsWith(const PaneModel& p, const std::string& word) { return p.text().rfind(word, 0) == 0; }

// A prompter that logs what it would show and answers yes.
class LoggingPrompter : public ScriptedPrompter {
 public:
  bool yesNo(const std::string&, const std::string&) override { return true; }
  bool okCancel(const std::string&, const std::string&) override { return true; }
  void info(const std::string& t, const std::string&, Icon) override { std::fprintf(stderr, "info: %s\n", t.c_str()); }
  void notifyLater(const std::string& t) override { std::fprintf(stderr, "note: %s\n", t.c_str()); }
};

// The main window with its panel: the package chosen in the window, eight rows on eight boards.
void mainWithPanel() {
  HomeDir home;
  JigRig rig(400000, 30000);
  // Rows 0-2 burn and pass, row 3's board refuses the second image, row 4's board is slow (it
  // is still burning in the picture), row 5's board never answers the handshake, row 6 is
  // left unconnected, row 7's board is not in place yet.
  const std::vector<std::vector<std::string>> boards = {
      {}, {}, {}, {"--refuse-command", "1", "--silent-after-fail"}, {"--block-delay", "200"},
      {"--silent-connect"}, {}, {"--start-removed"}};
  for (int k = 0; k < 8; ++k) {
    std::vector<std::string> args = {"--chip-code", "33"};
    args.insert(args.end(), boards[k].begin(), boards[k].end());
    rig.board(k + 1, args);
  }
  LoggingPrompter prompter;
  PanelController::Deps pd;
  pd.prompter = &prompter;
  PanelController panelCtl(pd);
  panelCtl.createEngines(2);
  MainWindow::Options o;
  o.makeEngine = burnCtrlEngineFactory();
  o.prompter = &prompter;
  o.panel = &panelCtl;
  MainWindow w(o);
  MainControllerOwner owner(w.controller());
  panelCtl.setOwner(&owner);
  auto* panel = new EightPortPanel(panelCtl, w.panelArea);
  prompter.files.push_back(rig.pkgPath);
  w.run([&] { w.controller().onSelectFile(); });
  w.run([&] { w.controller().onMore(); });
  panel->show();
  for (int k = 0; k < 8; ++k) panelCtl.row(k).ports.selectExact("COM" + std::to_string(k + 1));
  panel->render();
  save(&w, "main_panel_idle.png");

  for (int k = 0; k < 8; ++k)
    if (k != 6) QTest::mouseClick(panel->rows[k].connect, Qt::LeftButton);
  await("panel results", [&] {
    return startsWith(panelCtl.row(0).pane, "PASS") && startsWith(panelCtl.row(1).pane, "PASS") &&
           startsWith(panelCtl.row(2).pane, "PASS") && startsWith(panelCtl.row(3).pane, "Fail") &&
           panelCtl.row(4).pane.snapshot().progressPos > 0;
  });
  save(&w, "main_panel.png");
  for (int k = 0; k < 8; ++k)
    if (panelCtl.rowConnected(k)) panelCtl.toggleConnect(k);
  // The package gone: "Connect all" is refused, and no row goes on showing its last result.
  std::filesystem::remove(rig.pkgPath);
  QTest::mouseClick(static_cast<QPushButton*>(byId(panel, 1061)), Qt::LeftButton);
  await("idle rows after a refused Connect all", [&] {
    for (int k = 0; k < 8; ++k)
      if (!panelCtl.row(k).pane.text().empty()) return false;
    return true;
  });
  save(&w, "main_panel_refused.png");
  panelCtl.setOwner(nullptr);
}

std::unique_ptr<MultipleBurnWindow> window(const MultiBurnSettings& s, LoggingPrompter& prompter,
                                           const std::string& logDir) {
  MultipleBurnWindow::Options o;
  o.prompter = &prompter;
  o.logFolder = logDir;
  o.confirmClose = [] { return true; };
  auto w = std::make_unique<MultipleBurnWindow>(s, o);
  w->init();
  return w;
}

// A jig of 20 positions with six boards in it: the grid before and after "Connect all", a
// round in which one board refuses an image, and "Disconnect all".
void multipleBurn() {
  HomeDir home;
  JigRig rig;
  for (int com = 1; com <= 6; ++com) {
    std::vector<std::string> args = {"--start-removed", "--chip-code", "33"};
    if (com == 4) args.insert(args.end(), {"--refuse-command", "2", "--silent-after-fail"});
    rig.board(com, args);
  }
  ztest::TempDir logDir;
  LoggingPrompter prompter;
  MultiBurnSettings s;
  s.cellCount = 20;
  s.cellsPerRow = 10;
  s.binList = rig.list;
  s.options.confirmSleepTimeout = 20;
  s.options.confirmWaitTimeout = 500;
  {
    auto w = window(s, prompter, logDir.path());
    w->resize(1600, 900);
    w->show();
    w->resize(1600, 900);
    save(w.get(), "multiburn_idle.png");

    MultiBurnController& ctl = w->controller();
    // The moment after "Connect all", before the cells' first reports are handled.
    ctl.onConnectAll();
    w->render();
    zguishots::saveShot(w.get(), outDir, "multiburn_connecting.png", "zentor_multi_shots", false);
    await("waiting cells", [&] {
      for (uint32_t i = 0; i < 6; ++i)
        if (ctl.cell(i).status.text() != "Waiting") return false;
      return true;
    });
    save(w.get(), "multiburn_waiting.png");

    for (int com = 1; com <= 6; ++com) rig.at(com).command("insert");
    await("a whole round", [&] { return ctl.jig().totalTested == 6; });
    await("painted results", [&] {
      return w->passed->toPlainText() == "5" && w->failed->toPlainText() == "1" &&
             startsWith(ctl.cell(0).status, "PASS") && startsWith(ctl.cell(3).status, "Fail");
    });
    save(w.get(), "multiburn_run.png");
    // A passed cell is painted in its green.
    const QImage cell = w->cells[0]->status->grab().toImage();
    if (QColor(cell.pixel(cell.width() - 4, cell.height() - 4)) != QColor(0, 176, 80)) {
      std::fprintf(stderr, "zentor_multi_shots: the PASS cell is not #00b050\n");
      failed = true;
    }
    QTest::mouseClick(w->disconnectAll, Qt::LeftButton);
    save(w.get(), "multiburn_stopped.png");
    // The package gone: "Connect all" is refused; the cells show idle, the counters stay.
    std::filesystem::remove(rig.pkgPath);
    QTest::mouseClick(w->connectAll, Qt::LeftButton);
    await("idle cells after a refused Connect all", [&] {
      for (uint32_t i = 0; i < 6; ++i)
        if (!ctl.cell(i).status.text().empty()) return false;
      return true;
    });
    save(w.get(), "multiburn_refused.png");
  }
  {
    s.cellCount = 25;
    auto w = window(s, prompter, logDir.path());
    w->resize(1200, 700);
    w->show();
    w->resize(1200, 700);
    save(w.get(), "multiburn_resized.png");
  }
  CloseConfirmDialog confirm;
  save(&confirm, "close_confirm.png");
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  QApplication::setStyle("Fusion");
  const QStringList args = app.arguments();
  const int i = args.indexOf("--out");
  outDir = i >= 0 && i + 1 < args.size() ? args[i + 1] : QStringLiteral("screenshots");
  QDir().mkpath(outDir);
  applyDialogFont();
  mainWithPanel();
  multipleBurn();
  return failed ? 1 : 0;
}
