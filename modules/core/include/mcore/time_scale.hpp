#pragma once
// The time scale under the modules' namespace; the rule is zcommon/time_scale.hpp.
#include "zcommon/time_scale.hpp"

namespace mcore {
using zcommon::scaledSeconds;
using zcommon::timeScale;
}  // namespace mcore
