/*
 * Keeps a ColorEdit in step with a zentor::LogViewModel in both directions. Model changes, which
 * may come from other threads, are gathered under mu_ into pending_ as a replace or an append, and
 * at most one queued flush is posted at a time. On the UI thread, flush writes that text into the
 * view and scrolls to the end. A user edit in the view is written back to the model as a full
 * replace with LF turned into CRLF. applying_ and writingBack_ keep each direction from echoing
 * into the other.
 */
#include "zgui/qt/log_mirror.hpp"

#include <QMetaObject>
#include <QScrollBar>
#include <QTextCursor>

#include "zgui/qt/color_edit.hpp"

namespace zgui {

// Drops every byte below 0x20 except newline and tab, so "\r\n" becomes "\n" and escape bytes
// vanish; the unsigned compare keeps bytes of 0x80 and above, so multi-byte UTF-8 survives the
// decode.
QString forView(const std::string& text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t') s.push_back(c);
  return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}

LogMirror::LogMirror(zentor::LogViewModel& model, ColorEdit* view) : QObject(view), model_(model), view_(view) {
  // After the observer is set, the constructor seeds pending_ with the model's whole text as a
  // replace and posts the first flush, so existing log text appears once the event loop runs.
  model_.setObserver([this](zentor::LogViewModel::Change c, const std::string& t) { onModelChange(c, t); });
  connect(view, &QPlainTextEdit::textChanged, this, &LogMirror::onUserEdit);
  std::lock_guard<std::mutex> lock(mu_);
  replaced_ = true;
  pending_ = model_.text();
  flushPosted_ = true;
  QMetaObject::invokeMethod(this, [this] { flush(); }, Qt::QueuedConnection);
}

// Clearing the observer means the model cannot call into a destroyed mirror.
LogMirror::~LogMirror() { model_.setObserver(nullptr); }

void LogMirror::onModelChange(zentor::LogViewModel::Change change, const std::string& text) {
  // The model text is already what the view shows, so flushing it would only set the view's text
  // from itself.
  if (writingBack_) return;  // our own write-back, on the UI thread
  std::lock_guard<std::mutex> lock(mu_);
  // A replace discards anything pending, earlier appends included; appends accumulate, so
  // appending "a" and then "b" before a flush inserts "ab" once.
  if (change == zentor::LogViewModel::Change::Replaced) {
    replaced_ = true;
    pending_ = text;
  } else {
    pending_ += text;
  }
  // flushPosted_ stays true from posting until flush clears it, so a burst of changes costs one
  // queued call.
  if (flushPosted_) return;
  flushPosted_ = true;
  QMetaObject::invokeMethod(this, [this] { flush(); }, Qt::QueuedConnection);
}

void LogMirror::flush() {
  bool replaced;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The flag is cleared under the same lock as the swap, so a change arriving just after posts a
    // new flush instead of being left behind.
    flushPosted_ = false;
    replaced = replaced_;
    replaced_ = false;
    text.swap(pending_);
  }
  ColorEdit* v = view_.data();
  // view_ yields null once the edit is gone; an empty append is skipped, but an empty replace
  // still clears the view.
  if (!v || (!replaced && text.empty())) return;
  // The edits below raise textChanged, and applying_ makes onUserEdit ignore those signals.
  applying_ = true;
  if (replaced) {
    v->setPlainText(forView(text));
  } else {
    QTextCursor c(v->document());
    c.movePosition(QTextCursor::End);
    c.insertText(forView(text));
  }
  // Each update leaves the view scrolled to its last line.
  v->verticalScrollBar()->setValue(v->verticalScrollBar()->maximum());
  applying_ = false;
}

void LogMirror::onUserEdit() {
  ColorEdit* v = view_.data();
  if (applying_ || !v) return;
  // Each LF gets a CR before it, so "a\nb" becomes "a\r\nb"; forView strips the CR again on the
  // way back in.
  std::string text = v->toPlainText().toStdString();
  std::string crlf;
  crlf.reserve(text.size());
  for (char c : text) {
    if (c == '\n') crlf.push_back('\r');
    crlf.push_back(c);
  }
  writingBack_ = true;
  model_.replaceAll(crlf);
  writingBack_ = false;
}

}  // namespace zgui
