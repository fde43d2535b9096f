/*
 * Text helpers for splitting command text into lines, reading port numbers and ordering port
 * names.
 */
#include "zgui/command_lines.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "zentor/text_utils.hpp"

namespace zgui {

namespace {
bool isBlank(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isBlank(s[b])) ++b;
  while (e > b && isBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}
}  // namespace

std::vector<std::string> splitCommandLines(const std::string& text) {
  std::vector<std::string> out;
  std::string rest = text;
  while (!rest.empty()) {
    std::string line;
    const size_t p = rest.find('\n');
    if (p != std::string::npos) {
      line = rest.substr(0, p);
      rest = rest.substr(p);
    } else {
      line = rest;
      rest.clear();
    }
    // Trimming removes CR as well, so CRLF text and blank lines yield only the non-empty lines,
    // each ending in one LF.
    line = trim(line);
    rest = trim(rest);
    if (!line.empty()) out.push_back(line + "\n");
  }
  return out;
}

int parsePortNumber(const std::string& portName) {
  // The first three characters are skipped unchecked: "COM12" gives 12, and "COM" or "COMx" gives
  // 0.
  if (portName.size() <= 3) return 0;
  return static_cast<int>(std::strtol(portName.c_str() + 3, nullptr, 10));
}

std::vector<std::string> sortedPortNames(std::vector<std::string> names) {
  // Case-insensitive string order, so COM10 sorts before COM2; names that differ only in case keep
  // their order.
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return zentor::ToLower(a) < zentor::ToLower(b); });
  return names;
}

}  // namespace zgui
