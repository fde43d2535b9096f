#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "zentor/engine/engine_sink.hpp"
#include "zentor/engine/log_view_model.hpp"

namespace zgui {

// A log pane or status field: text, background and text colour (0x00BBGGRR) and a progress
// bar. Written in place by engine threads and the UI thread; the observer (a view) is told
// after every change, outside the lock, and re-reads the whole.
class PaneModel {
 public:
  struct Snapshot {
    std::string text;
    uint32_t bk = zentor::status_colour::kWhite;
    uint32_t fg = zentor::status_colour::kBlack;
    uint32_t progressMax = 0, progressPos = 0;
    uint64_t generation = 0;
  };

  PaneModel();
  // The engine's log view (log text appends to the pane).
  zentor::LogViewModel& log() { return log_; }
  // A status word replaces the text and sets the colours.
  void setStatus(const std::string& word, uint32_t bk, uint32_t fg);
  void setText(const std::string& text);
  void setProgressRange(uint32_t max);
  void setProgressPos(uint32_t pos);
  Snapshot snapshot() const;
  std::string text() const { return log_.text(); }
  void setObserver(std::function<void()> observer);

 private:
  void changed();
  zentor::LogViewModel log_;
  mutable std::mutex mu_;
  uint32_t bk_ = zentor::status_colour::kWhite, fg_ = zentor::status_colour::kBlack;
  uint32_t progressMax_ = 0, progressPos_ = 0;
  std::atomic<uint64_t> generation_{0};
  std::function<void()> observer_;
};

}  // namespace zgui
