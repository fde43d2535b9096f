#pragma once
// Hook-up of the optional crash-handler library that may sit beside the program.
#include <string>

namespace zapp {

// Folder of the running program (from /proc/self/exe); empty when unknown.
std::string programDirectory();

// Creates <programDir>/crash/ (else $ZENTOR_HOME/crash/), then loads
// <programDir>/liberrcatch4417.so by absolute path only and calls its InitExceptionHandler_i.
// A missing library or export is silently skipped.
void initCrashHandler();

// Same, with the folders given (tests).
void initCrashHandlerIn(const std::string& programDir, const std::string& fallbackHome);

}  // namespace zapp
