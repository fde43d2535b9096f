// The eight-port panel with recording engines.
#include <gtest/gtest.h>

#include "zentor/regular_file.hpp"
#include "zgui/main_controller.hpp"
#include "zgui/panel_controller.hpp"
#include "zguitest/multi_fakes.hpp"

using namespace zgui;
using namespace zguitest;

namespace {

class PanelTest : public ::testing::Test {
 protected:
  PanelTest() {
    PanelController::Deps d;
    d.makeEngine = factory.make();
    d.prompter = &prompter;
    d.owner = &owner;
    d.listPorts = [this] { return ports; };
    panel = std::make_unique<PanelController>(d);
    panel->createEngines(2);
    panel->setBurnList(twoImages(dir));
    for (auto* e : factory.made) e->calls.clear();
    panel->refreshAllCom();
  }
  FakeCellEngine& eng(int k) { return *factory.made[static_cast<size_t>(k)]; }

  ztest::TempDir dir;
  std::vector<std::string> ports = {"COM3", "COM12", "COM4", "COM5", "COM6", "COM7", "COM8", "COM9"};
  FakeFactory factory;
  ScriptedPrompter prompter;
  RecordingOwner owner;
  std::unique_ptr<PanelController> panel;
};

TEST_F(PanelTest, CreatesEightAutoBurnEnginesAndSortedLists) {
  ASSERT_EQ(factory.made.size(), 8u);
  FakeFactory fresh;
  PanelController::Deps d;
  d.makeEngine = fresh.make();
  d.prompter = &prompter;
  PanelController other(d);
  other.createEngines(2);
  ASSERT_EQ(fresh.made.size(), 8u);
  for (auto* e : fresh.made)
    EXPECT_EQ(e->calls, (std::vector<std::string>{"setAutoBurn 1", "setBurnOptions disconnectOnPortLoss 1",
                                                  "buildCommandList"}));
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(panel->row(k).ports.items.front(), "COM12");  // sorted as text
    EXPECT_EQ(panel->row(k).ports.text(), "COM12");
  }
}

TEST_F(PanelTest, ConnectAllSkipsRowsWithoutPort) {
  for (int k = 0; k < 8; ++k) panel->row(k).ports.selection = k;
  panel->row(2).ports.selection = -1;
  panel->row(5).ports.selection = -1;
  panel->row(1).pane.setText("old text");
  panel->onConnectAll();
  // One box for both rows.
  EXPECT_EQ(prompter.texts(), (std::vector<std::string>{"info:No valid com"}));
  EXPECT_EQ(prompter.log[0].caption, "error");
  EXPECT_EQ(owner.calls, (std::vector<std::string>{"syncBurnList"}));
  for (int k = 0; k < 8; ++k) {
    const bool skipped = k == 2 || k == 5;
    EXPECT_EQ(panel->rowConnected(k), !skipped) << k;
    EXPECT_EQ(panel->connectCaption(k), skipped ? "Connect" : "Disconnect") << k;
    if (!skipped) {
      EXPECT_EQ(panel->row(k).pane.text(), "Connecting...\r\n");
      EXPECT_EQ(eng(k).calls.back(), "startRun 0");
    }
  }
  EXPECT_EQ(eng(1).calls[0], "setComPort 3");  // row 1 chose item 1: COM3
}

// Every row burns as soon as its board connects: with nothing to burn, an image past the end of
// its file or one of no bytes, no row opens its port (one message for "Connect all"), so none can pass.
TEST_F(PanelTest, ConnectRefusedWithoutAUsableList) {
  zentor::BinList shortList = twoImages(dir);
  shortList[1].fileSize = "200";
  zentor::BinList emptyEntry = twoImages(dir);
  emptyEntry[1].fileSize = "0";
  const std::pair<zentor::BinList, std::string> cases[] = {
      {{}, "info:Please select burn file."},
      {shortList, "info:Image 2 \"app\" of \"" + dir.file("fw.fwpkg") +
                      "\" lies past the end of the file: bytes 64 to 264 of a 256-byte file, 8 bytes short"},
      {emptyEntry, "info:Image 2 \"app\" of \"" + dir.file("fw.fwpkg") + "\" has a length of 0: nothing to burn"},
  };
  for (const auto& [list, said] : cases) {
    panel->setBurnList(list);
    prompter.log.clear();
    panel->onConnectAll();
    EXPECT_EQ(panel->toggleConnect(3), -1);
    EXPECT_EQ(prompter.texts(), (std::vector<std::string>{said, said}));
    for (int k = 0; k < 8; ++k) {
      EXPECT_FALSE(panel->rowConnected(k)) << k;
      for (const auto& c : eng(k).calls) EXPECT_NE(c, "openPort") << k;
    }
  }
}

