#pragma once
// The COM settings dialog without widgets: what its boxes show for given values, and the
// values its OK button reads back from what the boxes hold.
#include <string>
#include <vector>

#include "zentor/port_settings.hpp"

namespace zgui::comsettings {

const std::vector<std::string>& baudEntries();    // insertion order
const std::vector<std::string>& dataEntries();    // "8"
const std::vector<std::string>& stopEntries();    // "1", "2"
const std::vector<std::string>& parityEntries();  // sorted: "Even", "None", "Odd"
const std::vector<std::string>& flowEntries();    // sorted: "Hardware", "None", "OnlyCts", "OnlyRts"

// What the boxes show. Index -1: no selection.
struct Shown {
  int baudIndex = -1;
  std::string baudText;  // the editable box's text (a rate outside the list shows as typed)
  int dataIndex = -1;
  int stopIndex = -1;
  int parityIndex = -1;
  int flowIndex = -1;
  bool forceRead = true;
  std::string forceReadTimeText;
};
Shown fill(const zentor::PortSettings& values);

// What the boxes hold when OK is pressed.
struct Entered {
  std::string baudText;
  std::string dataText;
  int stopIndex = -1;
  std::string parityText;
  std::string flowText;
  bool forceRead = true;
  std::string forceReadTimeText;
};
// The values after OK. The baud text is read as a decimal number, empty or not a number
// giving 0 (which a connect then refuses). A data-bits text that is empty, not a number or 0,
// and a stop box without selection, keep the value the dialog was filled with.
zentor::PortSettings ok(const zentor::PortSettings& filled, const Entered& entered);

// Stop bits between the zentor::stop_bits code and the list position ("1" first, "2" second);
// one and a half goes in as the position after the list (nothing selected) and comes back as
// itself. Other values pass unchanged both ways.
int stopPositionFromEngine(int stopBits);
int stopBitsFromPosition(int position);

}  // namespace zgui::comsettings
