/*
 * Connects a burn engine to a GUI cell. CellSink passes status to a PaneModel and results to a
 * PumpedUiQueue. PaneModel keeps a cell's text, colours and progress and tells one observer of
 * each change. The queue holds work posted from any thread until the UI thread pumps it, and
 * results reach their handler only while the owner's alive token lives.
 */
#include "zgui/cell_engine.hpp"

#include <algorithm>
#include <exception>

#include "zgui/cell_burn_ctrl_engine.hpp"

namespace zgui {

PaneModel::PaneModel() {
  // Each log change ends in changed(), so the text setters need no call of their own.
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
    if (progressPos_ == pos) return;
    progressPos_ = pos;
  }
  changed();
}

PaneModel::Snapshot PaneModel::snapshot() const {
  Snapshot s;
  // The generation is read before the contents: a change that lands meanwhile bumps it past this
  // value, so a reader comparing generations fetches again.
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
    obs = observer_;
  }
  if (obs) obs();
}

CellSink::CellSink(PaneModel& pane, IPrompter* prompter, IUiQueue* queue, ResultHandler onResult,
                   std::weak_ptr<void> alive)
    : pane_(pane), prompter_(prompter), queue_(queue), onResult_(std::move(onResult)), alive_(std::move(alive)) {}

void CellSink::burnState(std::int32_t a, std::int32_t b) {
  // Forwards only a=3 with b other than -1, and only when both a handler and a queue exist.
  if (a != 3 || b == -1 || !onResult_ || !queue_) return;
  queue_->post([handler = onResult_, alive = alive_, b] {
    // Runs later on the pumping thread; once the alive token has expired, the result is dropped.
    if (alive.lock()) handler(b);
  });
}

void CellSink::statusCell(std::string_view word, std::uint32_t bk, std::uint32_t fg) {
  pane_.setStatus(std::string(word), bk, fg);
}

void CellSink::notify(zentor::Notice kind, std::string text) {
  if (prompter_) prompter_->notice(kind, text);
}

CellEngineFactory burnCtrlCellFactory() {
  return [](int chip, zentor::EngineSink* sink, zentor::LogViewModel* log) -> std::unique_ptr<ICellEngine> {
    // An engine that cannot get its threads or memory leaves its cell without an engine.
    try {
      auto e = zentor::NewBurnCtrl(chip);
      if (!e) return nullptr;
      return std::make_unique<CellBurnCtrlEngine>(std::move(e), sink, log);
    } catch (const std::exception&) {
      return nullptr;
    }
  };
}

void PumpedUiQueue::post(std::function<void()> work) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return;
  items_.push_back({std::move(work), std::chrono::steady_clock::now()});
  cv_.notify_all();
}

size_t PumpedUiQueue::pump() {
  size_t n = 0;
  for (;;) {
    Item it;
    {
      // The lock is held only to take one item, so work may post more; those items run in this
      // same call.
      std::lock_guard<std::mutex> lk(mu_);
      if (items_.empty()) return n;
      it = std::move(items_.front());
      items_.pop_front();
    }
    const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - it.posted).count();
    // Keeps the longest wait between post and run; the exchange is retried only while this delay
    // still exceeds the stored one.
    long long prev = maxDelayUs_.load();
    while (delay > prev && !maxDelayUs_.compare_exchange_weak(prev, delay)) {
    }
    it.work();
    ++n;
  }
}

bool PumpedUiQueue::pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pump();
    if (pred()) return true;
    std::unique_lock<std::mutex> lk(mu_);
    if (std::chrono::steady_clock::now() >= until) return false;
    // Waits at most 20 ms at a time and wakes early on new work, so a predicate changed by another
    // thread is still noticed.
    cv_.wait_until(lk, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)),
                   [this] { return !items_.empty(); });
  }
}

void PumpedUiQueue::close() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  items_.clear();
}

}  // namespace zgui
