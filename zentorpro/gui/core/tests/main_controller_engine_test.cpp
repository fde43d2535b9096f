// The main window's controller over its real frame engine, against the simulated board on a
// pseudo-terminal: what a click does to the port and the engine when the window is not
// connected, and how a refused list leaves the board untouched.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "enginetest/engine_rig.hpp"
#include "pkggen/pkg_builder.hpp"
#include "zentor/engine/engine_state.hpp"
#include "zgui/burn_ctrl_engine.hpp"
#include "zgui/main_controller.hpp"
#include "zguitest/gui_fakes.hpp"
#include "ztest/ports_dir.hpp"

using namespace zgui;
using namespace zguitest;
using namespace std::chrono_literals;
using enginetest::SimBoard;

namespace {

template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Engine notices, as a window's sink hands them to its message boxes.
struct NoticeSink : zentor::NullEngineSink {
  std::mutex mu;
  std::vector<std::string> notices;
  void notify(zentor::Notice, std::string text) override {
    std::lock_guard<std::mutex> lk(mu);
    notices.push_back(std::move(text));
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lk(mu);
    return notices;
  }
};

class MainEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board = std::make_unique<SimBoard>(3, ports.path(), std::vector<std::string>{}, work.path());
    makeWindow();
  }
  // The engine takes the time scale in force when it is made. A test may bring its own.
  void makeWindow(std::unique_ptr<BurnCtrlEngine> made = nullptr) {
    ctl.reset();
    engine.reset();
    engine = made ? std::move(made) : std::make_unique<BurnCtrlEngine>(&sink, &log);
    MainController::Deps d;
    d.engine = engine.get();
    d.prompter = &prompter;
    d.log = &log;
    d.listPorts = [] { return std::vector<std::string>{"COM3"}; };
    d.sleepMs = [](int) {};
    d.stdoutWrite = [](const std::string&) {};
    ctl = std::make_unique<MainController>(d);
    ctl->init();
  }
  void TearDown() override {
    ctl.reset();
    engine.reset();
    board.reset();
  }
  // A loader and a 3000-byte image; `seed` gives the image's contents.
  static pkggen::PkgBuilder package(const std::string& name, uint32_t seed) {
    pkggen::PkgBuilder b(2);
    b.name(name);
    b.loader("loader", 0, 0);
    b.add({"app.bin", 1, 0x10000, 0x10000, {}, 3000, seed, {}});
    return b;
  }
  void addPackage() {
    const std::string path = work.file("p.fwpkg");
    package("pkg", 3).write(path);
    prompter.files.push_back(path);
    ctl->onSelectFile();
    prompter.log.clear();  // the file dialog
  }
  // The package rebuilt in place: the same layout, new contents. Past the file clock's
  // granularity, so that the rewrite gets a new modification time.
  pkggen::PkgBuilder rebuild(const std::string& name, uint32_t seed) {
    std::this_thread::sleep_for(20ms);
    pkggen::PkgBuilder b = package(name, seed);
    b.write(work.file("p.fwpkg"));
    return b;
  }
  // What the board received, in transfer order.
  std::vector<std::vector<uint8_t>> received() const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& e : board->events("transfer_done")) out.push_back(enginetest::ReadFile(e.get("file")));
    return out;
  }
  void connectWithoutAutoBurn() {
    ctl->state().options.autoBurn = false;
    ctl->onConnect();
    ASSERT_EQ(ctl->state().connectCaption, "Disconnect");
    ASSERT_TRUE(eventually([&] { return engine->burnState() == 7; })) << log.text();
  }
  size_t count(const std::string& text) const {
    const std::string t = log.text();
    size_t n = 0;
    for (size_t at = t.find(text); at != std::string::npos; at = t.find(text, at + 1)) ++n;
    return n;
  }
  // What the engine's worker was asked before now has run.
  void drain() { (void)engine->settings(); }

  ztest::TempDir work{"zentor-main-engine"};
  HomeDir home;
  ztest::PortsDir ports;
  std::unique_ptr<SimBoard> board;
  NoticeSink sink;
  zentor::LogViewModel log;
  ScriptedPrompter prompter;
  std::unique_ptr<BurnCtrlEngine> engine;
  std::unique_ptr<MainController> ctl;
};

}  // namespace

