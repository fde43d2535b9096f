#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvok/reset.hpp"
#include "tarvok/reset_program.hpp"

namespace {

using mcore::Level;
using tarvok::ExternAction;
using tarvok::Policy;
using tarvok::ResetRow;
using V = std::vector<std::string>;

struct Inputs {
  bool ext, forced;
  Policy policy;
  bool skip, board_reset;
};

// Answers the decision's questions from a row and records which it asked, in order: the
// board-status read writes a log line, so it must be asked only when the decision depends on it.
class Recording : public tarvok::ResetBoardIo, public tarvok::ExternalResetIo {
 public:
  explicit Recording(const Inputs& in) : in_(in) {}
  std::string asked;
  V steps;
  int program_status = 0;

  bool externSet() override { asked += 'e'; return in_.ext; }
  bool forced() override { asked += 'w'; return in_.forced; }
  Policy policy() override { asked += 'p'; return in_.policy; }
  bool skip() override { asked += 's'; return in_.skip; }
  bool boardReset() override { asked += 'b'; return in_.board_reset; }

  void log(Level l, const std::string& t) override { steps.push_back(std::string(mcore::ostrel_method(l)) + " " + t); }
  void runExternal() override { steps.push_back("extern"); }
  void runPins() override { steps.push_back("pins"); }
  void markReset() override { steps.push_back("status reset"); }
  void releasePins() override { steps.push_back("release"); }
  std::string command() override { return "/opt/line/rst.sh --hard"; }
  std::string portName() override { return "/dev/ttyL0"; }
  std::string configFile() override { return cfg; }
  int runProgram() override {
    steps.push_back("run");
    if (program_status < 0) throw tarvok::HostInterrupted();
    return program_status;
  }
  int breakCode() override { return 0x10a; }
  void sleep(double s) override { steps.push_back("sleep " + std::to_string(s).substr(0, 3)); }
  std::string cfg;

