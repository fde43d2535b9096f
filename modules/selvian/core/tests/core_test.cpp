/*
 * Unit tests for the value rules. Each table row runs one input through a rule function and
 * compares the value it returns, and for clamps also every log-message format and the input value
 * that message carries. The clamp rows probe both ends of each range. The AT reset rows check
 * doubling, the one-CR-LF case and refusal. The baud table checks floor, ceiling and the too-big
 * flag. The line-key case checks which keys are picked and that they come out in numeric order.
 */
#include "selvian/rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

using namespace selvian;

TEST(Clamp, BoundariesAndMessages) {
  // One row: the rule to apply, the input, the value expected back, and the message formats
  // expected in order (empty when the input is already in range).
  struct Case {
    const ClampRule* rule;
    std::int64_t in, out;
    std::vector<std::string> msgs;
  };
  const std::vector<Case> cases = {
      {&kMaxPreambleCnt, 7, 8, {"max_preamble_cnt too small %d, set to 8"}},
      {&kMaxPreambleCnt, 8, 8, {}},
      {&kMaxPreambleCnt, 16, 16, {}},
      {&kMaxPreambleCnt, 17, 16, {"max_preamble_cnt too large %d, set to 16"}},
      {&kMaxPreambleCnt, 4294967295, 16, {"max_preamble_cnt too large %d, set to 16"}},
      {&kMaxPreambleCnt, 0, 8, {"max_preamble_cnt too small %d, set to 8"}},
      {&kMsgWaitTime, 1, 2, {"msg_waittime too small %d, set to 2"}},
      {&kMsgWaitTime, 2, 2, {}},
      {&kMsgWaitTime, 5, 5, {}},
      {&kMsgWaitTime, 6, 5, {"msg_waittime too large %d, set to 5"}},
      {&kPremptDetectTime, 5, 6, {"prempt_detect_time too small %d, set to 6"}},
      {&kPremptDetectTime, 6, 6, {}},
      {&kPremptDetectTime, 60, 60, {}},
      {&kPremptDetectTime, 61, 6, {"prempt_detect_time too large %d, set to 6"}},
  };
  for (const auto& c : cases) {
    auto o = apply_clamp(*c.rule, c.in);
    EXPECT_EQ(o.value, c.out) << c.rule->name << " " << c.in;
    // ASSERT rather than EXPECT: a count mismatch stops this test before the loop below indexes
    // past the end of messages.
    ASSERT_EQ(o.messages.size(), c.msgs.size()) << c.rule->name << " " << c.in;
    for (std::size_t i = 0; i < c.msgs.size(); ++i) {
      EXPECT_EQ(o.messages[i].fmt, c.msgs[i]);
      // Every message carries the original input, not the clamped value, so the host can print
      // what was actually written.
      EXPECT_EQ(o.messages[i].before, c.in);
    }
  }
  // apply_prmptime raises anything below 10 to 10, negatives included, and keeps 10 and above
  // unchanged up to the 32-bit maximum.
  EXPECT_EQ(apply_prmptime(9), 10);
  EXPECT_EQ(apply_prmptime(10), 10);
  EXPECT_EQ(apply_prmptime(-1), 10);
  EXPECT_EQ(apply_prmptime(4294967295), 4294967295);
}

TEST(AtReset, Rule) {
  const std::string ok = "at+ecrst=delay,200";
  auto doubled = apply_atreset(ok);
  ASSERT_TRUE(doubled.has_value());
  EXPECT_EQ(*doubled, ok + "\r\n" + ok + "\r\n");
  // 18 characters plus CR LF, written twice: (18 + 2) * 2 = 40.
  EXPECT_EQ(doubled->size(), 40u);
  EXPECT_EQ(*apply_atreset(ok + "\r\n"), ok + "\r\n");  // exactly one CR LF stays
  const std::string two = "\r\n" + ok + "\r\n";  // two CR LF: doubled like none
  EXPECT_EQ(*apply_atreset(two), two + "\r\n" + two + "\r\n");
  // Each refused text lacks one of "at", "ecrst" or "delay" exactly once: empty, uppercase
  // (matching is case-sensitive), a second "at", a second "ecrst", or no "delay".
  for (const std::string bad : {"", "AT+ECRST=DELAY,200", "at+ecrst=delay,200;at",
                                "at+ecrst=delay,200 ecrst", "at+ecrst=200"})
    EXPECT_FALSE(apply_atreset(bad).has_value()) << bad;
  // Counting skips past each match, so "aaaa" holds two "aa", not three.
  EXPECT_EQ(count_occurrences("aaaa", "aa"), 2u);  // non-overlapping, as str.count
}

TEST(Agbaud, Table) {
  // Rows are (input, value, log_too_big). 0 maps to 1500000; other values below 115200, negatives
  // included, rise to 115200 silently; only values above 3200000 are cut down with the flag set.
  const std::vector<std::tuple<std::int64_t, std::int64_t, bool>> t = {
      {0, 1500000, false},       {115199, 115200, false},  {9600, 115200, false},
      {115200, 115200, false},   {3200000, 3200000, false}, {3200001, 3200000, true},
      {4294967295, 3200000, true}, {921600, 921600, false}, {-5, 115200, false}};
  for (auto [in, out, log] : t) {
    auto o = apply_agbaud(in);
    EXPECT_EQ(o.value, out) << in;
    EXPECT_EQ(o.log_too_big, log) << in;
  }
  // Zero selects 0 and any non-zero value selects 2.
  EXPECT_EQ(ghash_selector(0), 0);
  EXPECT_EQ(ghash_selector(1), 2);
}

TEST(LineKeys, MatchAndOrder) {
  // Only "line_<digits>_com" keys with no leading zero (except a lone "0") are picked: "00",
  // empty, signed, "1a", "comx" and a prefixed "xline" are all refused.
  auto got = select_line_keys({"baud", "line_10_com", "line_2_com", "line_00_com", "line_0_com",
                               "line__com", "line_1_comx", "line_-1_com", "line_1a_com",
                               "xline_1_com", "line_99999999999999999999_com", "line_9_com"});
  std::vector<std::string> digits;
  for (auto& k : got) digits.push_back(k.digits);
  // Order is numeric even past 64 bits: the 20-digit index sorts last because it has more digits,
  // not by its value as an integer.
  EXPECT_EQ(digits, (std::vector<std::string>{"0", "2", "9", "10", "99999999999999999999"}));
  EXPECT_EQ(got[0].key, "line_0_com");
}
