#pragma once
// Files the windows write are replaced whole: a temporary file beside the target, then a
// rename. A crash never leaves a half-written file, a link at the target is replaced rather
// than written through, and copying a file onto itself keeps its content.
#include <string>

namespace zgui {

// Creates the target's folders as needed. false on any failure (the target is then untouched).
bool replaceFile(const std::string& target, const std::string& bytes);
bool replaceFileFrom(const std::string& target, const std::string& source);

// The file's whole content; false when it cannot be read.
bool readWholeFile(const std::string& path, std::string& out);

}  // namespace zgui
