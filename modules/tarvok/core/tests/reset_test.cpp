#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvok/reset.hpp"

namespace {

using tarvok::ExternAction;
using tarvok::Policy;
using tarvok::ResetRow;

struct Case {
  bool ext, forced;
  Policy policy;
  bool skip, board_reset;
  ResetRow row;
  ExternAction action;
  std::string asked;  // the inputs decide_reset asks for, in order
};

// Records which inputs the decision asks for: the board-status read writes a log line, so it
// must be asked only when the decision depends on it.
tarvok::ResetInputs recording(const Case& c, std::string& asked) {
  tarvok::ResetInputs in;
  in.extern_set = [&c, &asked] { asked += 'e'; return c.ext; };
  in.forced = [&c, &asked] { asked += 'w'; return c.forced; };
  in.policy = [&c, &asked] { asked += 'p'; return c.policy; };
  in.skip = [&c, &asked] { asked += 's'; return c.skip; };
  in.board_reset = [&c, &asked] { asked += 'b'; return c.board_reset; };
  return in;
}

TEST(ResetDecision, RowsAndWhatTheyRead) {
  const std::vector<Case> cases = {
      // externreset set: always the external branch, which decides again
      {true, true, Policy::One, true, true, ResetRow::External, ExternAction::RunForced, "e"},
      {true, false, Policy::Zero, true, false, ResetRow::External, ExternAction::SkipStraight, "e"},
      {true, false, Policy::Zero, false, true, ResetRow::External, ExternAction::AlreadyReset, "e"},
      {true, false, Policy::Zero, false, false, ResetRow::External, ExternAction::RunPolicy, "e"},
      {true, false, Policy::One, false, false, ResetRow::External, ExternAction::SkipPolicy, "e"},
      {true, false, Policy::Other, false, false, ResetRow::External, ExternAction::SkipPolicy, "e"},
      // way 1 forces the pin reset whatever the policy, skip and status
      {false, true, Policy::Other, true, true, ResetRow::Forced, ExternAction::RunForced, "ew"},
      // policy 0
      {false, false, Policy::Zero, true, false, ResetRow::SkipStraight, ExternAction::SkipStraight, "ewps"},
      {false, false, Policy::Zero, false, true, ResetRow::AlreadyReset, ExternAction::AlreadyReset, "ewpsb"},
      {false, false, Policy::Zero, false, false, ResetRow::ResetOnce, ExternAction::RunPolicy, "ewpsb"},
      // policy 1 resets every time, skip and status unread
      {false, false, Policy::One, true, true, ResetRow::ResetAlways, ExternAction::SkipPolicy, "ewpp"},
      // other policies never reset unless forced
      {false, false, Policy::Other, false, false, ResetRow::NoReset, ExternAction::SkipPolicy, "ewpp"},
  };
  for (const Case& c : cases) {
    std::string asked;
    EXPECT_EQ(tarvok::decide_reset(recording(c, asked)), c.row) << c.asked;
    EXPECT_EQ(asked, c.asked);
    std::string ignored;
    EXPECT_EQ(tarvok::decide_external(recording(c, ignored)), c.action) << c.asked;
  }
}

TEST(ResetDecision, OnlyPinRowsReset) {
  EXPECT_TRUE(tarvok::row_resets_pins(ResetRow::Forced));
  EXPECT_TRUE(tarvok::row_resets_pins(ResetRow::ResetOnce));
  EXPECT_TRUE(tarvok::row_resets_pins(ResetRow::ResetAlways));
  for (ResetRow r : {ResetRow::External, ResetRow::SkipStraight, ResetRow::AlreadyReset, ResetRow::NoReset})
    EXPECT_FALSE(tarvok::row_resets_pins(r));
}

TEST(ExternalReset, PortAndPathStayLiteralArguments) {
  using V = std::vector<std::string>;
  EXPECT_EQ(tarvok::external_reset_argv("/opt/line/rst.sh --mode hard", "/dev/ttyUSB0", "/srv/line 1/config.ini"),
            (V{"/bin/sh", "-c", "/opt/line/rst.sh --mode hard \"$@\"", "sh", "--portnum", "/dev/ttyUSB0", "--cfgfile",
               "/srv/line 1/config.ini"}));
  EXPECT_EQ(tarvok::external_reset_argv("rst", "/dev/line 0;touch PWNED", ""),
            (V{"/bin/sh", "-c", "rst \"$@\"", "sh", "--portnum", "/dev/line 0;touch PWNED"}));
}

TEST(ExternalReset, StatusAsAShellReportsIt) {
  EXPECT_EQ(tarvok::external_reset_status(0), 0);
  EXPECT_EQ(tarvok::external_reset_status(3), 3);
  EXPECT_EQ(tarvok::external_reset_status(127), 127);
  EXPECT_EQ(tarvok::external_reset_status(-15), 143);  // SIGTERM
  EXPECT_EQ(tarvok::external_reset_status(-9), 137);
}

}  // namespace
