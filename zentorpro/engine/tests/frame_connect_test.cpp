// Connecting, joined chunks, the closing entry and presence checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "frame_engine_fixture.hpp"

namespace enginetest {
namespace {

class FrameConnect : public FrameEngineTest {
 protected:
  void ConnectOnly(std::vector<std::string> board, int bootMode = 0) {
    StartBoard(board);
    ASSERT_TRUE(StartEngine(Package(1, bootMode == 0 ? kChip : 0),
                            [&](zentor::WifiBurnCtrl& e) { e.burnOptions.bootMode = zentor::BootModeOf(bootMode); }));
  }
};

TEST_F(FrameConnect, RefusedHandshakesThenAcceptSwitchesSpeedBeforeEtx) {
  offeredLine.baud = 460800;
  ConnectOnly({"--chip-code", "33", "--refuse-connect", "3"});
  ASSERT_TRUE(WaitState(7));
  ASSERT_TRUE(sim->waitEvent("loader_started"));
  EXPECT_EQ(sim->events("connect_refused").size(), 3u);
  EXPECT_EQ(sim->events("loader_started")[0].num("baud"), 460800);
  EXPECT_EQ(eng->Run([&] { return eng->AckReturnCode(); }), 33);
  EXPECT_EQ(eng->Run([&] { return eng->portSettings.baud; }), 460800u);
  // the handshakes carried the frame as it stood
  EXPECT_EQ(sim->events("handshake")[0].num("baud"), 460800);
  EXPECT_TRUE(sink.results().empty());
}

TEST_F(FrameConnect, LoneReplyOfSwitchingBoardArrivesThroughIdleFlush) {
  offeredLine.baud = 230400;
  ConnectOnly({"--policy", "first"});
  ASSERT_TRUE(WaitState(7));
  ASSERT_TRUE(sim->waitEvent("loader_started"));
  EXPECT_EQ(sim->events("connect_accepted").size(), 1u);
}

// Two engines of one process connecting at once, each offering the line its owner gave it:
// every handshake a board hears is its own engine's frame (checked field by field by the board,
// which takes only frames whose CRC holds), and each port switches to its own line.
TEST_F(FrameConnect, TwoEnginesAtOnceEachOfferTheirOwnLine) {
  struct Line {
    uint32_t baud;
    int stopBits;
    char parity;
    int stopCode, parityCode;  // as the frame carries them
  };
  const Line lines[2] = {{460800, zentor::stop_bits::kOne, 'N', 1, 0},
                         {230400, zentor::stop_bits::kTwo, 'E', 2, 2}};
  auto portLine = [](const Line& l) {
    zentor::PortSettings s;
    s.baud = l.baud;
    s.stopBits = l.stopBits;
    s.parity = l.parity;
    return s;
  };

  // COM7 through the fixture, COM8 beside it; both engines are set up before either connects.
  offeredLine = portLine(lines[0]);
  StartBoard({"--chip-code", "33"});
  const zentor::BinList list = Package(1);
  MakeEngine([](zentor::WifiBurnCtrl& e) { e.burnOptions.bootMode = zentor::BootMode::kRomBoot; });
  eng->SetBinList(list);

  const std::string work8 = dir.file("board8");
  std::filesystem::create_directories(work8);
  SimBoard sim8(8, ports.path(), {"--chip-code", "33"}, work8);
  RecordingSink sink8;
  zentor::WifiBurnCtrl eng8;
  eng8.SetSink(&sink8);
  eng8.SetOfferedLine(portLine(lines[1]));
  eng8.Run([&] {
    eng8.comPort = 8;
    eng8.portSettings.forceRead = 0;
    eng8.burnOptions.bootMode = zentor::BootMode::kRomBoot;
  });
  eng8.SetBinList(list);

  ASSERT_TRUE(Open());
  ASSERT_TRUE(eng8.OpenPort());
  eng->StartConnecting();
  eng8.StartConnecting();
  ASSERT_TRUE(sim->waitEvent("loader_started")) << eng->LogText();
  ASSERT_TRUE(sim8.waitEvent("loader_started")) << eng8.LogText();

  struct Side {
    SimBoard& board;
    zentor::WifiBurnCtrl& engine;
  };
  const Side sides[2] = {{*sim, *eng}, {sim8, eng8}};
  for (size_t i = 0; i < 2; ++i) {
    const Line& l = lines[i];
    SimBoard& board = sides[i].board;
    const auto handshakes = board.events("handshake");
    ASSERT_FALSE(handshakes.empty()) << i;
    for (const auto& h : handshakes) {
      EXPECT_EQ(h.num("baud"), l.baud) << i;
      EXPECT_EQ(h.num("data_bits"), 8) << i;
      EXPECT_EQ(h.num("stop_code"), l.stopCode) << i;
      EXPECT_EQ(h.num("parity_code"), l.parityCode) << i;
      EXPECT_EQ(h.num("flow"), 0) << i;
    }
    EXPECT_TRUE(board.events("bad_frame").empty()) << i;
    EXPECT_EQ(board.events("loader_started")[0].num("baud"), l.baud) << i;
    zentor::WifiBurnCtrl& e = sides[i].engine;
    const zentor::PortSettings port = e.Run([&] { return e.portSettings; });
    EXPECT_EQ(port.baud, l.baud) << i;
    EXPECT_EQ(port.stopBits, l.stopBits) << i;
    EXPECT_EQ(port.parity, l.parity) << i;
  }
  eng8.Shutdown();
  sim8.stop();
}

class FlashMarker : public FrameConnect, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(FlashMarker, ConnectsOnMarker) {
  auto args = GetParam();
  args.insert(args.begin(), {"--phase", "flash"});
  ConnectOnly(args, 1);
  ASSERT_TRUE(WaitState(7));
  EXPECT_EQ(eng->boardConnected.load(), 1);
  ASSERT_TRUE(sim->waitEvent("loader_started"));
  // nothing of the connect phase is echoed
  EXPECT_EQ(view.text().find("boot:"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Forms, FlashMarker,
                         ::testing::Values(std::vector<std::string>{"--flash-marker", "echo"},
                                           std::vector<std::string>{"--flash-marker", "text"},
                                           std::vector<std::string>{"--flash-marker", "reply"},
                                           std::vector<std::string>{"--flash-marker", "text", "--split-marker"}));

TEST_F(FrameConnect, EchoedHandshakeCrcIsRemovedFromTheLogViewAtTheNextEcho) {
  ConnectOnly({"--efuse-text", "ab|dcd\r\n"});
  ASSERT_TRUE(WaitState(7));
  eng->ReadEfuse(0, 8);
  ASSERT_TRUE(WaitState(7));
  // Echoed as it came (the echo follows the state change on the worker: wait for it).
  EXPECT_TRUE(WaitView("ab|dcd")) << view.text();
  eng->ReadLock();
  ASSERT_TRUE(sim->waitEvent("reply", 2));
  ASSERT_TRUE(WaitState(7));
  // The next echo (the lock reply's, again right after the state change) removes "|d".
  EXPECT_TRUE(WaitView("abcd")) << view.text();
  EXPECT_EQ(view.text().find("|d"), std::string::npos) << view.text();
  EXPECT_NE(view.text().find("abcd"), std::string::npos);
}

// The tick limit is connectTimeout / connectInterval, compared with >=; the tick that reaches
// it sends nothing.
class TickLimit : public FrameConnect, public ::testing::WithParamInterface<std::pair<uint32_t, size_t>> {};

TEST_P(TickLimit, ConnectTimeoutAfterLimitTicks) {
  const uint32_t timeoutMs = GetParam().first;
  const size_t handshakes = GetParam().second;
  StartBoard({"--silent-connect"});
  ASSERT_TRUE(StartEngine(Package(1), [&](zentor::WifiBurnCtrl& e) { e.burnOptions.connectTimeout = timeoutMs; }));
  ASSERT_TRUE(sink.waitResult(1));
  EXPECT_TRUE(WaitLog("Wait connect success flag (korbinite) overtime."));
  // The board may record the last handshakes after the engine gave up: wait for them, then give
  // a stray extra one the time to show.
  if (handshakes > 0) {
    EXPECT_TRUE(sim->waitEvent("handshake", handshakes));
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sim->events("handshake").size(), handshakes);
  EXPECT_EQ(eng->BurnState(), 7);
}

INSTANTIATE_TEST_SUITE_P(Limits, TickLimit,
                         ::testing::Values(std::make_pair(5u, size_t{0}), std::make_pair(14u, size_t{0}),
                                           std::make_pair(40u, size_t{3})));

TEST_F(FrameConnect, SecureConnectEndsWithEventTwo) {
  StartBoard({"--silent-connect"});
  MakeEngine([&](zentor::WifiBurnCtrl& e) { e.burnOptions.secureConnect = 1; });
  ASSERT_TRUE(Open());
  eng->StartConnecting();
  EXPECT_TRUE(sink.sawReport(5, -1));
  EXPECT_EQ(eng->Run([&] { return eng->burnOptions.connectInterval; }), 12u);
  ASSERT_TRUE(sink.waitResult(2));
  EXPECT_TRUE(WaitLog("Wait random num overtime."));
  EXPECT_TRUE(WaitLog("Timeout event 2"));
}

// Follow-up bytes joined to the byte or frame that ended a state are handled at once.
class JoinedChunks : public FrameConnect, public ::testing::WithParamInterface<std::string> {};

TEST_P(JoinedChunks, BurnCompletesWithoutWaiting) {
  StartBoard({"--chip-code", std::to_string(kChip), GetParam()});
  auto list = Package(2);
  ASSERT_TRUE(StartEngine(list, [&](zentor::WifiBurnCtrl& e) { e.burnOptions.autoBurn = 1; }));
  ASSERT_TRUE(sink.waitResult(0, 10s)) << eng->LogText();
  auto got = Received();
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i], images[i]);
  for (auto& r : sink.results()) EXPECT_TRUE(r == -2 || r == 0) << r;
}

INSTANTIATE_TEST_SUITE_P(Joins, JoinedChunks, ::testing::Values("--join-reply", "--join-c"));

TEST_F(FrameConnect, ExportHeaderJoinedToReplyStartsTheUploadAtOnce) {
  ConnectOnly({"--eager-export"});
  ASSERT_TRUE(WaitState(7));
  const std::string out = dir.file("export.bin");
  eng->Run([&] { eng->timeoutScale = 1.0; });  // the 3000 ms 'C' would come too late
  eng->ExportToFile(out, 0, 2000);
  ASSERT_TRUE(sim->waitEvent("export_done", 1, 2s));
  EXPECT_TRUE(sim->events("export_c").empty());
  ASSERT_TRUE(WaitState(7));
  EXPECT_EQ(ReadFile(out), ReadFile(sim->events("export_done")[0].get("file")));
}

// The YMODEM sender repeats the block the board asks for again.
class AskAgain : public FrameConnect, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(AskAgain, ImageStillExact) {
  auto args = GetParam();
  args.insert(args.end(), {"--chip-code", std::to_string(kChip), "--fault-transfer", "3"});
  StartBoard(args);
  auto list = Package(1);
  ASSERT_TRUE(StartEngine(list, [&](zentor::WifiBurnCtrl& e) { e.burnOptions.autoBurn = 1; }));
  ASSERT_TRUE(sink.waitResult(0)) << eng->LogText();
  auto got = Received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], images[2]);
  auto done = sim->events("transfer_done");
  EXPECT_EQ(done[2].get("blocks"), "[1, 2, 3, 4, 5]");
}

