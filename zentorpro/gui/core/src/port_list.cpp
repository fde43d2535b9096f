/*
 * Holds port names and one selected index, where -1 means none. Each fill resets the selection.
 * text gives an empty string and portNumber gives 0 when nothing valid is selected.
 */
#include "zgui/port_list.hpp"

#include <algorithm>

#include "zgui/command_lines.hpp"

namespace zgui {

void PortList::fill(const std::vector<std::string>& names) {
  items = sortedPortNames(names);
  selection = -1;
}

void PortList::fillSelectFirst(const std::vector<std::string>& names) {
  fill(names);
  if (!items.empty()) selection = 0;
}

std::string PortList::text() const {
  if (selection < 0 || static_cast<size_t>(selection) >= items.size()) return "";
  return items[static_cast<size_t>(selection)];
}

void PortList::selectExact(const std::string& name) {
  auto it = std::find(items.begin(), items.end(), name);
  // Selects the first matching entry; an unknown name clears the selection rather than keeping the
  // old one.
  selection = it == items.end() ? -1 : static_cast<int>(it - items.begin());
}

int PortList::portNumber() const { return selection < 0 ? 0 : parsePortNumber(text()); }

}  // namespace zgui
