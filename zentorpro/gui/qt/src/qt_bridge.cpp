/*
 * Carries engine-side events onto the Qt UI thread. QtUiQueue turns work into queued calls on a
 * context object, and QtTimerHost keeps one QTimer per id. LogMirror copies a LogViewModel into a
 * ColorEdit: changes gather under a mutex and are shown by one queued flush, while the user's
 * edits go back to the model. WindowEngineSink posts progress to a bar through the queue and sends
 * notices to a prompter or holds them.
 */
#include "zgui/qt/qt_bridge.hpp"

#include <QMetaObject>
#include <QScrollBar>
#include <QTextCursor>
#include <cstdio>

#include "zgui/qt/color_edit.hpp"

namespace zgui {

void QtUiQueue::post(std::function<void()> work) {
  QObject* ctx = context_.data();
  if (!ctx) return;
  QMetaObject::invokeMethod(ctx, std::move(work), Qt::QueuedConnection);
}

void QtTimerHost::startTimer(int id, int periodMs) {
  // A reference into the map: an unseen id gets a null slot that is filled once, so repeated
  // starts reuse the same timer.
  QTimer*& t = timers_[id];
  if (!t) {
    t = new QTimer(this);
    connect(t, &QTimer::timeout, this, [this, id] { onTimer_(id); });
  }
  t->start(periodMs);
}

void QtTimerHost::stopTimer(int id) {
  auto it = timers_.find(id);
  if (it != timers_.end() && it->second) it->second->stop();
}

bool QtTimerHost::running(int id) const {
  auto it = timers_.find(id);
  return it != timers_.end() && it->second && it->second->isActive();
}

// ---- log mirror --------------------------------------------------------------------------------

QString forView(const std::string& text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t') s.push_back(c);
  return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}

LogMirror::LogMirror(zentor::LogViewModel& model, ColorEdit* view) : QObject(view), model_(model), view_(view) {
  model_.setObserver([this](zentor::LogViewModel::Change c, const std::string& t) { onModelChange(c, t); });
  connect(view, &QPlainTextEdit::textChanged, this, &LogMirror::onUserEdit);
  // The first flush shows the model's whole text as a replacement; flushPosted_ is set so changes
  // arriving before it only add to pending_.
  std::lock_guard<std::mutex> lock(mu_);
  replaced_ = true;
  pending_ = model_.text();
  flushPosted_ = true;
  QMetaObject::invokeMethod(this, [this] { flush(); }, Qt::QueuedConnection);
}

LogMirror::~LogMirror() { model_.setObserver(nullptr); }

void LogMirror::onModelChange(zentor::LogViewModel::Change change, const std::string& text) {
  if (writingBack_) return;  // our own write-back, on the UI thread
  std::lock_guard<std::mutex> lock(mu_);
  // A replacement discards what is pending and appends accumulate: "a", "b", then Replaced "c"
  // leaves "c" with replaced_ set.
  if (change == zentor::LogViewModel::Change::Replaced) {
    replaced_ = true;
    pending_ = text;
  } else {
    pending_ += text;
  }
  if (flushPosted_) return;
  flushPosted_ = true;
  QMetaObject::invokeMethod(this, [this] { flush(); }, Qt::QueuedConnection);
}

void LogMirror::flush() {
  bool replaced;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Clearing flushPosted_ under the lock lets a change that arrives during the view update queue
    // a fresh flush.
    flushPosted_ = false;
    replaced = replaced_;
    replaced_ = false;
    text.swap(pending_);
  }
  ColorEdit* v = view_.data();
  // An empty append is skipped, but an empty replacement still clears the view.
  if (!v || (!replaced && text.empty())) return;
  // applying_ makes onUserEdit ignore the textChanged signals these updates raise.
  applying_ = true;
  if (replaced) {
    v->setPlainText(forView(text));
  } else {
    QTextCursor c(v->document());
    c.movePosition(QTextCursor::End);
    c.insertText(forView(text));
  }
  v->verticalScrollBar()->setValue(v->verticalScrollBar()->maximum());
  applying_ = false;
}

void LogMirror::onUserEdit() {
  ColorEdit* v = view_.data();
  if (applying_ || !v) return;
  std::string text = v->toPlainText().toStdString();
  std::string crlf;
  crlf.reserve(text.size());
  // Each newline becomes CR LF, so "a\nb" goes back to the model as "a\r\nb".
  for (char c : text) {
    if (c == '\n') crlf.push_back('\r');
    crlf.push_back(c);
  }
  // writingBack_ makes onModelChange skip the notice this replaceAll raises, so the view keeps the
  // text it shows.
  writingBack_ = true;
  model_.replaceAll(crlf);
  writingBack_ = false;
}

// ---- window sink ---------------------------------------------------------------------------------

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
  // exchange stores kb and returns the previous value, so a repeated value posts nothing; after
  // progressRange stores -1, even position 0 posts.
  if (lastPos_.exchange(kb) == static_cast<int64_t>(kb)) return;
  QPointer<QProgressBar> bar = bar_;
  queue_.post([bar, kb] {
    if (bar) bar->setValue(static_cast<int>(std::min<std::uint32_t>(kb, INT32_MAX)));
  });
}

void WindowEngineSink::notify(zentor::Notice kind, std::string text) {
  // The stderr copy is written before the hold check, so held notices are echoed too.
  if (notifyToStderr_) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  {
    std::lock_guard<std::mutex> lock(heldMu_);
    if (holding_) {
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
