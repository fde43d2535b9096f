#pragma once
// The text of an engine's log view, independent of any widget. The engine appends and edits it
// on its worker; a GUI mirrors it through the observer (called outside the lock).
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace zentor {

class LogViewModel {
 public:
  enum class Change { Appended, Replaced };
  // Appended: `text` is the added piece; Replaced: `text` is the whole new text.
  using Observer = std::function<void(Change, const std::string& text)>;

  void append(std::string_view text);
  void replaceAll(std::string_view text);
  std::string text() const;
  // Removes every occurrence of `what`; true when the text changed (then observers see Replaced).
  bool removeAll(std::string_view what);
  // Lines as an edit control counts them: line breaks + 1 (an empty text has one line).
  std::size_t lineCount() const;
  void setObserver(Observer obs);

 private:
  mutable std::mutex mu_;
  std::string text_;
  std::size_t breaks_ = 0;
  // removeAll() is called after every received chunk: remember that the text holds no
  // `absent_`, and keep that knowledge up to date on append, so the scan is incremental.
  std::string absent_;
  bool absentKnown_ = false;
  Observer observer_;
};

}  // namespace zentor
