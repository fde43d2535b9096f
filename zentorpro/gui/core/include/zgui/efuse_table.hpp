#pragma once
// Named eFuse fields from an eFuse description file (section EFUSE_CONFIG).
#include <cstdint>
#include <string>
#include <vector>

#include "zentor/ini_file.hpp"

namespace zgui {

struct EfuseField {
  std::string name;
  uint32_t startBit = 0;
  uint32_t bitWidth = 0;
};

// Entries u = 1..1000 with name, start and width all present and not empty, in u order.
std::vector<EfuseField> readEfuseTable(const zentor::IniFile& ini);

}  // namespace zgui
