/*
 * Defines the clamp tables and the pure value rules declared in the header. Each function takes a
 * configured value and returns the value to use, plus the messages or flags the caller logs. The
 * functions share no state and can be called in any order.
 */
#include "selvian/rules.hpp"

#include <algorithm>
#include <cstdint>

namespace selvian {

const ClampRule kMaxPreambleCnt{"max_preamble_cnt", 8, 16, 8, 16,
                                "max_preamble_cnt too small %d, set to 8",
                                "max_preamble_cnt too large %d, set to 16"};
const ClampRule kMsgWaitTime{"msg_waittime", 2, 5, 2, 5, "msg_waittime too small %d, set to 2",
                             "msg_waittime too large %d, set to 5"};
// Values above 60 drop to the low bound 6, not to 60. For example, 75 logs "too large 75, set to
// 6".
const ClampRule kPremptDetectTime{"prempt_detect_time", 6, 60, 6, 6,
                                  "prempt_detect_time too small %d, set to 6",
                                  "prempt_detect_time too large %d, set to 6"};

// A low bound of INT64_MIN means the low test never passes, so the null low_fmt is never logged.
const ClampRule kDetCnt{"detcnt", INT64_MIN, kMaxDetCnt, INT64_MIN, kMaxDetCnt, nullptr,
                        "detcnt too large %d, set to 100", true};

ClampOutcome apply_clamp(const ClampRule& rule, std::int64_t value) {
  ClampOutcome out{value, {}};
  // The high test sees the value after the low step. Every set_low in these rules is within its
  // high bound, so at most one message is produced. For example, msg_waittime 0 gives (0, "too
  // small") and then 2.
  if (out.value < rule.low) {
    out.messages.push_back({out.value, rule.low_fmt});
    out.value = rule.set_low;
  }
  if (out.value > rule.high) {
    out.messages.push_back({out.value, rule.high_fmt});
    out.value = rule.set_high;
  }
  return out;
}

std::int64_t apply_prmptime(std::int64_t value) { return value < 10 ? 10 : value; }

std::size_t count_occurrences(const std::string& text, const std::string& needle) {
  if (needle.empty()) return text.size() + 1;  // only meaningful for ASCII text, as used here
  std::size_t n = 0;
  // The search resumes after each match, so matches never overlap. For example, "aa" occurs twice
  // in "aaaa", not three times.
  for (std::size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

std::optional<std::string> apply_atreset(const std::string& text) {
  for (const char* word : {"at", "ecrst", "delay"})
    if (count_occurrences(text, word) != 1) return std::nullopt;
  if (count_occurrences(text, "\r\n") == 1) return text;
  // Text that is valid but has no CR LF, or more than one, is repeated. For example,
  // "at+ecrst;delay" becomes "at+ecrst;delay\r\nat+ecrst;delay\r\n".
  return text + "\r\n" + text + "\r\n";
}

AgbaudOutcome apply_agbaud(std::int64_t configured) {
  if (configured > 3200000) return {3200000, true};
  // The zero test must come before the lower bound, or 0 would become 115200. A negative value
  // such as -5 still becomes 115200.
  if (configured == 0) return {1500000, false};
  if (configured < 115200) return {115200, false};
  return {configured, false};
}

std::vector<LineKey> select_line_keys(const std::vector<std::string>& keys) {
  static const std::string prefix = "line_", suffix = "_com";
  std::vector<LineKey> out;
  for (const auto& k : keys) {
    // Requiring the key to be longer than the prefix plus the suffix guarantees at least one digit
    // between them.
    if (k.size() <= prefix.size() + suffix.size()) continue;
    if (k.compare(0, prefix.size(), prefix) != 0) continue;
    if (k.compare(k.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    std::string d = k.substr(prefix.size(), k.size() - prefix.size() - suffix.size());
    if (!std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // A lone "0" is kept, but "07" is dropped as a leading-zero form.
    if (d.size() > 1 && d[0] == '0') continue;
    out.push_back({k, d});
  }
  // Decimal without leading zeros: shorter is smaller, equal length compares as text.
  std::sort(out.begin(), out.end(), [](const LineKey& a, const LineKey& b) {
    // Comparing length first orders "9" before "10", even though "10" sorts first as text.
    if (a.digits.size() != b.digits.size()) return a.digits.size() < b.digits.size();
    return a.digits < b.digits;
  });
  return out;
}

}  // namespace selvian