// Connected once with "Auto burn", disconnected, then Send file with no image checked: the
// engine is not asked (its closing entry alone would pass and then start connecting on the
// closed port), and one click on Connect opens the port.
TEST_F(MainEngineTest, SendFileWithNothingCheckedThenOneConnectOpensThePort) {
  addPackage();
  ctl->state().options.autoBurn = true;
  ctl->onConnect();
  ASSERT_EQ(ctl->state().connectCaption, "Disconnect");
  ASSERT_TRUE(board->waitEvent("host_open", 1));
  ctl->onConnect();
  ASSERT_TRUE(board->waitEvent("host_closed", 1));
  ASSERT_EQ(ctl->state().connectCaption, "Connect");

  ctl->onSelectAll(false);
  prompter.log.clear();
  ctl->onSendFile();
  drain();
  EXPECT_EQ(prompter.texts(), (std::vector<std::string>{"info:Please select burn file."}));
  EXPECT_EQ(engine->burnState(), 0);
  EXPECT_FALSE(engine->connectionActive());

  ctl->onSelectAll(true);
  ctl->onConnect();
  EXPECT_EQ(ctl->state().connectCaption, "Disconnect");
  EXPECT_TRUE(engine->connectionActive());
  EXPECT_TRUE(board->waitEvent("host_open", 2));
}

// "Auto burn" with nothing checked: the connection would start a round with nothing in it.
// Refused before the port opens; the board hears nothing until a list is there.
TEST_F(MainEngineTest, AutoBurnConnectWithNothingCheckedIsRefused) {
  addPackage();
  ctl->onSelectAll(false);
  ctl->state().options.autoBurn = true;
  prompter.log.clear();
  ctl->onConnect();
  EXPECT_EQ(prompter.texts(), (std::vector<std::string>{"info:Please select burn file."}));
  EXPECT_EQ(ctl->state().connectCaption, "Connect");
  EXPECT_FALSE(engine->connectionActive());
  ctl->onSelectAll(true);
  ctl->onConnect();
  ASSERT_TRUE(board->waitEvent("transfer_done", 2));
  ASSERT_TRUE(eventually([&] { return zentor::ToInt(engine->burnResult()) == 0; }));
  EXPECT_EQ(board->events("host_open").size(), 1u);
}

// Disconnected, Reset and Erase all end at once with the line their reply's time-out logs, and
// the window is idle again: a second Connect click is not needed. The engine runs unscaled, so a
// wait for the reply that cannot come would last its full 300 s.
TEST_F(MainEngineTest, ResetAndEraseAllWhileDisconnectedEndAtOnce) {
  const char* previous = std::getenv("ZENTOR_TIME_SCALE");
  const std::string kept = previous ? previous : "";
  ::setenv("ZENTOR_TIME_SCALE", "1", 1);
  makeWindow();
  if (previous) ::setenv("ZENTOR_TIME_SCALE", kept.c_str(), 1);
  else ::unsetenv("ZENTOR_TIME_SCALE");

  ctl->onConnect();  // connected once, then disconnected
  ASSERT_TRUE(board->waitEvent("host_open", 1));
  ctl->onConnect();
  // The board must see the close, or it takes the reopen at the end for the same open.
  ASSERT_TRUE(board->waitEvent("host_closed", 1));
  for (auto command : {&MainController::onReset, &MainController::onEraseAll}) {
    log.replaceAll("");
    (ctl.get()->*command)();
    ASSERT_TRUE(eventually([&] { return log.text().find("Wait SELoadr ACK overtime") != std::string::npos; }))
        << log.text();
    ASSERT_TRUE(eventually([&] { return engine->burnState() == 0; }));
    EXPECT_FALSE(ctl->isBusy());
    EXPECT_FALSE(engine->connectionActive());
    EXPECT_EQ(ctl->state().connectCaption, "Connect");
  }
  EXPECT_TRUE(prompter.log.empty());
  ctl->onConnect();
  EXPECT_EQ(ctl->state().connectCaption, "Disconnect");
  EXPECT_TRUE(board->waitEvent("host_open", 2));
}

