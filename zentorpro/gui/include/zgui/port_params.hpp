#pragma once
// A port's line settings in the engine's terms (stop bits: 0 one, 2 two).
#include <cstdint>

namespace zgui {

struct PortParams {
  int baud = 115200;
  int dataBits = 8;
  int stopBits = 0;
  char parity = 'N';
  int flowControl = 0;
  bool operator==(const PortParams& o) const {
    return baud == o.baud && dataBits == o.dataBits && stopBits == o.stopBits &&
           parity == o.parity && flowControl == o.flowControl;
  }
};

}  // namespace zgui
