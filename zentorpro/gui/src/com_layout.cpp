/*
 * Keeps which port each port list shows, in the COM layout section of an INI file, with one key
 * COM_INDEX<k> per list numbered from 1. readComLayout collects the non-empty values in key order,
 * and applyComLayout selects them in the lists by position. writeComLayout rewrites the file text,
 * replacing existing keys in place and keeping every other line.
 */
#include "zgui/com_layout.hpp"

#include <algorithm>
#include <cctype>

#include "zentor/ini_file.hpp"
#include "zentor/regular_file.hpp"
#include "zentor/text_utils.hpp"
#include "zentor/zentor_home.hpp"
#include "zgui/command_lines.hpp"

namespace zgui {

namespace {
constexpr int kMaxKeys = 1000;
constexpr size_t kMaxValue = 259;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trimmed(const std::string& s) {
  const char* ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string keyName(size_t u) { return "COM_INDEX" + std::to_string(u); }
}  // namespace

std::string comConfigFilePath() { return zentor::ZentorHome() + "/com_config.ini"; }

ComLayout readComLayout(const std::string& path) {
  ComLayout out;
  const std::optional<zentor::IniFile> file = zentor::IniFile::read(path);
  if (!file) return out;
  const zentor::IniFile& ini = *file;
  for (int u = 1; u <= kMaxKeys; ++u) {
    // Keys are read from COM_INDEX1 through COM_INDEX1000. A missing or empty key is skipped, so
    // later values move up: keys 1 and 3 give two entries for the first two lists.
    auto v = ini.get(kComLayoutSection, keyName(static_cast<size_t>(u)));
    if (!v || v->empty()) continue;
    out.anyRead = true;
    // Values longer than 259 characters are cut before conversion.
    out.entries.push_back(zentor::StrToUInt(v->substr(0, kMaxValue)));
  }
  return out;
}

void applyComLayout(const ComLayout& layout, const std::vector<PortList*>& lists) {
  const size_t n = std::min(layout.entries.size(), lists.size());
  // Pairs by position up to the shorter side: entries {3,7} with three lists select COM3 and COM7
  // in the first two and leave the third as it was. Null lists are skipped.
  for (size_t k = 0; k < n; ++k)
    if (lists[k]) lists[k]->selectExact("COM" + std::to_string(layout.entries[k]));
}

bool writeComLayout(const std::string& path, const std::vector<int>& ports, int* error) {
  std::string old;  // an unreadable old file is replaced as if it were empty
  zentor::ReadWholeFile(path, old);
  // Lines of the old file without their ends; the section's keys are replaced in place, new
  // ones go at the end of the section (a missing section is added at the end of the file).
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < old.size()) {
    size_t e = old.find('\n', pos);
    std::string line = old.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
    // A trailing newline gives no empty last line, and CR is stripped so CRLF files split the same
    // way.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (e == std::string::npos) break;
    pos = e + 1;
  }
  const std::string section = lower(kComLayoutSection);
  std::vector<bool> written(ports.size(), false);
  long sectionEnd = -1;  // index after the section's last key line
  bool inSection = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string t = trimmed(lines[i]);
    if (!t.empty() && t.front() == '[') {
      const auto close = t.find(']');
      // Section names are compared trimmed and case-insensitively; a second header of the same
      // section reopens it.
      inSection = close != std::string::npos && lower(trimmed(t.substr(1, close - 1))) == section;
      if (inSection) sectionEnd = static_cast<long>(i) + 1;
      continue;
    }
    if (!inSection) continue;
    // sectionEnd follows the last non-blank line, so new keys go before any blank lines that
    // separate the next section.
    if (!t.empty()) sectionEnd = static_cast<long>(i) + 1;
    const auto eq = t.find('=');
    if (eq == std::string::npos || t.front() == ';') continue;
    const std::string key = lower(trimmed(t.substr(0, eq)));
    for (size_t k = 0; k < ports.size(); ++k) {
      // Keys also match case-insensitively. Only the first line of each key is replaced; later
      // duplicates and keys past ports.size() stay unchanged.
      if (!written[k] && key == lower(keyName(k + 1))) {
        lines[i] = keyName(k + 1) + "=" + std::to_string(ports[k]);
        written[k] = true;
        break;
      }
    }
  }
  std::vector<std::string> added;
  for (size_t k = 0; k < ports.size(); ++k)
    if (!written[k]) added.push_back(keyName(k + 1) + "=" + std::to_string(ports[k]));
  if (sectionEnd < 0) {
    lines.push_back("[" + std::string(kComLayoutSection) + "]");
    lines.insert(lines.end(), added.begin(), added.end());
  } else {
    lines.insert(lines.begin() + sectionEnd, added.begin(), added.end());
  }
  std::string text;
  // Every line, the last included, is written with CRLF.
  for (const auto& l : lines) text += l + "\r\n";
  return zentor::ReplaceFile(path, text, error);
}

}  // namespace zgui
