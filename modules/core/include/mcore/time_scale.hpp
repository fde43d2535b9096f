#pragma once
// Time-outs and sleeps of the modules are multiplied by ZENTOR_TIME_SCALE (default 1), so that
// tests run protocol time-outs of minutes quickly. Read at each call: a test may change it.
#include <cstdlib>

namespace mcore {

inline double timeScale() {
  const char* s = std::getenv("ZENTOR_TIME_SCALE");
  if (!s || !*s) return 1.0;
  char* end = nullptr;
  double v = std::strtod(s, &end);
  return (end != s && v > 0.0 && v <= 1000.0) ? v : 1.0;
}

inline double scaledSeconds(double seconds) { return seconds * timeScale(); }

}  // namespace mcore
