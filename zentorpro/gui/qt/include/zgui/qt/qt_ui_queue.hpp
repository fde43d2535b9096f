#pragma once
#include <QObject>
#include <QPointer>
#include <functional>

#include "zgui/ui_queue.hpp"

namespace zgui {

// Posts work to the thread of `context` (the UI thread). Work whose context was destroyed is
// dropped.
class QtUiQueue : public IUiQueue {
 public:
  explicit QtUiQueue(QObject* context) : context_(context) {}
  void post(std::function<void()> work) override;

 private:
  QPointer<QObject> context_;
};

}  // namespace zgui
