#pragma once
// The time scale under the engines' namespace; the rule is zcommon/time_scale.hpp.
#include "zcommon/time_scale.hpp"

namespace zentor {
using zcommon::timeScale;
}  // namespace zentor
