#pragma once
// Work handed to the UI thread from engine threads. post() never blocks and never runs the
// work inline; work posted after the queue closed is dropped.
#include <functional>

namespace zgui {

class IUiQueue {
 public:
  virtual ~IUiQueue() = default;
  virtual void post(std::function<void()> work) = 0;
};

}  // namespace zgui
