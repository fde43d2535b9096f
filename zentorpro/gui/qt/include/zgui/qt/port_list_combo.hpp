#pragma once
#include <QComboBox>
#include <string>
#include <vector>

#include "zgui/port_list.hpp"

namespace zgui {

// Port names and the selected one (-1: none) into a combo box; the items are replaced only when
// they differ.
void renderPortList(QComboBox* combo, const std::vector<std::string>& names, int selection);
// Port list contents into a combo box (items and selection).
inline void renderPortList(QComboBox* combo, const PortList& ports) {
  renderPortList(combo, ports.items, ports.selection);
}

}  // namespace zgui
