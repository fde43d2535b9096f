#pragma once
// Factor on protocol time-outs and sleeps: ZENTOR_TIME_SCALE (e.g. 0.01) lets tests run
// time-outs of minutes in a fraction of a second. Read from the environment at each call, so a
// test may change it between calls; code that needs one value for a whole run (an engine) takes
// it once. Unset, empty, not a number, not above 0 or above 1000: the factor is 1.
#include <cstdlib>

namespace zcommon {

inline double timeScale() {
  const char* s = std::getenv("ZENTOR_TIME_SCALE");
  if (!s || !*s) return 1.0;
  char* end = nullptr;
  const double v = std::strtod(s, &end);
  return (end != s && v > 0.0 && v <= 1000.0) ? v : 1.0;
}

inline double scaledSeconds(double seconds) { return seconds * timeScale(); }

}  // namespace zcommon
