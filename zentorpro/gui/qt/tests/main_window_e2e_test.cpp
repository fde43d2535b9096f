// The main window with its real engine against the simulated board on a pseudo-terminal: what
// the window's handlers put on the wire, byte for byte, and what the board received.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <algorithm>
#include <cstdio>

#include "enginetest/engine_rig.hpp"
#include "pkggen/pkg_builder.hpp"
#include "zentor/engine/chip_table.hpp"
#include "zentor/engine/engine_state.hpp"
#include "zentor/frames.hpp"
#include "zentor/package.hpp"
#include "zgui/burn_ctrl_engine.hpp"
#include "zgui/qt/dialog_units.hpp"
#include "zgui/qt/job_window.hpp"
#include "zgui/qt/main_window.hpp"
#include "zguitest/gui_fakes.hpp"
#include "zguitest/qt_wait.hpp"
#include "ztest/ports_dir.hpp"

using namespace zgui;
using zentor::EngineState;
using zentor::ToInt;
using namespace zguitest;
using enginetest::SimBoard;

namespace {

class MainWindowE2E : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& boardOptions = {}) {
    board = std::make_unique<SimBoard>(3, ports.path(), boardOptions, work.path());
    MainWindow::Options o;
    o.makeEngine = burnCtrlEngineFactory();
    o.prompter = &prompter;
    w = std::make_unique<MainWindow>(o);
    w->show();
    ASSERT_EQ(w->comCombo->currentText(), "COM3");
  }
  void TearDown() override {
    w.reset();
    board.reset();
  }

  std::string package(pkggen::PkgBuilder& b) {
    b.name("e2e-pkg");
    b.loader("loader", 0, 0);
    b.add({"app.bin", 1, 0x10000, 0x10000, {}, 20000, 3, {}});
    b.add({"nv.bin", 1, 0x40000, 0x1000, {}, 1500, 5, {}});
    const std::string path = work.file("e2e.fwpkg");
    b.write(path);
    return path;
  }
  void selectPackage(const std::string& path) {
    prompter.files.push_back(path);
    QTest::mouseClick(w->control(Ctl::SelectFile), Qt::LeftButton);
  }
  void connect() {
    QTest::mouseClick(w->connectButton, Qt::LeftButton);
    ASSERT_EQ(w->connectButton->text(), "Disconnect");
    ASSERT_TRUE(waitFor([&] { return w->engine()->burnState() == ToInt(EngineState::kConnected); }));
  }
  // Waits until the engine is back to idle after a single command.
  bool settled() {
    return waitFor([&] { return !zentor::IsBusyState(w->engine()->burnState(), zentor::kMainWindowBusyUpper); });
  }
  std::vector<std::string> commandHex() {
    std::vector<std::string> out;
    for (auto& e : board->events("command")) out.push_back(e.get("hex"));
    return out;
  }

  ztest::TempDir work{"zentor-gui-e2e"};
  HomeDir home;
  ztest::PortsDir ports;
  ScriptedPrompter prompter;
  std::unique_ptr<SimBoard> board;
  std::unique_ptr<MainWindow> w;
};

std::string hex(const std::vector<uint8_t>& b) {
  std::string s = zentor::BytesToHex(b);
  std::string out;
  for (char c : s)
    if (c != ' ') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

}  // namespace

