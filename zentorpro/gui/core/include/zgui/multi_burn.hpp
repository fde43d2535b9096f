#pragma once
// What the main window hands the multiple-burn window when it opens it.
#include <cstdint>

#include "zentor/engine/burn_options.hpp"
#include "zentor/engine/chip_table.hpp"
#include "zentor/package.hpp"
#include "zentor/port_settings.hpp"

namespace zgui {

struct MultiBurnSettings {
  int chip = zentor::kChipWifi;
  // The main engine's options with the window's erase mode and formal flag. The cells add
  // their own (automatic burning, cell mode, a long connect time-out).
  zentor::BurnOptions options;
  zentor::PortSettings port;
  zentor::PortSettings offeredLine;  // what a ROM-boot connect offers the board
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
