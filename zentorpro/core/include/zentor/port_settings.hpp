#pragma once
// A serial port's settings: the one value the serial layer, the engines, the windows and the
// job hold and copy whole. The line fields (speed, framing, flow control) are what the board's
// UART and the UART-configuration frame carry; the read fields say how our reader takes bytes in.
#include <cstdint>

namespace zentor {

// The speed a port takes when nothing else is asked for.
constexpr uint32_t kDefaultBaud = 115200;

// Codes of PortSettings::stopBits (also the numbers the settings file and the peer's configure
// request carry).
namespace stop_bits {
constexpr int kOne = 0;
constexpr int kOneAndHalf = 1;
constexpr int kTwo = 2;
}  // namespace stop_bits

// Letters of PortSettings::parity (readers accept them in lower case too).
namespace parity_letter {
constexpr char kNone = 'N';
constexpr char kOdd = 'O';
constexpr char kEven = 'E';
}  // namespace parity_letter

// Codes of PortSettings::flowControl (also the UART-configuration frame's flow byte).
namespace flow_control {
constexpr int kNone = 0;
constexpr int kHardware = 1;  // RTS/CTS
constexpr int kRtsOnly = 2;
constexpr int kCtsOnly = 3;
}  // namespace flow_control

struct PortSettings {
  // ---- the line ----
  uint32_t baud = kDefaultBaud;
  int dataBits = 8;                          // 5..8
  int stopBits = stop_bits::kOne;            // a stop_bits:: code
  char parity = parity_letter::kNone;        // a parity_letter:: letter
  int flowControl = flow_control::kNone;     // a flow_control:: code
  // ---- how the port is read ----
  bool forceRead = true;   // the reader polls every forceReadTime ms instead of waiting for bytes
  int forceReadTime = 10;  // ms

  // These settings with the line of `line`; the read fields stay.
  PortSettings withLineOf(const PortSettings& line) const {
    PortSettings s = *this;
    s.baud = line.baud;
    s.dataBits = line.dataBits;
    s.stopBits = line.stopBits;
    s.parity = line.parity;
    s.flowControl = line.flowControl;
    return s;
  }

  bool operator==(const PortSettings& o) const {
    return baud == o.baud && dataBits == o.dataBits && stopBits == o.stopBits && parity == o.parity &&
           flowControl == o.flowControl && forceRead == o.forceRead && forceReadTime == o.forceReadTime;
  }
  bool operator!=(const PortSettings& o) const { return !(*this == o); }
};

}  // namespace zentor
