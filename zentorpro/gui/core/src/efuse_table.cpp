/*
 * Reads eFuse fields (name, start bit, width) from the EFUSE_CONFIG section, keys numbered 1 to
 * 1000.
 */
#include "zgui/efuse_table.hpp"

#include "zentor/number_text.hpp"

namespace zgui {

std::vector<EfuseField> readEfuseTable(const zentor::IniFile& ini) {
  std::vector<EfuseField> out;
  for (int u = 1; u <= 1000; ++u) {
    const std::string n = std::to_string(u);
    auto name = ini.get("EFUSE_CONFIG", "EFUSE_NAME" + n);
    auto start = ini.get("EFUSE_CONFIG", "EFUSE_START_BIT" + n);
    auto width = ini.get("EFUSE_CONFIG", "EFUSE_BIT_WIDTH" + n);
    // An entry missing a key, or with an empty one, is skipped; gaps do not end the scan.
    if (!name || !start || !width || name->empty() || start->empty() || width->empty()) continue;
    out.push_back({*name, zentor::StrToUInt(*start), zentor::StrToUInt(*width)});
  }
  return out;
}

}  // namespace zgui
