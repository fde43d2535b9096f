#pragma once
#include <QObject>
#include <QPointer>
#include <QProgressBar>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "zgui/pane_model.hpp"
#include "zgui/qt/color_edit.hpp"

namespace zgui {

// Shows a PaneModel in an edit (text and colours) and a progress bar. Model changes from any
// thread are coalesced into one re-read on the UI thread; values are never queued.
class PaneBinding : public QObject {
 public:
  // followEnd: a log pane scrolled to its last line; else the text shows from its start.
  // shown: runs after each change is shown (the view's controls that follow the engine).
  PaneBinding(PaneModel& model, ColorEdit* edit, QProgressBar* bar, bool followEnd,
              std::function<void()> shown = {});
  ~PaneBinding() override;
  // Re-reads the model now.
  void refresh();

 private:
  PaneModel& model_;
  QPointer<ColorEdit> edit_;
  QPointer<QProgressBar> bar_;
  std::shared_ptr<std::atomic<bool>> posted_ = std::make_shared<std::atomic<bool>>(false);
  uint64_t shown_ = ~0ull;
  bool followEnd_;
  std::function<void()> shown_cb_;
};

}  // namespace zgui
