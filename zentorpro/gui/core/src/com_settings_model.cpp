#include "zgui/com_settings_model.hpp"

#include <cctype>
#include <cstdint>
#include <cstdlib>

#include "zentor/number_text.hpp"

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

// One and a half stop bits have no entry: they sit one past the list, so nothing is selected.
constexpr int kStopOnePosition = 0;  // "1"
constexpr int kStopTwoPosition = 1;  // "2"
constexpr int kStopOneAndHalfPosition = 2;

struct ParityText {
  char letter;
  const char* text;
};
constexpr ParityText kParityTexts[] = {{zentor::parity_letter::kNone, "None"},
                                       {zentor::parity_letter::kOdd, "Odd"},
                                       {zentor::parity_letter::kEven, "Even"}};

struct FlowText {
  int code;
  const char* text;
};
constexpr FlowText kFlowTexts[] = {{zentor::flow_control::kNone, "None"},
                                   {zentor::flow_control::kHardware, "Hardware"},
                                   {zentor::flow_control::kRtsOnly, "OnlyRts"},
                                   {zentor::flow_control::kCtsOnly, "OnlyCts"}};

// A letter that is none of the three shows as "None".
const char* parityText(char letter) {
  const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  for (const auto& p : kParityTexts)
    if (p.letter == upper) return p.text;
  return "None";
}
// A text that is none of the three reads as no parity.
char parityLetter(const std::string& text) {
  for (const auto& p : kParityTexts)
    if (text == p.text) return p.letter;
  return zentor::parity_letter::kNone;
}

const char* flowName(int flow) {
  for (const auto& f : kFlowTexts)
    if (f.code == flow) return f.text;
  return "";
}

}  // namespace

int stopPositionFromEngine(int stopBits) {
  switch (stopBits) {
    case zentor::stop_bits::kOne: return kStopOnePosition;
    case zentor::stop_bits::kTwo: return kStopTwoPosition;
    case zentor::stop_bits::kOneAndHalf: return kStopOneAndHalfPosition;
    default: return stopBits;
  }
}
int stopBitsFromPosition(int position) {
  switch (position) {
    case kStopOnePosition: return zentor::stop_bits::kOne;
    case kStopTwoPosition: return zentor::stop_bits::kTwo;
    case kStopOneAndHalfPosition: return zentor::stop_bits::kOneAndHalf;
    default: return position;
  }
}

Shown fill(const zentor::PortSettings& v) {
  Shown s;
  const std::string baudText = std::to_string(v.baud);
  s.baudIndex = prefixIndex(baudEntries(), baudText);
  s.baudText = s.baudIndex >= 0 ? baudEntries()[s.baudIndex] : baudText;
  s.dataIndex = prefixIndex(dataEntries(), std::to_string(v.dataBits));
  const int stopPosition = stopPositionFromEngine(v.stopBits);
  const bool listed = stopPosition >= 0 && stopPosition < static_cast<int>(stopEntries().size());
  s.stopIndex = listed ? stopPosition : -1;
  s.parityIndex = indexOf(parityEntries(), parityText(v.parity));
  s.flowIndex = indexOf(flowEntries(), flowName(v.flowControl));
  s.forceRead = v.forceRead;
  s.forceReadTimeText = std::to_string(v.forceReadTime);
  return s;
}

zentor::PortSettings ok(const zentor::PortSettings& filled, const Entered& e) {
  zentor::PortSettings r = filled;
  // The typed speed as typed, empty or not a number as 0: the engine refuses what no port
  // runs at when it connects, and says so. A number no 32-bit field holds stays one that is
  // refused (it is read back as negative).
  const long baud = decimalValue(e.baudText);
  r.baud = baud > static_cast<long>(UINT32_MAX) ? UINT32_MAX
           : baud < static_cast<long>(INT32_MIN) ? static_cast<uint32_t>(INT32_MIN)
                                                  : static_cast<uint32_t>(baud);
  const long data = decimalValue(e.dataText);
  if (data > 0) r.dataBits = static_cast<int>(data);
  if (e.stopIndex >= 0) r.stopBits = stopBitsFromPosition(e.stopIndex);
  r.parity = parityLetter(e.parityText);
  for (const auto& f : kFlowTexts)  // a text that is none of them keeps the filled code
    if (e.flowText == f.text) r.flowControl = f.code;
  r.forceRead = e.forceRead;
  r.forceReadTime = static_cast<int>(zentor::StrToUInt(e.forceReadTimeText));
  return r;
}

}  // namespace zgui::comsettings
