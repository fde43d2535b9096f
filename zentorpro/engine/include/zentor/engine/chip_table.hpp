#pragma once
// The chips the program knows: their number, the name that selects them on the command line
// ("-chip:<name>") and the engine that burns them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace zentor {

class BurnCtrl;

// The chip numbers.
inline constexpr uint32_t kChipQx4630 = 0;  // console engine
inline constexpr uint32_t kChipQx4610 = 1;  // no engine
inline constexpr uint32_t kChipWifi = 2;    // frame engine; the chip of the windows and the
                                            // default of a job and a configure request

struct ChipEntry {
  uint32_t chip;
  const char* optionName;              // a "-chip:" value containing it selects the chip
  std::unique_ptr<BurnCtrl> (*create)();  // null: no engine for the chip
  // The engine burns a firmware package's image list and takes its line settings from the
  // UART-configuration frame; otherwise it sends one file over the port's own settings.
  bool burnsPackage;
};

// In the order "-chip:" values are matched.
inline constexpr std::size_t kChipCount = 3;
extern const ChipEntry kChipTable[kChipCount];

// The entry of a chip number, or null.
const ChipEntry* FindChip(uint32_t chip);
// Whether the chip has an engine.
bool ChipHasEngine(uint32_t chip);
// Whether the chip's engine burns a firmware package (the frame engine).
bool ChipBurnsPackage(uint32_t chip);
// The chip a "-chip:" value names: the first entry whose name it contains.
std::optional<uint32_t> ChipFromOption(std::string_view value);

}  // namespace zentor
