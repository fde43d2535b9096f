// An engine of a panel row or a jig cell whose port goes away (the adapter unplugged: the board
// simulator's end of the pseudo-terminal closes): the engine ends disconnected and shows that the
// port is lost; only a board it was working on gets a result. Once the port is back, the same
// engine opens it again and burns byte-exact.
#include <gtest/gtest.h>

#include "frame_engine_fixture.hpp"

namespace enginetest {
namespace {

// What the engine reports once the port went.
enum class After { Nothing, OneFailure, Removed };

struct LossCase {
  const char* label;
  std::vector<std::string> board;  // simulator options
  const char* moment;              // board event after which the port goes
  After after;
};

std::ostream& operator<<(std::ostream& os, const LossCase& c) { return os << c.label; }

class FramePortLoss : public FrameEngineTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(FramePortLoss, EngineEndsDisconnectedAndOpensThePortAgain) {
  const LossCase& c = GetParam();
  std::vector<std::string> args = {"--chip-code", std::to_string(kChip)};
  args.insert(args.end(), c.board.begin(), c.board.end());
  StartBoard(args);
  auto list = Package(1);
  ASSERT_TRUE(StartEngine(list, [](zentor::WifiBurnCtrl& e) {
    e.burnOptions.autoBurn = true;
    e.burnOptions.cellMode = true;
    e.burnOptions.disconnectOnPortLoss = true;
    e.burnOptions.connectTimeout = 6000000;
  }));
  if (std::string(c.moment) == "pass") {
    ASSERT_TRUE(sink.waitResult(0, 30s));
    ASSERT_TRUE(WaitState(zentor::ToInt(zentor::EngineState::kListDone)));
  } else {
    ASSERT_TRUE(sim->waitEvent(c.moment));
  }
  sink.clear();

  sim->stop();  // the adapter is unplugged
  ASSERT_TRUE(sink.waitFor([](const std::vector<RecordingSink::Call>& cs) {
    return !cs.empty() && cs.back().what == "cell" && cs.back().text == zentor::kPortLostWord;
  }));
  const std::vector<int> results = sink.results();
  switch (c.after) {
    case After::Nothing: EXPECT_TRUE(results.empty()) << testing::PrintToString(results); break;
    case After::Removed: EXPECT_EQ(results, std::vector<int>{-3}); break;
    case After::OneFailure:
      // The time-out of the YMODEM step the transfer was in (6 while sending, 7 after EOT).
      ASSERT_EQ(results.size(), 1u);
      EXPECT_TRUE(results[0] >= 4 && results[0] <= 8) << results[0];
      break;
  }
  EXPECT_FALSE(eng->connectionActive.load());
  EXPECT_FALSE(eng->boardConnected.load());
  EXPECT_EQ(eng->BurnState(), 0);
  const auto calls = sink.calls();
  EXPECT_EQ(calls.back().a, static_cast<int32_t>(zentor::status_colour::kLostGrey));
  std::vector<std::string> notices;
  for (const auto& call : calls)
    if (call.what == "notify") notices.push_back(call.text);
  // The serial layer's own box, once, though ticks or blocks were written meanwhile.
  ASSERT_EQ(notices.size(), 1u) << testing::PrintToString(notices);
  EXPECT_NE(notices[0].find("ReadFile()"), std::string::npos);
  EXPECT_TRUE(WaitLog("COM7 lost"));
  // Nothing runs on the dead port: no tick, no time-out, no further report.
  const size_t callsThen = sink.calls().size();
  eng->Run([] {});
  EXPECT_EQ(sink.calls().size(), callsThen);

  // The adapter is back (a new pseudo-terminal behind the same COM7, a good board on it): the
  // engine opens it and burns byte-exact.
  const std::string again = dir.file("again");
  std::filesystem::create_directories(again);
  sim = std::make_unique<SimBoard>(kCom, ports.path(), std::vector<std::string>{"--chip-code", std::to_string(kChip)},
                                   again);
  ASSERT_TRUE(eng->OpenPort());
  eng->Run([&] {
    eng->BuildCommandList();
    eng->StartConnecting();
  });
  ASSERT_TRUE(sink.waitResult(0, 30s));
  EXPECT_EQ(Received(), images);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, FramePortLoss,
    ::testing::Values(
        // No board on the line: no board failed, nothing is reported.
        LossCase{"connecting-without-board", {"--silent-connect"}, "handshake", After::Nothing},
        // A burn cut short fails as its time-out would fail it.
        LossCase{"mid-transfer", {"--block-delay", "200"}, "block", After::OneFailure},
        // A burned board that can no longer be checked counts as removed.
        LossCase{"burned-board-checked", {}, "pass", After::Removed}),
    [](const ::testing::TestParamInfo<LossCase>& i) {
      std::string n = i.param.label;
      for (char& ch : n)
        if (ch == '-') ch = '_';
      return n;
    });

}  // namespace
}  // namespace enginetest