TEST_F(PanelTest, ConnectAllShowsEachDistinctErrorOnce) {
  // Rows 1, 3 and 6 on a busy COM5, row 4 on a busy COM6, rows 2 and 7 without a port.
  const int selection[8] = {0, 3, -1, 3, 4, 5, 3, -1};  // items sorted: COM12, COM3, COM4, COM5, ...
  for (int k = 0; k < 8; ++k) {
    panel->row(k).ports.selection = selection[k];
    const std::string port = panel->row(k).ports.text();
    if (port == "COM5" || port == "COM6") eng(k).busyOn(port);
  }
  panel->onConnectAll();
  EXPECT_EQ(prompter.texts(), (std::vector<std::string>{"info:No valid com"}));
  EXPECT_EQ(prompter.notes, (std::vector<std::string>{"Com5 open fail, please check com is busy or exist",
                                                      "Com6 open fail, please check com is busy or exist"}));
  for (int k = 0; k < 8; ++k) EXPECT_EQ(panel->rowConnected(k), k == 0 || k == 5) << k;

  // Outside "Connect all" every message shows as it comes.
  prompter.notes.clear();
  panel->onConnect(1);
  panel->onConnect(3);
  EXPECT_EQ(prompter.notes.size(), 2u);
}

// A row whose engine lost its port (the engine disconnected itself) offers "Connect" again, and
// "Connect all" opens that row alone: the rows still connected are left as they run.
TEST_F(PanelTest, ConnectAllOpensARowWhosePortWentAway) {
  for (int k = 0; k < 3; ++k) panel->row(k).ports.selection = k;
  for (int k = 3; k < 8; ++k) panel->row(k).ports.selection = -1;
  panel->onConnectAll();
  prompter.log.clear();
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(panel->rowConnected(k));
  eng(1).active = false;  // its adapter was unplugged
  EXPECT_EQ(panel->connectCaption(1), "Connect");
  for (auto* e : factory.made) e->calls.clear();
  panel->onConnectAll();
  EXPECT_TRUE(eng(0).calls.empty());
  EXPECT_TRUE(eng(2).calls.empty());
  EXPECT_EQ(eng(1).calls, (std::vector<std::string>{"setComPort 3", "openPort", "startRun 0"}));
  EXPECT_EQ(panel->connectCaption(1), "Disconnect");
}

TEST_F(PanelTest, ToggleConnectBothWays) {
  EXPECT_EQ(panel->toggleConnect(0), 0);
  EXPECT_TRUE(panel->rowConnected(0));
  EXPECT_EQ(panel->connectCaption(0), "Disconnect");
  EXPECT_EQ(panel->toggleConnect(0), 0);
  EXPECT_FALSE(panel->rowConnected(0));
  EXPECT_EQ(panel->connectCaption(0), "Connect");
  EXPECT_EQ(eng(0).calls.back(), "disconnect");
  // A port that stays closed.
  eng(3).openResult = false;
  EXPECT_EQ(panel->toggleConnect(3), -1);
  EXPECT_EQ(panel->connectCaption(3), "Connect");
  // Disconnect all.
  panel->toggleConnect(4);
  panel->toggleConnect(6);
  panel->onDisconnectAll();
  for (int k = 0; k < 8; ++k) EXPECT_FALSE(panel->rowConnected(k));
  EXPECT_EQ(eng(4).calls.back(), "disconnect");
}

TEST_F(PanelTest, BusyStatesAndRefreshGuards) {
  for (int s = 0; s <= 30; ++s) {
    eng(5).state = s;
    const bool busy = (s >= 1 && s <= 6) || (s >= 9 && s <= 22);
    EXPECT_EQ(panel->isAnyBusy(), busy) << s;
  }
  eng(5).state = 0;
  ports = {"COM1"};
  eng(2).state = 7;
  panel->onRefresh(2);  // not idle: kept
  EXPECT_EQ(panel->row(2).ports.items.size(), 8u);
  panel->onRefreshAll();
  EXPECT_EQ(panel->row(0).ports.items.size(), 8u);
  panel->onRefresh(1);
  EXPECT_EQ(panel->row(1).ports.items, (std::vector<std::string>{"COM1"}));
  eng(2).state = 0;
  panel->onRefreshAll();
  for (int k = 0; k < 8; ++k) EXPECT_EQ(panel->row(k).ports.text(), "COM1");
}

TEST_F(PanelTest, BroadcastsReachEveryEngine) {
  panel->setForceRead(0, 3);
  panel->updateBurnOptions([](zentor::BurnOptions& o) { o.connectInterval = 2; });
  for (auto* e : factory.made) {
    EXPECT_FALSE(e->set.port.forceRead);
    EXPECT_EQ(e->set.port.forceReadTime, 3);
    EXPECT_EQ(e->set.options.connectInterval, 2u);
  }
}

