// gui_burn_bench: does the main window slow the burn down? On a paced simulated line, the same
// package burned from the main window (offscreen, Connect to the closing banner) and by the
// engine alone; the window's worst event-loop stall; the same on a noisy board that prints about
// 1 MiB of console text during the transfer; and the cost of re-reading the image list before a
// burn against one read of the package. Prints ratios; asserts nothing.
#include <QApplication>
#include <QElapsedTimer>
#include <QTextDocument>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <unistd.h>

#include "enginetest/engine_rig.hpp"
#include "pkggen/pkg_builder.hpp"
#include "zentor/engine/engine_state.hpp"
#include "zgui/burn_ctrl_engine.hpp"
#include "zgui/main_controller.hpp"
#include "zgui/qt/dialog_units.hpp"
#include "zgui/qt/main_window.hpp"
#include "zguitest/qt_wait.hpp"
#include "ztest/ports_dir.hpp"

using namespace zgui;
using zentor::EngineState;
using zentor::ToInt;
using Clock = std::chrono::steady_clock;

using zguitest::waitFor;

namespace {

constexpr size_t kImageBytes = 256 * 1024;
// The noisy board prints this much text per data block: 1 MiB over the image's 256 blocks.
constexpr int kChatterPerBlock = 4096;
const char* kBanner = "All images burn successfully";

struct Silent : IPrompter {
  void info(const std::string& t, const std::string&, Icon) override { std::fprintf(stderr, "info: %s\n", t.c_str()); }
  bool yesNo(const std::string&, const std::string&) override { return true; }
  bool okCancel(const std::string&, const std::string&) override { return true; }
  std::optional<std::string> openFile(const std::string&) override { return file; }
  std::optional<std::string> saveFile(const std::string&) override { return std::nullopt; }
  bool comSettings(zentor::PortSettings&) override { return false; }
  void about() override {}
  void notifyLater(const std::string& t) override { std::fprintf(stderr, "note: %s\n", t.c_str()); }
  std::string file;
};

std::string writePackage(const std::string& dir) {
  pkggen::PkgBuilder b(2);
  b.name("bench");
  b.loader("loader", 0, 0);
  b.add({"app.bin", 1, 0x10000, static_cast<uint32_t>(kImageBytes), {}, kImageBytes, 3, {}});
  const std::string path = dir + "/bench.fwpkg";
  b.write(path);
  return path;
}

std::vector<std::string> boardArgs(int chatterPerBlock) {
  return {"--pace", "--chatter-per-block", std::to_string(chatterPerBlock)};
}

// What the window's log held: the most lines at any probe during the burn, and at the end.
struct LogFigures {
  size_t maxLines = 0, lines = 0, bytes = 0, viewBlocks = 0, viewChars = 0;
};

// Seconds from Connect to the banner, burned from the main window; worst stall in ms.
// sendFileMs: how long the Send file handler itself held the event loop.
double burnFromWindow(const std::string& pkg, int baud, int chatter, const std::string& work,
                      double& worstStallMs, double& sendFileMs, LogFigures& logFig) {
  ztest::PortsDir ports;
  enginetest::SimBoard board(3, ports.path(), boardArgs(chatter), work);
  zentor::PortSettings u;
  u.baud = static_cast<uint32_t>(baud);
  Silent prompter;
  prompter.file = pkg;
  MainWindow::Options o;
  o.makeEngine = burnCtrlEngineFactory();
  o.prompter = &prompter;
  MainWindow w(o);
  w.run([&] { w.controller().setOfferedLine(u); });
  w.show();
  w.run([&] { w.controller().onSelectFile(); });
  // A 10 ms timer measures how late the event loop serves it.
  worstStallMs = 0;
  QElapsedTimer since;
  QTimer probe;
  probe.setTimerType(Qt::PreciseTimer);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const double late = static_cast<double>(since.nsecsElapsed()) / 1e6 - 10.0;
    worstStallMs = std::max(worstStallMs, late);
    logFig.maxLines = std::max(logFig.maxLines, w.logModel().lineCount());
    since.restart();
  });
  const auto t0 = Clock::now();
  w.run([&] { w.controller().onConnect(); });
  since.start();
  probe.start(10);
  if (!waitFor([&] { return w.engine()->burnState() == ToInt(EngineState::kConnected); }, 20000)) return -1;
  QElapsedTimer handler;
  handler.start();
  w.run([&] { w.controller().onSendFile(); });
  sendFileMs = static_cast<double>(handler.nsecsElapsed()) / 1e6;
  // From here on the burn runs: the stalls that count are the ones while it does.
  worstStallMs = 0;
  since.restart();
  if (!waitFor([&] { return w.logModel().text().find(kBanner) != std::string::npos; }, 120000)) return -1;
  const double t = std::chrono::duration<double>(Clock::now() - t0).count();
  probe.stop();
  QTest::qWait(50);  // the view's last coalesced append
  logFig.lines = w.logModel().lineCount();
  logFig.bytes = w.logModel().text().size();
  logFig.viewBlocks = static_cast<size_t>(w.logEdit->document()->blockCount());
  logFig.viewChars = static_cast<size_t>(w.logEdit->document()->characterCount());
  return t;
}

