/*
 * Implements ITimerHost with Qt: timers are named by an integer id, timers_ holds at most one
 * QTimer pointer per id, and onTimer_ takes a timer id as its one argument.
 */
#pragma once
// The windows' timers as QTimers, by id.
#include <QObject>
#include <QTimer>
#include <functional>
#include <map>

#include "zgui/itimer_host.hpp"

namespace zgui {

class QtTimerHost : public QObject, public ITimerHost {
 public:
  using Handler = std::function<void(int id)>;
  QtTimerHost(QObject* parent, Handler onTimer) : QObject(parent), onTimer_(std::move(onTimer)) {}
  void startTimer(int id, int periodMs) override;
  void stopTimer(int id) override;
  bool running(int id) const;

 private:
  Handler onTimer_;
  std::map<int, QTimer*> timers_;
};

}  // namespace zgui
