#include "zgui/qt/qt_multi_burn_launcher.hpp"

#include "zgui/qt/multiple_burn_window.hpp"

namespace zgui {

// Runs one window modally: built with the launcher's owner and parent, initialised, shown
// maximised, blocking in exec().
void QtMultiBurnLauncher::run(const MultiBurnSettings& settings) {
  MultipleBurnWindow::Options o;
  o.owner = owner_;
  MultipleBurnWindow w(settings, o, parent_);
  w.init();
  w.showMaximized();
  w.exec();
}

}  // namespace zgui