TEST_F(MainWindowE2E, SelectConnectSendFileBurnsThePackageByteExact) {
  start();
  pkggen::PkgBuilder b(2);
  const std::string pkg = package(b);
  selectPackage(pkg);
  EXPECT_EQ(w->version->text(), "Version e2e-pkg");
  ASSERT_EQ(w->list->model()->rowCount(), 3);
  connect();
  QTest::mouseClick(w->sendButton, Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] {
    return w->logModel().text().find("All images burn successfully") != std::string::npos;
  }, 20000)) << w->logModel().text();
  ASSERT_TRUE(board->waitEvent("transfer_done", 3));
  const auto done = board->events("transfer_done");
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(enginetest::ReadFile(done[i].get("file")), b.imageBytes(i)) << i;
  // The image commands carry the rows' fields ("nomal": burn size rounded up to 4 KiB).
  const auto cmds = commandHex();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0], hex(zentor::ImageFrame(0xD2, 0x10000, 20000, 0x10000, 0)));
  EXPECT_TRUE(waitFor([&] { return w->progress->value() == w->progress->maximum() && w->progress->maximum() > 0; }));
  const std::string log = w->logModel().text();
  EXPECT_EQ(log.rfind("Connecting...\r\n", 0), 0u);
  EXPECT_NE(log.find("app.bin"), std::string::npos);
  EXPECT_NE(log.find("StartBurn"), std::string::npos);
  EXPECT_EQ(prompter.texts(), (std::vector<std::string>{"openFile:" + std::string(text::kFileFilter)}));
}

TEST_F(MainWindowE2E, SingleCommandsPutExactFramesOnTheWire) {
  start();
  QTest::mouseClick(w->control(Ctl::Export), Qt::LeftButton);
  EXPECT_EQ(prompter.texts(), (std::vector<std::string>{"info:Com not open"}));
  connect();
  QTest::mouseClick(w->control(Ctl::ReadEfuse), Qt::LeftButton);  // no eFuse file, hidden edits empty
  ASSERT_TRUE(board->waitEvent("command", 1));
  ASSERT_TRUE(settled());
  w->run([&] { w->controller().onReadLock(); });
  ASSERT_TRUE(board->waitEvent("command", 2));
  ASSERT_TRUE(settled());
  w->run([&] { w->controller().onUnlock(); });
  ASSERT_TRUE(board->waitEvent("command", 3));
  ASSERT_TRUE(settled());
  const std::string target = work.file("exported/flash.bin");
  w->targetEdit->setText(QString::fromStdString(target));
  w->addrEdit->setText("0x10000");
  w->sizeEdit->setText("0x1000");
  QTest::mouseClick(w->control(Ctl::Export), Qt::LeftButton);
  ASSERT_TRUE(board->waitEvent("export_start", 1));
  ASSERT_TRUE(waitFor([&] { return w->engine()->burnState() == ToInt(EngineState::kConnected); }));
  // The window's log says how the export ended.
  EXPECT_TRUE(waitFor([&] { return w->logModel().text().find("Export success: 4096 bytes") != std::string::npos; }))
      << w->logModel().text();
  QTest::mouseClick(w->control(Ctl::EraseAll), Qt::LeftButton);
  ASSERT_TRUE(board->waitEvent("command", 5));
  ASSERT_TRUE(settled());
  QTest::mouseClick(w->control(Ctl::Reset), Qt::LeftButton);
  ASSERT_TRUE(board->waitEvent("command", 6));
  EXPECT_EQ(commandHex(), (std::vector<std::string>{
                              "efbeadde0e00a55a0000000071d5",
                              "efbeadde0c0096690000218d",
                              "efbeadde0c0096690100" "10be",
                              "efbeadde1200b44b00100000000001" "00169d",
                              "efbeadde1800d22d0000000000000000ffffffff00ffa2e6",
                              "efbeadde0c0087780000" "6194",
                          }));
  const auto exp = board->events("export_start");
  EXPECT_EQ(enginetest::ReadFile(target), enginetest::ReadFile(exp[0].get("file")));
  EXPECT_EQ(std::filesystem::file_size(target), 0x1000u);
}

