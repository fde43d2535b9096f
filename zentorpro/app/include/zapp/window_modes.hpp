#pragma once
// The run modes with windows: the main burn window and the job window of "-show".
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zapp/command_line.hpp"

class QApplication;

namespace zgui {
class EightPortPanel;
class IPrompter;
class MainControllerOwner;
class MainWindow;
class PanelController;
class QtMultiBurnLauncher;
class QtPrompter;
}  // namespace zgui

namespace zapp {

// The main window as the program shows it: the eight-port panel (eight engines of the main
// window's chip) in its "More" area, and "Multiple burn" opening the multiple-burn window over
// it, modal and maximised. The panel and the launcher are made first and told of the window
// once it exists.
class MainWindowSet {
 public:
  struct Parts {
    zgui::IPrompter* prompter = nullptr;  // null: message boxes over the main window
    std::function<std::vector<std::string>()> listPorts;  // the panel's; null: the ports folder
  };
  explicit MainWindowSet(Parts parts);
  MainWindowSet() : MainWindowSet(Parts{}) {}
  ~MainWindowSet();
  MainWindowSet(const MainWindowSet&) = delete;
  MainWindowSet& operator=(const MainWindowSet&) = delete;

  zgui::MainWindow& window() { return *window_; }
  zgui::PanelController& panel() { return *panel_; }
  zgui::EightPortPanel& panelView() { return *panelView_; }

 private:
  std::unique_ptr<zgui::QtPrompter> ownPrompter_;
  std::unique_ptr<zgui::PanelController> panel_;  // outlives the window and its view of it
  std::unique_ptr<zgui::QtMultiBurnLauncher> launcher_;
  std::unique_ptr<zgui::MainWindow> window_;
  std::unique_ptr<zgui::MainControllerOwner> owner_;
  zgui::EightPortPanel* panelView_ = nullptr;  // owned by the window's "More" area
};

// A display the windows can open on ($QT_QPA_PLATFORM, $DISPLAY or $WAYLAND_DISPLAY set).
bool displayAvailable();

// The exit code of a window mode without a display: no burn result, job or service code is 69.
constexpr int kNoDisplayExit = 69;
constexpr const char* kNoDisplayLine =
    "zentorpro: no display for the window (set DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM)";

// The application on the display. A display that does not open ends the process here with one
// stderr line and kNoDisplayExit.
std::unique_ptr<QApplication> openDisplay(int& argc, char** argv);

// The main window; 0 when it closed.
int runMainWindowMode(int& argc, char** argv);

// A job with its window shown; the exit code before 8-bit truncation (the engine's result or an
// exit_code).
int runShownJob(const JobOptions& options, int& argc, char** argv);

}  // namespace zapp
