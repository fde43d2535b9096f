// The configuration's value rules on arbitrary values: the line-key scan over the keys a
// [config] section may hold, the AT reset text, and the range rules over any number.
// Input: 8 bytes of a number, then NUL-separated fields: the AT reset text, then keys.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "selvian/rules.hpp"

using namespace selvian;

namespace {

// line_<i>_com with i decimal, no leading zero.
bool IsLineKey(const std::string& k) {
  // The minimum length of 10 is "line_" (5), one digit, and "_com" (4).
  if (k.size() < 10 || k.compare(0, 5, "line_") != 0 || k.compare(k.size() - 4, 4, "_com") != 0) return false;
  // The characters between the prefix and the suffix, which must all be decimal digits.
  const std::string d = k.substr(5, k.size() - 9);
  for (char c : d)
    if (c < '0' || c > '9') return false;
  // A lone "0" is a valid index, but "07" is refused for its leading zero.
  return d.size() == 1 || d[0] != '0';
}

// Reference counter for count_occurrences. It is called here only with non-empty needles. A match
// moves past the whole needle, so overlaps are not counted: "aaa" holds one "aa".
size_t NaiveCount(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t i = 0; i + needle.size() <= text.size();) {
    if (text.compare(i, needle.size(), needle) == 0) {
      ++n;
      i += needle.size();
    } else {
      ++i;
    }
  }
  return n;
}

// Properties of one clamp. It never gives more than two messages. An in-range input comes back
// unchanged and silent. An out-of-range input lands inside [low, high] with at least one message.
// Every message has a format.
void Clamp(const ClampRule& rule, int64_t v) {
  const ClampOutcome o = apply_clamp(rule, v);
  if (o.messages.size() > 2) __builtin_trap();
  if (v >= rule.low && v <= rule.high) {
    if (o.value != v || !o.messages.empty()) __builtin_trap();
  } else if (o.value < rule.low || o.value > rule.high || o.messages.empty()) {
    __builtin_trap();
  }
  for (const ClampStep& s : o.messages)
    if (!s.fmt) __builtin_trap();  // a message is logged for every change
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first 8 bytes are the number; shorter inputs carry nothing to test.
  if (size < 8) return 0;
  int64_t v;
  // The number is read in host byte order, so any 64-bit value, negatives included, can reach the
  // rules.
  std::memcpy(&v, data, 8);
  for (const ClampRule* r : {&kMaxPreambleCnt, &kMsgWaitTime, &kPremptDetectTime, &kDetCnt}) Clamp(*r, v);
  const AgbaudOutcome ag = apply_agbaud(v);
  // Whatever the input, agbaud lands in [115200, 3200000], and the too-big flag is set exactly
  // when the input exceeds 3200000.
  if (ag.value < 115200 || ag.value > 3200000 || ag.log_too_big != (v > 3200000)) __builtin_trap();
  // prmptime is never below 10, and any input of 10 or more is kept as is.
  if (apply_prmptime(v) < 10 || (v >= 10 && apply_prmptime(v) != v)) __builtin_trap();
  if (ghash_selector(v) != (v ? 2 : 0)) __builtin_trap();

  // The rest is split on NUL. fields[0] always exists, possibly empty, and consecutive NULs give
  // empty fields, so empty keys also reach the scan.
  std::vector<std::string> fields(1);
  for (size_t i = 8; i < size; ++i) {
    if (data[i] == 0) fields.emplace_back();
    else fields.back().push_back(static_cast<char>(data[i]));
  }
  const std::string& at = fields[0];
  bool once = true;
  // once is true when each of "at", "ecrst" and "delay" occurs exactly once; the CR LF count is
  // only compared against the naive counter.
  for (const char* w : {"at", "ecrst", "delay", "\r\n"}) {
    const size_t c = count_occurrences(at, w);
    if (c != NaiveCount(at, w)) __builtin_trap();
    if (std::strcmp(w, "\r\n") != 0) once = once && c == 1;
  }
  // An empty needle counts one match at every position including the end, so "ab" gives 3.
  if (count_occurrences(at, "") != at.size() + 1) __builtin_trap();
  const auto reset = apply_atreset(at);
  // The AT reset text is accepted exactly when each of the three words occurs once, whatever else
  // it holds.
  if (reset.has_value() != once) __builtin_trap();
  // A text with exactly one CR LF is returned unchanged; any other count, zero or two, gives the
  // text twice, each copy followed by CR LF.
  if (reset && *reset != (count_occurrences(at, "\r\n") == 1 ? at : at + "\r\n" + at + "\r\n")) __builtin_trap();

  // Every field after the AT reset text is a candidate key.
  const std::vector<std::string> keys(fields.begin() + 1, fields.end());
  const std::vector<LineKey> picked = select_line_keys(keys);
  size_t matching = 0;
  for (const std::string& k : keys) matching += IsLineKey(k);
  // Duplicate keys are each picked, so the count must equal the number of matching keys including
  // repeats.
  if (picked.size() != matching) __builtin_trap();
  for (size_t i = 0; i < picked.size(); ++i) {
    const LineKey& p = picked[i];
    if (!IsLineKey(p.key) || p.key != "line_" + p.digits + "_com") __builtin_trap();
    if (i > 0) {  // increasing index
      const LineKey& q = picked[i - 1];
      // Shorter digit strings first, then lexical order on equal length, which is numeric order
      // for digits without a leading zero; equal neighbours (duplicates) are allowed.
      if (q.digits.size() > p.digits.size() || (q.digits.size() == p.digits.size() && q.digits > p.digits))
        __builtin_trap();
    }
  }
  return 0;
}
