// Value rules of the configuration load that do not need the interpreter: range clamps, the AT
// reset text, the agent speed limits, the head-hash selector and the line-key scan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace selvian {

// A range check with its two messages (printf-style, one %d for the value before the change).
struct ClampRule {
  const char* name;
  std::int64_t low;
  std::int64_t high;
  std::int64_t set_low;    // value taken below `low`
  std::int64_t set_high;   // value taken above `high` (not always `high`)
  const char* low_fmt;
  const char* high_fmt;
  bool warn_only = false;  // logged as a warning rather than an error
};

extern const ClampRule kMaxPreambleCnt;   // 8..16
extern const ClampRule kMsgWaitTime;      // 2..5
extern const ClampRule kPremptDetectTime; // 6..60, above 60 gives 6
// Detection rounds: only an upper bound (none or a negative count means no round). A round can
// take seconds, so a count beyond this keeps a line detecting for hours: taken as the bound.
constexpr std::int64_t kMaxDetCnt = 100;
extern const ClampRule kDetCnt;

// The largest configuration file a load reads; a configuration is a few KiB of text.
constexpr std::uint64_t kMaxCfgFileBytes = 4 * 1024 * 1024;

// One step of a clamp: the low test, then, on the value as it then stands, the high test.
struct ClampStep {
  std::int64_t before;
  const char* fmt;  // message to log with `before`
};
struct ClampOutcome {
  std::int64_t value;
  std::vector<ClampStep> messages;
};
ClampOutcome apply_clamp(const ClampRule& rule, std::int64_t value);

// prmptime: below 10 becomes 10, silently.
std::int64_t apply_prmptime(std::int64_t value);

// AT reset text: "at", "ecrst" and "delay" must each occur exactly once (case-sensitive,
// non-overlapping count). Valid text with exactly one CR LF stays; otherwise it is doubled, each
// copy followed by CR LF. nullopt means invalid (the caller logs and stores "").
std::optional<std::string> apply_atreset(const std::string& text);

// Substring count as Python's str.count (non-overlapping, left to right; "" counts len+1).
std::size_t count_occurrences(const std::string& text, const std::string& needle);

// Agent speed at the copy: >3200000 gives 3200000 (and a log line), 0 gives 1500000, below
// 115200 gives 115200; only the first matching rule applies.
struct AgbaudOutcome {
  std::int64_t value;
  bool log_too_big;
};
AgbaudOutcome apply_agbaud(std::int64_t configured);

// Head-hash selector at the copy: non-zero gives 2.
inline std::int64_t ghash_selector(std::int64_t source) { return source != 0 ? 2 : 0; }

// A configured line key "line_<i>_com" with i in decimal without leading zeros.
struct LineKey {
  std::string key;
  std::string digits;  // i, as written
};
// Keeps the keys that fully match line_(0|[1-9][0-9]*)_com and returns them in increasing i.
std::vector<LineKey> select_line_keys(const std::vector<std::string>& keys);

}  // namespace selvian
