#pragma once
// The main window's configuration file (zentor_config.ini): its text, and what reading it
// yields. Missing or empty values are told apart so that the window leaves those settings as
// they are.
#include <cstdint>
#include <optional>
#include <string>

#include "zentor/engine/burn_codes.hpp"
#include "zentor/ini_file.hpp"
#include "zentor/package.hpp"
#include "zentor/port_settings.hpp"

namespace zgui {

std::string configFilePath();  // $ZENTOR_HOME/zentor_config.ini
std::string loaderFilePath();  // $ZENTOR_HOME/Loader/zentor_loader.bin

struct ConfigValues {
  zentor::PortSettings uart;
  zentor::BinList rows;        // the checked rows, in list order
  std::string cellCount;       // DLG_BURN_NUM
  std::string cellsPerRow;     // DLG_ONE_LINE_NUM
  int multipleBurn = 0;
  zentor::EraseMode eraseMode = zentor::EraseMode::kNormal;  // ERASE_ALL
};

// The file's text: CR LF line ends; file_config only with at least one row.
std::string configText(const ConfigValues& v);

struct ConfigRead {
  // Values present and usable; absent ones leave the setting unchanged.
  std::optional<uint32_t> baud, dataBits, stopBits, parityCode, flowControl;
  std::optional<std::string> cellCount, cellsPerRow;
  zentor::BinList rows;  // rows found for u = 1..1000 (gaps skipped)
  std::optional<uint32_t> confirmSleep, confirmWait;
  std::optional<zentor::EraseMode> eraseMode;  // the three named modes only
  std::optional<uint32_t> multipleBurn;
  bool complete = false;

  // The UART line: present fields over the line of `base`.
  zentor::PortSettings uartOver(const zentor::PortSettings& base) const;
};
ConfigRead readConfig(const zentor::IniFile& ini);

}  // namespace zgui
