#pragma once
#include <QObject>
#include <QPointer>
#include <QProgressBar>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zentor/engine/engine_sink.hpp"
#include "zgui/iprompter.hpp"
#include "zgui/qt/qt_ui_queue.hpp"

namespace zgui {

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
