#pragma once
// Limits of the tool commands and of the host's command entry.
#include <cstddef>

namespace tarvok {

// Read time-out of the port object list_com opens for its trial (it reads nothing and closes at
// once); a time-out like every other, so it goes through the time scale.
inline constexpr double kTrialOpenReadTimeout = 60.0;

// Characters of a command name that a log line quotes: a host's unknown command may be of any
// length, and a longer name is cut there (with its length noted).
inline constexpr std::size_t kLoggedCommandNameMax = 64;

}  // namespace tarvok