TEST_F(MainWindowE2E, ComSettingsInRomBootChangeTheHandshakeAndTheLineSpeed) {
  start();
  prompter.comDialog = [](zentor::PortSettings& s) {
    s.baud = 921600;
    s.stopBits = 2;
    s.parity = 'E';
    s.flowControl = 1;
  };
  w->run([&] { w->controller().onComSetting(); });
  pkggen::PkgBuilder b(2);
  selectPackage(package(b));
  connect();
  const auto hs = board->events("handshake");
  ASSERT_FALSE(hs.empty());
  EXPECT_EQ(hs[0].num("baud"), 921600);
  EXPECT_EQ(hs[0].num("stop_code"), 2);
  EXPECT_EQ(hs[0].num("parity_code"), 2);
  EXPECT_EQ(hs[0].num("flow"), 1);
  QTest::mouseClick(w->sendButton, Qt::LeftButton);
  ASSERT_TRUE(board->waitEvent("transfer_done", 3, std::chrono::seconds(20)));
  bool sawSpeed = false;
  for (auto& e : board->events("board_speed")) sawSpeed = sawSpeed || e.num("baud") == 921600;
  EXPECT_TRUE(sawSpeed);
  EXPECT_TRUE(board->events("dropped").empty());
}

TEST_F(MainWindowE2E, CtrlKeysWhileConnectingSendBootFrames) {
  start({"--silent-connect"});
  QTest::mouseClick(w->connectButton, Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return w->engine()->burnState() == ToInt(EngineState::kConnectRomBoot); }));
  w->run([&] { w->controller().onKeyCtrlB(); });
  w->run([&] { w->controller().onKeyCtrlC(); });
  ASSERT_TRUE(board->waitEvent("boot_frame", 2));
  const auto frames = board->events("boot_frame");
  EXPECT_EQ(frames[0].get("hex"), "efbeadde010042200300000002");
  EXPECT_EQ(frames[1].get("hex"), "efbeadde010063300400000003");
  QTest::mouseClick(w->connectButton, Qt::LeftButton);
  EXPECT_EQ(w->connectButton->text(), "Connect");
  EXPECT_EQ(w->engine()->burnState(), 0);
}

TEST_F(MainWindowE2E, ConnectedKeysAndCommandLinesReachTheLoader) {
  start();
  connect();
  w->run([&] { w->controller().onKeyCtrlB(); });
  ASSERT_TRUE(board->waitEvent("stx", 1));
  auto* cmd = w->control<QPlainTextEdit>(Ctl::Command);
  cmd->setPlainText(" a \n\n b ");
  // The pause after each line is the window's real one: the two lines take at least 2 x 50 ms to
  // send. (Timed at the sender: a busy board process may read both lines in one go.)
  const auto sendStart = std::chrono::steady_clock::now();
  w->run([&] { w->controller().onSendCmd(); });
  EXPECT_GE(std::chrono::steady_clock::now() - sendStart, std::chrono::milliseconds(100));
  ASSERT_TRUE(board->waitEvent("console_line", 2));
  const auto lines = board->events("console_line");
  EXPECT_EQ(lines[0].get("text"), "a\n");
  EXPECT_EQ(lines[1].get("text"), "b\n");
}

TEST_F(MainWindowE2E, AutoBurnBurnsBoardAfterBoardFromTheFirstEntry) {
  start({"--remove-after", "2", "--replace-after", "150"});
  pkggen::PkgBuilder b(2);
  selectPackage(package(b));
  w->autoBurn->setChecked(true);
  QTest::mouseClick(w->connectButton, Qt::LeftButton);  // no Send file: the connection burns
  ASSERT_TRUE(board->waitEvent("transfer_done", 3, std::chrono::seconds(20)));
  // The board is pulled after two presence checks; the fresh one gets the whole list again.
  ASSERT_TRUE(board->waitEvent("transfer_done", 6, std::chrono::seconds(20)));
  const auto done = board->events("transfer_done");
  for (size_t i = 0; i < 6; ++i)
    EXPECT_EQ(enginetest::ReadFile(done[i].get("file")), b.imageBytes(i % 3)) << i;
  EXPECT_GE(board->events("connect_accepted").size(), 2u);  // connected again after the loss
  QTest::mouseClick(w->connectButton, Qt::LeftButton);
  EXPECT_EQ(w->connectButton->text(), "Connect");
}

