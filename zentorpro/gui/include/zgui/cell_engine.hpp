#pragma once
// What the eight-port panel and the multiple-burn window need of an engine beyond
// IBurnEngine, the pane model that serves as an engine's log view and status field, the sink
// that feeds both, and a UI queue that a headless owner pumps itself.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "zentor/engine/engine_sink.hpp"
#include "zentor/engine/log_view_model.hpp"
#include "zgui/iburn_engine.hpp"
#include "zgui/iprompter.hpp"
#include "zgui/ui_queue.hpp"

namespace zgui {

class ICellEngine {
 public:
  virtual ~ICellEngine() = default;
  virtual IBurnEngine& base() = 0;

  virtual void setCellMode(int mode) = 0;
  virtual void setConnectTimeout(uint32_t ms) = 0;
  virtual void setNoReconnect(int flag) = 0;
  // Queued on the engine's worker, in call order.
  virtual void setResult(int32_t result) = 0;
  virtual void updateStatus() = 0;
  // Synchronous: BuildCommandList, StartConnecting and, with reportWaiting, SetResult(-3), in
  // one call on the worker (the -3 is reported before anything the connection brings).
  virtual void startRun(bool reportWaiting) = 0;
  // A board that never started: when still connected with result -3, result 1 (set directly),
  // its log line and report, the red status, the transfer stopped and, under autoBurn,
  // connecting again. One message.
  virtual void handOffResult() = 0;
  // Synchronous: ResetStatus.
  virtual void resetStatus() = 0;
  // Synchronous: Disconnect and ResetStatus in one call on the worker.
  virtual void disconnectAndReset() = 0;
  // The log buffer's bytes, which are then emptied, in one step.
  virtual std::string takeLog() = 0;
};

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

// The sink of a panel row or a window cell. Result reports (3, r) go to onResult on the UI
// thread through the queue, in order, and only while `alive` lives; state changes and
// progress reports are not forwarded. A (3, -1) is a state change (no engine sets result -1).
class CellSink : public zentor::EngineSink {
 public:
  using ResultHandler = std::function<void(int32_t result)>;
  CellSink(PaneModel& pane, IPrompter* prompter, IUiQueue* queue, ResultHandler onResult,
           std::weak_ptr<void> alive);
  void burnState(std::int32_t a, std::int32_t b) override;
  bool hasOwner() const override { return static_cast<bool>(onResult_); }
  void requestClose() override {}
  bool hasProgress() const override { return true; }
  void progressRange(std::uint32_t maxKB) override { pane_.setProgressRange(maxKB); }
  void progressPos(std::uint32_t kb) override { pane_.setProgressPos(kb); }
  bool hasStatusCell() const override { return true; }
  void statusCell(std::string_view word, std::uint32_t bk, std::uint32_t fg) override;
  void notify(zentor::Notice kind, std::string text) override;
  void stdoutWrite(std::string_view) override {}

 private:
  PaneModel& pane_;
  IPrompter* prompter_;
  IUiQueue* queue_;
  ResultHandler onResult_;
  std::weak_ptr<void> alive_;
};

// Makes the engine of a row or cell for a chip type; null when the type has none.
using CellEngineFactory =
    std::function<std::unique_ptr<ICellEngine>(int chip, zentor::EngineSink* sink, zentor::LogViewModel* log)>;
// The frame engines through NewBurnCtrl.
CellEngineFactory burnCtrlCellFactory();

// A UI queue for owners without an event loop (tests, the benchmark): work waits until the
// owner's thread pumps it.
class PumpedUiQueue : public IUiQueue {
 public:
  void post(std::function<void()> work) override;
  // Runs what is queued now; the number run.
  size_t pump();
  // Pumps until pred() holds (checked whenever the queue ran empty) or the time-out passes.
  bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
  // Largest time from posting to running seen so far.
  std::chrono::microseconds maxDelay() const { return std::chrono::microseconds(maxDelayUs_.load()); }
  void close();

 private:
  struct Item {
    std::function<void()> work;
    std::chrono::steady_clock::time_point posted;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  bool closed_ = false;
  std::atomic<long long> maxDelayUs_{0};
};

}  // namespace zgui