// nv.bin is 5000 bytes: blocks 1-4 full, block 5 the last (partial) one.
INSTANTIATE_TEST_SUITE_P(Blocks, AskAgain,
                         ::testing::Values(std::vector<std::string>{"--ask-again", "2"},
                                           std::vector<std::string>{"--ask-again", "5"},
                                           std::vector<std::string>{"--split-ack-c"}));

// ---- the closing entry and presence checks ---------------------------------------------------

TEST_F(FrameConnect, ClosingEntryReportsPassBeforeTheCloseRequest) {
  StartBoard({"--chip-code", std::to_string(kChip)});
  auto list = Package(1);
  ASSERT_TRUE(StartEngine(list, [&](zentor::WifiBurnCtrl& e) {
    e.burnOptions.autoBurn = 1;
    e.burnOptions.closeOwnerWhenDone = 1;
  }));
  ASSERT_TRUE(sink.waitFor([](const auto& cs) {
    for (auto& c : cs)
      if (c.what == "close") return true;
    return false;
  }));
  // progress to the total (8000 bytes: 7 KB), then result 0, then the close request
  auto cs = sink.calls();
  int posTotal = -1, pass = -1, close = -1;
  for (int i = 0; i < static_cast<int>(cs.size()); ++i) {
    if (cs[i].what == "pos" && cs[i].a == 7) posTotal = i;
    if (cs[i].what == "state" && cs[i].a == 3 && cs[i].b == 0 && pass < 0) pass = i;
    if (cs[i].what == "close" && close < 0) close = i;
  }
  ASSERT_GE(posTotal, 0);
  EXPECT_LT(posTotal, pass);
  EXPECT_LT(pass, close);
  EXPECT_TRUE(WaitLog("All images burn successfully"));
  EXPECT_TRUE(WaitState(8));
}

