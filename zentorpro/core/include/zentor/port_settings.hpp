#pragma once
// A serial port's settings: the one value the serial layer, the engines, the windows and the
// job hold and copy whole. The line fields (speed, framing, flow control) are what the board's
// UART and the UART-configuration frame carry; the read fields say how our reader takes bytes in.
#include <cstdint>

namespace zentor {

struct PortSettings {
  // ---- the line ----
  uint32_t baud = 115200;
  int dataBits = 8;        // 5..8
  int stopBits = 0;        // 0 one, 1 one and a half, 2 two
  char parity = 'N';       // 'N', 'O' or 'E' (lower case accepted)
  int flowControl = 0;     // 0 none, 1 hardware, 2 RTS only, 3 CTS only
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
