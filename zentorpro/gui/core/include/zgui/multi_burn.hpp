#pragma once
// What the main window hands the multiple-burn window when it opens it.
#include <cstdint>

#include "zentor/engine/burn_codes.hpp"
#include "zentor/engine/chip_table.hpp"
#include "zentor/package.hpp"
#include "zentor/port_settings.hpp"

namespace zgui {

struct MultiBurnSettings {
  int chip = zentor::kChipWifi;
  int autoBurn = 1;
  int bootMode = zentor::boot_mode::kRomBoot;
  int formal = 0;
  int eraseMode = zentor::erase_mode::kNormal;
  bool secure = false;
  int keyType = zentor::key_type::kRsa;
  uint32_t interval = 10;
  zentor::PortSettings port;
  int confirmSleepTimeout = 100;
  int confirmWaitTimeout = 200;
  zentor::BinList binList;
  uint32_t cellCount = 0;    // CreateCells(count)
  uint32_t cellsPerRow = 0;
};

class IMultiBurnLauncher {
 public:
  virtual ~IMultiBurnLauncher() = default;
  // Runs the window modally; returns when it closed.
  virtual void run(const MultiBurnSettings& settings) = 0;
};

}  // namespace zgui
