#pragma once
// The values the COM settings dialog edits. stopBits is the dialog's list position
// (0 "1", 1 "2"; other values select nothing).
#include <cstdint>

namespace zgui {

struct ComSettings {
  uint32_t baud = 0;
  char parity = 0;
  int dataBits = 0;
  int stopBits = 0;
  int flowControl = 0;
  int forceRead = 1;
  int forceReadTime = 10;
};

}  // namespace zgui
