#pragma once
// The folder the tool keeps its own files in (ports, key, loader, crash reports).
#include <string>

namespace zentor {

// $ZENTOR_HOME, else <home>/.local/share/zentor with home from $HOME, else the account's.
// Without either, the per-user /tmp/zentor-<uid>, created 0700; when that folder is not this
// user's own or others may write to it, the result is empty and problem (when given) says why.
std::string ZentorHome(std::string* problem = nullptr);

}  // namespace zentor
