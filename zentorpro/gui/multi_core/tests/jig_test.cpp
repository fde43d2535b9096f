// The jig state machine as scripts of results against a recording host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zgui/jig_state_machine.hpp"

using namespace zgui;

namespace {

// Implements JigHost by recording each side-effecting call as a string in calls and keeping
// per-cell state the machine reads back. Tests can then assert both the call order and the counter
// texts shown.
class RecordingHost : public JigHost {
 public:
  struct CellState {
    bool engine = true, connected = true;
    // Each cell starts with an engine, connected, and with -3, the same value the scripts report
    // first for a waiting board.
    int32_t result = -3;
  };
  std::vector<CellState> cells;
  std::vector<std::string> calls;
  // These hold the last texts given to showCounters; rate keeps its old text when showCounters is
  // given no rate.
  std::string passed = "0", failed = "0", rate = "0%";
  int displays = 0;

  explicit RecordingHost(size_t n) : cells(n) {}
  void startElapsedTimer() override { calls.push_back("timer on"); }
  void stopElapsedTimer() override { calls.push_back("timer off"); }
  void markClamp() override { calls.push_back("clamp"); }
  void writeLog(const std::string& t) override { calls.push_back("log " + t); }
  void dumpEngineLogs() override { calls.push_back("dump"); }
  uint32_t cellCount() const override { return static_cast<uint32_t>(cells.size()); }
  bool cellHasEngine(uint32_t i) const override { return cells[i].engine; }
  bool cellConnected(uint32_t i) const override { return cells[i].connected; }
  int32_t cellResult(uint32_t i) const override { return cells[i].result; }
  void cellSetResult(uint32_t i, int32_t r) override {
    cells[i].result = r;
    calls.push_back("setResult " + std::to_string(i) + " " + std::to_string(r));
  }
  void cellUpdateStatus(uint32_t i) override { calls.push_back("updateStatus " + std::to_string(i)); }
  void cellHandOff(uint32_t i) override { calls.push_back("handOff " + std::to_string(i)); }
  void cellReconnectIfIdle(uint32_t i) override { calls.push_back("reconnect " + std::to_string(i)); }
  void showCounters(const std::string& p, const std::string& f, const std::optional<std::string>& r) override {
    ++displays;
    passed = p;
    failed = f;
    if (r) rate = *r;
  }
  // Counts exact matches only, so "handOff 1" would not match "handOff 10".
  size_t count(const std::string& call) const {
    size_t n = 0;
    for (auto& c : calls) n += c == call;
    return n;
  }
};

// Builds a fresh machine and feeds the script in order. The host's cell results change only
// through the cellSetResult calls the machine makes.
JigStateMachine feed(RecordingHost& host, uint32_t expected, const std::vector<int32_t>& script) {
  JigStateMachine m;
  m.expectedCells = expected;
  for (int32_t r : script) m.onResult(r, host);
  return m;
}

// One full round: two -3 reports arm to Ready, two -2 reports clamp, two 0 reports end the run,
// and two -3 lifts reset to Ready.
TEST(JigTest, TwoCellsFullRound) {
  RecordingHost h(2);
  JigStateMachine m;
  m.expectedCells = 2;
  for (int32_t r : {-3, -3}) m.onResult(r, h);
  EXPECT_EQ(m.state, JigStateMachine::Ready);
  EXPECT_EQ(h.count("updateStatus 0") + h.count("updateStatus 1"), 2u);
  for (int32_t r : {-2, -2}) m.onResult(r, h);
  EXPECT_EQ(m.state, JigStateMachine::Clamped);
  EXPECT_EQ(m.doingCount, 2u);
  EXPECT_EQ(h.count("log Clamp down"), 1u);
  EXPECT_EQ(h.count("timer on"), 1u);
  // The elapsed timer stops only with the last of doingCount boards, not the first result.
  m.onResult(0, h);
  EXPECT_EQ(h.count("timer off"), 0u);
  m.onResult(0, h);
  EXPECT_EQ(h.count("timer off"), 1u);
  EXPECT_FALSE(m.isRoundDone());
  EXPECT_EQ(m.state, JigStateMachine::Reporting);
  // Results of 0 are not failures, so the reset below calls updateStatus rather than reconnect for
  // each cell.
  h.cells[0].result = h.cells[1].result = 0;
  h.calls.clear();
  m.onResult(-3, h);
  // The first lift changes nothing visible; only the lift that accounts for every passed board
  // resets the round.
  EXPECT_TRUE(h.calls.empty());
  m.onResult(-3, h);
  EXPECT_EQ(h.calls, (std::vector<std::string>{"setResult 0 -3", "updateStatus 0", "setResult 1 -3",
                                                "updateStatus 1", "log Jig Lifting", "dump"}));
  EXPECT_EQ(m.state, JigStateMachine::Ready);
  EXPECT_EQ(m.waitingCount + m.doingCount + m.roundPassed + m.roundFailed + m.liftedCount, 0u);
  EXPECT_EQ(m.totalTested, 2u);
  EXPECT_EQ(h.passed, "2");
  EXPECT_EQ(h.failed, "0");
  // The rate is passed over tested with three decimals: 2 of 2 gives 100.000%.
  EXPECT_EQ(h.rate, "100.000%");
}

TEST(JigTest, IdleCellIsHandedOffOnce) {
  RecordingHost h(3);
  // Three waiting, two clamped: only two boards run, and the first passes.
  JigStateMachine m = feed(h, 3, {-3, -3, -3, -2, -2, 0});
  EXPECT_EQ(h.count("timer off"), 0u);
  // The failure completes both running boards, so the round ends and the timer stops. The
  // recording host does not filter, so every cell is asked to hand off.
  m.onResult(15, h);
  EXPECT_TRUE(m.isRoundDone());
  EXPECT_EQ(h.count("timer off"), 1u);
  // The host fails only the idle cell (the engine re-checks); here every cell is asked.
  EXPECT_EQ(h.count("handOff 0") + h.count("handOff 1") + h.count("handOff 2"), 3u);
  m.onResult(1, h);  // the idle cell's posted failure
  EXPECT_EQ(h.count("handOff 2"), 1u);
  EXPECT_EQ(m.totalTested, 3u);
  EXPECT_EQ(h.passed, "1");
  EXPECT_EQ(h.failed, "2");
  // The idle cell's 1 makes 1 passed of 3 tested, which is 33.333%.
  EXPECT_EQ(h.rate, "33.333%");
}

TEST(JigTest, Scripts) {
  struct Case {
    const char* name;
    uint32_t expected;
    std::vector<int32_t> script;
    // state is compared with the enum's numeric value; the case names pair 0 with arming, 1 with
    // Ready after a lift and 2 with a clamp.
    uint32_t state, tested, passed, failed;
    const char* rate;
    size_t clamps;
  } cases[] = {
      {"three cells, one fails, passed boards lifted", 3, {-3, -3, -3, -2, -2, -2, 0, 0, 15, -3, -3}, 1, 3, 2, 1,
       "66.667%", 1},
      // No pass: lifts do not end the round; the next batch's passes and lifts do.
      {"round without a pass", 2, {-3, -3, -2, -2, 15, 15, -2, -2, 0, 0, -3, -3}, 1, 4, 2, 2, "50.000%", 1},
      {"Doing while arming is ignored", 2, {-2, -3, -2}, 0, 0, 0, 0, "0%", 0},
      {"no cell connected: any result arms", 0, {-2}, 1, 0, 0, 0, "0%", 0},
      {"no cell connected, then Doing clamps", 0, {0, -2}, 2, 0, 0, 0, "0%", 1},
  };
  // The first case: 3 ready, 3 clamped, two passes and a 15 end the round, and the lifts of the
  // two passed boards reset it, giving 2 of 3 and 66.667%. The second case: two failures, a new -2
  // batch without a second Clamp down log, two passes and their lifts, giving 2 of 4. In the
  // third, -3 arms only one of two cells, so both -2 reports are ignored. With expected 0, any
  // first result arms.
  for (auto& c : cases) {
    RecordingHost h(3);
    JigStateMachine m = feed(h, c.expected, c.script);
    EXPECT_EQ(m.state, c.state) << c.name;
    EXPECT_EQ(m.totalTested, c.tested) << c.name;
    EXPECT_EQ(m.totalPassed, c.passed) << c.name;
    EXPECT_EQ(m.totalFailed, c.failed) << c.name;
    EXPECT_EQ(h.rate, c.rate) << c.name;
    EXPECT_EQ(h.count("log Clamp down"), c.clamps) << c.name;
  }
}

TEST(JigTest, NoPassRoundStaysReportingUntilNextBatch) {
  RecordingHost h(2);
  JigStateMachine m = feed(h, 2, {-3, -3, -2, -2, 15, 15, -3, -3});
  // Two failures and no pass: the lifts are counted in liftedCount but do not reset, so Jig
  // Lifting is never logged.
  EXPECT_EQ(m.state, JigStateMachine::Reporting);
  EXPECT_EQ(m.liftedCount, 2u);
  EXPECT_EQ(h.count("log Jig Lifting"), 0u);
}

TEST(JigTest, ResetRestoresWaitingOnlyForNonFailures) {
  const int32_t results[] = {0, -1, -2, -3, -15, -16, 1, 15};
  RecordingHost h(9);
  for (size_t i = 0; i < 8; ++i) h.cells[i].result = results[i];
  // Cell 8 is disconnected, so the reset skips it: the expected calls cover cells 0 to 7 only.
  h.cells[8].connected = false;
  h.cells[8].result = 0;
  // One board started and passed; its lift resets the round.
  JigStateMachine m = feed(h, 1, {-3, -2, 0});
  for (size_t i = 0; i < 8; ++i) h.cells[i].result = results[i];  // as the round left them
  h.calls.clear();
  m.onResult(-3, h);
  std::vector<std::string> expected;
  for (size_t i = 0; i < 8; ++i) {
    expected.push_back("setResult " + std::to_string(i) + " -3");
    // A failed cell keeps its field; its engine, when a failure stopped it, looks again.
    expected.push_back((isFailureCode(results[i]) ? "reconnect " : "updateStatus ") + std::to_string(i));
  }
  expected.push_back("log Jig Lifting");
  expected.push_back("dump");
  EXPECT_EQ(h.calls, expected);
  for (int32_t r : {0, -1, -2, -3, -15}) EXPECT_FALSE(isFailureCode(r)) << r;
  for (int32_t r : {-16, 1, 15}) EXPECT_TRUE(isFailureCode(r)) << r;
}

TEST(JigTest, DisconnectMidRoundKeepsTotals) {
  RecordingHost h(2);
  // The script leaves one board passed and one still running when the jig is disconnected.
  JigStateMachine m = feed(h, 2, {-3, -3, -2, -2, 0});
  const int displays = h.displays;
  h.calls.clear();
  m.disconnectReset(h);
  // Only the timer stops; the round counters clear while totals and expectedCells survive, and the
  // counter fields are not redrawn.
  EXPECT_EQ(h.calls, (std::vector<std::string>{"timer off"}));
  EXPECT_EQ(m.state, JigStateMachine::Arming);
  EXPECT_EQ(m.waitingCount + m.doingCount + m.roundPassed + m.roundFailed + m.liftedCount, 0u);
  EXPECT_EQ(m.totalPassed, 1u);
  EXPECT_EQ(m.expectedCells, 2u);
  EXPECT_EQ(h.displays, displays);  // fields not rewritten
}

}  // namespace
