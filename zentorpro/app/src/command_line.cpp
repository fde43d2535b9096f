/*
 * Turns the argument vector into a LaunchPlan. Each argument after the program name is lower-cased
 * and looked up in a fixed option table; arguments that match no name are skipped. An option's
 * value is the trimmed text after its first colon: numbers and names come from the lower-cased
 * copy, paths from the original. A "-server:" argument ends parsing at once and chooses the
 * service mode; otherwise the plan becomes a Job only when some job option was seen, and Nothing
 * when none was.
 */
#include "zapp/command_line.hpp"

#include <cstring>

#include "zentor/case_trim.hpp"
#include "zentor/engine/chip_table.hpp"
#include "zentor/number_text.hpp"

namespace zapp {

namespace {

enum class Opt {
  Server, Com, Baud, SignalBaud, FlashBoot, RomBoot, Chip, Bin, Informal, EraseMode, TwoMs, Show,
  ClearLog, ForceRead, Timeout, Console, OnlyEraseAll, OnlyBurn,
};

struct OptionRow {
  const char* name;
  Opt opt;
  // False for "-server:" and "-console", which alone never make the plan a job.
  bool jobOption;
};

// Table order decides between options that all occur inside one argument.
constexpr OptionRow kOptions[] = {
    {"-server:", Opt::Server, false},       {"-com:", Opt::Com, true},
    {"-baud:", Opt::Baud, true},            {"-signalbaud:", Opt::SignalBaud, true},
    {"-flashboot", Opt::FlashBoot, true},   {"-romboot", Opt::RomBoot, true},
    {"-chip:", Opt::Chip, true},            {"-bin:", Opt::Bin, true},
    {"-informal", Opt::Informal, true},     {"-erasemode:", Opt::EraseMode, true},
    {"-2ms", Opt::TwoMs, true},             {"-show", Opt::Show, true},
    {"-clearlog", Opt::ClearLog, true},     {"-forceread:", Opt::ForceRead, true},
    {"-timeout:", Opt::Timeout, true},      {"-console", Opt::Console, false},
    {"-onlyeraseall", Opt::OnlyEraseAll, true}, {"-onlyburn:", Opt::OnlyBurn, true},
};

// Text after the first ':', trimmed (empty when there is no ':').
std::string valueOf(const std::string& arg) {
  const size_t colon = arg.find(':');
  return colon == std::string::npos ? std::string() : zentor::Trim(arg.substr(colon + 1));
}

// Returns the matching row or null; the prefix pass runs before the substring pass, so a name at
// the start always beats a name buried later in the argument.
const OptionRow* findOption(const std::string& lowered) {
  // A name that starts the argument wins; no name is a prefix of another, so this is unique.
  for (const OptionRow& row : kOptions)
    if (lowered.compare(0, std::strlen(row.name), row.name) == 0) return &row;
  // Second pass: "/x-com:3" has no option at its start but contains "-com:", so it reads as the
  // Com option with value "3".
  for (const OptionRow& row : kOptions)
    if (lowered.find(row.name) != std::string::npos) return &row;
  return nullptr;
}

}  // namespace

LaunchPlan parseCommandLine(const std::vector<std::string>& argv) {
  LaunchPlan plan;
  // With only the program name (or an empty vector) the main window opens.
  if (argv.size() <= 1) {
    plan.mode = RunMode::MainWindow;
    return plan;
  }
  if (argv.size() > kMaxArguments) return plan;  // Nothing

  JobOptions& job = plan.job;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string lowered = zentor::ToLower(argv[i]);
    const OptionRow* row = findOption(lowered);
    if (!row) continue;
    const std::string value = valueOf(lowered);     // numbers and names read lower-cased
    const std::string rawValue = valueOf(argv[i]);  // paths and image names keep their case
    if (row->jobOption) plan.hasJob = true;
    switch (row->opt) {
      case Opt::Server:
        plan.peerNumber = zentor::StrToUInt(value);
        // A zero peer number cancels any job options read before it, so the process does nothing.
        if (plan.peerNumber == 0) {
          plan.hasJob = false;
          plan.mode = RunMode::Nothing;
        } else {
          plan.mode = RunMode::Service;
        }
        return plan;  // later arguments are not read
      case Opt::Com: job.comPort = zentor::StrToU32(value, 10); break;
      case Opt::Baud:
      // Both names write the same field, so the last of them on the line wins.
      case Opt::SignalBaud: job.port.baud = zentor::StrToU32(value, 10); break;
      case Opt::FlashBoot: job.burn.bootMode = zentor::BootMode::kFlashBoot; break;
      case Opt::RomBoot: job.burn.bootMode = zentor::BootMode::kRomBoot; break;
      case Opt::Chip:
        // A chip name the table does not know leaves the chip already set.
        if (auto chip = zentor::ChipFromOption(value)) job.chip = *chip;
        break;
      case Opt::Bin: job.binPath = rawValue; break;
      case Opt::Informal: job.burn.formal = false; break;
      case Opt::EraseMode:
        job.burn.eraseMode = zentor::EraseModeOf(static_cast<int>(zentor::StrToU32(value, 10)));
        break;
      case Opt::TwoMs: job.burn.connectInterval = 2; break;
      case Opt::Show: job.show = 1; break;
      case Opt::ClearLog: job.burn.clearLog = true; break;
      case Opt::ForceRead:
        job.port.forceRead = true;
        job.port.forceReadTime = static_cast<int>(zentor::StrToU32(value, 10));
        break;
      case Opt::Timeout: job.timeout = zentor::StrToU32(value, 10); break;
      case Opt::Console: plan.console = true; break;
      case Opt::OnlyEraseAll: job.onlyEraseAll = 1; break;
      // Each occurrence appends, so repeated or duplicate names all stay in the list.
      case Opt::OnlyBurn: job.onlyBurnList.push_back(rawValue); break;
    }
  }
  // Arguments of only "-console" give Nothing, since that option sets the console flag but no job.
  plan.mode = plan.hasJob ? RunMode::Job : RunMode::Nothing;
  return plan;
}

}  // namespace zapp
