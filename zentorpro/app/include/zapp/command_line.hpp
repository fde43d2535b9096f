#pragma once
// Command-line scan of the zentorpro program: which run mode, and the job's options.
#include <cstdint>
#include <string>
#include <vector>

#include "zentor/engine/burn_options.hpp"
#include "zentor/engine/chip_table.hpp"
#include "zentor/port_settings.hpp"

namespace zapp {

// A job's burn options before its flags: the engine's, with formal images.
inline zentor::BurnOptions jobBurnDefaults() {
  zentor::BurnOptions o;
  o.formal = true;
  return o;
}

// The options of a command-line burn, with their defaults.
struct JobOptions {
  uint32_t chip = zentor::kChipWifi;  // a number of the chip table
  std::string binPath;
  uint32_t comPort = 0;
  // The speed from "-baud:" or "-signalbaud:", 8N1 without flow control; the reader waits for
  // port events unless "-forceread:" asks it to read every forceReadTime ms.
  zentor::PortSettings port{zentor::kDefaultBaud, 8, zentor::stop_bits::kOne, zentor::parity_letter::kNone,
                            zentor::flow_control::kNone, false, 10};
  // What "-flashboot", "-romboot", "-informal", "-erasemode:", "-2ms" and "-clearlog" say; the
  // connect time-out comes from `timeout` when the job is prepared.
  zentor::BurnOptions burn = jobBurnDefaults();
  uint8_t onlyEraseAll = 0;
  uint32_t timeout = 60000;   // ms
  uint32_t show = 0;
  std::vector<std::string> onlyBurnList;
};

enum class RunMode {
  MainWindow,  // empty command line
  Service,     // "-server:" with a non-zero peer number (then the job, when job options came first)
  Job,         // at least one job option
  Nothing,     // nothing to do: exit 0
};

struct LaunchPlan {
  RunMode mode = RunMode::Nothing;
  JobOptions job;
  bool hasJob = false;        // a job option was met (before "-server:")
  uint32_t peerNumber = 0;    // "-server:" value
  bool console = false;       // "-console": stdout unbuffered
};

// Above this many arguments (program name included) the command line is ignored.
constexpr size_t kMaxArguments = 4096;

LaunchPlan parseCommandLine(const std::vector<std::string>& argv);

}  // namespace zapp
