#pragma once
// What a job or a configure request does to a fresh engine, worked out before any engine
// exists so that it can be checked on its own.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zapp/command_line.hpp"
#include "zapp/peer_codec.hpp"
#include "zentor/engine/burn_codes.hpp"
#include "zentor/engine/burn_options.hpp"
#include "zentor/engine/chip_table.hpp"
#include "zentor/package.hpp"
#include "zentor/port_settings.hpp"

namespace zapp {

struct EngineSetup {
  uint32_t chip = zentor::kChipWifi;
  // The engine's options, whole: the job's from its command line, the service's from the
  // configure request; both burn automatically.
  zentor::BurnOptions options;
  std::string burnFile;                     // SetBurnFile
  // Frame-engine commands (job only).
  std::optional<uint8_t> onlyEraseAll;
  std::optional<std::vector<std::string>> onlyBurnList;
  // A chip whose engine burns a package: the image list; other chips: the file at entry 0.
  zentor::BinList binList;
  std::string fileAt0;
  // A package-burning chip: the line is the one the engine offers in its UART-configuration
  // frame; else it is the port's. The read fields are the port's either way (a service leaves
  // them at the engine's defaults).
  zentor::PortSettings port;
  int comPort = -1;
};

bool chipHasEngine(uint32_t chip);

// The line as the peer's configure request gives it: the parity letter upper-cased, none and
// odd as given, any other letter even; two stop bits as given, any other stop code one. Read
// fields at their defaults.
zentor::PortSettings portFromOptions(uint32_t baud, uint32_t dataBits, uint32_t stopBits,
                                     uint32_t parity, uint32_t flowControl);

// The result a send gives for an image it cannot read, given before any port is opened.
constexpr int kUnusableImageCode = zentor::ToInt(zentor::BurnResultCode::kFileError);

// The exit codes of a job other than the engine's result.
namespace exit_code {
constexpr int kNoEngine = -1;       // the chip has no engine
constexpr int kNoImage = 52;        // the package yields no image (or none that -onlyburn names)
constexpr int kPortNotOpened = 17;  // the COM port did not open
// Closed before the engine set any result: the board counts as still awaited.
constexpr int kNoResult = zentor::ToInt(zentor::BurnResultCode::kWaiting);
}  // namespace exit_code

// Empty when every file the setup names is usable and every image lies inside its file and fits
// the 32-bit length it is sent with; else the one line that says which is not.
std::string checkSetupFiles(const EngineSetup& s);

struct PreparedJob {
  int code = 0;                         // 0, exit_code::kNoEngine or kNoImage, kUnusableImageCode
  EngineSetup setup;
  std::vector<std::string> messages;    // package reader's and our own, one stderr line each
};

// The job's set-up. Reads the package for a chip whose engine burns one.
PreparedJob prepareJob(const JobOptions& o);

struct PreparedService {
  std::optional<EngineSetup> setup;     // nullopt: the chip has no engine
  // Non-zero: what the service will burn cannot be burned; connecting opens no port and reports
  // this result. The job refuses the same files (with its own exit code).
  int refusal = 0;
  std::vector<std::string> messages;    // the job's lines for the same package, one stderr line each
};

// The configure request's set-up (nullopt for a chip without engine) with the job's checks: a
// package that gives no image, an unreadable file, an entry outside its file or longer than one
// image can be (a first image of more than 4 GiB - 1) is refused before any port is opened.
PreparedService prepareService(const ServiceConfig& c);

}  // namespace zapp