TEST_F(MainWindowE2E, PackageRebuiltAfterConnectIsBurnedAsItIsNow) {
  start();
  pkggen::PkgBuilder b(2);
  const std::string path = package(b);
  selectPackage(path);
  connect();
  pkggen::PkgBuilder again(2);
  again.name("e2e-pkg");
  again.loader("loader", 0, 0);
  again.add({"app.bin", 1, 0x20000, 0x10000, {}, 20000, 3, {}});
  again.add({"nv.bin", 1, 0x40000, 0x1000, {}, 1500, 5, {}});
  again.write(path);
  QTest::mouseClick(w->sendButton, Qt::LeftButton);
  ASSERT_TRUE(board->waitEvent("transfer_done", 3, std::chrono::seconds(20)));
  const auto cmds = board->events("command");
  ASSERT_FALSE(cmds.empty());
  EXPECT_EQ(cmds[0].num("addr"), 0x20000);
}

TEST_F(MainWindowE2E, ParkedTransferKeepsTheWindowBusy) {
  start({"--no-c"});  // the image command is answered, but no 'C' follows: state 9
  pkggen::PkgBuilder b(2);
  selectPackage(package(b));
  connect();
  QTest::mouseClick(w->sendButton, Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return w->engine()->burnState() == ToInt(EngineState::kWaitStart); }));
  EXPECT_TRUE(w->controller().isBusy());
  prompter.log.clear();
  QTest::mouseClick(w->control(Ctl::Reset), Qt::LeftButton);  // Reset: silent
  QTest::mouseClick(w->control(Ctl::Export), Qt::LeftButton);  // Export: busy message
  QTest::mouseClick(w->sendButton, Qt::LeftButton);
  EXPECT_EQ(prompter.texts(), (std::vector<std::string>{"info:" + std::string(text::kBusy),
                                                        "info:" + std::string(text::kBusy)}));
  EXPECT_TRUE(board->events("command").empty());  // the loader's transfer waits for its 'C'
  // Connect still disconnects.
  QTest::mouseClick(w->connectButton, Qt::LeftButton);
  EXPECT_EQ(w->connectButton->text(), "Connect");
  EXPECT_EQ(w->engine()->burnState(), 0);
}

TEST_F(MainWindowE2E, SendFileAnswersWithoutHoldingTheWindow) {
  start();
  QTest::mouseClick(w->sendButton, Qt::LeftButton);  // nothing to burn yet
  ASSERT_TRUE(waitFor([&] { return !prompter.log.empty(); }));
  EXPECT_EQ(prompter.texts(), (std::vector<std::string>{"info:Please select burn file."}));
}

