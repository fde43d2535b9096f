// Export (the board sends a flash range back by YMODEM) and the single commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "frame_engine_fixture.hpp"

namespace enginetest {
namespace {

class FrameCommands : public FrameEngineTest {
 protected:
  // Connected in ROM boot, without autoBurn, NAKs every `nak` ms. The board answers only the
  // first handshake: a loaded engine sends more before it takes the answer in, and their late
  // answers would be read as the reply to the command a test sends right after connecting.
  void Connect(std::vector<std::string> board, int nak = 100) {
    board.insert(board.begin(), {"--chip-code", std::to_string(kChip), "--policy", "first"});
    StartBoard(board);
    ASSERT_TRUE(StartEngine(Package(1), [&](zentor::WifiBurnCtrl& e) { e.burnOptions.nakInterval = nak; }));
    ASSERT_TRUE(sink.waitFor([&](auto&) { return eng->boardConnected.load() == 1; }));
    ASSERT_TRUE(sim->waitEvent("loader_started"));
  }
};

class ExportSizes : public FrameCommands, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ExportSizes, UploadWrittenByteExact) {
  const uint32_t size = GetParam();
  Connect({});
  const std::string out = dir.file("export.bin");
  eng->ExportToFile(out, 0x20000, size);
  EXPECT_TRUE(sink.sawReport(21, -1));  // the reply may already have moved the engine on
  ASSERT_TRUE(sim->waitEvent("export_done"));
  ASSERT_TRUE(WaitState(7)) << eng->BurnState();
  auto done = sim->events("export_done");
  EXPECT_EQ(ReadFile(out), ReadFile(done[0].get("file")));
  EXPECT_EQ(ReadFile(out).size(), size);
  EXPECT_TRUE(WaitLog("Upload end"));
  auto cmd = sim->events("command");
  ASSERT_EQ(cmd.size(), 1u);
  EXPECT_EQ(cmd[0].num("code"), 0xB4);
  EXPECT_EQ(cmd[0].num("addr"), 0x20000);
  EXPECT_EQ(cmd[0].num("length"), size);
  // STX blocks while more than 128 bytes remain, then one 128-byte block
  std::vector<long long> expected, got;
  for (long long rem = size; rem > 0;) {
    long long n = rem > 128 ? std::min<long long>(1024, rem) : rem;
    expected.push_back(n);
    rem -= n;
  }
  for (auto& e : sim->events("export_block")) got.push_back(e.num("length"));
  EXPECT_EQ(got, expected);
  EXPECT_EQ(eng->Run([&] { return eng->NakCount(); }), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ExportSizes, ::testing::Values(100, 128, 129, 200, 1024, 1100, 3000));

struct ExportFault {
  const char* label;
  std::vector<std::string> board;
  int naks;  // NAKs the host must at least have sent
};

class ExportFaults : public FrameCommands, public ::testing::WithParamInterface<ExportFault> {};

TEST_P(ExportFaults, RecoveredAndWrittenOnce) {
  const auto& c = GetParam();
  Connect(c.board);
  const std::string out = dir.file("export.bin");
  eng->ExportToFile(out, 0x1000, 3000);
  ASSERT_TRUE(sim->waitEvent("export_done")) << eng->LogText();
  ASSERT_TRUE(WaitState(7));
  auto done = sim->events("export_done");
  EXPECT_EQ(ReadFile(out), ReadFile(done[0].get("file")));
  EXPECT_GE(static_cast<int>(sim->events("export_nak").size()), c.naks);
}

INSTANTIATE_TEST_SUITE_P(Faults, ExportFaults,
                         ::testing::Values(ExportFault{"drop", {"--drop-block", "2"}, 1},
                                           ExportFault{"corrupt", {"--corrupt-block", "1"}, 1},
                                           ExportFault{"duplicate", {"--dup-block", "2"}, 0},
                                           ExportFault{"eot_joined", {"--eot-joined"}, 0}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(FrameCommands, ExportWithoutBlocksFailsAfterThirtyNaks) {
  Connect({"--no-blocks"}, 20);
  eng->ExportToFile(dir.file("export.bin"), 0, 4096);
  ASSERT_TRUE(sink.waitResult(16)) << eng->LogText();
  EXPECT_TRUE(WaitLog("Wait Next Packet overtime"));
  // the board may still be reading the last NAK when the engine gives up
  EXPECT_TRUE(sim->waitEvent("export_nak", 30));
  EXPECT_EQ(sim->events("export_nak").size(), 30u);
}

TEST_F(FrameCommands, ExportWithoutReplyTimesOutWithTwelve) {
  Connect({"--silent-command", "1"});
  eng->ExportToFile(dir.file("export.bin"), 0, 4096);
  ASSERT_TRUE(sink.waitResult(12)) << eng->LogText();
  EXPECT_TRUE(WaitLog("Wait Next Packet overtime"));
  EXPECT_TRUE(WaitLog("Timeout event 12"));
}

TEST_F(FrameCommands, ExportIntoAFifoIsRefusedAtOnce) {
  Connect({});
  const std::string fifo = dir.file("export.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  eng->ExportToFile(fifo, 0, 4096);
  const bool refused = WaitLog("Open file fail!");
  // Should the open have blocked, a reader releases it so the test ends either way.
  const int unblock = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  if (unblock >= 0) ::close(unblock);
  EXPECT_TRUE(refused) << eng->LogText();
  EXPECT_EQ(eng->BurnState(), 7);
}

// A link at the export name, dangling or not, is refused: neither the file it points to nor a
// new file where it points is written, and the board is not asked for anything.
TEST_F(FrameCommands, ExportNeverWritesThroughALink) {
  Connect({});
  const std::string victim = dir.file("victim.bin"), nowhere = dir.file("nowhere.bin");
  WriteFile(victim, {'k', 'e', 'e', 'p'});
  for (const std::string& target : {victim, nowhere}) {
    const std::string link = dir.file("export-" + std::to_string(target.size()) + ".bin");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    eng->ExportToFile(link, 0, 4096);
    ASSERT_TRUE(WaitLog("Open file fail!")) << target;
    eng->TakeLog();
  }
  EXPECT_EQ(ReadFile(victim), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  EXPECT_FALSE(std::filesystem::exists(nowhere));
  EXPECT_TRUE(sim->events("command").empty());
  EXPECT_EQ(eng->BurnState(), 7);
}

TEST_F(FrameCommands, ExportRefusedGivesFailAck) {
  Connect({"--refuse-command", "1", "--refuse-rc", "3"});
  eng->ExportToFile(dir.file("export.bin"), 0, 4096);
  ASSERT_TRUE(sink.waitResult(15));
  EXPECT_TRUE(WaitLog("Fail ack ret:3"));
  EXPECT_EQ(eng->BurnState(), 7);
}

TEST_F(FrameCommands, SingleCommandsFramesStatesAndReplies) {
  Connect({"--efuse-text", "efuse: 0x5a5a\r\n"});
  struct Step {
    std::function<void()> op;
    int state;
    int code;
    const char* field;
    long long value;
  };
  std::vector<Step> steps = {
      {[&] { eng->ReadEfuse(8, 64); }, 23, 0xA5, "bit_count", 64},
      {[&] { eng->ReadLock(); }, 24, 0x96, "param", 0},
      {[&] { eng->Unlock(); }, 24, 0x96, "param", 1},
      {[&] { eng->EraseAll(); }, 25, 0xD2, "erase", 0xFFFFFFFFLL},
      {[&] { eng->ResetBoard(); }, 25, 0x87, "param", 0},
  };
  size_t n = 0;
  // how often state s was reported (the reply may move the engine on before a read of its state)
  auto reported = [&](int s) {
    auto calls = sink.calls();
    return std::count_if(calls.begin(), calls.end(),
                         [&](auto& c) { return c.what == "state" && c.a == s && c.b == -1; });
  };
  for (auto& s : steps) {
    const auto before = reported(s.state);
    s.op();
    EXPECT_EQ(reported(s.state), before + 1) << "command " << n;
    ASSERT_TRUE(WaitState(7)) << "command " << n;
    ++n;
    auto cmds = sim->events("command");
    ASSERT_EQ(cmds.size(), n);
    EXPECT_EQ(cmds.back().num("code"), s.code);
    EXPECT_EQ(cmds.back().num(s.field), s.value);
  }
  // the eFuse console text is echoed into the log view
  EXPECT_NE(view.text().find("efuse: 0x5a5a"), std::string::npos);
  EXPECT_TRUE(sink.results().empty());
}

TEST_F(FrameCommands, RefusedSingleCommandLogsCmdFail) {
  Connect({"--refuse-command", "1"});
  eng->ReadLock();
  ASSERT_TRUE(sink.waitResult(15));
  EXPECT_TRUE(WaitLog("Cmd fail"));
  EXPECT_TRUE(WaitState(7));
}

// A command the engine would send on a port that does not run ends at once the way its state's
// time-out ends it (as for a port that goes away), and a disconnected engine is idle again: no
// wait of minutes, no reconnecting, the export target untouched.
struct ClosedPortCase {
  const char* label;
  std::function<void(zentor::WifiBurnCtrl&, const std::string&)> op;
  const char* line;
  int result;
};

class ClosedPort : public FrameEngineTest, public ::testing::WithParamInterface<ClosedPortCase> {};

TEST_P(ClosedPort, EndsAtOnceAndLeavesTheEngineIdle) {
  const ClosedPortCase& c = GetParam();
  const auto list = Package(1);
  MakeEngine([&](zentor::WifiBurnCtrl& e) {
    e.burnOptions.autoBurn = 1;
    e.timeoutScale = 1.0;  // a real wait would take minutes
  });
  eng->SetBinList(list);
  const std::string out = dir.file("export.bin");
  c.op(*eng, out);
  ASSERT_TRUE(sink.waitResult(c.result, 5s)) << eng->LogText();
  ASSERT_TRUE(WaitLog("Timeout event " + std::to_string(c.result))) << eng->LogText();
  EXPECT_TRUE(WaitLog(c.line));
  ASSERT_TRUE(WaitState(0));
  EXPECT_FALSE(eng->connectionActive.load());
  std::this_thread::sleep_for(50ms);  // nothing follows: no connect attempt
  EXPECT_EQ(eng->BurnState(), 0);
  EXPECT_FALSE(std::filesystem::exists(out));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClosedPort,
    ::testing::Values(
        ClosedPortCase{"reset", [](auto& e, auto&) { e.ResetBoard(); }, "Wait SELoadr ACK overtime", 14},
        ClosedPortCase{"erase_all", [](auto& e, auto&) { e.EraseAll(); }, "Wait SELoadr ACK overtime", 14},
        ClosedPortCase{"read_efuse", [](auto& e, auto&) { e.ReadEfuse(0, 32); }, "Wait SELoadr ACK overtime", 14},
        ClosedPortCase{"read_lock", [](auto& e, auto&) { e.ReadLock(); }, "Wait SELoadr ACK overtime", 14},
        ClosedPortCase{"unlock", [](auto& e, auto&) { e.Unlock(); }, "Wait SELoadr ACK overtime", 14},
        ClosedPortCase{"export", [](auto& e, auto& out) { e.ExportToFile(out, 0, 4096); },
                       "Wait Next Packet overtime", 12},
        // a board that answered before its port went away: the image command goes nowhere
        ClosedPortCase{"send_file",
                       [](auto& e, auto&) {
                         e.Run([&] {
                           e.boardConnected = true;
                           e.SendNextCommand();
                         });
                       },
                       "Wait SELoadr ACK overtime", 14}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace enginetest
