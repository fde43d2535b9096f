/*
 * Shows port names in a combo box, rebuilding the items only when they differ from those it
 * already holds, then selects the given index.
 */
#include "zgui/qt/port_list_combo.hpp"

#include <QStringList>

namespace zgui {

void renderPortList(QComboBox* combo, const std::vector<std::string>& names, int selection) {
  QStringList items;
  for (const auto& p : names) items << QString::fromStdString(p);
  QStringList now;
  for (int i = 0; i < combo->count(); ++i) now << combo->itemText(i);
  if (now != items) {
    combo->clear();
    combo->addItems(items);
  }
  combo->setCurrentIndex(selection);
}

}  // namespace zgui
