#pragma once
// Message boxes and file dialogs as the controllers ask for them. UI thread only, except
// notifyLater, which any thread may call.
#include <optional>
#include <string>

#include "zentor/engine/engine_sink.hpp"
#include "zentor/port_settings.hpp"

namespace zgui {

constexpr const char* kAppCaption = "ZentorPro";

enum class Icon { None, Information, Warning, Error };

class IPrompter {
 public:
  virtual ~IPrompter() = default;
  virtual void info(const std::string& text, const std::string& caption = kAppCaption,
                    Icon icon = Icon::None) = 0;
  virtual bool yesNo(const std::string& text, const std::string& caption = kAppCaption) = 0;
  virtual bool okCancel(const std::string& text, const std::string& caption = kAppCaption) = 0;
  // Qt filter syntax ("burn Files (*.bin);;All Files (*)"). Empty: cancelled.
  virtual std::optional<std::string> openFile(const std::string& filter) = 0;
  // Confirms overwriting an existing file itself.
  virtual std::optional<std::string> saveFile(const std::string& filter) = 0;
  // The COM settings dialog, modal; true when closed with OK.
  virtual bool comSettings(zentor::PortSettings& inOut) = 0;
  virtual void about() = 0;
  // A message from an engine or a package reader: shown later, never blocks the caller.
  virtual void notifyLater(const std::string& text) = 0;
  // An engine's notice, shown later as notifyLater shows a message; a prompter with boxes
  // shows the serial layer's own error as "Application Error" with the error icon.
  virtual void notice(zentor::Notice, const std::string& text) { notifyLater(text); }
};

constexpr const char* kPortErrorCaption = "Application Error";

}  // namespace zgui
