/*
 * Connects one cell's engine to the UI: status words go straight into the pane, notices go to the
 * prompter, and result reports are posted to the UI queue, where they reach the handler only while
 * the owner's alive token still exists.
 */
#include "zgui/cell_sink.hpp"

namespace zgui {

CellSink::CellSink(PaneModel& pane, IPrompter* prompter, IUiQueue* queue, ResultHandler onResult,
                   std::weak_ptr<void> alive)
    : pane_(pane), prompter_(prompter), queue_(queue), onResult_(std::move(onResult)), alive_(std::move(alive)) {}

void CellSink::burnState(std::int32_t a, std::int32_t b) {
  // Only result reports pass, and the state-change marker does not; with no handler or no queue
  // the report is dropped.
  if (a != zentor::kResultReport || b == zentor::kStateChange || !onResult_ || !queue_) return;
  queue_->post([handler = onResult_, alive = alive_, b] {
    // lock() fails once the owner has reset its token, so results still queued then are discarded.
    if (alive.lock()) handler(b);
  });
}

void CellSink::statusCell(std::string_view word, std::uint32_t bk, std::uint32_t fg) {
  pane_.setStatus(std::string(word), bk, fg);
}

void CellSink::notify(zentor::Notice kind, std::string text) {
  if (prompter_) prompter_->notice(kind, text);
}

}  // namespace zgui
