#pragma once
// The bound of a test's wait for an event (a process's end, a file, a board's record, a window's
// state): the bound the test names times one factor that every test shares, so that a machine
// with every core busy still meets it. The waits return as soon as their event occurs, so a
// quiet machine loses nothing. The factor is ZENTOR_TEST_WAIT_FACTOR, 4 unless it is a number
// above 0 and up to 100 (testing/waits.py reads the same for the Python tests). Only for waits
// that expect their event: a check that something does not happen keeps its own short bound.
#include <chrono>
#include <cstdlib>

namespace ztest {

inline double WaitFactor() {
  constexpr double kDefault = 4.0;
  const char* v = std::getenv("ZENTOR_TEST_WAIT_FACTOR");
  if (!v || !*v) return kDefault;
  char* end = nullptr;
  const double f = std::strtod(v, &end);
  return end && *end == '\0' && f > 0 && f <= 100 ? f : kDefault;
}

template <class Rep, class Period>
std::chrono::milliseconds WaitBound(std::chrono::duration<Rep, Period> d) {
  const double ms = std::chrono::duration<double, std::milli>(d).count() * WaitFactor();
  return std::chrono::milliseconds(static_cast<long long>(ms));
}

inline int WaitBoundMs(int ms) { return static_cast<int>(WaitBound(std::chrono::milliseconds(ms)).count()); }

}  // namespace ztest