namespace {

// What a burn list gives the bar: its 1 KiB blocks, a partial last block counted.
int blocksOf(const zentor::BinList& list) {
  int n = 0;
  for (const auto& row : list) n += static_cast<int>((row.fileSizeValue() + 1023) / 1024);
  return n;
}

zentor::BinList readList(const std::string& path) {
  zentor::BinList list;
  std::string name;
  zentor::ParseFirmwarePackage(path, list, name);
  return list;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The main window's bar over two "Send file" rounds in one connection, for a list without a
// loader and for a plain file: each round runs the bar from 0 up to the list's end, and the
// second starts again from 0 (true: a plain file).
class MainWindowBar : public MainWindowE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(MainWindowBar, EveryRoundRunsFromZeroToFull) {
  const bool plain = GetParam();
  start();
  std::string path;
  std::vector<std::vector<uint8_t>> images;
  if (plain) {
    path = work.file("plain.bin");
    images = {pkggen::SeededBytes(2500, 4)};
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(images[0].data(), 1, images[0].size(), f);
    std::fclose(f);
  } else {
    pkggen::PkgBuilder b(2);
    b.name("no-loader");
    b.add({"app.bin", 1, 0x10000, 0x10000, {}, 20000, 3, {}});
    b.add({"nv.bin", 1, 0x40000, 0x1000, {}, 1500, 5, {}});
    path = work.file("no-loader.fwpkg");
    b.write(path);
    images = {b.imageBytes(0), b.imageBytes(1)};
  }
  const int blocks = blocksOf(readList(path));
  selectPackage(path);
  connect();
  std::vector<int> values;
  QObject::connect(w->progress, &QProgressBar::valueChanged, [&](int v) {
    if (v >= 0) values.push_back(v);  // -1: Qt's reset when the range moves past the value
  });
  for (size_t round = 1; round <= 2; ++round) {
    values.clear();
    QTest::mouseClick(w->sendButton, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] {
      return occurrences(w->logModel().text(), "All images burn successfully") == round;
    }, 20000)) << w->logModel().text();
    ASSERT_TRUE(waitFor([&] { return w->progress->value() == w->progress->maximum(); })) << round;
    EXPECT_EQ(w->progress->maximum(), blocks) << round;
    ASSERT_FALSE(values.empty()) << round;
    if (round > 1) {
      EXPECT_EQ(values.front(), 0);  // back from the last round's end
    }
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << round;
    EXPECT_EQ(values.back(), blocks) << round;
  }
  const auto done = board->events("transfer_done");
  ASSERT_EQ(done.size(), 2 * images.size());
  for (size_t i = 0; i < done.size(); ++i)
    EXPECT_EQ(enginetest::ReadFile(done[i].get("file")), images[i % images.size()]) << i;
}

INSTANTIATE_TEST_SUITE_P(Lists, MainWindowBar, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "plain_file" : "no_loader"); });

// The "-show" job's window with a loader that is not for the board: the loader is skipped and
// the bar still ends full.
TEST(JobWindowBar, SkippedLoaderEndsFull) {
  ztest::TempDir work{"zentor-job-bar"};
  HomeDir home;
  ztest::PortsDir ports;
  SimBoard board(3, ports.path(), {"--chip-code", "33"}, work.path());
  pkggen::PkgBuilder b(1);
  b.add({"loader.bin", 0, 0, 0, pkggen::LoaderBytes(0x44, 64, 1500), 0, 1, {}});
  b.add({"app.bin", 1, 0x10000, 0x10000, {}, 20000, 3, {}});
  const std::string path = work.file("job.fwpkg");
  b.write(path);
  const zentor::BinList list = readList(path);
  ASSERT_EQ(list.size(), 2u);

  JobWindow window;
  auto engine = zentor::NewBurnCtrl(zentor::kChipWifi);
  engine->SetSink(&window.sink());
  engine->SetLogView(&window.logModel());
  engine->Run([&] {
    engine->burnOptions.autoBurn = true;
    engine->comPort = 3;
    engine->SetBinList(list);
    engine->BuildCommandList();
    engine->burnOptions.closeOwnerWhenDone = true;
  });
  window.show();
  ASSERT_TRUE(engine->OpenPort());
  engine->StartConnecting();
  ASSERT_TRUE(waitFor([&] {
    return window.logModel().text().find("All images burn successfully") != std::string::npos;
  }, 20000)) << window.logModel().text();
  EXPECT_TRUE(waitFor([&] { return window.progress->value() == window.progress->maximum(); }));
  EXPECT_EQ(window.progress->maximum(), blocksOf(list));
  ASSERT_TRUE(board.waitEvent("transfer_done", 1));
  EXPECT_EQ(enginetest::ReadFile(board.events("transfer_done")[0].get("file")), b.imageBytes(1));
  engine->Shutdown();
}

}  // namespace

