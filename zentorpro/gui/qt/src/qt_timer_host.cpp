/*
 * Keeps one QTimer per id, created on its first start and owned by the host; each timeout calls
 * onTimer_ with that id, and starting a running timer restarts it.
 */
#include "zgui/qt/qt_timer_host.hpp"


namespace zgui {

void QtTimerHost::startTimer(int id, int periodMs) {
  QTimer*& t = timers_[id];
  if (!t) {
    t = new QTimer(this);
    connect(t, &QTimer::timeout, this, [this, id] { onTimer_(id); });
  }
  t->start(periodMs);
}

void QtTimerHost::stopTimer(int id) {
  auto it = timers_.find(id);
  if (it != timers_.end() && it->second) it->second->stop();
}

bool QtTimerHost::running(int id) const {
  auto it = timers_.find(id);
  return it != timers_.end() && it->second && it->second->isActive();
}

}  // namespace zgui
