#pragma once
// Factor on protocol time-outs and sleeps: ZENTOR_TIME_SCALE (e.g. 0.01) lets tests run
// time-outs of minutes in a fraction of a second. Default 1.
#include <cstdlib>

namespace zentor {

inline double timeScale() {
  static const double scale = [] {
    const char* s = std::getenv("ZENTOR_TIME_SCALE");
    if (!s || !*s) return 1.0;
    char* end = nullptr;
    double v = std::strtod(s, &end);
    return (end != s && v > 0.0 && v <= 1000.0) ? v : 1.0;
  }();
  return scale;
}

}  // namespace zentor
