#pragma once
// A prompter in front of a window's prompter that can hold its message boxes back for a while:
// "Connect all" opens many ports at once, and rows or cells on one busy port (or without one)
// fail alike. While gathering, info boxes and engine messages are kept; when it ends each
// distinct one is shown once, in the order first raised. Everything else passes straight on.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zgui/iprompter.hpp"

namespace zgui {

class GatheringPrompter : public IPrompter {
 public:
  // `target` is read at each call: the owner may set its prompter after making this one.
  explicit GatheringPrompter(IPrompter*& target) : target_(target) {}

  void info(const std::string& text, const std::string& caption, Icon icon) override;
  bool yesNo(const std::string& t, const std::string& c) override { return target_->yesNo(t, c); }
  bool okCancel(const std::string& t, const std::string& c) override { return target_->okCancel(t, c); }
  std::optional<std::string> openFile(const std::string& f) override { return target_->openFile(f); }
  std::optional<std::string> saveFile(const std::string& f) override { return target_->saveFile(f); }
  bool comSettings(zentor::PortSettings& s) override { return target_->comSettings(s); }
  void about() override { target_->about(); }
  void notifyLater(const std::string& t) override { notice(zentor::Notice::Info, t); }
  void notice(zentor::Notice kind, const std::string& text) override;

  void gather();
  // Ends gathering; shows each distinct message once, in the order first raised.
  void showGathered();

 private:
  struct Message {
    bool box;  // an info box, else an engine notice
    zentor::Notice kind;
    std::string text;
    std::string caption;
    Icon icon;
    bool operator==(const Message& o) const {
      return box == o.box && kind == o.kind && text == o.text && caption == o.caption && icon == o.icon;
    }
  };
  // true when the message was kept for later.
  bool keep(Message m);

  IPrompter*& target_;
  std::mutex mu_;  // engines raise messages on their own threads
  bool gathering_ = false;
  std::vector<Message> gathered_;
};

}  // namespace zgui
