#pragma once
// Every protocol time-out, tick and sleep goes through scaled(): ZENTOR_TIME_SCALE (e.g. 0.01)
// lets tests run time-outs of minutes in a fraction of a second. Default 1.
#include <chrono>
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

// Scaled duration in milliseconds; a non-zero time never scales down to zero.
inline std::chrono::milliseconds scaled(std::chrono::milliseconds ms) {
  if (ms.count() <= 0) return ms;
  auto v = static_cast<long long>(static_cast<double>(ms.count()) * timeScale() + 0.5);
  return std::chrono::milliseconds(v < 1 ? 1 : v);
}

inline long long scaledMs(long long ms) { return scaled(std::chrono::milliseconds(ms)).count(); }

}  // namespace zentor