class EraseAllClosing : public FrameConnect, public ::testing::WithParamInterface<bool> {};

TEST_P(EraseAllClosing, ClosingEraseAllWaitsForItsReply) {
  const bool refuse = GetParam();
  std::vector<std::string> args = {"--chip-code", std::to_string(kChip), "--erase-delay", "30"};
  if (refuse) args.insert(args.end(), {"--refuse-command", "1"});
  StartBoard(args);
  auto list = Package(1);
  MakeEngine([&](zentor::WifiBurnCtrl& e) {
    e.burnOptions.autoBurn = 1;
    e.burnOptions.closeOwnerWhenDone = 1;
    e.onlyEraseAll = 1;
  });
  eng->SetBinList(list);
  EXPECT_EQ(eng->Run([&] { return eng->commandTypes; }), (std::vector<int32_t>{3, 2}));
  ASSERT_TRUE(Open());
  eng->StartConnecting();
  ASSERT_TRUE(sink.waitResult(refuse ? 15 : 0)) << eng->LogText();
  ASSERT_TRUE(sink.waitFor([](const auto& cs) {
    for (auto& c : cs)
      if (c.what == "close") return true;
    return false;
  }));
  auto cmds = sim->events("command");
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].num("erase"), 0xFFFFFFFFLL);
  if (refuse) {
    EXPECT_TRUE(WaitLog("Cmd fail"));
  } else {
    EXPECT_TRUE(WaitState(8));
  }
  // the loader went first
  EXPECT_EQ(Received().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Replies, EraseAllClosing, ::testing::Bool());

