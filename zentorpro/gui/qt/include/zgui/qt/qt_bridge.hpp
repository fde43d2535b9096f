#pragma once
// The Qt side of the windows' interfaces: the UI queue, the timer host, the log mirror and
// the engine sink of a window.
#include <QObject>
#include <QPointer>
#include <QProgressBar>
#include <QString>
#include <QTimer>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zentor/engine/engine_sink.hpp"
#include "zentor/engine/log_view_model.hpp"
#include "zgui/iprompter.hpp"
#include "zgui/itimer_host.hpp"
#include "zgui/ui_queue.hpp"

namespace zgui {

class ColorEdit;

// Log text as an edit shows it: the models keep CR LF and the board's control bytes; the edit
// shows one break per line and no glyphs for control bytes (tabs stay).
QString forView(const std::string& text);

// Posts work to the thread of `context` (the UI thread). Work whose context was destroyed is
// dropped.
class QtUiQueue : public IUiQueue {
 public:
  explicit QtUiQueue(QObject* context) : context_(context) {}
  void post(std::function<void()> work) override;

 private:
  QPointer<QObject> context_;
};

class QtTimerHost : public QObject, public ITimerHost {
 public:
  using Handler = std::function<void(int id)>;
  QtTimerHost(QObject* parent, Handler onTimer) : QObject(parent), onTimer_(std::move(onTimer)) {}
  void startTimer(int id, int periodMs) override;
  void stopTimer(int id) override;
  bool running(int id) const;

 private:
  Handler onTimer_;
  std::map<int, QTimer*> timers_;
};

// Mirrors a LogViewModel into an edit control on the UI thread. Engine appends are coalesced
// into one insertion per event-loop turn; operator edits go back into the model.
class LogMirror : public QObject {
 public:
  LogMirror(zentor::LogViewModel& model, ColorEdit* view);
  ~LogMirror() override;
  // Applies what is pending now (tests; normally the queued flush does it).
  void flush();

 private:
  void onModelChange(zentor::LogViewModel::Change change, const std::string& text);
  void onUserEdit();

  zentor::LogViewModel& model_;
  QPointer<ColorEdit> view_;
  std::mutex mu_;
  bool replaced_ = false;
  std::string pending_;
  bool flushPosted_ = false;
  bool applying_ = false;     // the view is being set from the model
  bool writingBack_ = false;  // the model is being set from the view
};

// The sink of a window's engine: progress to the bar (only when the KB value moves), messages
// to the prompter's queue, standard output as is.
class WindowEngineSink : public zentor::EngineSink {
 public:
  WindowEngineSink(QObject* context, QProgressBar* bar, IPrompter* prompter);
  void burnState(std::int32_t, std::int32_t) override {}
  bool hasOwner() const override { return owner_; }
  void requestClose() override;
  bool hasProgress() const override { return true; }
  void progressRange(std::uint32_t maxKB) override;
  void progressPos(std::uint32_t kb) override;
  bool hasStatusCell() const override { return false; }
  void statusCell(std::string_view, std::uint32_t, std::uint32_t) override {}
  void notify(zentor::Notice kind, std::string text) override;
  void stdoutWrite(std::string_view bytes) override;

  // A job window: the engine sees an owner; close requests go to onClose (UI thread).
  void setOwner(std::function<void()> onClose);
  // Messages also go to standard error (the job).
  void setNotifyToStderr(bool on) { notifyToStderr_ = on; }
  // Messages are kept (not shown) until releaseNotices, which hands them over: a window shows
  // what its engine said before the window was up.
  struct Held {
    zentor::Notice kind;
    std::string text;
  };
  void holdNotices();
  std::vector<Held> releaseNotices();

 private:
  QtUiQueue queue_;
  QPointer<QProgressBar> bar_;
  IPrompter* prompter_;
  bool owner_ = false;
  bool notifyToStderr_ = false;
  std::function<void()> onClose_;
  std::atomic<int64_t> lastPos_{-1};
  std::mutex heldMu_;
  bool holding_ = false;
  std::vector<Held> held_;
};

}  // namespace zgui
