/*
 * Counts the cells' result reports and steps the jig through Arming, Ready, Clamped and Reporting.
 * Enough Waiting reports arm it, the first Doing marks the clamp-down, finished boards are
 * tallied, and the round resets once as many boards have gone back to Waiting as passed. The host
 * supplies the cells, timers and log, and the counters are re-shown after every report.
 */
#include "zgui/jig_state_machine.hpp"

#include <cstdio>

#include "zgui/counter_texts.hpp"

namespace zgui {

using namespace jig_result;

void JigStateMachine::onResult(int32_t r, JigHost& host) {
  switch (state) {
    case Arming:
      // While Arming, Waiting reports count toward expectedCells, and every report re-checks
      // whether enough are in.
      if (r == kWaiting) ++waitingCount;
      armingTest(host);
      break;
    case Ready:
      if (r == kWaiting) ++waitingCount;
      else if (r == kDoing) clampDown(host);
      break;
    case Clamped:
      if (r == kDoing) ++doingCount;
      else if (r != kWaiting) counted(r == kPass, host);
      break;
    case Reporting:
      if (r == kWaiting) {
        ++liftedCount;
        // A Waiting here means a board was lifted off, and when the lifted count equals the passes
        // of this round the round resets.
        if (liftedCount == roundPassed) roundReset(host);
      } else if (r != kDoing) {
        counted(r == kPass, host);
      }
      break;
    default: break;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u", totalPassed);
  const std::string passed = buf;
  std::snprintf(buf, sizeof buf, "%u", totalFailed);
  std::optional<std::string> rate;
  // The rate is left out until a board has been tested.
  if (totalTested != 0) rate = rateText(totalPassed, totalTested);
  host.showCounters(passed, buf, rate);
}

void JigStateMachine::armingTest(JigHost& host) {
  if (waitingCount < expectedCells) return;
  state = Ready;
  for (uint32_t i = 0; i < host.cellCount(); ++i)
    if (host.cellConnected(i)) host.cellUpdateStatus(i);
}

void JigStateMachine::clampDown(JigHost& host) {
  host.startElapsedTimer();
  host.markClamp();
  ++doingCount;
  state = Clamped;
  host.writeLog("Clamp down");
}

void JigStateMachine::counted(bool pass, JigHost& host) {
  ++totalTested;
  if (pass) {
    ++totalPassed;
    ++roundPassed;
  } else {
    ++totalFailed;
    ++roundFailed;
  }
  state = Reporting;
  if (isRoundDone()) {
    host.stopElapsedTimer();
    for (uint32_t i = 0; i < host.cellCount(); ++i) host.cellHandOff(i);
  } else if (roundPassed + roundFailed == doingCount) {
    // Every started board has a result but the round does not qualify as done, so the clock stops
    // with no hand-off.
    host.stopElapsedTimer();
  }
}

bool JigStateMachine::isRoundDone() const {
  // Done once every started board has a result, at least one passed, and more cells waited than
  // started: waiting 8, doing 6, 5 pass and 1 fail gives done, and the cells still waiting get
  // their result handed off.
  return waitingCount > doingCount && roundPassed != 0 && roundPassed + roundFailed == doingCount;
}

void JigStateMachine::roundReset(JigHost& host) {
  waitingCount = roundPassed = roundFailed = doingCount = liftedCount = 0;
  state = Ready;
  for (uint32_t i = 0; i < host.cellCount(); ++i) {
    if (!host.cellHasEngine(i) || !host.cellConnected(i)) continue;
    const bool failed = isFailureCode(host.cellResult(i));
    // Each connected cell is set back to Waiting for the next round.
    host.cellSetResult(i, kWaiting);
    // A failed cell keeps its red field into the next round. Its engine may have stopped
    // (a refused command leaves it connected but idle): left so, its next board would never
    // start, be failed by the hand-off and then burn and count a second time.
    if (failed) host.cellReconnectIfIdle(i);
    else host.cellUpdateStatus(i);
  }
  host.writeLog("Jig Lifting");
  // After the lift, each engine's log is written out.
  host.dumpEngineLogs();
}

void JigStateMachine::disconnectReset(JigHost& host) {
  waitingCount = doingCount = roundPassed = roundFailed = liftedCount = 0;
  // Back to Arming; expectedCells is left as the controller set it.
  state = Arming;
  host.stopElapsedTimer();
}

}  // namespace zgui
