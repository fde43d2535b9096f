#pragma once
#include <string>
#include <vector>

namespace zgui {

// A sorted drop-down port list: its items and the selected one (-1: none).
struct PortList {
  std::vector<std::string> items;
  int selection = -1;

  // Replaces the items with `names` sorted as the list sorts them; no selection.
  void fill(const std::vector<std::string>& names);
  // fill, then the first item selected (when there is one).
  void fillSelectFirst(const std::vector<std::string>& names);
  // The selected item's text, "" without a selection.
  std::string text() const;
  // Selects the item that reads exactly `name`; clears the selection when there is none.
  void selectExact(const std::string& name);
  // The number after "COM" of the selected item; 0 without a selection.
  int portNumber() const;
};

}  // namespace zgui
