/*
 * Queues work onto the context object's thread, dropping it when no context is left.
 */
#include "zgui/qt/qt_ui_queue.hpp"

#include <QMetaObject>

namespace zgui {

void QtUiQueue::post(std::function<void()> work) {
  QObject* ctx = context_.data();
  if (!ctx) return;
  QMetaObject::invokeMethod(ctx, std::move(work), Qt::QueuedConnection);
}

}  // namespace zgui
