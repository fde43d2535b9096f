/*
 * Wraps a prompter so that between gather() and showGathered() boxes and notices are stored
 * instead of shown. They are then replayed once per distinct message, in the order each first
 * arrived.
 */
#include "zgui/gathering_prompter.hpp"

#include <algorithm>

namespace zgui {

bool GatheringPrompter::keep(Message m) {
  std::lock_guard<std::mutex> lock(mu_);
  // When not gathering, the caller passes the message straight to the target.
  if (!gathering_) return false;
  gathered_.push_back(std::move(m));
  return true;
}

void GatheringPrompter::info(const std::string& text, const std::string& caption, Icon icon) {
  if (!keep({true, zentor::Notice::Info, text, caption, icon})) target_->info(text, caption, icon);
}

void GatheringPrompter::notice(zentor::Notice kind, const std::string& text) {
  if (!keep({false, kind, text, {}, Icon::None})) target_->notice(kind, text);
}

void GatheringPrompter::gather() {
  std::lock_guard<std::mutex> lock(mu_);
  gathering_ = true;
  gathered_.clear();
}

void GatheringPrompter::showGathered() {
  std::vector<Message> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    gathering_ = false;
    // The lock is released before replay, so the target is called without it, and messages sent
    // during replay go straight through.
    all.swap(gathered_);
  }
  std::vector<Message> distinct;
  for (Message& m : all)
    if (std::find(distinct.begin(), distinct.end(), m) == distinct.end()) distinct.push_back(std::move(m));
  for (const Message& m : distinct) {
    if (m.box) target_->info(m.text, m.caption, m.icon);
    else target_->notice(m.kind, m.text);
  }
}

}  // namespace zgui