// A speed typed into the COM settings (ROM boot: the one the connect frame offers) that the line
// cannot take: the engine refuses before the port opens and says so; the window stays idle with
// "Connect", and the board hears nothing until a good speed is set. The offered speed is read as
// the port's is, a signed 32-bit number: 0 (an emptied field), above INT32_MAX, negative.
TEST_F(MainEngineTest, ConnectWithASpeedTheLineCannotTakeIsRefused) {
  const std::pair<uint32_t, std::string> speeds[] = {
      {0u, "Com3 cannot run at 0 baud"},
      {3000000000u, "Com3 cannot run at -1294967296 baud"},
      {static_cast<uint32_t>(-9600), "Com3 cannot run at -9600 baud"},
  };
  for (const auto& [baud, said] : speeds) {
    {
      std::lock_guard<std::mutex> lk(sink.mu);
      sink.notices.clear();
    }
    prompter.comDialog = [baud = baud](zentor::PortSettings& cs) { cs.baud = baud; };
    ctl->onComSetting();
    ctl->onConnect();
    ASSERT_TRUE(eventually([&] { return !sink.taken().empty(); })) << baud;
    EXPECT_EQ(sink.taken(), (std::vector<std::string>{said}));
    EXPECT_EQ(ctl->state().connectCaption, "Connect");
    EXPECT_FALSE(engine->connectionActive());
    EXPECT_FALSE(ctl->isBusy());
    EXPECT_TRUE(board->events("host_open").empty()) << baud;
  }
  prompter.comDialog = [](zentor::PortSettings& cs) { cs.baud = 115200; };
  ctl->onComSetting();
  ctl->onConnect();
  EXPECT_EQ(ctl->state().connectCaption, "Disconnect");
  ASSERT_TRUE(board->waitEvent("host_open", 1));
  EXPECT_EQ(board->events("host_open").size(), 1u);
}

namespace {

// The main window's engine, where a connect starts on the engine's worker right after the first
// call the window makes into it for an option change: the worst moment for a read-back followed
// by a write.
class ConnectAfterFirstCall : public BurnCtrlEngine {
 public:
  using BurnCtrlEngine::BurnCtrlEngine;
  bool armed = false;
  EngineSettings settings() const override {
    EngineSettings s = BurnCtrlEngine::settings();
    const_cast<ConnectAfterFirstCall*>(this)->connectIfArmed();
    return s;
  }
  void updateBurnOptions(const std::function<void(zentor::BurnOptions&)>& edit) override {
    BurnCtrlEngine::updateBurnOptions(edit);
    connectIfArmed();
  }

 private:
  void connectIfArmed() {
    if (!armed) return;
    armed = false;
    setComPort(3);
    ASSERT_TRUE(openPort());
    startConnecting();
  }
};

}  // namespace

// Secure connect is on, so a connect sets its own 12 ms tick. A key type changed while that
// connect starts changes the key type alone: the engine keeps the connect's tick.
TEST_F(MainEngineTest, OptionChangeKeepsTheTickOfAConnectStartingMeanwhile) {
  auto racing = std::make_unique<ConnectAfterFirstCall>(&sink, &log);
  ConnectAfterFirstCall* e = racing.get();
  makeWindow(std::move(racing));

  ctl->onSecure(true);
  ASSERT_EQ(e->settings().options.connectInterval, 10u);
  e->armed = true;
  ctl->onKeyType(zentor::KeyType::kEcc);
  ASSERT_FALSE(e->armed);
  ASSERT_TRUE(board->waitEvent("host_open", 1));
  const zentor::BurnOptions o = e->settings().options;
  EXPECT_EQ(o.keyType, zentor::KeyType::kEcc);
  EXPECT_TRUE(o.secureConnect);
  EXPECT_EQ(o.connectInterval, 12u);
}

