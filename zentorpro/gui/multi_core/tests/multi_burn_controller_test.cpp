// The multiple-burn window's handlers with recording engines, a fake clock and hand-fired
// timers; engine reports travel through the pumped UI queue as they do in the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "zentor/regular_file.hpp"
#include "zgui/multi_burn_controller.hpp"
#include "zgui/pumped_ui_queue.hpp"
#include "zguitest/multi_fakes.hpp"

using namespace zgui;
using namespace zguitest;
using namespace std::chrono_literals;

namespace {

class MultiBurnTest : public ::testing::Test {
 protected:
  void make(uint32_t cells, std::function<void(MultiBurnSettings&)> tweak = {}) {
    MultiBurnSettings s;
    s.binList = twoImages(images);
    s.port.baud = 921600;
    s.options.connectInterval = 2;
    if (tweak) tweak(s);
    MultiBurnController::Deps d;
    d.makeEngine = factory.make();
    d.prompter = &prompter;
    d.timers = &timers;
    d.queue = &queue;
    d.clock = &clock;
    d.owner = &owner;
    d.listPorts = [this] { return ports; };
    d.logFolder = logFolder.empty() ? dir.path() : logFolder;
    d.comConfigPath = dir.file("com_config.ini");
    d.confirmClose = [this] { return closeTextAccepted(typed); };
    ctl = std::make_unique<MultiBurnController>(d, s);
    ctl->createCells(cells);
  }
  FakeCellEngine& eng(size_t i) { return *factory.made[i]; }
  // Every report queued so far reaches the window.
  void pump() { queue.pump(); }

