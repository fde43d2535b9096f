#pragma once
#include <QPointer>
#include <QWidget>

#include "zgui/iburn_owner.hpp"
#include "zgui/multi_burn.hpp"

namespace zgui {

// The main window's multiple-burn launcher: the window, run modally.
class QtMultiBurnLauncher : public IMultiBurnLauncher {
 public:
  QtMultiBurnLauncher(QWidget* parent = nullptr, IBurnOwner* owner = nullptr) : parent_(parent), owner_(owner) {}
  // The window it opens over and the owner, for a launcher made before the main window.
  void attach(QWidget* parent, IBurnOwner* owner) {
    parent_ = parent;
    owner_ = owner;
  }
  void run(const MultiBurnSettings& settings) override;

 private:
  QPointer<QWidget> parent_;
  IBurnOwner* owner_;
};

}  // namespace zgui
