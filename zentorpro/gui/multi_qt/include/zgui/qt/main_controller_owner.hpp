#pragma once

#include "zgui/iburn_owner.hpp"
#include "zgui/main_controller.hpp"

namespace zgui {

// The main window as the owner of the panel and the multiple-burn window.
class MainControllerOwner : public IBurnOwner {
 public:
  explicit MainControllerOwner(MainController& c) : c_(c) {}
  void syncBurnList() override { c_.syncBurnList(); }
  bool exportConfig() override { return c_.exportConfig(); }

 private:
  MainController& c_;
};

}  // namespace zgui
