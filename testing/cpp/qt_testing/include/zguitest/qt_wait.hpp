#pragma once
// Waiting with the event loop running (queued reports, timers), bounded.
#include <QElapsedTimer>
#include <QTest>

#include "ztest/wait_bound.hpp"

namespace zguitest {

// Runs the event loop until cond() holds; false after ms milliseconds times the shared factor
// of ztest/wait_bound.hpp (a wait that expects its event).
template <class F>
bool waitFor(F cond, int ms = 10000) {
  const qint64 bound = ztest::WaitBoundMs(ms);
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > bound) return false;
    QTest::qWait(2);
  }
  return true;
}

}  // namespace zguitest
