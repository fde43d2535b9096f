#pragma once
#include <QObject>
#include <QPointer>
#include <QString>
#include <mutex>
#include <string>

#include "zentor/engine/log_view_model.hpp"

namespace zgui {

class ColorEdit;

// Log text as an edit shows it: the models keep CR LF and the board's control bytes; the edit
// shows one break per line and no glyphs for control bytes (tabs stay).
QString forView(const std::string& text);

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

}  // namespace zgui
