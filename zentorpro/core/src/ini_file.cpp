#include "zentor/ini_file.hpp"

#include <algorithm>
#include <cctype>

#include "zentor/regular_file.hpp"

namespace zentor {

namespace {
std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string unquote(const std::string& s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}
}  // namespace

IniFile IniFile::parse(const std::string& text) {
  IniFile ini;
  std::string section;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      section = lower(trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1)));
      ini.sections_.push_back(section);
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    ini.entries_.push_back({section, lower(trim(line.substr(0, eq))), unquote(trim(line.substr(eq + 1)))});
  }
  return ini;
}

std::optional<IniFile> IniFile::read(const std::string& path) {
  std::string text;
  if (!ReadWholeFile(path, text)) return std::nullopt;
  return parse(text);
}

std::optional<std::string> IniFile::get(const std::string& section, const std::string& key) const {
  const std::string s = lower(section), k = lower(key);
  for (const Entry& e : entries_)
    if (e.section == s && e.key == k) return e.value;
  return std::nullopt;
}

bool IniFile::hasSection(const std::string& section) const {
  return std::find(sections_.begin(), sections_.end(), lower(section)) != sections_.end();
}

void IniWriter::section(const std::string& name) { text_ += "[" + name + "]\r\n"; }
void IniWriter::put(const std::string& key, const std::string& value) {
  text_ += key + "=" + value + "\r\n";
}

}  // namespace zentor
