#pragma once
// Follows a test jig through the results of its cell engines: arming until every cell taken
// into the run waits, the clamp-down at the first Doing, the round's passes and failures, and
// the lift of the passed boards, which starts the next round. Counts passed and failed boards.
// Pure: everything it does outside goes through a JigHost. UI thread only.
#include <cstdint>
#include <optional>
#include <string>

#include "zentor/engine/burn_codes.hpp"

namespace zgui {

class JigHost {
 public:
  virtual ~JigHost() = default;
  virtual void startElapsedTimer() = 0;  // timer 4, 200 ms
  virtual void stopElapsedTimer() = 0;
  virtual void markClamp() = 0;          // remember the clamp-down moment
  virtual void writeLog(const std::string& text) = 0;
  virtual void dumpEngineLogs() = 0;
  virtual uint32_t cellCount() const = 0;
  virtual bool cellHasEngine(uint32_t i) const = 0;
  virtual bool cellConnected(uint32_t i) const = 0;
  virtual int32_t cellResult(uint32_t i) const = 0;
  virtual void cellSetResult(uint32_t i, int32_t result) = 0;
  virtual void cellUpdateStatus(uint32_t i) = 0;
  // Fails a connected cell whose board never started (result -3 only).
  virtual void cellHandOff(uint32_t i) = 0;
  // A connected cell whose engine a failure left idle looks for a board again.
  virtual void cellReconnectIfIdle(uint32_t i) = 0;
  // Counter texts; rate is empty while nothing was tested (the field keeps its text).
  virtual void showCounters(const std::string& passed, const std::string& failed,
                            const std::optional<std::string>& rate) = 0;
};

// The jig follows the numbers of the cells' result reports (zentor::kResultReport pairs), the
// same numbers a peer receives; a number no engine names still counts, by the rule below.
namespace jig_result {
constexpr int32_t kPass = zentor::ToInt(zentor::BurnResultCode::kPass);
constexpr int32_t kDoing = zentor::ToInt(zentor::BurnResultCode::kBurning);
constexpr int32_t kWaiting = zentor::ToInt(zentor::BurnResultCode::kWaiting);
}  // namespace jig_result

// A result that counts as a failure at the round reset: not 0, and at most 0xFFFFFFF0 read as
// unsigned (every positive code and every code below -15).
constexpr bool isFailureCode(int32_t r) {
  return r != jig_result::kPass && static_cast<uint32_t>(r) <= 0xFFFFFFF0u;
}

class JigStateMachine {
 public:
  enum State : uint32_t { Arming = 0, Ready = 1, Clamped = 2, Reporting = 3 };

  // A result report (zentor::kResultReport, r) of a cell engine.
  void onResult(int32_t r, JigHost& host);
  // "Disconnect all": the round counts and the state back to Arming, timer 4 stopped; totals
  // and expectedCells stay.
  void disconnectReset(JigHost& host);
  bool isRoundDone() const;

  uint32_t state = Arming;
  uint32_t expectedCells = 20;
  uint32_t waitingCount = 0;
  uint32_t doingCount = 0;
  uint32_t roundPassed = 0;
  uint32_t roundFailed = 0;
  uint32_t liftedCount = 0;
  uint32_t totalTested = 0;
  uint32_t totalPassed = 0;
  uint32_t totalFailed = 0;

 private:
  void armingTest(JigHost& host);
  void clampDown(JigHost& host);
  void counted(bool pass, JigHost& host);
  void roundReset(JigHost& host);
};

}  // namespace zgui
