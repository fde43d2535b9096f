#pragma once
// The folder the tool keeps its own files in (ports, key, loader, crash reports).
#include <string>

namespace zentor {

// $ZENTOR_HOME, else <home>/.local/share/zentor (home: $HOME, else the account's, else /tmp).
std::string ZentorHome();

}  // namespace zentor
