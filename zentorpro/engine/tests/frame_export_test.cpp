// Export (the board sends a flash range back by YMODEM) and the single commands.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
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

// A destination whose name is near the file-name limit replaces the earlier file with the
// board's bytes, as any other.
TEST_F(FrameCommands, ExportToALongNameReplacesTheFile) {
  Connect({});
  const std::string out = dir.file(std::string(246, 'x') + ".bin");
  WriteFile(out, std::vector<uint8_t>(14, 0x65));
  eng->ExportToFile(out, 0x20000, 3000);
  ASSERT_TRUE(sim->waitEvent("export_done"));
  ASSERT_TRUE(WaitState(7)) << eng->BurnState();
  EXPECT_TRUE(WaitLog("Export success: 3000 bytes"));
  EXPECT_EQ(ReadFile(out), ReadFile(sim->events("export_done")[0].get("file")));
  EXPECT_EQ(ReadFile(out).size(), 3000u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(std::count(names.begin(), names.end(), std::string(246, 'x') + ".bin"), 1);
  for (const std::string& n : names) EXPECT_NE(n.rfind(".xxxx", 0), 0u) << "a temporary file is left: " << n;
}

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

// The board misbehaving in each way an export can go wrong. An export passes only with the
// board's bytes, whole and in order; every other end leaves the earlier file at the destination
// as it was, with no temporary file beside it and no descriptor left open.
struct ExportEnd {
  const char* label;
  std::vector<std::string> board;
  int result;        // 0: a pass
  const char* line;  // what the log says of the end
  rlim_t fileLimit;  // > 0: the process may write files only this long
};

class ExportEnds : public FrameCommands, public ::testing::WithParamInterface<ExportEnd> {
 protected:
  static int OpenDescriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
      ::closedir(d);
    }
    return n;
  }
  // Names in the scratch folder other than `keep` that start with `prefix`.
  std::vector<std::string> Leftovers(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      if (name.rfind(prefix, 0) == 0) out.push_back(name);
    }
    return out;
  }
};

