#include "zgui/qt/port_list_combo.hpp"

#include <QStringList>

namespace zgui {

void renderPortList(QComboBox* combo, const PortList& ports) {
  QStringList items;
  for (const auto& p : ports.items) items << QString::fromStdString(p);
  QStringList now;
  for (int i = 0; i < combo->count(); ++i) now << combo->itemText(i);
  if (now != items) {
    combo->clear();
    combo->addItems(items);
  }
  combo->setCurrentIndex(ports.selection);
}

}  // namespace zgui
