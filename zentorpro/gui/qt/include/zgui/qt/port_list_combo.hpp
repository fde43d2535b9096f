#pragma once
#include <QComboBox>

#include "zgui/port_list.hpp"

namespace zgui {

// Port list contents into a combo box (items and selection).
void renderPortList(QComboBox* combo, const PortList& ports);

}  // namespace zgui
