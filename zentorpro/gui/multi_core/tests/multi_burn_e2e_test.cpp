// Real frame engines against simulated boards on pseudo-terminals: three jig cells burning at
// once through the multiple-burn window (one board refuses an image), two rounds in which a
// refused board is counted once, "Connect all" with a busy port, and the eight-port panel
// burning eight boards at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <regex>

#include "zentor/engine/burn_ctrl.hpp"
#include "zentor/engine/engine_state.hpp"
#include "zentor/package_check.hpp"
#include "zentor/regular_file.hpp"
#include "zgui/multi_burn_controller.hpp"
#include "zgui/pane_model.hpp"
#include "zgui/panel_controller.hpp"
#include "zgui/pumped_ui_queue.hpp"
#include "zguitest/jig_rig.hpp"
#include "zguitest/multi_fakes.hpp"

using namespace zgui;
using namespace zguitest;
using namespace std::chrono_literals;

namespace {

bool textIs(PaneModel& p, const std::string& t) { return p.text() == t; }

// The 1 KiB blocks of a list: the range of a round's bar, which a burned board's bar ends on.
uint32_t blocksOf(const zentor::BinList& list) {
  uint32_t n = 0;
  for (const auto& row : list) n += (row.fileSizeValue() + 1023) / 1024;
  return n;
}
bool barFull(PaneModel& p, uint32_t blocks) {
  const auto s = p.snapshot();
  return s.progressMax == blocks && s.progressPos == blocks;
}

// Every line of a jig log ends in CR LF and holds a time stamp ("[COM<n>] " before it for an
// engine's line) followed by some text: no line is empty, stamped or not.
void expectEveryLineStampedWithText(const std::string& log) {
  static const std::regex line(R"((\[COM\d+\] )?\d{4}:\d{2}:\d{2}: \d{2}:\d{2}:\d{2} [^\r\n]*[^\s][^\r\n]*)");
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
  size_t lines = 0;
  std::vector<std::string> bad;
  for (size_t b = 0, e; b < log.size(); b = e + 2, ++lines) {
    e = log.find("\r\n", b);
    if (e == std::string::npos) e = log.size();
    if (!std::regex_match(log.substr(b, e - b), line)) bad.push_back(testing::PrintToString(log.substr(b, e - b)));
  }
  EXPECT_TRUE(bad.empty()) << bad.size() << " lines, the first: " << bad.front();
  EXPECT_GT(lines, 10u);
}

// The serial layer's error boxes raised for `step` ("ReadFile()": the device went away).
size_t portErrors(const ScriptedPrompter& p, const std::string& step) {
  size_t n = 0;
  for (const std::string& t : p.notes) n += t.find("WARNING:  " + step) != std::string::npos;
  return n;
}

// Boards out of the jig at first on `coms`; the one on COM5 behaves as `com5Extra` says.
// `allExtra` goes to every board.
void addJigBoards(JigRig& rig, const std::vector<int>& coms, std::initializer_list<const char*> com5Extra,
                  std::initializer_list<const char*> allExtra = {}) {
  for (int com : coms) {
    std::vector<std::string> args = {"--start-removed", "--chip-code", "33"};
    args.insert(args.end(), allExtra.begin(), allExtra.end());
    if (com == 5) args.insert(args.end(), com5Extra.begin(), com5Extra.end());
    rig.board(com, args);
  }
}

// ZENTOR_TIME_SCALE set to `scale` for the engines made while it lives (an engine takes the
// factor once, when it is made); the value before comes back at the end.
class ScopedTimeScale {
 public:
  explicit ScopedTimeScale(const char* scale) {
    if (const char* v = std::getenv("ZENTOR_TIME_SCALE")) before_ = v;
    ::setenv("ZENTOR_TIME_SCALE", scale, 1);
  }
  ~ScopedTimeScale() {
    if (before_) ::setenv("ZENTOR_TIME_SCALE", before_->c_str(), 1);
    else ::unsetenv("ZENTOR_TIME_SCALE");
  }

