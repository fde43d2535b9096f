#pragma once
// The counter texts of the multiple-burn window.
#include <cstdint>
#include <string>

namespace zgui {

// "%02d:%02d:%02d" of hours (not wrapped), minutes and seconds; negative: "00:00:00".
std::string formatElapsed(int64_t ms);
// passed / tested in percent with three decimals, computed in single precision.
std::string rateText(uint32_t passed, uint32_t tested);

}  // namespace zgui
