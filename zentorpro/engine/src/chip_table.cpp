/*
 * Maps each chip id to its option name, an optional engine factory and whether it burns a package.
 * Every lookup scans the table in order and takes the first entry that matches.
 */
#include "zentor/engine/chip_table.hpp"

#include "zentor/engine/qx4630_burn_ctrl.hpp"
#include "zentor/engine/wifi_burn_ctrl.hpp"

namespace zentor {

namespace {
template <class Engine>
std::unique_ptr<BurnCtrl> Create() {
  return std::make_unique<Engine>();
}
}  // namespace

const ChipEntry kChipTable[kChipCount] = {
    {kChipQx4630, "qx4630", &Create<Qx4630BurnCtrl>, false},
    {kChipQx4610, "qx4610", nullptr, false},
    {kChipWifi, "wifi", &Create<WifiBurnCtrl>, true},
};

const ChipEntry* FindChip(uint32_t chip) {
  for (const ChipEntry& e : kChipTable)
    if (e.chip == chip) return &e;
  return nullptr;
}

bool ChipHasEngine(uint32_t chip) {
  const ChipEntry* e = FindChip(chip);
  return e && e->create;
}

bool ChipBurnsPackage(uint32_t chip) {
  const ChipEntry* e = FindChip(chip);
  return e && e->burnsPackage;
}

// Matches by substring, and the first entry in table order wins: "--chip=wifi" yields kChipWifi,
// while a value that names no entry yields nullopt.
std::optional<uint32_t> ChipFromOption(std::string_view value) {
  for (const ChipEntry& e : kChipTable)
    if (value.find(e.optionName) != std::string_view::npos) return e.chip;
  return std::nullopt;
}

// A negative id is refused before the unsigned cast. An unknown id or an entry without a factory
// (qx4610) also yields null.
std::unique_ptr<BurnCtrl> NewBurnCtrl(int chipType) {
  if (chipType < 0) return nullptr;
  const ChipEntry* e = FindChip(static_cast<uint32_t>(chipType));
  return e && e->create ? e->create() : nullptr;
}

}  // namespace zentor
