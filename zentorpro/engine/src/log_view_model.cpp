/*
 * Keeps a log text under one mutex together with its newline count and one string known to be
 * absent from it. append, replaceAll and removeAll update these, then call the observer outside
 * the lock with the appended or new text.
 */
#include "zentor/engine/log_view_model.hpp"

#include <algorithm>

namespace zentor {

namespace {
std::size_t countBreaks(std::string_view s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }
}  // namespace

void LogViewModel::append(std::string_view text) {
  Observer obs;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (absentKnown_) {
      // A match that the append creates must end in the new text, so it can start at most
      // absent_.size()-1 bytes before the old end. With absent_ "abc" and 10 bytes held, the
      // search starts at 8. absent_ is never empty here, because only removeAll sets it and
      // removeAll refuses an empty string.
      std::size_t from = text_.size() >= absent_.size() - 1 ? text_.size() - (absent_.size() - 1) : 0;
      text_.append(text);
      if (text_.find(absent_, from) != std::string::npos) absentKnown_ = false;
    } else {
      text_.append(text);
    }
    breaks_ += countBreaks(text);
    obs = observer_;
  }
  // The observer runs after the lock is released, so it can call text() or lineCount() without
  // blocking on mu_.
  if (obs) obs(Change::Appended, std::string(text));
}

void LogViewModel::replaceAll(std::string_view text) {
  Observer obs;
  {
    std::lock_guard<std::mutex> lk(mu_);
    text_.assign(text);
    breaks_ = countBreaks(text);
    absentKnown_ = false;
    obs = observer_;
  }
  if (obs) obs(Change::Replaced, std::string(text));
}

std::string LogViewModel::text() const {
  std::lock_guard<std::mutex> lk(mu_);
  return text_;
}

bool LogViewModel::removeAll(std::string_view what) {
  if (what.empty()) return false;
  Observer obs;
  std::string copy;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // This string was found absent, and nothing since then could have created it, so no scan is
    // needed.
    if (absentKnown_ && absent_ == what) return false;
    if (text_.find(what) == std::string::npos) {
      absent_.assign(what);
      absentKnown_ = true;
      return false;
    }
    std::string out;
    out.reserve(text_.size());
    std::size_t pos = 0;
    // Removes matches left to right without overlap: removing "aa" from "aaa" leaves "a".
    for (;;) {
      std::size_t hit = text_.find(what, pos);
      if (hit == std::string::npos) break;
      out.append(text_, pos, hit - pos);
      pos = hit + what.size();
    }
    out.append(text_, pos, std::string::npos);
    text_.swap(out);
    breaks_ = countBreaks(text_);
    // removal can join pieces into a new occurrence ("||dd"); the next call rescans
    absentKnown_ = false;
    obs = observer_;
    if (obs) copy = text_;
  }
  if (obs) obs(Change::Replaced, copy);
  return true;
}

std::size_t LogViewModel::lineCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  // Text without a newline, empty text included, counts as one line.
  return breaks_ + 1;
}

void LogViewModel::setObserver(Observer obs) {
  std::lock_guard<std::mutex> lk(mu_);
  observer_ = std::move(obs);
}

}  // namespace zentor