 private:
  std::optional<std::string> before_;
};

// The rig's list with short confirmation times, as a jig round needs them.
MultiBurnSettings jigSettings(const JigRig& rig) {
  MultiBurnSettings s;
  s.binList = rig.list;
  s.options.confirmSleepTimeout = 20;
  s.options.confirmWaitTimeout = 500;
  return s;
}

// The multiple-burn window over real engines, with its timers, UI queue, clock and log folder.
struct RealMultiWindow {
  ztest::TempDir logDir;
  FakeTimers timers;
  PumpedUiQueue queue;
  FakeClock clock;
  std::unique_ptr<MultiBurnController> ctl;

  // A window of `cells` cells; false when its dialog did not come up.
  bool open(IPrompter& prompter, const MultiBurnSettings& s, uint32_t cells, std::function<bool()> confirm = {}) {
    MultiBurnController::Deps d;
    d.prompter = &prompter;
    d.timers = &timers;
    d.queue = &queue;
    d.clock = &clock;
    d.logFolder = logDir.path();
    d.confirmClose = std::move(confirm);
    ctl = std::make_unique<MultiBurnController>(d, s);
    ctl->createCells(cells);
    return ctl->initDialog();
  }
  // The engines and their threads go; reports still queued are dropped.
  void close() {
    ctl.reset();
    queue.close();
  }
};

TEST(MultiBurnEndToEnd, ThreeCellsOneFailing) {
  const size_t threadsBefore = baselineThreadCount();
  HomeDir home;
  JigRig rig;
  // Each board keeps back the ACK of App's first block until the test has seen all three
  // boards hold theirs: burns that ran one after another could never all be there at once.
  // The engines wait for that ACK within a time-out long enough for a loaded machine.
  ScopedTimeScale slowSteps("0.2");
  addJigBoards(rig, {3, 5, 7}, {"--refuse-command", "2", "--silent-after-fail"},
               {"--hold-block", "1", "--fault-transfer", "2"});
  ScriptedPrompter prompter;
  MultiBurnSettings s = jigSettings(rig);
  RealMultiWindow win;
  ASSERT_TRUE(win.open(prompter, s, 3, [] { return closeTextAccepted("YES"); }));
  auto& ctl = win.ctl;
  FakeClock& clock = win.clock;
  ASSERT_EQ(ctl->cell(0).ports.text(), "COM3");
  ASSERT_EQ(ctl->cell(2).ports.text(), "COM7");
  auto pumpUntil = [&](const std::function<bool()>& pred) { return win.queue.pumpUntil(pred, 20s); };

  // 1. Connect all: "Connecting..." until every cell waits, then white "Waiting" everywhere.
  ctl->onConnectAll();
  EXPECT_EQ(ctl->jig().expectedCells, 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(ctl->cell(i).status.text(), "Connecting...\r\n");
  ASSERT_TRUE(pumpUntil([&] {
    for (uint32_t i = 0; i < 3; ++i)
      if (!textIs(ctl->cell(i).status, "Waiting")) return false;
    return true;
  }));
  EXPECT_EQ(ctl->jig().state, JigStateMachine::Ready);
  EXPECT_EQ(ctl->cell(0).status.snapshot().bk, zentor::status_colour::kWhite);

  // 2. The jig clamps: every board appears at once.
  clock.set(2021, 1, 18, 6, 10, 2);
  for (int com : {3, 5, 7}) rig.at(com).command("insert");
  ASSERT_TRUE(pumpUntil([&] { return ctl->jig().state == JigStateMachine::Clamped; }));
  EXPECT_EQ(win.timers.calls.front(), "start 4 200");
  clock.mono += 3661500;
  ctl->onTimer(kElapsedTimerId);
  EXPECT_EQ(ctl->display().elapsed, "01:01:01");

  // 3. Every board holds App's first block at once; then all three go on. Results: two passes
  // and a refusal; the clock stops.
  ASSERT_TRUE(pumpUntil([&] {
    for (int com : {3, 5, 7})
      if (rig.at(com).events("held").empty()) return false;
    return true;
  }));
  for (int com : {3, 5, 7}) rig.at(com).command("release");
  ASSERT_TRUE(pumpUntil([&] { return ctl->jig().totalTested == 3; }));
  EXPECT_EQ(ctl->display().passed, "2");
  EXPECT_EQ(ctl->display().failed, "1");
  EXPECT_EQ(ctl->display().rate, "66.667%");
  EXPECT_EQ(win.timers.calls.back(), "stop 4");
  EXPECT_EQ(ctl->jig().doingCount, 3u);
  for (int com : {3, 7}) {
    auto got = rig.received(com);
    ASSERT_EQ(got.size(), 3u) << com;
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(got[k], rig.images[k]) << "COM" << com << " image " << k;
  }
  EXPECT_EQ(rig.received(5).size(), 2u);  // loader and image 1; image 2 refused
  // The three burns ran side by side: every board was holding its block before any went on.
  double lastHeld = 0, firstReleased = 1e18;
  for (int com : {3, 5, 7}) {
    const auto held = rig.at(com).events("held"), released = rig.at(com).events("released");
    ASSERT_EQ(held.size(), 1u) << "COM" << com;
    ASSERT_EQ(released.size(), 1u) << "COM" << com;
    lastHeld = std::max(lastHeld, held[0].t());
    firstReleased = std::min(firstReleased, released[0].t());
  }
  EXPECT_LT(lastHeld, firstReleased);
  ASSERT_TRUE(pumpUntil([&] { return textIs(ctl->cell(1).status, "Fail") && textIs(ctl->cell(0).status, "PASS"); }));
  ASSERT_TRUE(pumpUntil([&] { return textIs(ctl->cell(2).status, "PASS"); }));
  EXPECT_TRUE(barFull(ctl->cell(0).status, blocksOf(rig.list)));
  EXPECT_TRUE(barFull(ctl->cell(2).status, blocksOf(rig.list)));
  EXPECT_LT(ctl->cell(1).status.snapshot().progressPos, blocksOf(rig.list));  // refused half-way

  // 4. The passed boards are lifted: the round resets, the failed cell stays red.
  clock.set(2021, 1, 18, 6, 11, 30);
  rig.at(3).command("remove");
  rig.at(7).command("remove");
  ASSERT_TRUE(pumpUntil([&] {
    return ctl->jig().state == JigStateMachine::Ready && textIs(ctl->cell(0).status, "Waiting") &&
           textIs(ctl->cell(2).status, "Waiting");
  }));
  EXPECT_EQ(ctl->cell(1).status.text(), "Fail");
  EXPECT_EQ(ctl->cell(1).status.snapshot().bk, zentor::status_colour::kFailRed);
  EXPECT_EQ(ctl->display().passed, "2");

  // 5. Disconnect all: "Stop" everywhere, the log holds the run.
  clock.set(2021, 1, 18, 6, 20, 0);
  ctl->onDisconnectAll();
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(ctl->cell(i).status.text(), "Stop");
  const std::string log = fileText(win.logDir.file("ZENTOR_LOG_20210118060940.txt"));
  const size_t a = log.find("2021:01:18: 06:09:40 click connect all\r\n");
  const size_t b = log.find("2021:01:18: 06:10:02 Clamp down\r\n");
  const size_t c = log.find("2021:01:18: 06:11:30 Jig Lifting\r\n");
  const size_t e = log.find("2021:01:18: 06:20:00 click disconnect all\r\n");
  EXPECT_EQ(a, 0u);
  EXPECT_LT(b, c);
  EXPECT_LT(c, e);
  EXPECT_NE(e, std::string::npos);
  for (const char* want : {"[COM3] ", "[COM5] ", "[COM7] ", "set result -2\r\n", "set result 0\r\n",
                           "set result 15\r\n", "loss connect\r\n"})
    EXPECT_NE(log.find(want), std::string::npos) << want;
  EXPECT_EQ(log.find("\n\n"), std::string::npos);
  EXPECT_EQ(log.find("\r\r"), std::string::npos);
  for (size_t p = log.find('\n'); p != std::string::npos; p = log.find('\n', p + 1)) {
    ASSERT_GT(p, 0u);
    if (log[p - 1] != '\r') {  // an engine text line: "...\n" then CR LF
      EXPECT_EQ(log.substr(p, 3), "\n\r\n");
      ++p;
    }
  }

  expectEveryLineStampedWithText(log);

  // 6. "YES" closes the window, and its threads are gone.
  EXPECT_TRUE(ctl->onClose());
  win.close();
  EXPECT_TRUE(prompter.notes.empty());
  EXPECT_LE(threadCount(), threadsBefore);
}

// Round 1: COM3 and COM7 pass, COM5's board refuses its second command, COM9 has no board
// (handed off); the jig is lifted. Round 2: four good boards. The refused cell looks for its
// board again from the lift on, so every board is counted once, by its own result, and the
// counters, the rate and the log agree with the cells.
TEST(MultiBurnEndToEnd, RefusedCellCountsOnceInTheNextRound) {
  HomeDir home;
  JigRig rig;
  const std::vector<int> coms = {3, 5, 7, 9};
  addJigBoards(rig, coms, {"--refuse-command", "2"});
  ScriptedPrompter prompter;
  MultiBurnSettings s = jigSettings(rig);
  RealMultiWindow win;
  ASSERT_TRUE(win.open(prompter, s, 4, [] { return closeTextAccepted("YES"); }));
  auto& ctl = win.ctl;
  for (uint32_t i = 0; i < 4; ++i) ASSERT_EQ(ctl->cell(i).ports.text(), "COM" + std::to_string(coms[i]));
  auto pumpUntil = [&](const std::function<bool()>& pred) { return win.queue.pumpUntil(pred, 30s); };
  auto allShow = [&](const char* word) {
    for (uint32_t i = 0; i < 4; ++i)
      if (!textIs(ctl->cell(i).status, word)) return false;
    return true;
  };

  ctl->onConnectAll();
  ASSERT_TRUE(pumpUntil([&] { return allShow("Waiting"); }));
  for (int com : {3, 5, 7}) rig.at(com).command("insert");
  ASSERT_TRUE(pumpUntil([&] { return ctl->jig().totalTested == 4; }));
  EXPECT_EQ(ctl->display().passed, "2");
  EXPECT_EQ(ctl->display().failed, "2");

  for (int com : {3, 5, 7}) rig.at(com).command("remove");
  // The lift: the round resets, every connected cell waits again, and the refused cell's engine
  // is connecting once more.
  ASSERT_TRUE(pumpUntil([&] {
    return ctl->jig().state == JigStateMachine::Ready && ctl->jig().waitingCount == 4 &&
           zentor::IsConnecting(ctl->cell(1).engine->base().burnState());
  }));
  EXPECT_EQ(ctl->cell(1).status.text(), "Fail");  // into the next round, as a failed cell does

  for (int com : coms) rig.at(com).command("insert");
  ASSERT_TRUE(pumpUntil([&] { return allShow("PASS") && ctl->jig().totalTested >= 8; }));
  EXPECT_EQ(ctl->jig().totalTested, 8u);
  EXPECT_EQ(ctl->display().passed, "6");
  EXPECT_EQ(ctl->display().failed, "2");
  EXPECT_EQ(ctl->display().rate, "75.000%");
  EXPECT_EQ(rig.received(5).size(), 2u + 3u);  // round 1 up to the refusal, then one whole burn
  EXPECT_EQ(rig.received(9).size(), 3u);

  ctl->onDisconnectAll();
  const std::string log = fileText(win.logDir.file("ZENTOR_LOG_20210118060940.txt"));
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t p = log.find(what); p != std::string::npos; p = log.find(what, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(" set result 0\r\n"), 6u);
  EXPECT_EQ(count(" set result 15\r\n") + count(" set result from a to b 1\r\n"), 2u);
  expectEveryLineStampedWithText(log);
  win.close();
}

// Three cells on a port another program holds, one cell without a port: "Connect all" says
// the busy port once; the cell on a free port connects.
TEST(MultiBurnEndToEnd, ConnectAllSaysABusyPortOnce) {
  HomeDir home;
  JigRig rig;
  for (int com : {3, 5}) rig.board(com, {"--start-removed", "--chip-code", "33"});
  const int holder = ::open((rig.ports.path() + "/COM5").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  ScriptedPrompter prompter;
  MultiBurnSettings s;
  s.binList = rig.list;
  RealMultiWindow win;
  ASSERT_TRUE(win.open(prompter, s, 5));
  auto& ctl = win.ctl;
  const char* chosen[] = {"COM3", "COM5", "COM5", "", "COM5"};
  for (uint32_t i = 0; i < 5; ++i) {
    ctl->cell(i).ports.selectExact(chosen[i]);  // "": no port
    ASSERT_EQ(ctl->cell(i).ports.text(), chosen[i]) << i;
  }
  ctl->onConnectAll();
  EXPECT_TRUE(prompter.log.empty());
  EXPECT_EQ(prompter.notes, (std::vector<std::string>{"Com5 open fail, please check com is busy or exist"}));
  EXPECT_EQ(ctl->jig().expectedCells, 1u);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(ctl->cellConnected(i), i == 0) << i;
  ctl->onDisconnectAll();
  win.close();
  ::close(holder);
}

// A cell whose adapter is unplugged while the jig waits (its port vanishes): the cell shows the
// port is lost, not a failure; its engine is disconnected; no counter moves and the round of the
// other cells goes on. "Connect all" while the port is still missing says so; once the port is
// back it opens the cell again, and its board burns byte-exact and counts once.
TEST(MultiBurnEndToEnd, VanishedPortIsALostCellThatConnectAllOpensAgain) {
  HomeDir home;
  JigRig rig;
  const std::vector<std::string> removed = {"--start-removed", "--chip-code", "33"};
  for (int com : {3, 5, 7}) rig.board(com, removed);
  ScriptedPrompter prompter;
  RealMultiWindow win;
  ASSERT_TRUE(win.open(prompter, jigSettings(rig), 3, [] { return closeTextAccepted("YES"); }));
  auto& ctl = win.ctl;
  auto pumpUntil = [&](const std::function<bool()>& pred) { return win.queue.pumpUntil(pred, 30s); };
  auto shows = [&](uint32_t i, const char* word) { return textIs(ctl->cell(i).status, word); };

  ctl->onConnectAll();
  ASSERT_TRUE(pumpUntil([&] { return shows(0, "Waiting") && shows(1, "Waiting") && shows(2, "Waiting"); }));

  rig.boards.erase(5);  // COM5's adapter is unplugged
  ASSERT_TRUE(pumpUntil([&] { return shows(1, zentor::kPortLostWord); }));
  EXPECT_EQ(ctl->cell(1).status.snapshot().bk, zentor::status_colour::kLostGrey);
  EXPECT_FALSE(ctl->cellConnected(1));
  EXPECT_EQ(ctl->connectCaption(1), "Connect");
  // One box for the loss, though the connect ticks went on writing to the port meanwhile.
  EXPECT_EQ(portErrors(prompter, "ReadFile()"), 1u);
  EXPECT_EQ(prompter.notes.size(), 1u);
  for (const std::string& n : prompter.notes) EXPECT_NE(n.find("Port: 5"), std::string::npos) << n;
  win.queue.pump();
  EXPECT_EQ(ctl->jig().totalTested, 0u);
  EXPECT_EQ(ctl->display().failed, "0");
  EXPECT_EQ(ctl->jig().state, JigStateMachine::Ready);

  // The other cells burn their boards meanwhile; the lost cell is not handed a failure.
  for (int com : {3, 7}) rig.at(com).command("insert");
  ASSERT_TRUE(pumpUntil([&] { return ctl->jig().totalTested == 2 && shows(0, "PASS") && shows(2, "PASS"); }));
  win.queue.pump();
  EXPECT_EQ(ctl->display().passed, "2");
  EXPECT_EQ(ctl->display().failed, "0");
  EXPECT_TRUE(shows(1, zentor::kPortLostWord));
  for (int com : {3, 7}) rig.at(com).command("remove");
  ASSERT_TRUE(pumpUntil([&] { return shows(0, "Waiting") && shows(2, "Waiting"); }));

  // Still unplugged: "Connect all" says the port cannot be opened.
  prompter.notes.clear();
  ctl->onConnectAll();
  EXPECT_EQ(prompter.notes, (std::vector<std::string>{"Com5 open fail, please check com is busy or exist"}));
  EXPECT_FALSE(ctl->cellConnected(1));

  // Plugged back in: "Connect all" opens it; the next board burns byte-exact and counts once.
  rig.board(5, removed);
  prompter.notes.clear();
  ctl->onConnectAll();
  EXPECT_TRUE(prompter.notes.empty());
  EXPECT_TRUE(ctl->cellConnected(1));
  EXPECT_EQ(ctl->connectCaption(1), "Disconnect");
  EXPECT_EQ(ctl->jig().expectedCells, 3u);
  ASSERT_TRUE(rig.at(5).waitEvent("host_open", 1));
  for (int com : {3, 5, 7}) rig.at(com).command("insert");
  ASSERT_TRUE(pumpUntil([&] { return ctl->jig().totalTested == 5 && shows(1, "PASS"); }));
  win.queue.pump();
  EXPECT_EQ(ctl->display().passed, "5");
  EXPECT_EQ(ctl->display().failed, "0");
  const auto got = rig.received(5);
  ASSERT_EQ(got.size(), 3u);
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(got[k], rig.images[k]) << k;

  ctl->onDisconnectAll();
  const std::string log = fileText(win.logDir.file("ZENTOR_LOG_20210118060940.txt"));
  EXPECT_NE(log.find("[COM5] "), std::string::npos);
  EXPECT_NE(log.find(" COM5 lost\r\n"), std::string::npos);
  win.close();
}

// A panel row whose adapter is unplugged while it waits for a board: the row shows the port is
// lost and offers "Connect"; once the port is back "Connect all" opens it and the row burns.
TEST(PanelEndToEnd, VanishedPortLeavesARowThatConnectsAgain) {
  HomeDir home;
  JigRig rig(6000, 4000);
  rig.board(3, {"--start-removed", "--chip-code", "33"});
  ScriptedPrompter prompter;
  PanelController::Deps d;
  d.prompter = &prompter;
  auto panel = std::make_unique<PanelController>(d);
  panel->createEngines(2);
  panel->setBurnList(rig.list);
  panel->refreshAllCom();
  panel->row(0).ports.selectExact("COM3");
  for (int k = 1; k < 8; ++k) panel->row(k).ports.selection = -1;  // the other rows have no port
  ASSERT_EQ(panel->toggleConnect(0), 0);
  ASSERT_TRUE(rig.at(3).waitEvent("host_open", 1));
  auto waitPane = [&](const std::string& word) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (panel->row(0).pane.text().rfind(word, 0) != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    return panel->row(0).pane.text().rfind(word, 0) == 0;
  };

  rig.boards.erase(3);
  ASSERT_TRUE(waitPane(zentor::kPortLostWord));
  EXPECT_EQ(panel->row(0).pane.snapshot().bk, zentor::status_colour::kLostGrey);
  EXPECT_FALSE(panel->rowConnected(0));
  EXPECT_EQ(panel->connectCaption(0), "Connect");
  EXPECT_FALSE(panel->isAnyBusy());

  rig.board(3, {"--chip-code", "33"});
  panel->onConnectAll();
  EXPECT_TRUE(panel->rowConnected(0));
  ASSERT_TRUE(waitPane("PASS"));
  const auto got = rig.received(3);
  ASSERT_EQ(got.size(), 3u);
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(got[k], rig.images[k]) << k;
  EXPECT_EQ(portErrors(prompter, "ReadFile()"), 1u);  // the port's own error, once
  EXPECT_EQ(prompter.notes.size(), 1u) << testing::PrintToString(prompter.notes);
  EXPECT_EQ(prompter.texts(), (std::vector<std::string>{"info:No valid com"}));  // rows 1 to 7, once
  panel.reset();
}

TEST(PanelEndToEnd, EightBoardsAtOnce) {
  const size_t threadsBefore = baselineThreadCount();
  HomeDir home;
  JigRig rig(6000, 4000);
  std::vector<std::string> names;
  for (int com = 1; com <= 8; ++com) {
    rig.board(com, {"--chip-code", "33"});
    names.push_back("COM" + std::to_string(com));
  }
  ScriptedPrompter prompter;
  RecordingOwner owner;
  PanelController::Deps d;
  d.prompter = &prompter;
  d.owner = &owner;
  auto panel = std::make_unique<PanelController>(d);
  panel->createEngines(2);
  panel->setBurnList(rig.list);
  panel->setPortSettings(zentor::PortSettings{});
  panel->refreshAllCom();
  for (int k = 0; k < 8; ++k) panel->row(k).ports.selectExact(names[static_cast<size_t>(k)]);
  panel->onConnectAll();
  for (int k = 0; k < 8; ++k) ASSERT_TRUE(panel->rowConnected(k)) << k;
  const auto until = std::chrono::steady_clock::now() + 120s;  // eight burns at once on a machine whose every core is busy
  auto allPass = [&] {
    for (int k = 0; k < 8; ++k)
      if (panel->row(k).pane.text().rfind("PASS", 0) != 0) return false;  // board text may follow
    return true;
  };
  while (!allPass() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(allPass());
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(panel->row(k).pane.snapshot().bk, zentor::status_colour::kPassGreen);
    EXPECT_TRUE(barFull(panel->row(k).pane, blocksOf(rig.list))) << k;
    auto got = rig.received(k + 1);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2], rig.images[2]);
  }
  EXPECT_TRUE(panel->isAnyBusy() == false);
  panel->onDisconnectAll();
  for (int k = 0; k < 8; ++k) EXPECT_EQ(panel->connectCaption(k), "Connect");
  panel.reset();
  EXPECT_TRUE(prompter.notes.empty());
  EXPECT_LE(threadCount(), threadsBefore);
}

// A row with nothing to burn, or with an image past the end of its file, opens no port: the
// board hears nothing and the row never turns "PASS". The same row then burns a good list, and
// the board saw exactly one open, that burn's.
TEST(PanelEndToEnd, RowWithoutAUsableListStaysClosed) {
  HomeDir home;
  JigRig rig(6000, 4000);
  zentor::BinList shortList = rig.list;
  shortList[2].fileSize = std::to_string(shortList[2].fileSizeValue() + 100000);
  int com = 3;
  for (const zentor::BinList& bad : {zentor::BinList{}, shortList}) {
    SimBoard& board = rig.board(com, {"--chip-code", "33"});
    ScriptedPrompter prompter;
    PanelController::Deps d;
    d.prompter = &prompter;
    auto panel = std::make_unique<PanelController>(d);
    panel->createEngines(2);
    panel->refreshAllCom();
    panel->row(0).ports.selectExact("COM" + std::to_string(com++));
    panel->setBurnList(bad);
    EXPECT_EQ(panel->toggleConnect(0), -1);
    ASSERT_EQ(prompter.log.size(), 1u);
    EXPECT_EQ(prompter.log[0].text, bad.empty() ? std::string("Please select burn file.")
                                                : zentor::CheckImageRanges(bad));
    EXPECT_FALSE(panel->rowConnected(0));
    EXPECT_EQ(panel->connectCaption(0), "Connect");

    panel->setBurnList(rig.list);
    ASSERT_EQ(panel->toggleConnect(0), 0);
    ASSERT_TRUE(board.waitEvent("transfer_done", 3, 30s));
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (panel->row(0).pane.text().rfind("PASS", 0) != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(panel->row(0).pane.text().rfind("PASS", 0), 0u);
    EXPECT_EQ(board.events("host_open").size(), 1u);
    panel.reset();
  }
}

// A row burns the list as the main window read it. The package rebuilt after that (same sizes,
// new bytes) is refused when the board's burn starts: the row fails with the line naming the
// package, and no command or transfer reaches the board.
TEST(PanelEndToEnd, PackageRebuiltAfterItWasReadIsRefusedBeforeTheBoardGetsAnything) {
  HomeDir home;
  JigRig rig(6000, 4000);
  SimBoard& board = rig.board(3, {"--chip-code", "33"});
  ScriptedPrompter prompter;
  PanelController::Deps d;
  d.prompter = &prompter;
  auto panel = std::make_unique<PanelController>(d);
  panel->createEngines(2);
  panel->refreshAllCom();
  panel->row(0).ports.selectExact("COM3");
  panel->setBurnList(rig.list);
  std::this_thread::sleep_for(20ms);  // past the file clock's granularity
  std::vector<uint8_t> bytes = enginetest::ReadFile(rig.pkgPath);
  for (size_t i = bytes.size() - 100; i < bytes.size(); ++i) bytes[i] ^= 0xFF;
  std::FILE* f = std::fopen(rig.pkgPath.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);

  ASSERT_EQ(panel->toggleConnect(0), 0);
  ASSERT_TRUE(board.waitEvent("loader_started", 1, 30s));
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (panel->row(0).pane.text().rfind("Fail", 0) != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(panel->row(0).pane.text().rfind("Fail", 0), 0u);
  panel.reset();  // its engines' threads are done: what they said is in
  EXPECT_EQ(prompter.notes, (std::vector<std::string>{"File changed since the burn was prepared: " + rig.pkgPath}));
  EXPECT_TRUE(board.events("command").empty());
  EXPECT_TRUE(board.events("header").empty());
}

// The panel and the cells take the main window's port settings: a connect frame offering a speed
// the line cannot take (typed into the COM settings) is refused by each engine before its port
// opens, said, and the row and the cell stay idle and uncounted. The offered speed is read as a
// signed 32-bit number: 0, above INT32_MAX and negative are no speeds.
TEST(PanelEndToEnd, SpeedTheLineCannotTakeIsRefusedByRowsAndCells) {
  HomeDir home;
  JigRig rig(6000, 4000);
  SimBoard& board = rig.board(3, {"--chip-code", "33"});
  ScriptedPrompter prompter;
  PanelController::Deps pd;
  pd.prompter = &prompter;
  const std::pair<uint32_t, std::string> speeds[] = {
      {0u, "Com3 cannot run at 0 baud"},
      {3000000000u, "Com3 cannot run at -1294967296 baud"},
      {static_cast<uint32_t>(-9600), "Com3 cannot run at -9600 baud"},
  };
  for (const auto& [baud, said] : speeds) {
    zentor::PortSettings u;
    u.baud = baud;
    prompter.notes.clear();

    auto panel = std::make_unique<PanelController>(pd);
    panel->createEngines(2);
    panel->setOfferedLine(u);
    panel->setBurnList(rig.list);
    panel->refreshAllCom();
    panel->row(0).ports.selectExact("COM3");
    EXPECT_EQ(panel->toggleConnect(0), -1);
    EXPECT_FALSE(panel->rowConnected(0));
    EXPECT_EQ(panel->connectCaption(0), "Connect");
    EXPECT_FALSE(panel->isAnyBusy());
    panel.reset();

    MultiBurnSettings s;
    s.binList = rig.list;
    s.offeredLine = u;
    RealMultiWindow win;
    ASSERT_TRUE(win.open(prompter, s, 1));
    auto& multi = win.ctl;
    ASSERT_EQ(multi->cell(0).ports.text(), "COM3");
    multi->onConnectAll();
    EXPECT_FALSE(multi->cellConnected(0));
    EXPECT_EQ(multi->jig().expectedCells, 0u);
    EXPECT_EQ(multi->cell(0).engine->base().burnState(), 0);
    multi->onDisconnectAll();
    win.close();
    EXPECT_EQ(prompter.notes, (std::vector<std::string>{said, said})) << baud;
    EXPECT_TRUE(board.events("host_open").empty()) << baud;
  }

  // With the speed put back the same row connects: the refused attempts never opened the port.
  auto panel = std::make_unique<PanelController>(pd);
  panel->createEngines(2);
  panel->setOfferedLine(zentor::PortSettings{});
  panel->setBurnList(rig.list);
  panel->refreshAllCom();
  panel->row(0).ports.selectExact("COM3");
  ASSERT_EQ(panel->toggleConnect(0), 0);
  ASSERT_TRUE(board.waitEvent("host_open", 1));
  ASSERT_TRUE(board.waitEvent("transfer_done", 3, 30s));
  EXPECT_EQ(board.events("host_open").size(), 1u);
}

}  // namespace
