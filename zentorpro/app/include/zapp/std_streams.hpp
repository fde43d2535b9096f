#pragma once
// Standard output and error for the engines' text: whole writes under one lock, bytes unchanged.
#include <string_view>

namespace zapp {

// Writes the bytes to stdout (fd 1) as they are. After EPIPE (the reader went away) stdout
// output stops for good; everything else goes on.
void stdoutWrite(std::string_view bytes);
// One line to stderr (a newline is added).
void stderrLine(std::string_view text);

// SIGPIPE ignored, so a closed pipe or peer is an error code, not a death.
void ignoreSigpipe();

}  // namespace zapp