 private:
  Inputs in_;
};

// The two interfaces share the inputs; the decisions take the one they are given.
ResetRow decide(Recording& r) { return tarvok::decide_reset(static_cast<tarvok::ResetBoardIo&>(r)); }
ExternAction decide_ext(Recording& r) { return tarvok::decide_external(static_cast<tarvok::ExternalResetIo&>(r)); }

struct Case {
  Inputs in;
  ResetRow row;
  ExternAction action;
  std::string asked;  // the inputs decide_reset asks for, in order
  V steps;            // what reset_board does
};

const char kSkip[] = "log ResetBoard skip for straight download";

TEST(ResetDecision, RowsAndWhatTheyRead) {
  const std::vector<Case> cases = {
      // externreset set: always the external branch, which decides again; pins released after
      {{true, true, Policy::One, true, true}, ResetRow::External, ExternAction::RunForced, "e", {"extern", "release"}},
      {{true, false, Policy::Zero, true, false}, ResetRow::External, ExternAction::SkipStraight, "e", {"extern", "release"}},
      {{true, false, Policy::Zero, false, true}, ResetRow::External, ExternAction::AlreadyReset, "e", {"extern", "release"}},
      {{true, false, Policy::Zero, false, false}, ResetRow::External, ExternAction::RunPolicy, "e", {"extern", "release"}},
      {{true, false, Policy::One, false, false}, ResetRow::External, ExternAction::SkipPolicy, "e", {"extern", "release"}},
      {{true, false, Policy::Other, false, false}, ResetRow::External, ExternAction::SkipPolicy, "e", {"extern", "release"}},
      // way 1 forces the pin reset whatever the policy, skip and status
      {{false, true, Policy::Other, true, true}, ResetRow::Forced, ExternAction::RunForced, "ew", {"pins", "status reset"}},
      // policy 0
      {{false, false, Policy::Zero, true, false}, ResetRow::SkipStraight, ExternAction::SkipStraight, "ewps", {kSkip}},
      {{false, false, Policy::Zero, false, true}, ResetRow::AlreadyReset, ExternAction::AlreadyReset, "ewpsb", {}},
      {{false, false, Policy::Zero, false, false}, ResetRow::ResetOnce, ExternAction::RunPolicy, "ewpsb", {"pins", "status reset"}},
      // policy 1 resets every time, skip and status unread
      {{false, false, Policy::One, true, true}, ResetRow::ResetAlways, ExternAction::SkipPolicy, "ewpp", {"pins", "status reset"}},
      // other policies never reset unless forced
      {{false, false, Policy::Other, false, false}, ResetRow::NoReset, ExternAction::SkipPolicy, "ewpp", {kSkip, "release"}},
  };
  for (const Case& c : cases) {
    Recording r(c.in);
    EXPECT_EQ(decide(r), c.row) << c.asked;
    EXPECT_EQ(r.asked, c.asked);
    Recording ext(c.in);
    EXPECT_EQ(decide_ext(ext), c.action) << c.asked;
    Recording run(c.in);
    EXPECT_EQ(tarvok::reset_board(run), c.row);
    EXPECT_EQ(run.steps, c.steps) << c.asked;
    EXPECT_EQ(tarvok::row_resets_pins(c.row), c.row == ResetRow::Forced || c.row == ResetRow::ResetOnce ||
                                                   c.row == ResetRow::ResetAlways);
  }
}

// A line whose command failed after the agent started is marked not reset by the flash engine;
// under policy 0 the next command's decision then resets it, pins or program.
TEST(ResetDecision, BoardMarkedNotResetIsResetAgain) {
  Recording pins({false, false, Policy::Zero, false, false});
  EXPECT_EQ(tarvok::reset_board(pins), ResetRow::ResetOnce);
  Recording program({true, false, Policy::Zero, false, false});
  EXPECT_EQ(decide_ext(program), ExternAction::RunPolicy);
}

TEST(ExternalReset, Runs) {
  const std::string line = "/opt/line/rst.sh --hard --portnum /dev/ttyL0";
  struct Run {
    const char* name;
    Inputs in;
    std::string cfg;
    int status;
    tarvok::ExternalResult result;
    V steps;
  } runs[] = {
      {"forced", {true, true, Policy::Other, true, true}, "/srv/line 1/config.ini", 0, {0, true},
       {"log ResetBoardExtern start", "log ResetBoardExtern:" + line + " --cfgfile /srv/line 1/config.ini ", "run",
        "sleep 0.5", "log ResetBoardExtern finish", "status reset"}},
      {"policy 0", {true, false, Policy::Zero, false, false}, "", 0, {0, true},
       {"log ResetBoardExtern start", "logDebug " + line + " ", "run", "sleep 0.5", "log ResetBoardExtern finish",
        "status reset"}},
      // a failed program: the pause all the same, the status not marked, its status returned
      {"failed", {true, false, Policy::Zero, false, false}, "", 3, {3, false},
       {"log ResetBoardExtern start", "logDebug " + line + " ", "run", "sleep 0.5",
        "logError ResetBoardExtern failed, ret = 3"}},
      // the program's guard killed from outside: a failure of its own, named in the log
      {"guard lost", {true, false, Policy::Zero, false, false}, "", tarvok::kResetGuardLost,
       {tarvok::kResetGuardLost, false},
       {"log ResetBoardExtern start", "logDebug " + line + " ", "run", "sleep 0.5",
        "logError ResetBoardExtern failed, the guard of the reset program was killed, ret = 256"}},
      // the program's process could not be set up: a failure of its own, no status of the program
      {"set-up failed", {true, false, Policy::Zero, false, false}, "", tarvok::kResetSetupFailed,
       {tarvok::kResetSetupFailed, false},
       {"log ResetBoardExtern start", "logDebug " + line + " ", "run", "sleep 0.5",
        "logError ResetBoardExtern failed, the reset program's process could not be set up, ret = 257"}},
      // the host interrupted while a line thread waited: a break at once, no pause, not marked
      {"interrupted", {true, false, Policy::Zero, false, false}, "", -1, {0x10a, false},
       {"log ResetBoardExtern start", "logDebug " + line + " ", "run", "logError ResetBoardExtern interrupted"}},
      {"straight download", {true, false, Policy::Zero, true, false}, "", 0, {0, false}, {kSkip}},
      {"already reset", {true, false, Policy::Zero, false, true}, "", 0, {0, false}, {}},
      {"policy 1", {true, false, Policy::One, false, false}, "", 0, {0, false},
       {"log ResetBoardExtern skip for straight download"}},
  };
  for (const Run& c : runs) {
    Recording r(c.in);
    r.cfg = c.cfg;
    r.program_status = c.status;
    tarvok::ExternalResult got = tarvok::reset_board_external(r);
    EXPECT_EQ(got.status, c.result.status) << c.name;
    EXPECT_EQ(got.reset, c.result.reset) << c.name;
    EXPECT_EQ(r.steps, c.steps) << c.name;
  }
}

TEST(ExternalReset, PortAndPathStayLiteralArguments) {
  EXPECT_EQ(tarvok::external_reset_argv("/opt/line/rst.sh --mode hard", "/dev/ttyUSB0", "/srv/line 1/config.ini"),
            (V{"/bin/sh", "-c", "/opt/line/rst.sh --mode hard \"$@\"", "sh", "--portnum", "/dev/ttyUSB0", "--cfgfile",
               "/srv/line 1/config.ini"}));
  EXPECT_EQ(tarvok::external_reset_argv("rst", "/dev/line 0;touch PWNED", ""),
            (V{"/bin/sh", "-c", "rst \"$@\"", "sh", "--portnum", "/dev/line 0;touch PWNED"}));
}

TEST(ExternalReset, StatusAsAShellReportsIt) {
  EXPECT_EQ(tarvok::shell_status_of_returncode(0), 0);
  EXPECT_EQ(tarvok::shell_status_of_returncode(3), 3);
  EXPECT_EQ(tarvok::shell_status_of_returncode(127), 127);
  EXPECT_EQ(tarvok::shell_status_of_returncode(-15), 143);  // SIGTERM
  EXPECT_EQ(tarvok::shell_status_of_returncode(-9), 137);
}

}  // namespace
