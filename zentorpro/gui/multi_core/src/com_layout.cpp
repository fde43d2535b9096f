/*
 * Maps cells to COM port numbers through one-based COM_INDEXn keys in an INI section: it reads
 * them into a list, applies that list to port lists in order, and writes a list back over the
 * file.
 */
#include "zgui/com_layout.hpp"

#include <algorithm>

#include "zentor/ini_file.hpp"
#include "zentor/number_text.hpp"
#include "zentor/regular_file.hpp"
#include "zentor/zentor_home.hpp"

namespace zgui {

namespace {
constexpr int kMaxKeys = 1000;
constexpr size_t kMaxValue = 259;

std::string keyName(size_t u) { return "COM_INDEX" + std::to_string(u); }
}  // namespace

std::string comConfigFilePath() { return zentor::ZentorHome() + "/com_config.ini"; }

ComLayout readComLayout(const std::string& path) {
  ComLayout out;
  const std::optional<zentor::IniFile> file = zentor::IniFile::read(path);
  if (!file) return out;
  const zentor::IniFile& ini = *file;
  // Keys COM_INDEX1 to COM_INDEX1000 are tried in turn, and a missing or empty key is skipped
  // rather than ending the scan, so gaps close up: keys 1 and 3 fill entries 0 and 1.
  for (int u = 1; u <= kMaxKeys; ++u) {
    auto v = ini.get(kComLayoutSection, keyName(static_cast<size_t>(u)));
    if (!v || v->empty()) continue;
    out.anyRead = true;
    // Each value is cut to kMaxValue characters before conversion.
    out.entries.push_back(zentor::StrToUInt(v->substr(0, kMaxValue)));
  }
  return out;
}

void applyComLayout(const ComLayout& layout, const std::vector<PortList*>& lists) {
  // Surplus entries or surplus lists are ignored, and a null list leaves its entry unused.
  const size_t n = std::min(layout.entries.size(), lists.size());
  for (size_t k = 0; k < n; ++k)
    if (lists[k]) lists[k]->selectExact("COM" + std::to_string(layout.entries[k]));
}

bool writeComLayout(const std::string& path, const std::vector<int>& ports, int* error) {
  // An unreadable old file is replaced as if it were empty.
  zentor::IniFile ini = zentor::IniFile::read(path).value_or(zentor::IniFile());
  ini.addSection(kComLayoutSection);
  // Keys are one-based, so ports[0] is written as COM_INDEX1.
  for (size_t k = 0; k < ports.size(); ++k) ini.set(kComLayoutSection, keyName(k + 1), std::to_string(ports[k]));
  return zentor::ReplaceFile(path, ini.text(), error);
}

}  // namespace zgui
