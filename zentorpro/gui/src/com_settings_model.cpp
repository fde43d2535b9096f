/*
 * Converts port settings to and from the positions and texts of the settings dialog's combo boxes.
 * fill() looks each value up in fixed entry lists and gives -1 where nothing matches. ok() builds
 * settings from what was entered, starting from the filled ones, so an entry it cannot read keeps
 * the earlier value.
 */
#include "zgui/com_settings_model.hpp"

#include <cctype>
#include <cstdlib>

#include "zentor/text_utils.hpp"

namespace zgui::comsettings {

const std::vector<std::string>& baudEntries() {
  static const std::vector<std::string> v = {"4000000", "3000000", "2000000", "1000000", "921600",
                                             "115200",  "57600",   "56000",   "43000",   "38400",
                                             "19200",   "9600",    "4800"};
  return v;
}
const std::vector<std::string>& dataEntries() {
  static const std::vector<std::string> v = {"8"};
  return v;
}
const std::vector<std::string>& stopEntries() {
  static const std::vector<std::string> v = {"1", "2"};
  return v;
}
const std::vector<std::string>& parityEntries() {
  static const std::vector<std::string> v = {"Even", "None", "Odd"};
  return v;
}
const std::vector<std::string>& flowEntries() {
  static const std::vector<std::string> v = {"Hardware", "None", "OnlyCts", "OnlyRts"};
  return v;
}

namespace {

// A combo box's prefix search: the first entry that begins with text.
int prefixIndex(const std::vector<std::string>& entries, const std::string& text) {
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].compare(0, text.size(), text) == 0) return static_cast<int>(i);
  return -1;
}

int indexOf(const std::vector<std::string>& entries, const std::string& text) {
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i] == text) return static_cast<int>(i);
  return -1;
}

// Leading decimal number as the C library reads it; 0 for none.
long decimalValue(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

const char* flowName(int flow) {
  switch (flow) {
    case 0: return "None";
    case 1: return "Hardware";
    case 2: return "OnlyRts";
    case 3: return "OnlyCts";
    default: return "";
  }
}

}  // namespace

int stopPositionFromEngine(int stopBits) {
  // Swaps 1 and 2 and passes other values through; stopBitsFromPosition is the same mapping, so
  // each undoes the other.
  if (stopBits == 2) return 1;
  if (stopBits == 1) return 2;
  return stopBits;
}
int stopBitsFromPosition(int position) {
  if (position == 1) return 2;
  if (position == 2) return 1;
  return position;
}

Shown fill(const zentor::PortSettings& v) {
  Shown s;
  const std::string baudText = std::to_string(v.baud);
  // The baud text is matched as a prefix: 9600 gives index 11, while a rate not listed, such as
  // 250000, gives -1 and is shown as its own text.
  s.baudIndex = prefixIndex(baudEntries(), baudText);
  s.baudText = s.baudIndex >= 0 ? baudEntries()[s.baudIndex] : baudText;
  s.dataIndex = prefixIndex(dataEntries(), std::to_string(v.dataBits));
  const int stopPosition = stopPositionFromEngine(v.stopBits);
  // Only positions 0 and 1 have entries. Engine value 0 shows "1" and 2 shows "2", while 1 maps to
  // position 2 and gives -1.
  s.stopIndex = (stopPosition == 0 || stopPosition == 1) ? stopPosition : -1;
  const char p = static_cast<char>(std::toupper(static_cast<unsigned char>(v.parity)));
  // Parity letters are case-insensitive; any letter but O or E shows None.
  s.parityIndex = indexOf(parityEntries(), p == 'O' ? "Odd" : p == 'E' ? "Even" : "None");
  // A flow code outside 0..3 names no entry and gives -1.
  s.flowIndex = indexOf(flowEntries(), flowName(v.flowControl));
  s.forceRead = v.forceRead;
  s.forceReadTimeText = std::to_string(v.forceReadTime);
  return s;
}

zentor::PortSettings ok(const zentor::PortSettings& filled, const Entered& e) {
  zentor::PortSettings r = filled;
  const long baud = decimalValue(e.baudText);
  // strtol reads the leading digits, so "115200 bps" gives 115200; text with no positive leading
  // number keeps the filled rate.
  if (baud > 0) r.baud = static_cast<uint32_t>(baud);
  const long data = decimalValue(e.dataText);
  if (data > 0) r.dataBits = static_cast<int>(data);
  if (e.stopIndex >= 0) r.stopBits = stopBitsFromPosition(e.stopIndex);
  // Parity is always overwritten: text other than Odd or Even becomes 'N'.
  r.parity = e.parityText == "Odd" ? 'O' : e.parityText == "Even" ? 'E' : 'N';
  // Unknown flow text keeps the filled flow code.
  if (e.flowText == "Hardware") r.flowControl = 1;
  else if (e.flowText == "None") r.flowControl = 0;
  else if (e.flowText == "OnlyRts") r.flowControl = 2;
  else if (e.flowText == "OnlyCts") r.flowControl = 3;
  r.forceRead = e.forceRead;
  r.forceReadTime = static_cast<int>(zentor::StrToUInt(e.forceReadTimeText));
  return r;
}

}  // namespace zgui::comsettings
