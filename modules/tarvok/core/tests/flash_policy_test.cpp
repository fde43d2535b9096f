/*
 * Checks two table-driven policies. decide_recover is tested over rows of three optional inputs,
 * comparing both the decision and the exact log text in row order. opening_of is tested for the
 * per-operation opening settings, checking only the fields where operations differ.
 */
#include "tarvok/flash_policy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tarvok::RecoverInputs;

struct Row {
  RecoverInputs in;
  bool allowed;
  std::string text;
};

TEST(FlashPolicy, RecoveryRowsInOrder) {
  // An empty optional is the third state of each input, beside true and false.
  const std::optional<bool> absent;
  // A first input of true refuses whatever the others hold. When the second input is true, the
  // third must be true to allow recovery. When it is false or absent, recovery is refused.
  const Row rows[] = {
      {{true, true, true}, false, "LPCTryRecover not allow for multi download"},  // host veto wins
      {{true, absent, absent}, false, "LPCTryRecover not allow for multi download"},
      {{absent, absent, false}, true, "LPCTryRecover enable"},
      {{false, absent, absent}, true, "LPCTryRecover enable"},
      {{absent, false, false}, true, "LPCTryRecover enable, cli_flag not set"},
      {{absent, true, true}, true, "LPCTryRecover configured"},
      {{absent, true, false}, false, "LPCTryRecover not allow"},
      {{absent, true, absent}, false, "LPCTryRecover not allow"},
  };
  for (const Row& r : rows) {
    auto d = tarvok::decide_recover(r.in);
    EXPECT_EQ(d.allowed, r.allowed) << r.text;
    EXPECT_EQ(std::string(d.text), r.text);
  }
}

TEST(FlashPolicy, OpeningsDifferOnlyWhereTheOperationsDo) {
  using tarvok::OpeningOp;
  // TryConnect takes no snapshot at all (null), while both burns name theirs.
  EXPECT_EQ(tarvok::opening_of(OpeningOp::TryConnect).snapshot, nullptr);
  EXPECT_STREQ(tarvok::opening_of(OpeningOp::Burn).snapshot, "burn");
  EXPECT_STREQ(tarvok::opening_of(OpeningOp::BurnOne).snapshot, "burnone");
  EXPECT_TRUE(tarvok::opening_of(OpeningOp::BurnOne).close_after_failed_reset);
  EXPECT_FALSE(tarvok::opening_of(OpeningOp::Burn).close_after_failed_reset);
  EXPECT_TRUE(tarvok::opening_of(OpeningOp::BurnAgDetect).kept_open_by_reset);
  EXPECT_EQ(tarvok::opening_of(OpeningOp::BurnAgDetect).way, 1);
  EXPECT_FALSE(tarvok::opening_of(OpeningOp::IdleSyncDetect).detection);
  EXPECT_STREQ(tarvok::opening_of(OpeningOp::IdleSyncDetect).fail_text, "IdleSyncDetect Failed(0x%x)");
}

}  // namespace
