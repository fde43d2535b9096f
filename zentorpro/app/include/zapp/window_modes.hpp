#pragma once
// The run modes with windows: the main burn window and the job window of "-show".
#include "zapp/command_line.hpp"

namespace zapp {

// A display the windows can open on ($QT_QPA_PLATFORM, $DISPLAY or $WAYLAND_DISPLAY set).
bool displayAvailable();

// The main window; 0 when it closed.
int runMainWindowMode(int& argc, char** argv);

// A job with its window shown; the exit code before 8-bit truncation (-1, 52, 17, result,
// -3 when closed before any result).
int runShownJob(const JobOptions& options, int& argc, char** argv);

}  // namespace zapp