// The operator's sequence: Send file; the package rebuilt with the same sizes and new bytes;
// Send file burns the new bytes and the Version line names the new package; rebuilt again while
// an image is on the wire: one box and one line of its own name the package, the board is told
// the transfer is over; the next Send file starts at the loader again and burns byte-exact.
TEST_F(MainWindowE2E, RebuiltPackageBurnsAsItIsNowAndAChangeOnTheWireStopsCleanly) {
  // Transfers: 1-3 the first round, 4-6 the second, 7 the third round's loader, 8 its image.
  start({"--hold-block", "1", "--fault-transfer", "8"});
  // The held block's time-out must outlast the rebuild on a busy machine.
  auto* engine = dynamic_cast<BurnCtrlEngine*>(w->engine());
  ASSERT_NE(engine, nullptr);
  engine->ctrl().Run([&] { engine->ctrl().timeoutScale = 0.2; });
  pkggen::PkgBuilder first(2);
  const std::string path = package(first);
  auto rebuild = [&](const std::string& name, uint32_t seed) {
    QTest::qWait(20);  // past the file clock's granularity
    pkggen::PkgBuilder b(2);
    b.name(name);
    b.loader("loader", 0, 0);
    b.add({"app.bin", 1, 0x10000, 0x10000, {}, 20000, seed, {}});
    b.add({"nv.bin", 1, 0x40000, 0x1000, {}, 1500, seed + 1, {}});
    b.write(path);
    return b;
  };
  auto rounds = [&] { return occurrences(w->logModel().text(), "All images burn successfully"); };
  auto receivedFrom = [&](size_t from) {
    std::vector<std::vector<uint8_t>> out;
    const auto done = board->events("transfer_done");
    for (size_t i = from; i < done.size(); ++i) out.push_back(enginetest::ReadFile(done[i].get("file")));
    return out;
  };
  selectPackage(path);
  connect();
  QTest::mouseClick(w->sendButton, Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return rounds() == 1; }, 20000)) << w->logModel().text();

  const pkggen::PkgBuilder second = rebuild("e2e-pkg-2", 11);
  QTest::mouseClick(w->sendButton, Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return rounds() == 2; }, 20000)) << w->logModel().text();
  EXPECT_EQ(w->version->text(), "Version e2e-pkg-2");
  auto got = receivedFrom(3);
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i], second.imageBytes(i)) << i;

  QTest::mouseClick(w->sendButton, Qt::LeftButton);
  ASSERT_TRUE(board->waitEvent("held", 1, std::chrono::seconds(20))) << w->logModel().text();
  const pkggen::PkgBuilder third = rebuild("e2e-pkg-3", 21);
  board->command("release");
  const std::string line = "File changed since the burn was prepared: " + path;
  ASSERT_TRUE(waitFor([&] { return !prompter.notes.empty(); })) << w->logModel().text();
  EXPECT_EQ(prompter.notes, (std::vector<std::string>{line}));
  ASSERT_TRUE(board->waitEvent("transfer_cancelled"));
  ASSERT_TRUE(waitFor([&] { return occurrences(w->logModel().text(), line + "\n") == 1; }));
  const std::string shown = w->logModel().text();
  EXPECT_EQ(shown[shown.find(line) - 1], '\n') << shown;
  EXPECT_EQ(ToInt(w->engine()->burnResult()), 16);
  EXPECT_EQ(w->engine()->burnState(), ToInt(EngineState::kConnected));
  EXPECT_EQ(w->connectButton->text(), "Disconnect");

  QTest::mouseClick(w->sendButton, Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return rounds() == 3; }, 20000)) << w->logModel().text();
  EXPECT_EQ(w->version->text(), "Version e2e-pkg-3");
  got = receivedFrom(7);  // behind the third round's loader
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i], third.imageBytes(i)) << i;
  const auto headers = board->events("header");
  ASSERT_EQ(headers.size(), 11u);
  EXPECT_EQ(headers[8].get("name"), "loader");  // the fourth round starts at the loader
  EXPECT_EQ(w->logModel().text().find("overtime"), std::string::npos);
  EXPECT_EQ(prompter.texts(), (std::vector<std::string>{"openFile:" + std::string(text::kFileFilter)}));
}
