/*
 * Holds one pane's display state: its text in a LogViewModel, its colours and progress under a
 * mutex, and a generation counter that rises with each reported change. Text setters reach
 * changed() through the log observer installed in the constructor, and the progress setters call
 * it directly. changed() bumps the generation and calls the pane's own observer. snapshot() copies
 * everything, so a reader can compare generations to see whether to redraw.
 */
#include "zgui/pane_model.hpp"

#include <algorithm>

namespace zgui {

PaneModel::PaneModel() {
  log_.setObserver([this](zentor::LogViewModel::Change, const std::string&) { changed(); });
}

void PaneModel::setStatus(const std::string& word, uint32_t bk, uint32_t fg) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    bk_ = bk;
    fg_ = fg;
  }
  log_.replaceAll(word);  // tells the observer
}

void PaneModel::setText(const std::string& text) { log_.replaceAll(text); }

void PaneModel::setProgressRange(uint32_t max) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    progressMax_ = max;
  }
  changed();
}

void PaneModel::setProgressPos(uint32_t pos) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // An unchanged position returns before changed(), so repeated progress reports neither bump
    // the generation nor wake the observer.
    if (progressPos_ == pos) return;
    progressPos_ = pos;
  }
  changed();
}

PaneModel::Snapshot PaneModel::snapshot() const {
  Snapshot s;
  // The generation is read before the text and fields, and setters write their fields before
  // changed() bumps it. A change racing this copy can therefore only leave the generation older
  // than the contents, and the next comparison picks it up.
  s.generation = generation_.load();
  s.text = log_.text();
  std::lock_guard<std::mutex> lk(mu_);
  s.bk = bk_;
  s.fg = fg_;
  s.progressMax = progressMax_;
  s.progressPos = progressPos_;
  return s;
}

void PaneModel::setObserver(std::function<void()> observer) {
  std::lock_guard<std::mutex> lk(mu_);
  observer_ = std::move(observer);
}

void PaneModel::changed() {
  ++generation_;
  std::function<void()> obs;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The observer is copied under the lock and called after it is released. An observer that
    // calls snapshot() or a setter therefore does not block on the non-recursive mu_.
    obs = observer_;
  }
  if (obs) obs();
}

}  // namespace zgui
