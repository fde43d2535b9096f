/*
 * Turns typed command text into trimmed lines, reads a port number from a port name, and sorts
 * port names without regard to case.
 */
#include "zgui/command_lines.hpp"

#include <algorithm>
#include <cstdlib>

#include "zentor/case_trim.hpp"

namespace zgui {

// Each piece up to a newline is trimmed and, if anything remains, is stored with one '\n' added.
// The rest is trimmed before the next pass.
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
    line = zentor::Trim(line);
    rest = zentor::Trim(rest);
    if (!line.empty()) out.push_back(line + "\n");
  }
  return out;
}

// The number is read after the first three characters; for example, "COM12" gives 12. A name of
// three characters or fewer gives 0.
int parsePortNumber(const std::string& portName) {
  if (portName.size() <= 3) return 0;
  return static_cast<int>(std::strtol(portName.c_str() + 3, nullptr, 10));
}

std::vector<std::string> sortedPortNames(std::vector<std::string> names) {
  // Stable, so names that differ only by case keep their input order.
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return zentor::ToLower(a) < zentor::ToLower(b); });
  return names;
}

}  // namespace zgui
