// Pictures of the eight-port panel and the multiple-burn window: `zentor_multi_shots --out DIR`.
// Offscreen; recording engines stand in for the boards and the models are filled by hand.
#include <QApplication>
#include <QDir>
#include <QTest>
#include <cstdio>
#include <filesystem>

#include "multi_fakes.hpp"
#include "shot_save.hpp"
#include "zgui/qt/main_window.hpp"
#include "zgui/qt/multi_views.hpp"

using namespace zgui;
using namespace zguitest;

namespace {

QString outDir;
bool failed = false;

void save(QWidget* w, const QString& file) {
  if (!zguishots::saveShot(w, outDir, file, "zentor_multi_shots")) failed = true;
}

using namespace zentor::status_colour;

void mainWithPanel() {
  ScriptedPrompter prompter;
  FakeFactory factory;
  PanelController::Deps pd;
  pd.makeEngine = factory.make();
  pd.prompter = &prompter;
  pd.listPorts = [] { return std::vector<std::string>{"COM3", "COM4", "COM5", "COM6", "COM7", "COM8", "COM9", "COM10"}; };
  PanelController panelCtl(pd);
  panelCtl.createEngines(2);
  MainWindow::Options o;
  o.prompter = &prompter;
  o.panel = &panelCtl;
  MainWindow w(o);
  auto* panel = new EightPortPanel(panelCtl, w.panelArea);
  prompter.answers = {true};  // "Com will disconnect ..."
  w.run([&] { w.controller().onMore(); });
  panelCtl.refreshAllCom();
  for (int k = 0; k < 8; ++k) panelCtl.row(k).ports.selection = k;
  struct {
    const char* word;
    uint32_t bk, fg, pos;
  } looks[] = {{"PASS", kPassGreen, kWhite, 100}, {"Doing", kDoingYellow, kBlack, 45},  {"Waiting", kWhite, kBlack, 0},
               {"Fail", kFailRed, kWhite, 70},    {"PASS", kPassGreen, kWhite, 100},  {"Doing", kDoingYellow, kBlack, 20},
               {"", kWhite, kBlack, 60},          {"Waiting", kWhite, kBlack, 0}};
  for (int k = 0; k < 8; ++k) {
    PaneModel& p = panelCtl.row(k).pane;
    p.setStatus(looks[k].word, looks[k].bk, looks[k].fg);
    p.setProgressRange(100);
    p.setProgressPos(looks[k].pos);
    if (k % 2 == 1 || k == 6) panelCtl.row(k).connectCaption = "Disconnect";
  }
  panelCtl.row(6).pane.setText("Connecting...\r\nconnect success\r\nSending loader.bin\r\nprogress[60.00%]\r\n");
  panel->render();
  panel->show();
  save(&w, "main_panel.png");
}

std::unique_ptr<MultipleBurnWindow> window(MultiBurnSettings& s, ScriptedPrompter& prompter, FakeFactory& factory,
                                           FakeClock& clock, const std::string& logDir) {
  MultipleBurnWindow::Options o;
  o.prompter = &prompter;
  o.makeEngine = factory.make();
  o.clock = &clock;
  o.logFolder = logDir;
  o.confirmClose = [] { return true; };
  auto w = std::make_unique<MultipleBurnWindow>(s, o);
  w->init();
  return w;
}

void multipleBurn(const std::string& work) {
  // Ports COM1..COM12: sorted as the lists sort them, COM10 comes before COM2.
  for (int n = 1; n <= 12; ++n) {
    const std::string link = work + "/ports/COM" + std::to_string(n);
    std::filesystem::create_symlink("/dev/null", link);
  }
  MultiBurnSettings s;
  s.cellCount = 20;
  s.cellsPerRow = 10;
  s.binList.resize(1);
  s.binList[0].path = "/home/line/firmware/zentor-demo-1.2.0.fwpkg";
  ScriptedPrompter prompter;
  FakeFactory factory;
  FakeClock clock;
  {
    auto w = window(s, prompter, factory, clock, work);
    w->resize(1600, 900);
    w->show();
    w->resize(1600, 900);
    save(w.get(), "multiburn_idle.png");

    // A round: 20 cells wait, 40 boards start over two batches' worth of counts.
    auto& ctl = w->controller();
    for (uint32_t i = 0; i < 20; ++i) ctl.onResult(-3);
    for (int i = 0; i < 40; ++i) ctl.onResult(-2);
    for (int i = 0; i < 40; ++i) ctl.onResult(i % 13 == 5 ? 15 : 0);
    clock.mono += 65000;
    ctl.onTimer(kElapsedTimerId);
    struct {
      const char* word;
      uint32_t bk, fg;
      bool text;
    } looks[] = {{"Connecting...\r\n", kWhite, kBlack, true}, {"Waiting", kWhite, kBlack, false},
                 {"Doing", kDoingYellow, kBlack, false},       {"PASS", kPassGreen, kWhite, false},
                 {"Fail", kFailRed, kWhite, false},            {"Stop", kWhite, kBlack, true}};
    for (uint32_t i = 0; i < 20; ++i) {
      const auto& l = looks[i % 6];
      if (l.text) ctl.cell(i).status.setText(l.word);
      else ctl.cell(i).status.setStatus(l.word, l.bk, l.fg);
    }
    w->render();
    save(w.get(), "multiburn_run.png");
  }
  {
    s.cellCount = 25;
    auto w = window(s, prompter, factory, clock, work);
    w->resize(1200, 700);
    w->show();
    w->resize(1200, 700);
    for (uint32_t i = 0; i < 25; ++i) w->controller().cell(i).status.setStatus("Waiting", kWhite, kBlack);
    save(w.get(), "multiburn_resized.png");
  }
  CloseConfirmDialog confirm;
  save(&confirm, "close_confirm.png");
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ztest::TempDir work("zentor-multi-shots");
  ::setenv("ZENTOR_HOME", work.file("home").c_str(), 1);
  ::setenv("ZENTOR_PORTS_DIR", work.file("ports").c_str(), 1);
  std::filesystem::create_directories(work.file("ports"));
  QApplication app(argc, argv);
  QApplication::setStyle("Fusion");
  const QStringList args = app.arguments();
  const int i = args.indexOf("--out");
  outDir = i >= 0 && i + 1 < args.size() ? args[i + 1] : QStringLiteral("screenshots");
  QDir().mkpath(outDir);
  applyDialogFont();
  mainWithPanel();
  multipleBurn(work.path());
  return failed ? 1 : 0;
}
