#pragma once
// Waiting with the event loop running (queued reports, timers), bounded.
#include <QElapsedTimer>
#include <QTest>

namespace zguitest {

// Runs the event loop until cond() holds; false after ms milliseconds.
template <class F>
bool waitFor(F cond, int ms = 10000) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > ms) return false;
    QTest::qWait(2);
  }
  return true;
}

}  // namespace zguitest