// The same burn by the engine alone.
double burnHeadless(const std::string& pkg, int baud, int chatter, const std::string& work) {
  ztest::PortsDir ports;
  enginetest::SimBoard board(3, ports.path(), boardArgs(chatter), work);
  zentor::PortSettings u;
  u.baud = static_cast<uint32_t>(baud);
  zentor::NullEngineSink sink;
  zentor::LogViewModel log;
  BurnCtrlEngine e(&sink, &log);
  e.setOfferedLine(u);
  zentor::BinList rows;
  std::string name;
  zentor::ParseFirmwarePackage(pkg, rows, name);
  e.setBinList(rows);
  const auto t0 = Clock::now();
  e.setComPort(3);
  if (!e.openPort()) return -1;
  e.buildCommandList();
  e.startConnecting();
  auto until = Clock::now() + std::chrono::seconds(20);
  while (e.burnState() != ToInt(EngineState::kConnected) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  e.sendNextCommand(nullptr);
  until = Clock::now() + std::chrono::seconds(120);
  while (log.text().find(kBanner) == std::string::npos && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (Clock::now() >= until) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double seconds(const std::function<void()>& f, int reps) {
  const auto t0 = Clock::now();
  for (int i = 0; i < reps; ++i) f();
  return std::chrono::duration<double>(Clock::now() - t0).count() / reps;
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ztest::TempDir work("zentor-gui-bench");
  ::setenv("ZENTOR_HOME", work.file("home").c_str(), 1);
  QApplication app(argc, argv);
  applyDialogFont();
  const std::string pkg = writePackage(work.path());
  // The engine echoes the board's text to standard output (1 MiB from the noisy board): the
  // figures go to the original standard output, the echo to /dev/null.
  FILE* out = ::fdopen(::dup(STDOUT_FILENO), "w");
  if (!out || !std::freopen("/dev/null", "w", stdout)) return 1;
  std::setvbuf(out, nullptr, _IOLBF, 0);

  std::fprintf(out, "gui_burn_bench: loader + %zu KiB image, paced simulated line\n", kImageBytes / 1024);
  // The noisy board runs at 921600 only: at 115200 its 1 MiB of text alone is 91 s of line.
  struct Case {
    int baud, chatter;
  };
  double quietSeconds = 0;
  for (Case c : {Case{921600, 0}, Case{115200, 0}, Case{921600, kChatterPerBlock}}) {
    const std::string tag = std::to_string(c.baud) + (c.chatter ? "n" : "q");
    std::filesystem::create_directories(work.file("w" + tag));
    std::filesystem::create_directories(work.file("h" + tag));
    double stall = 0, sendFile = 0;
    LogFigures lf;
    const double tw = burnFromWindow(pkg, c.baud, c.chatter, work.file("w" + tag), stall, sendFile, lf);
    const double th = burnHeadless(pkg, c.baud, c.chatter, work.file("h" + tag));
    const double ideal = kImageBytes * 10.0 / c.baud;
    std::fprintf(out, "  %7d baud, %s board: window %.3f s, efficiency %.3f; engine alone %.3f s, efficiency %.3f; "
                 "window/engine %.3f; worst event-loop stall while burning %.2f ms (block time %.1f ms); "
                 "Send file handler %.1f ms\n",
                 c.baud, c.chatter ? "noisy" : "quiet", tw, ideal / tw, th, ideal / th, th / tw, stall,
                 1029.0 * 10 * 1000 / c.baud, sendFile);
    if (c.baud == 921600 && !c.chatter) quietSeconds = tw;
    if (c.chatter) {
      // The board prints a block's text before its ACK, so the text's line time adds to the burn.
      const double text = static_cast<double>(c.chatter) * (kImageBytes / 1024);
      std::fprintf(out, "    noisy/quiet window efficiency %.3f; noisy - quiet %.3f s, the board's %.0f KiB of "
                   "text alone takes %.3f s of line\n",
                   quietSeconds / tw, tw - quietSeconds, text / 1024, text * 10 / c.baud);
    }
    std::fprintf(out, "    log: at most %zu lines during the burn; afterwards %zu lines, %zu bytes; view %zu blocks, "
                 "%zu characters\n",
                 lf.maxLines, lf.lines, lf.bytes, lf.viewBlocks, lf.viewChars);
  }

  // Re-reading the list: a package of k checked rows, one read per file per sync.
  for (int k : {4, 16}) {
    pkggen::PkgBuilder b(2);
    b.name("many");
    for (int i = 0; i < k; ++i)
      b.add({"img" + std::to_string(i), 1, 0x10000u * (i + 1), 0x10000, {}, 512 * 1024, static_cast<uint32_t>(i + 1), {}});
    const std::string path = work.file("many" + std::to_string(k) + ".fwpkg");
    b.write(path);
    Silent prompter;
    MainController::Deps d;
    d.prompter = &prompter;
    d.listPorts = [] { return std::vector<std::string>{}; };
    MainController c(d);
    zentor::BinList rows;
    std::string name;
    zentor::ParseFirmwarePackage(path, rows, name);
    c.list().fill(rows);
    const double one = seconds([&] {
      zentor::BinList r;
      std::string n;
      zentor::ParseFirmwarePackage(path, r, n);
    }, 5);
    const double sync = seconds([&] { c.syncBurnList(); }, 5);
    std::fprintf(out, "  sync of %2d rows of one package: %.3f x one read of it (reading it per row: %d x)\n", k,
                 sync / one, k);
  }
  return 0;
}