TEST_P(ExportEnds, PassOnlyWithTheBoardsBytes) {
  const ExportEnd& c = GetParam();
  Connect(c.board, 20);
  const std::string out = dir.file("export.bin");
  const std::vector<uint8_t> earlier(5000, 0xA7);
  WriteFile(out, earlier);
  const int fdsBefore = OpenDescriptors();
  rlimit oldLimit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
  auto oldXfsz = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG
  if (c.fileLimit) {
    rlimit lower = oldLimit;
    lower.rlim_cur = c.fileLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lower), 0);
  }
  eng->ExportToFile(out, 0x10000, 8192);
  const bool ended = sink.waitResult(c.result);
  if (c.fileLimit) ::setrlimit(RLIMIT_FSIZE, &oldLimit);
  std::signal(SIGXFSZ, oldXfsz);
  ASSERT_TRUE(ended) << eng->LogText();
  ASSERT_TRUE(WaitState(7)) << eng->BurnState();
  EXPECT_TRUE(WaitLog(c.line)) << eng->LogText();
  EXPECT_EQ(sink.results(), std::vector<int>{c.result});
  auto started = sim->events("export_start");
  ASSERT_EQ(started.size(), c.result == 15 ? 0u : 1u);
  if (c.result == 0) {
    EXPECT_EQ(ReadFile(out), ReadFile(started[0].get("file")));
    EXPECT_TRUE(WaitLog("Export success: " + std::to_string(started[0].num("length")) + " bytes"));
  } else {
    EXPECT_EQ(ReadFile(out), earlier);
    EXPECT_EQ(eng->LogText().find("Export success"), std::string::npos);
  }
  EXPECT_EQ(Leftovers(".export.bin"), std::vector<std::string>{});
  EXPECT_EQ(OpenDescriptors(), fdsBefore);
  // A receiver's own failure cancels the board's transfer.
  if (std::string(c.line).rfind("Export fail", 0) == 0) {
    EXPECT_TRUE(sim->waitEvent("export_cancelled"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExportEnds,
    ::testing::Values(
        ExportEnd{"whole", {}, 0, "Upload end", 0},
        ExportEnd{"repeated_block", {"--export-blocks", "1,2,2,3,4,5,6,7,8"}, 0, "Upload end", 0},
        // a header announcing more than asked: the board's bytes are kept whole
        ExportEnd{"header_more", {"--export-size", "9000"}, 0, "Upload end", 0},
        // Which block is named first depends on the line: a block that a busy host reads in two
        // parts across the idle flush is shown as text, and the next one is named instead.
        ExportEnd{"lost_block", {"--export-blocks", "1,3,4,5,6,7,8"}, 16, "Export fail: block ", 0},
        ExportEnd{"out_of_order", {"--export-blocks", "1,3,2,4,5,6,7,8"}, 16, "Export fail: block ", 0},
        ExportEnd{"earlier_block_again", {"--export-blocks", "1,2,1,3,4,5,6,7,8"}, 16, "Export fail: block ", 0},
        ExportEnd{"early_eot", {"--export-blocks", "1,2,3"}, 16, "Export fail: EOT after 3072 of 8192 bytes", 0},
        ExportEnd{"eot_first", {"--export-blocks", ""}, 16, "Export fail: EOT after 0 of 8192 bytes", 0},
        ExportEnd{"header_size_0", {"--export-size", "0"}, 16,
                  "Export fail: the board announces 0 of the 8192 bytes asked for", 0},
        ExportEnd{"header_fewer", {"--export-size", "3000"}, 16,
                  "Export fail: the board announces 3000 of the 8192 bytes asked for", 0},
        ExportEnd{"write_error", {}, 16, "Export fail: write error (File too large)", 4096},
        ExportEnd{"no_blocks", {"--no-blocks"}, 16, "Wait Next Packet overtime", 0},
        ExportEnd{"refused", {"--refuse-command", "1"}, 15, "Fail ack ret:7", 0},
        ExportEnd{"no_closing_block", {"--no-export-closing"}, 12, "Wait Next Packet overtime", 0}),
    [](const auto& info) { return std::string(info.param.label); });

// An export cut short by its port going away, a disconnect or the engine's end leaves the
// destination as it was, no temporary file and nothing of the scratch folder open.
bool WaitUntil(const std::function<bool()>& done) {
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(2ms))
    if (done()) return true;
  return done();
}

struct ExportCut {
  const char* label;
  std::function<void(FrameEngineTest&, std::unique_ptr<zentor::WifiBurnCtrl>&, std::unique_ptr<SimBoard>&)> cut;
};

class ExportCutShort : public FrameCommands, public ::testing::WithParamInterface<ExportCut> {
 protected:
  // Descriptors of this process open on a file of the scratch folder.
  int OpenInScratch() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(e.path(), ec);
      if (!ec && target.string().rfind(dir.path(), 0) == 0) ++n;
    }
    return n;
  }
};

TEST_P(ExportCutShort, LeavesTheDestination) {
  Connect({"--no-blocks"}, 1000);
  const std::string out = dir.file("export.bin");
  const std::vector<uint8_t> earlier(300, 0x3C);
  WriteFile(out, earlier);
  eng->ExportToFile(out, 0, 4096);
  ASSERT_TRUE(WaitState(zentor::ToInt(zentor::EngineState::kUploadReceiving)));
  EXPECT_EQ(OpenInScratch(), 1);  // the temporary file
  GetParam().cut(*this, eng, sim);
  if (eng) {
    ASSERT_TRUE(WaitUntil([&] { return eng->BurnState() == 0 || eng->BurnState() == 7; }));
  }
  EXPECT_EQ(ReadFile(out), earlier);
  EXPECT_EQ(OpenInScratch(), 0);
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_NE(e.path().filename().string().rfind(".export.bin", 0), 0u) << e.path();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExportCutShort,
    ::testing::Values(ExportCut{"port_lost",
                                [](auto&, auto& eng, auto& sim) {
                                  sim->stop();
                                  EXPECT_TRUE(WaitUntil([&] { return eng->BurnResult() == zentor::BurnResultCode::kFileError; }));
                                }},
                      ExportCut{"disconnected", [](auto&, auto& eng, auto&) { eng->Disconnect(); }},
                      ExportCut{"engine_destroyed",
                                [](auto&, auto& eng, auto&) {
                                  eng->Shutdown();
                                  eng.reset();
                                }}),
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