// "Send file", then the package is rebuilt with the same sizes and new bytes, then "Send file"
// again: the second round burns the new bytes (the rows were read again, stamps included), and
// the "Version" line names the package burned.
TEST_F(MainEngineTest, PackageRebuiltBetweenTwoSendFilesBurnsTheNewBytes) {
  addPackage();
  const pkggen::PkgBuilder first = package("pkg", 3);
  EXPECT_EQ(ctl->state().version, "Version pkg");
  connectWithoutAutoBurn();
  ctl->onSendFile();
  ASSERT_TRUE(board->waitEvent("transfer_done", 2)) << log.text();
  ASSERT_TRUE(eventually([&] { return count("All images burn successfully") == 1; })) << log.text();

  const pkggen::PkgBuilder second = rebuild("pkg-rebuilt", 4);
  ctl->onSendFile();
  ASSERT_TRUE(board->waitEvent("transfer_done", 4)) << log.text();
  ASSERT_TRUE(eventually([&] { return count("All images burn successfully") == 2; })) << log.text();
  EXPECT_EQ(ctl->state().version, "Version pkg-rebuilt");

  const auto got = received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], first.imageBytes(1));
  EXPECT_EQ(got[2], second.imageBytes(0));
  EXPECT_EQ(got[3], second.imageBytes(1));
  EXPECT_EQ(log.text().find("File changed"), std::string::npos) << log.text();
  EXPECT_TRUE(sink.taken().empty());
  EXPECT_TRUE(prompter.log.empty());
}

// The package is rebuilt while its image is on the wire. The transfer is cancelled (the board
// leaves it), the window's box and one log line of its own name the package, the result is 16;
// the next "Send file" starts again at the loader and burns the new bytes, with no wait.
TEST_F(MainEngineTest, FileChangedDuringTheTransferIsCancelledAndTheNextSendFileBurns) {
  board.reset();
  board = std::make_unique<SimBoard>(3, ports.path(),
                                     std::vector<std::string>{"--hold-block", "1", "--fault-transfer", "2"},
                                     work.path());
  // The held block's time-out must outlast the rebuild on a busy machine.
  engine->ctrl().Run([&] { engine->ctrl().timeoutScale = 0.2; });
  addPackage();
  connectWithoutAutoBurn();
  ctl->onSendFile();
  ASSERT_TRUE(board->waitEvent("held")) << log.text();
  const pkggen::PkgBuilder second = rebuild("pkg-rebuilt", 4);
  board->command("release");

  ASSERT_TRUE(board->waitEvent("transfer_cancelled")) << log.text();
  const std::string line = "File changed since the burn was prepared: " + work.file("p.fwpkg");
  ASSERT_TRUE(eventually([&] { return !sink.taken().empty(); })) << log.text();
  EXPECT_EQ(sink.taken(), (std::vector<std::string>{line}));
  EXPECT_EQ(zentor::ToInt(engine->burnResult()), 16);
  ASSERT_TRUE(eventually([&] { return count(line) == 1; })) << log.text();
  const std::string shown = log.text();
  EXPECT_EQ(shown[shown.find(line) - 1], '\n') << shown;
  EXPECT_EQ(engine->burnState(), 7);
  EXPECT_FALSE(ctl->isBusy());
  EXPECT_EQ(ctl->state().connectCaption, "Disconnect");

  ctl->onSendFile();
  ASSERT_TRUE(eventually([&] { return count("All images burn successfully") == 1; })) << log.text();
  const auto got = received();
  ASSERT_EQ(got.size(), 3u);  // the first loader, then the new round: loader and image
  EXPECT_EQ(got[1], second.imageBytes(0));
  EXPECT_EQ(got[2], second.imageBytes(1));
  const auto headers = board->events("header");
  ASSERT_EQ(headers.size(), 4u);
  EXPECT_EQ(headers[2].get("name"), "loader");
  EXPECT_EQ(ctl->state().version, "Version pkg-rebuilt");
  EXPECT_EQ(log.text().find("overtime"), std::string::npos) << log.text();
  EXPECT_NE(zentor::ToInt(engine->burnResult()), 0);
  EXPECT_TRUE(prompter.log.empty());
}
