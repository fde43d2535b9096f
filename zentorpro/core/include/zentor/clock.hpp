#pragma once
#include <cstdint>
#include <ctime>

namespace zentor {

// Local wall time and a monotonic clock; tests use a fake.
class IClock {
 public:
  virtual ~IClock() = default;
  // Local calendar time and the milliseconds within the second.
  virtual std::tm localNow(int& ms) = 0;
  virtual int64_t monotonicMs() = 0;
};

class SystemClock : public IClock {
 public:
  std::tm localNow(int& ms) override;
  int64_t monotonicMs() override;
};

}  // namespace zentor
