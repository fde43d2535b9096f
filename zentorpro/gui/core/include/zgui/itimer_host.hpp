#pragma once
// Window timers by identifier. The host calls the owner's onTimer(id) on the UI thread.
namespace zgui {

class ITimerHost {
 public:
  virtual ~ITimerHost() = default;
  virtual void startTimer(int id, int periodMs) = 0;
  virtual void stopTimer(int id) = 0;
};

}  // namespace zgui
