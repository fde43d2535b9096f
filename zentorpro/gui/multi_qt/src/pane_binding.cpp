/*
 * Binds a PaneModel to an optional ColorEdit and an optional progress bar. A model change posts at
 * most one queued refresh, and refresh copies a snapshot into the widgets only when its generation
 * differs from the last one shown. The binding is a child of the edit and clears the model's
 * observer when it is destroyed.
 */
#include "zgui/qt/pane_binding.hpp"

#include <QMetaObject>
#include <algorithm>
#include <cstdint>

#include "zgui/qt/log_mirror.hpp"

namespace zgui {

PaneBinding::PaneBinding(PaneModel& model, ColorEdit* edit, QProgressBar* bar, bool followEnd,
                         std::function<void()> shown)
    : QObject(edit), model_(model), edit_(edit), bar_(bar), followEnd_(followEnd), shown_cb_(std::move(shown)) {
  // The flag and a QPointer are copied into the lambdas, so the posted call can tell whether the
  // binding was deleted before it ran.
  auto posted = posted_;
  QPointer<PaneBinding> self(this);
  model_.setObserver([posted, self] {
    // exchange(true) lets only the first change since the last refresh post a call; later changes
    // before it runs are folded into that one refresh.
    if (posted->exchange(true)) return;
    QMetaObject::invokeMethod(
        self.data(),
        [posted, self] {
          // The flag is cleared before refreshing, so a change that arrives during refresh posts a
          // new call instead of being lost.
          posted->store(false);
          if (self) self->refresh();
        },
        Qt::QueuedConnection);
  });
  refresh();
}

PaneBinding::~PaneBinding() { model_.setObserver(nullptr); }

void PaneBinding::refresh() {
  const PaneModel::Snapshot s = model_.snapshot();
  // A snapshot with the same generation as the one last shown changed nothing, so no widget is
  // touched.
  if (s.generation == shown_) return;
  shown_ = s.generation;
  if (edit_) {
    // Colours and text are set only when they differ, so an unchanged pane keeps its cursor.
    if (edit_->textColor != s.fg || edit_->brushColor != s.bk) {
      edit_->textColor = s.fg;
      edit_->SetBkAndBrushColor(s.bk);
    }
    const QString text = forView(s.text);
    if (edit_->toPlainText() != text) {
      edit_->setPlainText(text);
      edit_->moveCursor(followEnd_ ? QTextCursor::End : QTextCursor::Start);
    }
  }
  if (bar_) {
    // No range yet: an empty bar (a maximum of 0 would draw Qt's busy indicator).
    const auto max = std::min<uint64_t>(s.progressMax, INT32_MAX);
    bar_->setMaximum(max > 0 ? static_cast<int>(max) : 100);
    bar_->setValue(static_cast<int>(std::min<uint64_t>(s.progressPos, max)));
  }
  // The callback runs only after a refresh that saw a new generation.
  if (shown_cb_) shown_cb_();
}

}  // namespace zgui
