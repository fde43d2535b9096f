/*
 * Formats the elapsed-time and pass-rate counters as text.
 */
#include "zgui/counter_texts.hpp"

#include <cstdio>

namespace zgui {

std::string formatElapsed(int64_t ms) {
  if (ms < 0) ms = 0;
  // Hours do not wrap at 24: 3,725,000 ms gives s=3725, m=62, h=1, shown as 01:02:05.
  const int64_t s = ms / 1000, m = s / 60, h = m / 60;
  char buf[80];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(h),
                static_cast<long long>(m - 60 * h), static_cast<long long>(s - 60 * m));
  return buf;
}

std::string rateText(uint32_t passed, uint32_t tested) {
  // The rate is computed in float and shown with three decimals: 2 of 3 gives 66.667%.
  const float rate = static_cast<float>(passed) / static_cast<float>(tested) * 100.0f;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f%%", static_cast<double>(rate));
  return buf;
}

}  // namespace zgui