  ztest::TempDir dir;
  ztest::TempDir images;
  std::vector<std::string> ports = {"COM3", "COM5", "COM10"};
  FakeFactory factory;
  ScriptedPrompter prompter;
  FakeTimers timers;
  PumpedUiQueue queue;
  FakeClock clock;
  RecordingOwner owner;
  std::string typed;
  std::string logFolder;  // empty: dir
  std::unique_ptr<MultiBurnController> ctl;
};

TEST_F(MultiBurnTest, SetupEngineOrderAndPorts) {
  make(5);
  EXPECT_EQ(ctl->jig().expectedCells, 5u);
  EXPECT_TRUE(ctl->initDialog());
  ASSERT_EQ(factory.made.size(), 5u);
  EXPECT_EQ(eng(0).calls,
            (std::vector<std::string>{
                "setBurnOptions autoBurn 1 connectTimeout 6000000 connectInterval 2 cellMode 1 disconnectOnPortLoss 1",
                "setPortSettings 921600 8 0 N 0 1 10", "setBinList [loader,app]"}));
  const zentor::BurnOptions& o = eng(0).set.options;
  EXPECT_FALSE(o.formal);
  EXPECT_FALSE(o.secureConnect);
  EXPECT_EQ(o.confirmSleepTimeout, 100);
  EXPECT_EQ(o.confirmWaitTimeout, 200);
  EXPECT_EQ(zentor::ToInt(o.eraseMode), 0);
  EXPECT_EQ(zentor::ToInt(o.bootMode), 0);
  EXPECT_EQ(zentor::ToInt(o.keyType), 0);
  // Cell i gets item i of the sorted list; cells past the list get none.
  const char* expected[] = {"COM10", "COM3", "COM5", "", ""};
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(ctl->cell(i).ports.text(), expected[i]) << i;
  EXPECT_EQ(ctl->display().caption, images.file("fw.fwpkg"));
  EXPECT_EQ(ctl->display().elapsed, "00:00:00");
  EXPECT_EQ(ctl->display().rate, "0%");
  EXPECT_TRUE(prompter.log.empty());  // no layout file: no question
  ctl->createCells(70000);            // above the limit: unchanged
  EXPECT_EQ(ctl->cellCount(), 5u);
}

TEST_F(MultiBurnTest, ConnectAllCountsOnlyConnectedCells) {
  ports = {"COM3", "COM5", "COM7", "COM8"};
  factory.openResults = {true, false, true, true, true};  // cell 1: port busy (same port twice)
  make(5);
  ctl->initDialog();
  ctl->cell(3).ports.selection = -1;  // no port chosen
  ctl->onConnectAll();
  EXPECT_EQ(ctl->jig().expectedCells, 2u);
  EXPECT_TRUE(prompter.log.empty());  // a cell without a port shows nothing
  for (uint32_t i : {0u, 2u}) {
    EXPECT_EQ(ctl->cell(i).status.text(), "Connecting...\r\n");
    EXPECT_EQ(ctl->connectCaption(i), "Disconnect");
    EXPECT_EQ(eng(i).calls.back(), "startRun 1");
  }
  EXPECT_EQ(ctl->connectCaption(1), "Connect");
  EXPECT_TRUE(ctl->logOpen());
  EXPECT_EQ(ctl->logPath(), dir.file("ZENTOR_LOG_20210118060940.txt"));
  ctl->onConnectAll();  // same file, second line
  EXPECT_EQ(fileText(ctl->logPath()),
            "2021:01:18: 06:09:40 click connect all\r\n2021:01:18: 06:09:40 click connect all\r\n");
}

TEST_F(MultiBurnTest, ConnectAllShowsEachDistinctErrorOnce) {
  ports = {"COM3", "COM5", "COM7", "COM8"};
  make(6);
  ctl->initDialog();
  // Cells 1, 2 and 4 on a busy COM5, cell 5 on a busy COM8, cell 3 without a port.
  const int selection[6] = {0, 1, 1, -1, 1, 3};
  for (uint32_t i = 0; i < 6; ++i) {
    ctl->cell(i).ports.selection = selection[i];
    const std::string port = ctl->cell(i).ports.text();
    if (port == "COM5" || port == "COM8") eng(i).busyOn(port);
  }
  ctl->onConnectAll();
  EXPECT_TRUE(prompter.log.empty());
  EXPECT_EQ(prompter.notes, (std::vector<std::string>{"Com5 open fail, please check com is busy or exist",
                                                      "Com8 open fail, please check com is busy or exist"}));
  EXPECT_EQ(ctl->jig().expectedCells, 1u);
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(ctl->cellConnected(i), i == 0) << i;

  // Outside "Connect all" every message shows as it comes.
  prompter.notes.clear();
  EXPECT_EQ(ctl->toggleConnect(1), -1);
  EXPECT_EQ(ctl->toggleConnect(2), -1);
  EXPECT_EQ(prompter.notes.size(), 2u);
}

TEST_F(MultiBurnTest, ResultsDriveCountersAndElapsedClock) {
  make(2);
  ctl->initDialog();
  ctl->onConnectAll();
  for (int i = 0; i < 2; ++i) eng(i).emitResult(-3);
  // State changes, progress and a (3, -1) state report are not results: nothing changes.
  const uint64_t gen = ctl->display().generation;
  eng(0).sink->burnState(3, -1);
  eng(0).sink->burnState(9, 4);
  pump();
  EXPECT_EQ(ctl->jig().state, JigStateMachine::Ready);
  EXPECT_EQ(ctl->display().generation, gen + 2);  // the two results only
  eng(0).emitResult(-2);
  eng(1).emitResult(-2);
  pump();
  EXPECT_EQ(timers.calls, (std::vector<std::string>{"start 4 200"}));
  clock.mono += 3661500;
  ctl->onTimer(4);
  EXPECT_EQ(ctl->display().elapsed, "01:01:01");
  ctl->onTimer(5);  // other timers are not ours
  eng(0).emitResult(0);
  eng(1).emitResult(12);
  pump();
  EXPECT_EQ(timers.calls.back(), "stop 4");
  EXPECT_EQ(ctl->display().passed, "1");
  EXPECT_EQ(ctl->display().failed, "1");
  EXPECT_EQ(ctl->display().rate, "50.000%");
  clock.mono -= 10000000;  // a clock that went back shows zero, not a negative time
  ctl->onTimer(4);
  EXPECT_EQ(ctl->display().elapsed, "00:00:00");
}

// Round 1: cell 1's board refuses a command (its engine stays connected but idle) and cell 3
// has no board; round 2: four good boards. The refused cell looks for its next board from the
// lift on, so each board counts once: 8 tested, 6 passed, 75 %.
TEST_F(MultiBurnTest, CellStoppedByARefusalCountsOnceNextRound) {
  ports = {"COM3", "COM5", "COM7", "COM9"};
  make(4);
  ctl->initDialog();
  ctl->onConnectAll();
  auto report = [&](uint32_t i, std::initializer_list<int32_t> results) {
    for (int32_t r : results) eng(i).emitResult(r);
    pump();
  };
  // A board runs in a cell only while its engine looks for one (connecting, state 2).
  for (uint32_t i = 0; i < 4; ++i) eng(i).state = 2;
  for (uint32_t i = 0; i < 4; ++i) report(i, {-3});
  report(0, {-2});
  report(1, {-2});
  report(2, {-2});
  report(0, {0});
  report(2, {0});
  eng(1).state = 7;  // refused: connected, idle
  report(1, {15});
  report(3, {1});  // the hand-off of the cell without a board
  EXPECT_EQ(ctl->display().failed, "2");
  for (uint32_t i : {0u, 2u}) report(i, {-3});  // lifted
  ASSERT_EQ(ctl->jig().state, JigStateMachine::Ready);
  EXPECT_EQ(std::count(eng(1).calls.begin(), eng(1).calls.end(), "reconnectIfIdle"), 1);
  for (uint32_t i = 0; i < 4; ++i) report(i, {-3});  // the reset's Waiting
  for (uint32_t i = 0; i < 4; ++i)
    if (eng(i).state == 2) report(i, {-2});
  for (uint32_t i = 0; i < 4; ++i)
    if (eng(i).state == 2) report(i, {0});
  EXPECT_EQ(ctl->jig().totalTested, 8u);
  EXPECT_EQ(ctl->display().passed, "6");
  EXPECT_EQ(ctl->display().failed, "2");
  EXPECT_EQ(ctl->display().rate, "75.000%");
}

// A cell whose engine lost its port while the jig waited: no counter moves, it offers
// "Connect" again, and "Connect all" opens it alone and counts it into the run again.
TEST_F(MultiBurnTest, ConnectAllOpensACellWhosePortWentAway) {
  make(3);
  ctl->initDialog();
  ctl->onConnectAll();
  for (uint32_t i = 0; i < 3; ++i) eng(i).emitResult(-3);
  pump();
  ASSERT_EQ(ctl->jig().state, JigStateMachine::Ready);
  eng(1).active = false;  // its adapter was unplugged: the engine disconnected, reporting nothing
  EXPECT_EQ(ctl->connectCaption(1), "Connect");
  for (auto* e : factory.made) e->calls.clear();
  ctl->onConnectAll();
  EXPECT_TRUE(eng(0).calls.empty());
  EXPECT_TRUE(eng(2).calls.empty());
  EXPECT_EQ(eng(1).calls, (std::vector<std::string>{"setComPort 3", "openPort", "startRun 1"}));
  EXPECT_EQ(ctl->connectCaption(1), "Disconnect");
  EXPECT_EQ(ctl->jig().expectedCells, 3u);
  eng(1).emitResult(-3);
  pump();
  EXPECT_EQ(ctl->jig().state, JigStateMachine::Ready);
  EXPECT_EQ(ctl->jig().totalTested, 0u);
  EXPECT_EQ(ctl->display().failed, "0");
}

TEST_F(MultiBurnTest, DisconnectAllSequenceAndLog) {
  make(3);
  ctl->initDialog();
  ctl->onDisconnectAll();  // closed log: no file
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  ctl->onConnectAll();
  eng(0).logBuffer = "[COM10] 2021:01:18: 06:09:40 set result -3\r\n";
  eng(2).logBuffer = "[COM5] 2021:01:18: 06:09:41 set result -3\r\n";
  eng(1).active = false;  // lost its port meanwhile
  for (auto* e : factory.made) e->calls.clear();
  clock.set(2021, 1, 18, 6, 20, 0);
  ctl->onDisconnectAll();
  EXPECT_EQ(eng(0).calls,
            (std::vector<std::string>{"stopTimers", "setNoReconnect 1", "disconnectAndReset", "takeLog"}));
  EXPECT_EQ(eng(1).calls, (std::vector<std::string>{"stopTimers", "setNoReconnect 1", "takeLog"}));
  EXPECT_EQ(ctl->cell(0).status.text(), "Stop");
  EXPECT_EQ(ctl->cell(1).status.text(), "Connecting...\r\n");
  EXPECT_EQ(ctl->connectCaption(0), "Connect");
  EXPECT_FALSE(ctl->logOpen());
  EXPECT_EQ(timers.calls.back(), "stop 4");
  EXPECT_EQ(fileText(dir.file("ZENTOR_LOG_20210118060940.txt")),
            "2021:01:18: 06:09:40 click connect all\r\n"
            "2021:01:18: 06:20:00 click disconnect all\r\n"
            "[COM10] 2021:01:18: 06:09:40 set result -3\r\n"
            "[COM5] 2021:01:18: 06:09:41 set result -3\r\n");
  ctl->onConnectAll();  // a new file after "Disconnect all"
  EXPECT_EQ(ctl->logPath(), dir.file("ZENTOR_LOG_20210118062000.txt"));
}

TEST_F(MultiBurnTest, RefreshAllOnlyWhenEveryEngineIdle) {
  make(2);
  ctl->initDialog();
  ports = {"COM1"};
  eng(1).state = 8;
  ctl->onRefreshAll();
  EXPECT_EQ(ctl->cell(0).ports.items.size(), 3u);
  eng(1).state = 0;
  ctl->onRefreshAll();
  EXPECT_EQ(ctl->cell(0).ports.text(), "COM1");
  EXPECT_EQ(ctl->cell(1).ports.text(), "");
}

TEST_F(MultiBurnTest, SaveConfigWritesLayoutAndCopiesSafely) {
  make(3);
  ctl->initDialog();
  ctl->cell(0).ports.selectExact("COM3");
  ctl->cell(1).ports.selectExact("COM5");
  ctl->cell(2).ports.selection = -1;
  const std::string cfg = dir.file("com_config.ini");
  const std::string layout = "[com_disposition]\r\nCOM_INDEX1=3\r\nCOM_INDEX2=5\r\nCOM_INDEX3=0\r\n";
  prompter.answers = {true, true};
  prompter.files = {dir.file("copy.ini"), cfg};
  ctl->onSaveConfig();
  EXPECT_EQ(owner.calls, (std::vector<std::string>{"exportConfig"}));
  EXPECT_EQ(fileText(cfg), layout);
  EXPECT_EQ(fileText(dir.file("copy.ini")), layout);
  EXPECT_EQ(prompter.log[0].text, "Output config file?");
  EXPECT_EQ(prompter.log[0].caption, "");
  ctl->onSaveConfig();  // onto itself: the file keeps its content
  EXPECT_EQ(fileText(cfg), layout);

  // Opening again reads it back: the empty cell stays empty.
  make(3);
  prompter.log.clear();
  prompter.answers = {true};
  ctl->initDialog();
  EXPECT_EQ(prompter.texts(), (std::vector<std::string>{"yesNo:Load com config?"}));
  EXPECT_EQ(ctl->cell(0).ports.text(), "COM3");
  EXPECT_EQ(ctl->cell(1).ports.text(), "COM5");
  EXPECT_EQ(ctl->cell(2).ports.text(), "");
}

TEST_F(MultiBurnTest, LayoutQuestionAnswers) {
  const std::string cfg = dir.file("com_config.ini");
  ASSERT_TRUE(zentor::ReplaceFile(cfg, "[com_disposition]\r\nCOM_INDEX1=5\r\n"));
  make(2);
  prompter.answers = {false};
  EXPECT_FALSE(ctl->initDialog());
  EXPECT_EQ(ctl->cell(0).ports.text(), "COM10");  // nothing read
  ASSERT_TRUE(zentor::ReplaceFile(cfg, "[other]\r\nCOM_INDEX1=5\r\n"));
  make(2);
  prompter.log.clear();
  prompter.answers = {true};
  EXPECT_TRUE(ctl->initDialog());
  EXPECT_EQ(prompter.texts(), (std::vector<std::string>{"yesNo:Load com config?", "info:File Format Error!"}));
  EXPECT_EQ(ctl->cell(0).ports.text(), "COM10");
}

// The layout read when the window opens refuses a FIFO, /dev/zero, a folder and a 50 MB file
// at once with its "File Format Error!"; the cells keep their ports. A child process each,
// killed if it hangs.
TEST_F(MultiBurnTest, UnusableLayoutFilesAreRefusedAtOnce) {
  for (const UnusableFile& f : unusableFiles(dir.path(), "[com_disposition]\nCOM_INDEX1=5\n")) {
    std::filesystem::remove(dir.file("com_config.ini"));
    std::filesystem::create_symlink(f.path, dir.file("com_config.ini"));
    EXPECT_TRUE(trueInChild([&] {
      make(2);
      prompter.log.clear();
      prompter.answers = {true};
      return ctl->initDialog() &&
             prompter.texts() == std::vector<std::string>{"yesNo:Load com config?", "info:File Format Error!"} &&
             ctl->cell(0).ports.text() == "COM10";
    })) << f.kind;
  }
}

// The log is only ever this user's own regular file: a name pre-created by another user
// (0666), or a folder this user cannot write, means no log, said once in the window.
TEST_F(MultiBurnTest, LogThatCannotBeWrittenIsSaidOnce) {
  make(2);
  ctl->initDialog();
  const std::string planted = dir.file("ZENTOR_LOG_20210118060940.txt");
  ASSERT_TRUE(zentor::ReplaceFile(planted, "theirs\n"));
  ASSERT_EQ(::chown(planted.c_str(), 12345, 12345), 0);
  ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
  ctl->onConnectAll();
  ctl->onResult(-3);
  ctl->onDisconnectAll();
  EXPECT_EQ(fileText(planted), "theirs\n");
  EXPECT_EQ(prompter.notes, (std::vector<std::string>{"Log file " + planted +
                                                      " cannot be written: not a regular file of this user"}));
  std::filesystem::remove(planted);

  ztest::TempDir readOnly;
  ASSERT_EQ(::chmod(readOnly.path().c_str(), 0555), 0);
  ASSERT_EQ(::chmod(images.path().c_str(), 0755), 0);  // the other user reads the package
  logFolder = readOnly.path();
  EXPECT_TRUE(trueInChild([&] {
    if (::getuid() == 0 && (::setgid(12345) != 0 || ::setuid(12345) != 0)) return false;
    make(2);
    ctl->initDialog();
    prompter.notes.clear();
    ctl->onConnectAll();
    ctl->onDisconnectAll();
    return prompter.notes == std::vector<std::string>{"Log file " + readOnly.file("ZENTOR_LOG_20210118060940.txt") +
                                                      " cannot be written: Permission denied"} &&
           std::filesystem::is_empty(readOnly.path());
  }));
  ::chmod(readOnly.path().c_str(), 0700);
}

TEST_F(MultiBurnTest, CloseNeedsExactlyYes) {
  make(2);
  ctl->initDialog();
  ctl->onConnectAll();
  for (const char* word : {"yes", "", " YES", "YES ", "Yes"}) {
    typed = word;
    EXPECT_FALSE(ctl->onClose()) << "'" << word << "'";
    EXPECT_TRUE(ctl->cellConnected(0));
  }
  typed = "YES";
  EXPECT_TRUE(ctl->onClose());
  EXPECT_FALSE(ctl->cellConnected(0));
  EXPECT_FALSE(ctl->logOpen());
  EXPECT_NE(fileText(ctl->logPath()).find("click disconnect all"), std::string::npos);
}

// Nothing to burn, or an image past the end of its file: "Connect all" and a cell's own
// Connect say so once and open no port; no cell can pass.
TEST_F(MultiBurnTest, ConnectRefusedWithoutAUsableList) {
  const zentor::BinList shortList = [&] {
    zentor::BinList l = twoImages(images);
    l[1].fileSize = "200";  // bytes 64..264 of a 256-byte file
    return l;
  }();
  struct Case {
    const char* name;
    zentor::BinList list;
    std::string said;
  } cases[] = {
      {"empty", {}, "info:Please select burn file."},
      {"short", shortList,
       "info:Image 2 \"app\" of \"" + images.file("fw.fwpkg") +
           "\" lies past the end of the file: bytes 64 to 264 of a 256-byte file, 8 bytes short"},
  };
  for (const Case& c : cases) {
    make(3, [&](MultiBurnSettings& s) { s.binList = c.list; });
    ctl->initDialog();
    prompter.log.clear();
    ctl->onConnectAll();
    EXPECT_EQ(ctl->toggleConnect(1), -1) << c.name;
    EXPECT_EQ(prompter.texts(), (std::vector<std::string>{c.said, c.said})) << c.name;
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_FALSE(ctl->cellConnected(i)) << c.name;
      for (const auto& call : eng(factory.made.size() - 3 + i).calls) EXPECT_NE(call, "openPort") << c.name;
    }
    EXPECT_FALSE(ctl->logOpen()) << c.name;
  }
}

TEST_F(MultiBurnTest, CellsWithoutEngineAndLateReports) {
  factory.none = true;
  make(2);
  ctl->initDialog();
  ctl->onConnectAll();
  EXPECT_EQ(ctl->jig().expectedCells, 0u);
  ctl->onDisconnectAll();
  // A report queued for a window that is gone is dropped.
  factory.none = false;
  make(1);
  ctl->initDialog();
  eng(factory.made.size() - 1).emitResult(-3);
  ctl.reset();
  EXPECT_EQ(queue.pump(), 1u);
}

}  // namespace
