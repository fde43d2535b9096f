/*
 * Gives wall-clock time for timestamps and a monotonic millisecond count for measuring intervals.
 */
#include "zentor/clock.hpp"

#include <chrono>
#include <ctime>

namespace zentor {

std::tm SystemClock::localNow(int& ms) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  // The milliseconds come from the same instant as secs, so both describe one moment.
  ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

int64_t SystemClock::monotonicMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace zentor