TEST_F(FrameConnect, BurnedBoardLeftInTheJigIsNeverFlippedToConnectTimeout) {
  StartBoard({"--chip-code", std::to_string(kChip)});
  auto list = Package(1);
  ASSERT_TRUE(StartEngine(list, [&](zentor::WifiBurnCtrl& e) {
    e.burnOptions.autoBurn = 1;
    e.burnOptions.connectTimeout = 50;  // 5 ticks
    e.burnOptions.confirmSleepTimeout = 5;
    e.burnOptions.confirmWaitTimeout = 1000;  // a loaded machine must not look like a removed board
  }));
  ASSERT_TRUE(sink.waitResult(0));
  ASSERT_TRUE(sim->waitEvent("presence", 20));
  EXPECT_EQ(eng->BurnState(), 8);
  // Twenty presence checks are four times the tick limit, yet none turns into a connect
  // time-out. One before the pass is a connect that ran out of ticks while the simulator was
  // still starting (a busy machine), and was retried.
  const auto results = sink.results();
  const auto pass = std::find(results.begin(), results.end(), 0);
  EXPECT_EQ(std::count(pass, results.end(), 1), 0) << ::testing::PrintToString(results);
  // noReconnect ends the checks after the next reply: the one in flight may still be answered.
  eng->Run([&] { eng->burnOptions.noReconnect = 1; });
  const size_t n = sim->events("presence").size();
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(sim->events("presence").size(), n + 1);
  EXPECT_EQ(eng->BurnState(), 8);
}

}  // namespace
}  // namespace enginetest
