/*
 * Passes engine events to one window. Progress reaches the bar as queued calls that first check
 * the bar still exists. Notices go to the prompter unless holdNotices was called; after that they
 * collect until releaseNotices ends the hold and hands them back in order. A close request posts
 * the owner's callback.
 */
#include "zgui/qt/window_engine_sink.hpp"

#include <cstdio>

namespace zgui {

WindowEngineSink::WindowEngineSink(QObject* context, QProgressBar* bar, IPrompter* prompter)
    : queue_(context), bar_(bar), prompter_(prompter) {}

void WindowEngineSink::setOwner(std::function<void()> onClose) {
  owner_ = true;
  onClose_ = std::move(onClose);
}

void WindowEngineSink::requestClose() {
  if (!onClose_) return;
  queue_.post(onClose_);
}

void WindowEngineSink::progressRange(std::uint32_t maxKB) {
  lastPos_ = -1;
  QPointer<QProgressBar> bar = bar_;
  queue_.post([bar, maxKB] {
    if (bar) bar->setRange(0, static_cast<int>(std::min<std::uint32_t>(maxKB, INT32_MAX)));
  });
}

void WindowEngineSink::progressPos(std::uint32_t kb) {
  // A repeated position posts nothing; after progressRange stores -1, even 0 posts.
  if (lastPos_.exchange(kb) == static_cast<int64_t>(kb)) return;
  QPointer<QProgressBar> bar = bar_;
  queue_.post([bar, kb] {
    if (bar) bar->setValue(static_cast<int>(std::min<std::uint32_t>(kb, INT32_MAX)));
  });
}

void WindowEngineSink::notify(zentor::Notice kind, std::string text) {
  if (notifyToStderr_) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  {
    std::lock_guard<std::mutex> lock(heldMu_);
    if (holding_) {
      // The text is moved only here, so the prompter call below still sees it whole.
      held_.push_back({kind, std::move(text)});
      return;
    }
  }
  if (prompter_) prompter_->notice(kind, text);
}

void WindowEngineSink::holdNotices() {
  std::lock_guard<std::mutex> lock(heldMu_);
  holding_ = true;
}

std::vector<WindowEngineSink::Held> WindowEngineSink::releaseNotices() {
  std::lock_guard<std::mutex> lock(heldMu_);
  holding_ = false;
  std::vector<Held> out;
  out.swap(held_);
  return out;
}

void WindowEngineSink::stdoutWrite(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

}  // namespace zgui