// The user picked the 2 ms tick for every engine; each row's own connect then set its tick
// again (a secure connect 12 ms, a flash-boot connect 10 ms). Changing another option on the main
// window changes that option alone on every row engine: each keeps the tick its connect set.
TEST_F(PanelTest, OptionChangeKeepsEachRowsConnectInterval) {
  FakeEngine mainEngine;
  MainController::Deps d;
  d.engine = &mainEngine;
  d.panel = panel.get();
  d.prompter = &prompter;
  d.listPorts = [this] { return ports; };
  d.sleepMs = [](int) {};
  d.stdoutWrite = [](const std::string&) {};
  MainController ctl(d);
  ctl.onInterval(2);
  const auto rowTick = [](int k) { return k % 2 ? 12u : 10u; };
  const struct {
    const char* name;
    std::function<void()> change;
    std::string line;
  } cases[] = {
      {"key type", [&] { ctl.onKeyType(zentor::KeyType::kEcc); }, "setBurnOptions keyType 1"},
      {"boot mode", [&] { ctl.onBootMode(zentor::BootMode::kFlashBoot); }, "setBurnOptions bootMode 1"},
      {"erase mode", [&] { ctl.onEraseModeChanged(zentor::EraseMode::kEraseAll); }, "setBurnOptions eraseMode 1"},
      {"formal", [&] { ctl.onFormal(true); }, "setBurnOptions formal 1"},
      {"secure", [&] { ctl.onSecure(true); }, "setBurnOptions secureConnect 1"},
  };
  for (const auto& c : cases) {
    for (int k = 0; k < 8; ++k) {
      eng(k).set.options.connectInterval = rowTick(k);
      eng(k).calls.clear();
    }
    c.change();
    for (int k = 0; k < 8; ++k) {
      std::vector<std::string> optionCalls;
      for (const auto& call : eng(k).calls)
        if (call.rfind("setBurnOptions", 0) == 0) optionCalls.push_back(call);
      EXPECT_EQ(optionCalls, (std::vector<std::string>{c.line})) << c.name << " row " << k;
      EXPECT_EQ(eng(k).set.options.connectInterval, rowTick(k)) << c.name << " row " << k;
    }
  }
  // Every change reached each row: they hold all five.
  for (int k = 0; k < 8; ++k) {
    const zentor::BurnOptions& o = eng(k).set.options;
    EXPECT_EQ(o.keyType, zentor::KeyType::kEcc);
    EXPECT_EQ(o.bootMode, zentor::BootMode::kFlashBoot);
    EXPECT_EQ(o.eraseMode, zentor::EraseMode::kEraseAll);
    EXPECT_TRUE(o.formal);
    EXPECT_TRUE(o.secureConnect);
  }
}

TEST_F(PanelTest, ImportComSetsLeadingRows) {
  ztest::TempDir dir;
  const std::string path = dir.file("layout.ini");
  ASSERT_TRUE(zentor::ReplaceFile(path, "[com_disposition]\nCOM_INDEX1=5\nCOM_INDEX2=7\nCOM_INDEX3=3\n"));
  for (int k = 0; k < 8; ++k) panel->row(k).ports.selection = 4;
  prompter.files.push_back(path);
  panel->onImportCom();
  EXPECT_EQ(prompter.log[0].text, "burn Files (*.txt *.ini);;All Files (*)");
  EXPECT_EQ(panel->row(0).ports.text(), "COM5");
  EXPECT_EQ(panel->row(1).ports.text(), "COM7");
  EXPECT_EQ(panel->row(2).ports.text(), "COM3");
  for (int k = 3; k < 8; ++k) EXPECT_EQ(panel->row(k).ports.text(), "COM6") << k;  // item 4 as before

  // Ten entries: rows 0-7 set, the rest ignored.
  std::string ten = "[com_disposition]\n";
  for (int u = 1; u <= 10; ++u) ten += "COM_INDEX" + std::to_string(u) + "=" + std::to_string(u % 2 ? 4 : 9) + "\n";
  ASSERT_TRUE(zentor::ReplaceFile(path, ten));
  prompter.files.push_back(path);
  panel->onImportCom();
  for (int k = 0; k < 8; ++k) EXPECT_EQ(panel->row(k).ports.text(), k % 2 ? "COM9" : "COM4") << k;
}

// "Import com" from a FIFO, /dev/zero, a folder or a 50 MB file: refused at once, the rows keep
// their ports. A child process each, killed if it hangs.
TEST_F(PanelTest, ImportComRefusesUnusableFilesAtOnce) {
  for (const UnusableFile& f : unusableFiles(dir.path(), "[com_disposition]\nCOM_INDEX1=5\n")) {
    EXPECT_TRUE(trueInChild([&] {
      prompter.files.push_back(f.path);
      panel->onImportCom();
      return panel->row(0).ports.text() == "COM12";
    })) << f.kind;
  }
}

TEST_F(PanelTest, WithoutEnginesNothingConnects) {
  FakeFactory none;
  none.none = true;
  PanelController::Deps d;
  d.makeEngine = none.make();
  d.prompter = &prompter;
  d.listPorts = [this] { return ports; };
  PanelController empty(d);
  empty.createEngines(7);
  empty.refreshAllCom();
  EXPECT_EQ(empty.toggleConnect(0), -1);
  empty.onConnectAll();
  EXPECT_FALSE(empty.isAnyBusy());
  EXPECT_TRUE(prompter.log.empty());
}

}  // namespace
