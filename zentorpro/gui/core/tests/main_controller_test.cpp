/*
 * Tests for MainController, the window logic between the burn engine, the multi-port panel,
 * dialogs, timers and the log, all driven through fakes that record each call as a text line. The
 * fixture builds one controller from a Deps bundle, runs init, and then clears the call logs. Each
 * test then calls handlers such as onConnect or onSendFile, or edits state(), and compares the
 * recorded calls, the prompter texts and the state fields. Package files are built on disk with
 * PkgBuilder, and the controller reads them back through the counting readPackage hook. Runs that
 * may hang or change the process user happen in child processes through trueInChild.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "pkggen/pkg_builder.hpp"
#include "zentor/frames.hpp"
#include "zentor/package_check.hpp"
#include "zentor/regular_file.hpp"
#include "zgui/main_controller.hpp"
#include "zgui/zentor_config.hpp"
#include "zguitest/gui_fakes.hpp"

using namespace zgui;
using namespace zguitest;

namespace {

// Shared fixture: each test gets a fresh home directory, fresh fakes and a controller whose setup
// calls have been cleared from the logs.
class MainControllerTest : public ::testing::Test {
 protected:
  // Wires every dependency to a fixture member, so tests can steer the controller's inputs (ports,
  // file picks, answers) and read its outputs (calls, log, stdout).
  void SetUp() override {
    MainController::Deps d;
    d.engine = &engine;
    d.panel = &panel;
    d.prompter = &prompter;
    d.timers = &timers;
    d.log = &log;
    d.multiBurn = &launcher;
    d.listPorts = [this] { return ports; };
    // Sleeps are recorded as "sleep N" in the engine's own call log, so their order relative to
    // engine calls can be checked.
    d.sleepMs = [this](int ms) { engine.calls.push_back("sleep " + std::to_string(ms)); };
    d.stdoutWrite = [this](const std::string& t) { out += t; };
    // Counts parses per path before delegating to the real parser; AddReadsEachFileOncePerSync
    // relies on this count.
    d.readPackage = [this](const std::string& p, zentor::BinList& l, std::string& n) {
      ++reads[p];
      return zentor::ParseFirmwarePackage(p, l, n);
    };
    ctl = std::make_unique<MainController>(d);
    ctl->init();
    // The init calls are dropped here, so each test sees only the calls its own actions cause.
    engine.calls.clear();
    panel.calls.clear();
    timers.calls.clear();
  }
  // A version 2 package: loader, "app.bin", and a radio-configuration image.
  std::string writePackage(const std::string& name, uint32_t appAddr = 0x10000) {
    // The builder takes version 2. The package gives three list rows: the loader plus two images.
    // app.bin is 4097 bytes at appAddr, so a rebuild with another address shows up on the next
    // sync.
    pkggen::PkgBuilder b(2);
    b.name("pkg-1.0");
    b.loader("loader", 0, 0);
    b.add({"app.bin", 1, appAddr, 4097, {}, 3000, 3, {}});
    b.add({"rf.bin", 13, 0x80000, 0x1000, {}, 64, 4, {}});
    const std::string path = home.file(name);
    b.write(path);
    return path;
  }
  // Queues the path as the next file-dialog result, then runs the Select-file handler that
  // consumes it.
  void addPackage(const std::string& path) {
    prompter.files.push_back(path);
    ctl->onSelectFile();
  }

  HomeDir home;
  FakeEngine engine;
  FakePanel panel;
  ScriptedPrompter prompter;
  FakeTimers timers;
  FakeLauncher launcher;
  zentor::LogViewModel log;
  // Deliberately unsorted: StartUpState expects the controller to order the list as strings, so
  // "COM10" sorts before "COM3".
  std::vector<std::string> ports = {"COM3", "COM10"};
  // Per-path parse counter filled by the readPackage hook.
  std::map<std::string, int> reads;
  // Accumulates everything the controller writes to stdout.
  std::string out;
  std::unique_ptr<MainController> ctl;
};

}  // namespace

// Uses a controller without panel or log, checking that these dependencies may be absent, and
// checks the values init sets up.
TEST_F(MainControllerTest, StartUpState) {
  MainController::Deps d;
  d.engine = &engine;
  d.prompter = &prompter;
  d.timers = &timers;
  d.listPorts = [this] { return ports; };
  MainController c(d);
  c.init();
  EXPECT_EQ(c.state().comList, (std::vector<std::string>{"COM10", "COM3"}));
  EXPECT_EQ(c.state().comSelection, 0);
  EXPECT_EQ(c.state().intervalMs, 10);
  EXPECT_EQ(c.state().cellCount, "20");
  EXPECT_EQ(c.state().title, "Zentor ");
  EXPECT_EQ(engine.calls.back(), "setBurnOptions");  // 10 is what the engine held
  EXPECT_EQ(engine.set.options.connectInterval, 10u);
  // The startup timer, logged as id 257, is started once by init.
  EXPECT_EQ(timers.calls, (std::vector<std::string>{"start 257 100"}));
}

TEST_F(MainControllerTest, ConnectOrderAndDisconnect) {
  addPackage(writePackage("p.fwpkg"));
  engine.calls.clear();
  // The port number comes from comText, not from the selection index: "COM3" becomes "setComPort
  // 3".
  ctl->state().comSelection = 1;
  ctl->state().comText = "COM3";
  ctl->state().options.autoBurn = true;
  // Expected order: port chosen, opened, autoBurn passed on, command list built, then connecting
  // started.
  ctl->onConnect();
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"setComPort 3", "openPort", "setAutoBurn 1",
                                                    "buildCommandList", "startConnecting"}));
  EXPECT_EQ(log.text(), "Connecting...\r\n");
  EXPECT_EQ(out, "Connecting...\r\n");
  EXPECT_EQ(ctl->state().connectCaption, "Disconnect");

  // With the engine now reporting an active connection, the same Connect handler acts as
  // Disconnect.
  engine.active = true;
  engine.calls.clear();
  // A selection of -1 is set to show that disconnecting does not look at the port selection.
  ctl->state().comSelection = -1;  // whatever the list shows
  // progressGen must change on disconnect so that a progress update from before it can be told
  // apart.
  const unsigned gen = ctl->state().progressGen;
  ctl->onConnect();
  // Disconnected, the engine does not reconnect by itself.
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"disconnect", "stopTimers", "setAutoBurn 0"}));
  EXPECT_EQ(ctl->state().connectCaption, "Connect");
  EXPECT_EQ(ctl->state().progressPos, 0u);
  EXPECT_NE(ctl->state().progressGen, gen);
}

// An engine that ends a single command on a closed port as its time-out would, at once: the
// time-out's line, then (under autoBurn) connecting again, which on a closed port never ends.
class ClosedPortEngine : public FakeEngine {
 public:
  // Set by the test; receives the time-out line this engine writes when a command ends on a closed
  // port.
  zentor::LogViewModel* log = nullptr;
  void resetBoard() override { endOnClosedPort("resetBoard"); }
  void eraseAll() override { endOnClosedPort("eraseAll"); }
  void startConnecting() override {
    FakeEngine::startConnecting();
    active = true;
    // State 2 marks connecting. It and the 7 set on time-out are compared only within these tests.
    state = 2;
  }
  void disconnect() override {
    FakeEngine::disconnect();
    state = 0;
  }

 private:
  // Records the call. If the port is connected the command just stays pending; otherwise it writes
  // the time-out line, sets state 7 and, under autoBurn, starts connecting again.
  void endOnClosedPort(const char* what) {
    calls.push_back(what);
    if (active) return;
    log->append("Wait SELoadr ACK overtime\r\n");
    state = 7;
    if (set.options.autoBurn) startConnecting();
  }
};

// Disconnected after a connection with "Auto burn": Reset and Erase all show their line and
// leave the window idle, and the next Connect click opens the port.
TEST_F(MainControllerTest, ResetAndEraseAllWhileDisconnectedEndIdle) {
  ClosedPortEngine closed;
  closed.log = &log;
  MainController::Deps d;
  d.engine = &closed;
  d.prompter = &prompter;
  d.log = &log;
  d.listPorts = [this] { return ports; };
  d.stdoutWrite = [](const std::string&) {};
  MainController c(d);
  c.init();
  prompter.files.push_back(writePackage("p.fwpkg"));
  c.onSelectFile();
  c.state().options.autoBurn = true;
  // Runs the same scenario for Reset and for Erase all through member-function pointers.
  for (auto command : {&MainController::onReset, &MainController::onEraseAll}) {
    // Connect, then Connect again, leaves the window disconnected after an autoBurn connection.
    c.onConnect();
    ASSERT_TRUE(closed.active);
    c.onConnect();
    ASSERT_EQ(c.state().connectCaption, "Connect");
    // The log is emptied so the check below sees only the line the command itself caused.
    log.replaceAll("");
    (c.*command)();
    EXPECT_EQ(log.text(), "Wait SELoadr ACK overtime\r\n");
    EXPECT_FALSE(c.isBusy());
    // Although the engine started connecting again, the controller must leave it not connected and
    // not busy.
    EXPECT_FALSE(closed.connectionActive());
    closed.calls.clear();
    c.onConnect();
    // Entry 0 is the port choice, so "openPort" at index 1 shows the click really opened the port
    // again.
    EXPECT_EQ(closed.calls[1], "openPort");
    EXPECT_EQ(c.state().connectCaption, "Disconnect");
    c.onConnect();
  }
}

// A package cut short after it was added: Connect and Send file show the job's line for the
// entry past the end of its file, and the engine is not asked to open or burn anything.
TEST_F(MainControllerTest, PackagePastTheEndOfItsFileIsRefusedBeforeThePort) {
  const std::string pkg = writePackage("cut.fwpkg");
  addPackage(pkg);
  // Shortens the file by 100 bytes after the add, so the app image's range now runs past the end
  // of the file.
  std::filesystem::resize_file(pkg, std::filesystem::file_size(pkg) - 100);
  // The expected text is built from the same range check the controller uses, with the prompter's
  // "info:" prefix.
  const std::string line = "info:" + zentor::CheckImageRanges(ctl->list().collectChecked());
  ASSERT_NE(line.find("lies past the end of the file"), std::string::npos);
  engine.calls.clear();
  prompter.log.clear();
  ctl->onConnect();
  // Marks the port connected so onSendFile reaches its package check instead of stopping at
  // "Please connect first".
  engine.active = true;
  ctl->onSendFile();
  // Both handlers show the same line once each, under the application caption.
  EXPECT_EQ(prompter.texts(), (std::vector<std::string>{line, line}));
  EXPECT_EQ(prompter.log[0].caption, kAppCaption);
  for (const auto& c : engine.calls) {
    EXPECT_NE(c, "openPort");
    EXPECT_NE(c, "sendNextCommand");
  }
}

TEST_F(MainControllerTest, ConnectRefusals) {
  // Selection -1 means no port is chosen. The controller refuses with an error box and calls
  // nothing on the engine.
  ctl->state().comSelection = -1;
  ctl->onConnect();
  ASSERT_EQ(prompter.log.size(), 1u);
  EXPECT_EQ(prompter.log[0].text, "No valid com");
  EXPECT_EQ(prompter.log[0].caption, "error");
  EXPECT_TRUE(engine.calls.empty());

  // The fake's openPort now fails; the caption must stay "Connect" and nothing is logged.
  engine.openResult = false;
  ctl->state().comSelection = 0;
  ctl->state().comText = "COM10";
  ctl->onConnect();
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"setComPort 10", "openPort"}));
  EXPECT_EQ(ctl->state().connectCaption, "Connect");
  EXPECT_EQ(log.text(), "");
}

// Handler x engine state x panel busy -> message or silence, and the engine calls made.
TEST_F(MainControllerTest, BusyTable) {
  // One row per handler: the message it must show when busy (null means it stays silent) and the
  // call prefix expected when idle.
  struct Handler {
    const char* name;
    std::function<void()> run;
    const char* busyText;  // null: silent
    const char* idleCall;
  };
  ctl->state().exportAddr = "0x10000";
  ctl->state().exportSize = "0x1000";
  ctl->state().targetText = home.file("export.bin");
  addPackage(writePackage("p.fwpkg"));
  std::vector<Handler> handlers = {
      {"reset", [&] { ctl->onReset(); }, nullptr, "resetBoard"},
      {"eraseAll", [&] { ctl->onEraseAll(); }, nullptr, "eraseAll"},
      {"readLock", [&] { ctl->onReadLock(); }, text::kBusy, "readLock"},
      {"unlock", [&] { ctl->onUnlock(); }, text::kBusy, "unlock"},
      {"readEfuse", [&] { ctl->onReadEfuse(); }, text::kBusy, "readEfuse 0 0"},
      {"2ms", [&] { ctl->onInterval(2); }, text::kBusy, "setBurnOptions connectInterval 1"},
      {"sendFile", [&] { ctl->onSendFile(); }, text::kBusy, "sendNextCommand"},
      {"erase combo", [&] { ctl->onEraseModeChanged(zentor::EraseMode::kEraseAll); }, text::kBusyShort,
       "setBurnOptions eraseMode 1"},
      {"formal", [&] { ctl->onFormal(true); }, nullptr, "setBurnOptions formal 1"},
      {"export", [&] { ctl->onExport(); }, text::kBusy, "exportToFile"},
  };
  // Engine states 0, 7 and 8 count as idle; every other listed state, or a busy panel, counts as
  // busy.
  for (int state : {0, 7, 8, 9, 22, 23, 25}) {
    for (bool panelBusy : {false, true}) {
      for (auto& h : handlers) {
        engine.state = state;
        engine.active = true;
        panel.busy = panelBusy;
        engine.calls.clear();
        // Options are reset each round so that an option change left by one handler cannot hide a
        // missing call from the next.
        engine.set.options = {};
        prompter.log.clear();
        ctl->state().options.formal = false;
        h.run();
        // The same busy rule the controller must apply: panel busy, or an engine state outside 0,
        // 7 and 8.
        const bool busy = panelBusy || (state != 0 && state != 7 && state != 8);
        const std::string where = std::string(h.name) + " state " + std::to_string(state) +
                                  (panelBusy ? " panel busy" : "");
        if (busy) {
          EXPECT_TRUE(engine.calls.empty()) << where;
          if (h.busyText) {
            ASSERT_EQ(prompter.log.size(), 1u) << where;
            EXPECT_EQ(prompter.log[0].text, h.busyText) << where;
          } else {
            EXPECT_TRUE(prompter.log.empty()) << where;
          }
          // A refused Formal toggle must also undo the checkbox in state(), not just skip the
          // engine.
          if (std::string(h.name) == "formal") {
            EXPECT_FALSE(ctl->state().options.formal) << "check set back";
          }
        } else {
          bool found = false;
          // Prefix match, because idle calls may carry extra arguments after the expected text.
          for (auto& c : engine.calls) found = found || c.rfind(h.idleCall, 0) == 0;
          EXPECT_TRUE(found) << where;
        }
      }
    }
  }
}

TEST_F(MainControllerTest, SendFileAndSendTargetTexts) {
  // Maps the fake's sendNextCommand result to the message the window must show. Codes 51 and 2
  // share a text; 0 shows nothing.
  const std::pair<int, const char*> table[] = {{3215, "Please connect first."},
                                               {8, "Burning, please wait."},
                                               {51, "Please select burn file."},
                                               {2, "Please select burn file."},
                                               {0, nullptr}};
  // Nothing checked, then not connected: the engine is not asked.
  ctl->onSendFile();
  addPackage(writePackage("p.fwpkg"));
  ctl->onSendFile();
  // The middle entry is the file dialog opened by addPackage.
  EXPECT_EQ(prompter.texts(), (std::vector<std::string>{"info:Please select burn file.",
                                                        "openFile:" + std::string(text::kFileFilter),
                                                        "info:Please connect first."}));
  for (const auto& c : engine.calls) EXPECT_NE(c, "sendNextCommand");
  engine.active = true;
  for (auto [code, textOut] : table) {
    prompter.log.clear();
    engine.sendNextResult = code;
    ctl->onSendFile();
    if (textOut) {
      ASSERT_EQ(prompter.log.size(), 1u) << code;
      EXPECT_EQ(prompter.log[0].text, textOut);
    } else {
      EXPECT_TRUE(prompter.log.empty());
    }
  }
  // The target file: a 64 MiB file gives a range of 65536 KB.
  const std::string target = home.file("big.bin");
  { std::ofstream f(target, std::ios::binary); }
  // 64 << 20 = 67108864 bytes; divided by 1024 that gives the 65536 KB expected as progressMax.
  std::filesystem::resize_file(target, 64u << 20);
  ctl->state().targetText = target;
  engine.targetResult = 0;
  ctl->onSendTarget();
  EXPECT_EQ(ctl->state().progressMax, 65536u);
  EXPECT_EQ(ctl->state().fileInfo, "FileName:big.bin;  FileSize:67108864");
  // Unlike onSendFile, onSendTarget shows no text for result 2.
  engine.targetResult = 2;  // no text for 2 here
  prompter.log.clear();
  ctl->onSendTarget();
  EXPECT_TRUE(prompter.log.empty());
}

TEST_F(MainControllerTest, CtrlKeysSendBootFramesOrBytes) {
  const std::pair<int, bool> table[] = {{0, false}, {2, false}, {7, true}, {8, true}, {9, true}};
  for (auto [state, plain] : table) {
    engine.state = state;
    engine.calls.clear();
    ctl->onKeyCtrlB();
    ctl->onKeyCtrlC();
    if (plain) {
      EXPECT_EQ(engine.calls, (std::vector<std::string>{"sendData 02", "sendData 03"})) << state;
    } else {
      EXPECT_EQ(engine.calls, (std::vector<std::string>{"sendData EF BE AD DE 01 00 42 20 03 00 00 00 02",
                                                        "sendData EF BE AD DE 01 00 63 30 04 00 00 00 03"}))
          << state;
    }
  }
}

TEST_F(MainControllerTest, CommandLinesAreSent50msApart) {
  // Leading and trailing spaces are trimmed and the blank line is skipped, so two lines are sent,
  // each followed by a newline and a 50 ms sleep.
  ctl->state().commandText = " a \n\n b ";
  ctl->onSendCmd();
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"sendString a\n", "sleep 50", "sendString b\n", "sleep 50"}));
  // Sending does not rewrite the command box.
  EXPECT_EQ(ctl->state().commandText, " a \n\n b ");
}

// Without an imported list the free-text start and width fields are used; after import the
// selected entry's bits are used, and the hex start 0x100 becomes 256.
TEST_F(MainControllerTest, EfuseFieldsChooseTheReadArguments) {
  const std::string f = home.file("efuse.ini");
  zentor::ReplaceFile(f,
              "[EFUSE_CONFIG]\nEFUSE_NAME1=chip_id\nEFUSE_START_BIT1=0\nEFUSE_BIT_WIDTH1=256\n"
              "EFUSE_NAME2=mac\nEFUSE_START_BIT2=0x100\nEFUSE_BIT_WIDTH2=48\n");
  ctl->state().efuseStart = "7";
  ctl->state().efuseWidth = "9";
  ctl->onReadEfuse();
  prompter.files.push_back(f);
  ctl->onImportEfuse();
  EXPECT_EQ(ctl->state().efuseSelection, 0);
  ctl->onReadEfuse();
  ctl->state().efuseSelection = 1;
  ctl->onReadEfuse();
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"readEfuse 7 9", "readEfuse 0 256", "readEfuse 256 48"}));
  // A cancelled dialog (nullopt) keeps the list and puts the selection back on entry 0.
  prompter.files.push_back(std::nullopt);  // cancelled: the first entry is selected again
  ctl->onImportEfuse();
  EXPECT_EQ(ctl->state().efuseSelection, 0);
}

TEST_F(MainControllerTest, ExportAsksBeforeOverwriting) {
  // Export requires an open port; otherwise it says so and calls nothing.
  engine.active = false;
  ctl->onExport();
  EXPECT_EQ(prompter.texts(), (std::vector<std::string>{"info:Com not open"}));
  engine.active = true;
  // The target sits in folders that do not exist yet; export is still asked for that path.
  const std::string target = home.file("out/dir/flash.bin");
  ctl->state().targetText = target;
  ctl->state().exportAddr = "0x10000";
  ctl->state().exportSize = "4096";
  ctl->onExport();
  // Timers are stopped before exporting. The address "0x10000" is passed as 65536 and the size
  // "4096" unchanged.
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"stopTimers", "exportToFile " + target + " 65536 4096"}));
  zentor::ReplaceFile(target, "x");
  engine.calls.clear();
  // The target now exists and the overwrite question is declined, so only stopTimers happens.
  prompter.answers = {false};
  ctl->onExport();
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"stopTimers"}));
  EXPECT_EQ(prompter.log.back().text, "Overwrite existing file");
}

TEST_F(MainControllerTest, ComSettingsInRomBootEditTheUartFrame) {
  // In ROM boot the dialog edits the UART frame. The fake dialog first checks the defaults it is
  // shown.
  prompter.comDialog = [](zentor::PortSettings& s) {
    EXPECT_EQ(s.baud, 115200u);
    EXPECT_EQ(s.stopBits, 0);
    s.baud = 921600;
    s.stopBits = 2;
    s.parity = 'E';
    s.flowControl = 1;
  };
  ctl->onComSetting();
  EXPECT_EQ(zentor::BytesToHex(ctl->uartFrame().bytes()),
            "EF BE AD DE 12 00 F0 0F 00 10 0E 00 08 02 02 01 7D AF");
  // The panel only gets its force-read setting; the port change itself travels in the frame.
  EXPECT_EQ(panel.calls, (std::vector<std::string>{"setForceRead 1 10"}));
  // The main engine and the panel's engines offer that same frame.
  ASSERT_TRUE(engine.offeredLine && panel.offeredLine);
  zentor::UartConfigFrame offered;
  offered.set(*engine.offeredLine);
  EXPECT_EQ(offered.bytes(), ctl->uartFrame().bytes());
  EXPECT_EQ(*panel.offeredLine, *engine.offeredLine);

  // Cancel: the frame stays byte-identical, also with stop bits 1 (one and a half).
  zentor::PortSettings u;
  u.baud = 230400;
  u.stopBits = 1;
  ctl->setOfferedLine(u);
  const auto before = ctl->uartFrame().bytes();
  prompter.comDialog = nullptr;
  ctl->onComSetting();
  EXPECT_EQ(ctl->uartFrame().bytes(), before);
}

TEST_F(MainControllerTest, ComSettingsInFlashBootSetThePorts) {
  ctl->onBootMode(zentor::BootMode::kFlashBoot);
  // In flash boot the dialog starts from the engine's current port settings, so it is shown stop
  // bits 2.
  engine.set.port = {115200, 8, 2, 'N', 0};
  prompter.comDialog = [](zentor::PortSettings& s) {
    EXPECT_EQ(s.stopBits, 2);
    s.baud = 921600;
  };
  const auto frame = ctl->uartFrame().bytes();
  engine.calls.clear();
  panel.calls.clear();
  ctl->onComSetting();
  // Both the engine and the panel get the new baud directly, and the UART frame stays untouched.
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"setPortSettings 921600 8 2 N 0 1 10"}));
  EXPECT_EQ(panel.calls, (std::vector<std::string>{"setPortSettings 921600 1 10"}));
  EXPECT_EQ(ctl->uartFrame().bytes(), frame);
}

TEST_F(MainControllerTest, MoreTwiceAndCancel) {
  // Declining the first question leaves the panel hidden and calls nothing on it.
  prompter.answers = {false};
  ctl->onMore();
  EXPECT_FALSE(ctl->state().panelShown);
  EXPECT_TRUE(panel.calls.empty());
  engine.active = true;
  // Two yes answers: the second confirms disconnecting the open port before the panel is shown.
  prompter.answers = {true, true};
  ctl->onMore();
  EXPECT_TRUE(ctl->state().panelShown);
  EXPECT_FALSE(ctl->state().connectEnabled);
  EXPECT_FALSE(ctl->state().sendEnabled);
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"disconnect", "setAutoBurn 0"}));
  // A second click hides the panel again, and the panel refreshes ports, resets status and
  // disconnects its active rows.
  ctl->onMore();
  EXPECT_FALSE(ctl->state().panelShown);
  EXPECT_TRUE(ctl->state().connectEnabled);
  EXPECT_EQ(panel.calls, (std::vector<std::string>{"refreshAllCom", "resetStatus", "disconnectActiveRows"}));
  EXPECT_EQ(prompter.log[2].text, "Com will disconnect while click ok, are you sure?");
}

TEST_F(MainControllerTest, MultipleBurnLaunchCapturesSettings) {
  // With no package added, the launch is refused with a message.
  ctl->onMultipleBurn();
  EXPECT_EQ(prompter.texts(), (std::vector<std::string>{"info:No file choosed, please confirm."}));
  addPackage(writePackage("a.fwpkg"));
  engine.set.options.bootMode = zentor::BootMode::kRomBoot;
  engine.set.options.keyType = zentor::KeyType::kEcc;
  engine.set.options.connectInterval = 1;
  engine.set.options.confirmWaitTimeout = 333;
  engine.active = true;
  ctl->state().options.eraseMode = zentor::EraseMode::kNoErase;
  // The hex cell count "0x10" must reach the launcher as 16.
  ctl->state().cellCount = "0x10";
  zentor::PortSettings line;
  line.baud = 460800;
  line.parity = 'O';
  ctl->setOfferedLine(line);
  prompter.answers = {true};
  ctl->onMultipleBurn();
  ASSERT_EQ(launcher.runs.size(), 1u);
  const MultiBurnSettings& m = launcher.runs[0];
  EXPECT_EQ(m.cellCount, 16u);
  // kNoErase is expected to map to 2 and kEcc to 1.
  EXPECT_EQ(zentor::ToInt(m.options.eraseMode), 2);
  EXPECT_EQ(zentor::ToInt(m.options.keyType), 1);
  EXPECT_EQ(m.options.connectInterval, 1u);
  EXPECT_EQ(m.options.confirmWaitTimeout, 333);
  // The launch copies the line offered through setOfferedLine.
  EXPECT_EQ(m.offeredLine.baud, 460800u);  // the cells offer the window's line
  EXPECT_EQ(m.offeredLine.parity, 'O');
  // Only checked rows are handed on; rf.bin is unchecked after the add.
  EXPECT_EQ(rowsText(m.binList), "[loader,app.bin]");
  // With the fake launcher nothing keeps running, so the flag is 0 again and Connect is enabled.
  EXPECT_EQ(ctl->state().multipleBurnRunning, 0);
  EXPECT_TRUE(ctl->state().connectEnabled);
}

TEST_F(MainControllerTest, AddReadsEachFileOncePerSyncAndHandsTheListOn) {
  const std::string pkg = writePackage("a.fwpkg");
  addPackage(pkg);
  EXPECT_EQ(ctl->state().version, "Version pkg-1.0");
  ASSERT_EQ(ctl->list().rowCount(), 3u);
  EXPECT_FALSE(ctl->list().checked(2));
  EXPECT_FALSE(ctl->state().selectAll);
  // One parse for the add and one for the sync, even though two rows are checked.
  EXPECT_EQ(reads[pkg], 2);  // the add, then one sync for two checked rows
  EXPECT_EQ(engine.lastList.size(), 2u);
  EXPECT_EQ(panel.calls.back(), "setBurnList [loader,app.bin]");

  // Rebuilt on disk with a new address: Send file burns the new fields.
  writePackage("a.fwpkg", 0x20000);
  engine.calls.clear();
  engine.active = true;
  ctl->onSendFile();
  // Send file re-reads the package first: the address column shows the new value and the engine
  // gets the refreshed list before sendNextCommand.
  EXPECT_EQ(ctl->list().text(1, 5), "131072");
  EXPECT_EQ(engine.calls.front(), "setBinList [loader,app.bin]");
  EXPECT_EQ(engine.calls.back(), "sendNextCommand");
  EXPECT_EQ(engine.lastList[1].burnAddrValue(), 0x20000u);
}

TEST_F(MainControllerTest, ChecksSelectAllAndRadioConfigQuestion) {
  addPackage(writePackage("a.fwpkg"));
  // Checking row 2, the radio-configuration image, asks a question first; a "no" leaves it
  // unchecked and returns false.
  prompter.answers = {false};
  EXPECT_FALSE(ctl->toggleCheck(2));
  EXPECT_FALSE(ctl->list().checked(2));
  prompter.answers = {true};
  EXPECT_TRUE(ctl->toggleCheck(2));
  // With all three rows checked, selectAll turns on and the engine gets all three.
  EXPECT_TRUE(ctl->state().selectAll);
  EXPECT_EQ(engine.lastList.size(), 3u);
  EXPECT_TRUE(ctl->toggleCheck(0));
  EXPECT_FALSE(ctl->state().selectAll);
  // State 9 is busy: checks and Select all are refused.
  engine.state = 9;
  EXPECT_FALSE(ctl->toggleCheck(0));
  ctl->onSelectAll(true);
  EXPECT_FALSE(ctl->list().checked(0));
  engine.state = 0;
  ctl->onSelectAll(true);
  EXPECT_TRUE(ctl->list().allChecked());
  // Delete empties the list, the version text and the engine's list.
  ctl->onDelete();
  EXPECT_EQ(ctl->list().rowCount(), 0u);
  EXPECT_EQ(ctl->state().version, "");
  EXPECT_TRUE(engine.lastList.empty());
}

TEST_F(MainControllerTest, CellEditing) {
  addPackage(writePackage("a.fwpkg"));
  // Only some columns open an editor; columns 1 and 2 refuse, column 6 shows the size 4097.
  EXPECT_FALSE(ctl->beginCellEdit(1, 1));
  EXPECT_FALSE(ctl->beginCellEdit(1, 2));
  ASSERT_TRUE(ctl->beginCellEdit(1, 6));
  EXPECT_EQ(ctl->state().cellEditorText, "4097");
  // An empty entry is not accepted; the editor stays open.
  ctl->commitCellEdit("");
  EXPECT_TRUE(ctl->state().cellEditorVisible);
  // A commit while busy keeps the editor open and leaves the cell as it was.
  engine.state = 9;  // a burn started while the editor stayed open
  ctl->commitCellEdit("0x100000");
  EXPECT_TRUE(ctl->state().cellEditorVisible);
  EXPECT_EQ(ctl->list().text(1, 6), "4097");
  engine.state = 0;
  ctl->commitCellEdit("0x100000");
  EXPECT_FALSE(ctl->state().cellEditorVisible);
  // The committed text is passed to the engine as typed, not converted.
  EXPECT_EQ(engine.lastList[1].burnSize, "0x100000");
}

TEST_F(MainControllerTest, ConfigSaveImportRoundTrip) {
  addPackage(writePackage("a.fwpkg"));
  ctl->state().cellCount = "32";
  ctl->state().options.eraseMode = zentor::EraseMode::kEraseAll;
  zentor::PortSettings u;
  u.baud = 921600;
  u.parity = 'E';
  ctl->setOfferedLine(u);
  const auto frame = ctl->uartFrame().bytes();
  // Answering no to "Output config file?" writes only the standard configuration file.
  prompter.answers = {false};  // "Output config file?"
  ctl->onSaveConfig();
  EXPECT_TRUE(std::filesystem::exists(configFilePath()));

  // Declining the overwrite still offers the copy.
  prompter.answers = {false, true};
  const std::string copy = home.file("copy.ini");
  prompter.files.push_back(copy);
  ctl->onSaveConfig();
  EXPECT_EQ(prompter.texts().back(), "saveFile:" + std::string(text::kConfigFilter));
  std::string a, b;
  zentor::ReadWholeFile(configFilePath(), a);
  zentor::ReadWholeFile(copy, b);
  EXPECT_EQ(a, b);

  // Everything saved is reset here, so the import must bring each value back.
  ctl->setOfferedLine(zentor::PortSettings{});
  ctl->list().clear();
  ctl->state().cellCount = "1";
  ctl->state().options.eraseMode = zentor::EraseMode::kNormal;
  // Import of the configuration file itself keeps it intact.
  prompter.files.push_back(configFilePath());
  prompter.answers = {true};
  prompter.log.clear();
  ctl->onImportConfig();
  EXPECT_EQ(prompter.texts(), (std::vector<std::string>{"openFile:" + std::string(text::kConfigFilter),
                                                        "yesNo:Overwrite existing config?"}));
  std::string after;
  zentor::ReadWholeFile(configFilePath(), after);
  EXPECT_EQ(after, a);
  EXPECT_EQ(ctl->uartFrame().bytes(), frame);
  EXPECT_EQ(ctl->state().cellCount, "32");
  // kEraseAll comes back as 1; the list has 2 rows because only checked rows were saved.
  EXPECT_EQ(zentor::ToInt(ctl->state().options.eraseMode), 1);
  ASSERT_EQ(ctl->list().rowCount(), 2u);
  EXPECT_EQ(rowsText(engine.lastList), "[loader,app.bin]");
  EXPECT_EQ(engine.calls.back(), "setBinList [loader,app.bin]");
}

TEST_F(MainControllerTest, ImportIncompleteAndMultipleBurnFlag) {
  addPackage(writePackage("a.fwpkg"));
  // A file missing sections is a format error, but the keys it does carry, here BAUD, are still
  // applied.
  zentor::ReplaceFile(configFilePath(), "[com_config]\nBAUD=921600\n[dlg_config]\nERASE_ALL=2\n");
  ctl->importConfig();
  EXPECT_EQ(prompter.texts().back(), "info:File Format Error!");
  // The list, and with it the engines' lists, is emptied on the error.
  EXPECT_EQ(ctl->list().rowCount(), 0u);
  EXPECT_TRUE(engine.lastList.empty());  // engines emptied with the list
  EXPECT_EQ(ctl->uartFrame().get().baud, 921600u);
  EXPECT_EQ(ctl->uartFrame().get().dataBits, 8);  // missing: unchanged

  // A complete file with MULTIPLE_BURN=1: import asks to confirm and then launches multi-burn with
  // these values. PARITY=69 is ASCII 'E'.
  std::string text = "[com_config]\nBAUD=115200\nDATABIT=8\nSTOPBIT=0\nPARITY=69\nFLOWCTRL=0\n"
                     "[file_config]\nFILE_PATH1=/x.bin\nFILE_NAME1=\nFILE_INDEX1=0\nFILE_SIZE1=5\n"
                     "BURNADDR1=0\nBURNSIZE1=5\nFILE_TYPE1=1\n"
                     "[dlg_config]\nDLG_BURN_NUM=4\nDLG_ONE_LINE_NUM=2\nMULTIPLE_BURN=1\nERASE_ALL=0\n"
                     "CONFIRM_CONNECT_SLEEP_TIMEOUT=150\nCONFIRM_CONNECT_WAIT_TIMEOUT=250\n";
  zentor::ReplaceFile(configFilePath(), text);
  prompter.answers = {true};
  prompter.log.clear();
  ctl->importConfig();
  EXPECT_EQ(prompter.texts(), (std::vector<std::string>{
                                  "okCancel:Com will disconnect and button will disable while click ok, are you sure?"}));
  ASSERT_EQ(launcher.runs.size(), 1u);
  EXPECT_EQ(launcher.runs[0].cellCount, 4u);
  EXPECT_EQ(launcher.runs[0].options.confirmSleepTimeout, 150);
  EXPECT_EQ(ctl->uartFrame().get().parity, 'E');
}

TEST_F(MainControllerTest, StartUpOfferOncePerRun) {
  // A tick reported as false changes nothing and does not stop the timer.
  ctl->onTimer(kStartupTimerId, false);
  EXPECT_TRUE(timers.calls.empty());
  // The first true tick stops the startup timer, and with no configuration file nothing is asked.
  ctl->onTimer(kStartupTimerId, true);  // no file: no question
  EXPECT_EQ(timers.calls, (std::vector<std::string>{"stop 257"}));
  EXPECT_TRUE(prompter.log.empty());

  MainController::Deps d;
  d.engine = &engine;
  d.prompter = &prompter;
  d.timers = &timers;
  d.listPorts = [] { return std::vector<std::string>{}; };
  MainController c(d);
  c.init();
  // A file with only DLG_BURN_NUM: the offer is accepted, a format error follows, and the burn
  // count is still applied.
  zentor::ReplaceFile(configFilePath(), "[dlg_config]\nDLG_BURN_NUM=7\n");
  prompter.answers = {true};
  c.onTimer(kStartupTimerId, true);
  // A second tick asks nothing: the offer is made once per controller.
  c.onTimer(kStartupTimerId, true);
  EXPECT_EQ(prompter.texts(), (std::vector<std::string>{"yesNo:Load existing config?", "info:File Format Error!"}));
  EXPECT_EQ(c.state().cellCount, "7");
}

// Import config, the start-up offer and Import Efuse refuse a FIFO, /dev/zero, a folder and a
// 50 MB file at once: the window's message for a file it cannot use, and nothing changes. Each
// run is a child process, killed if it hangs.
TEST_F(MainControllerTest, UnusableSettingsFilesAreRefusedAtOnce) {
  const std::string complete =
      "[com_config]\nBAUD=115200\nDATABIT=8\nSTOPBIT=0\nPARITY=69\nFLOWCTRL=0\n"
      "[file_config]\nFILE_PATH1=/x.bin\nFILE_NAME1=x\nFILE_INDEX1=0\nFILE_SIZE1=5\n"
      "BURNADDR1=0\nBURNSIZE1=5\nFILE_TYPE1=1\n"
      "[dlg_config]\nDLG_BURN_NUM=4\nDLG_ONE_LINE_NUM=2\nMULTIPLE_BURN=0\nERASE_ALL=0\n"
      "CONFIRM_CONNECT_SLEEP_TIMEOUT=150\nCONFIRM_CONNECT_WAIT_TIMEOUT=250\n"
      "[EFUSE_CONFIG]\nEFUSE_NAME1=mac\nEFUSE_START_BIT1=8\nEFUSE_BIT_WIDTH1=48\n";
  addPackage(writePackage("a.fwpkg"));
  std::filesystem::create_directories(home.file("bad"));
  // Each unusable kind is tried three ways, each in its own child process so a hang fails only
  // that run.
  for (const UnusableFile& f : unusableFiles(home.file("bad"), complete)) {
    EXPECT_TRUE(trueInChild([&] {
      prompter.log.clear();
      prompter.files.push_back(f.path);
      ctl->onImportConfig();
      // The import must fail with the format message, keep the three rows and not create the
      // configuration file.
      return prompter.texts().back() == "info:File Format Error!" && ctl->list().rowCount() == 3 &&
             !std::filesystem::exists(configFilePath());
    })) << "Import config, " << f.kind;

    EXPECT_TRUE(trueInChild([&] {
      // The configuration path is made a symlink to the unusable file, so the startup offer meets
      // it.
      std::filesystem::create_symlink(f.path, configFilePath());
      MainController::Deps d;
      d.engine = &engine;
      d.prompter = &prompter;
      d.listPorts = [] { return std::vector<std::string>{}; };
      MainController c(d);
      c.init();
      prompter.log.clear();
      prompter.answers = {true};
      c.onTimer(kStartupTimerId, true);
      return prompter.texts() == std::vector<std::string>{"yesNo:Load existing config?", "info:File Format Error!"} &&
             c.list().rowCount() == 0 && c.state().cellCount == "20";
    })) << "start-up offer, " << f.kind;
    // Removed so the next kind's symlink can be created.
    std::filesystem::remove(configFilePath());

    EXPECT_TRUE(trueInChild([&] {
      prompter.log.clear();
      prompter.files.push_back(f.path);
      ctl->onImportEfuse();
      return prompter.log.size() == 1 && ctl->state().efuse.empty() && ctl->state().efuseSelection == -1;
    })) << "Import Efuse, " << f.kind;
  }
  // The padded configuration itself is a good one: refused for its size alone.
  std::string head;
  // Read with a 1 GiB limit so the whole padded file is loaded. Its first complete.size() bytes
  // are the good configuration, which imports one efuse entry.
  ASSERT_TRUE(zentor::ReadWholeFile(home.file("bad/big.ini"), head, uint64_t{1} << 30));
  ASSERT_TRUE(zentor::ReplaceFile(home.file("small.ini"), head.substr(0, complete.size())));
  prompter.files.push_back(home.file("small.ini"));
  ctl->onImportEfuse();
  EXPECT_EQ(ctl->state().efuse.size(), 1u);
}

// Save config into a data folder this user may not write: nothing written, and said. Run as
// another user (the tests run as root, which may write anywhere).
TEST_F(MainControllerTest, SaveConfigIntoAReadOnlyFolderSaysSo) {
  // The home folder becomes read-only. A root child drops to uid and gid 12345 so that the
  // permission is really enforced.
  ASSERT_EQ(::chmod(home.path().c_str(), 0555), 0);
  EXPECT_TRUE(trueInChild([&] {
    if (::getuid() == 0 && (::setgid(12345) != 0 || ::setuid(12345) != 0)) return false;
    prompter.log.clear();
    prompter.answers = {false};  // "Output config file?"
    ctl->onSaveConfig();
    const auto t = prompter.texts();
    // The error text with the system reason comes first, then the question about an output copy,
    // and no file is created.
    return t.size() == 2 &&
           t[0] == "info:Config file " + configFilePath() + " cannot be written: Permission denied" &&
           t[1] == "yesNo:Output config file?" && !std::filesystem::exists(configFilePath());
  }));
  ::chmod(home.path().c_str(), 0700);
}

TEST_F(MainControllerTest, ImportLoaderAddsTheRowEvenWhenDeclined) {
  // Importing a loader while busy (state 9) only shows the busy message.
  engine.state = 9;
  ctl->onImportLoader();
  EXPECT_EQ(prompter.texts(), (std::vector<std::string>{"info:" + std::string(text::kBusy)}));
  engine.state = 0;
  // An existing 1234-byte loader file. The overwrite question is declined, yet a checked Loader
  // row is added with that size and burn address 0.
  zentor::ReplaceFile(loaderFilePath(), std::string(1234, 'L'));
  prompter.files.push_back(home.file("new_loader.bin"));
  prompter.answers = {false};
  ctl->onImportLoader();
  EXPECT_EQ(prompter.log.back().text, "是否覆盖已有Loader文件");
  ASSERT_EQ(ctl->list().rowCount(), 1u);
  EXPECT_EQ(ctl->list().text(0, 1), "Loader");
  EXPECT_EQ(ctl->list().text(0, 4), "1234");
  EXPECT_EQ(ctl->list().text(0, 7), "0");
  EXPECT_TRUE(ctl->list().checked(0));
  // The engine receives the one-row list.
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"setBinList [Loader]"}));
}

// A loader longer than one image can be (sparse) keeps its whole size in the list and is refused
// before the port opens, never burned as its size modulo 2^32 (100 bytes).
TEST_F(MainControllerTest, ALoaderTooLargeToSendIsRefusedBeforeThePort) {
  zentor::ReplaceFile(loaderFilePath(), "L");
  // A sparse loader of 2^32 + 100 bytes; cut to 32 bits it would look like a 100-byte image.
  std::filesystem::resize_file(loaderFilePath(), (uint64_t{1} << 32) + 100);
  prompter.files.push_back(home.file("new_loader.bin"));
  prompter.answers = {false};
  ctl->onImportLoader();
  ASSERT_EQ(ctl->list().rowCount(), 1u);
  // The list keeps the full 64-bit size.
  EXPECT_EQ(ctl->list().text(0, 4), "4294967396");
  const std::string line = "info:Image 1 \"Loader\" of \"" + loaderFilePath() +
                           "\" is too large to send: a length of 4294967396 bytes, more than the 4294967295 one "
                           "image can hold";
  engine.calls.clear();
  prompter.log.clear();
  ctl->onConnect();
  engine.active = true;
  ctl->onSendFile();
  // Connect and Send file each show the size refusal, and the port is never opened.
  EXPECT_EQ(prompter.texts(), (std::vector<std::string>{line, line}));
  for (const auto& c : engine.calls) {
    EXPECT_NE(c, "openPort");
    EXPECT_NE(c, "sendNextCommand");
  }
}

// The configuration's presence-check times are the main engine's; a later option change hands
// the panel its own value back, not the main engine's.
TEST_F(MainControllerTest, PresenceTimesFromTheConfigurationStayWithTheMainEngine) {
  // A file with only the two presence-check times, imported directly.
  zentor::ReplaceFile(configFilePath(),
                      "[dlg_config]\nCONFIRM_CONNECT_SLEEP_TIMEOUT=150\nCONFIRM_CONNECT_WAIT_TIMEOUT=250\n");
  engine.calls.clear();
  ctl->importConfig();
  EXPECT_EQ(engine.set.options.confirmSleepTimeout, 150);
  EXPECT_EQ(engine.set.options.confirmWaitTimeout, 250);
  panel.calls.clear();
  ctl->onSecure(true);
  EXPECT_EQ(engine.calls.back(), "setBurnOptions secureConnect 1");
  EXPECT_EQ(panel.calls, (std::vector<std::string>{"setBurnOptions secureConnect 1"}));
  // The panel gets the secureConnect change but keeps its own default sleep time, not the imported
  // 150.
  EXPECT_EQ(panel.options.confirmSleepTimeout, zentor::BurnOptions{}.confirmSleepTimeout);
}

TEST_F(MainControllerTest, SettingsReachEngineAndPanel) {
  ctl->onBootMode(zentor::BootMode::kFlashBoot);
  // BootModeOf(5) adds no call: the expected logs hold only four entries.
  ctl->onBootMode(zentor::BootModeOf(5));
  ctl->onKeyType(zentor::KeyType::kEcc);
  ctl->onSecure(true);
  // Interval 2 is sent as connectInterval 1 while state() keeps 2.
  ctl->onInterval(2);
  const std::vector<std::string> each = {"setBurnOptions bootMode 1", "setBurnOptions keyType 1",
                                         "setBurnOptions secureConnect 1", "setBurnOptions connectInterval 1"};
  EXPECT_EQ(engine.calls, each);
  // Every setting that reaches the engine reaches the panel in the same order.
  EXPECT_EQ(panel.calls, each);
  EXPECT_EQ(ctl->state().intervalMs, 2);
}
