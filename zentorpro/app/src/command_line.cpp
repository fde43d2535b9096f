#include "zapp/command_line.hpp"

#include <cctype>
#include <cstring>

namespace zapp {

uint32_t strToU32(const std::string& text, int base) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (base == 16 && i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      i + 2 < n && std::isxdigit(static_cast<unsigned char>(text[i + 2])))
    i += 2;
  uint64_t value = 0;
  bool overflow = false;
  bool any = false;
  for (; i < n; ++i) {
    const char c = text[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else break;
    if (d >= base) break;
    any = true;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    if (value > 0xFFFFFFFFull) overflow = true;
    if (overflow) value = 0xFFFFFFFFull;
  }
  if (!any) return 0;
  if (overflow) return 0xFFFFFFFFu;
  uint32_t v = static_cast<uint32_t>(value);
  return negative ? static_cast<uint32_t>(0u - v) : v;
}

uint32_t strToUInt(const std::string& text) {
  if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') return strToU32(text, 16);
  return strToU32(text, 10);
}

namespace {

enum class Opt {
  Server, Com, Baud, SignalBaud, FlashBoot, RomBoot, Chip, Bin, Informal, EraseMode, TwoMs, Show,
  ClearLog, ForceRead, Timeout, Console, OnlyEraseAll, OnlyBurn,
};

struct OptionRow {
  const char* name;
  Opt opt;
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

std::string lower(const std::string& s) {
  std::string r = s;
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Text after the first ':', trimmed (empty when there is no ':').
std::string valueOf(const std::string& arg) {
  const size_t colon = arg.find(':');
  return colon == std::string::npos ? std::string() : trim(arg.substr(colon + 1));
}

const OptionRow* findOption(const std::string& lowered) {
  // A name that starts the argument wins; no name is a prefix of another, so this is unique.
  for (const OptionRow& row : kOptions)
    if (lowered.compare(0, std::strlen(row.name), row.name) == 0) return &row;
  for (const OptionRow& row : kOptions)
    if (lowered.find(row.name) != std::string::npos) return &row;
  return nullptr;
}

}  // namespace

LaunchPlan parseCommandLine(const std::vector<std::string>& argv) {
  LaunchPlan plan;
  if (argv.size() <= 1) {
    plan.mode = RunMode::MainWindow;
    return plan;
  }
  if (argv.size() > kMaxArguments) return plan;  // Nothing

  JobOptions& job = plan.job;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string lowered = lower(argv[i]);
    const OptionRow* row = findOption(lowered);
    if (!row) continue;
    const std::string value = valueOf(lowered);     // numbers and names read lower-cased
    const std::string rawValue = valueOf(argv[i]);  // paths and image names keep their case
    if (row->jobOption) plan.hasJob = true;
    switch (row->opt) {
      case Opt::Server:
        plan.peerNumber = strToUInt(value);
        if (plan.peerNumber == 0) {
          plan.hasJob = false;
          plan.mode = RunMode::Nothing;
        } else {
          plan.mode = RunMode::Service;
        }
        return plan;  // later arguments are not read
      case Opt::Com: job.comPort = strToU32(value, 10); break;
      case Opt::Baud:
      case Opt::SignalBaud: job.baud = strToU32(value, 10); break;
      case Opt::FlashBoot: job.bootMode = 1; break;
      case Opt::RomBoot: job.bootMode = 0; break;
      case Opt::Chip:
        if (value.find("qx4630") != std::string::npos) job.chip = 0;
        else if (value.find("qx4610") != std::string::npos) job.chip = 1;
        else if (value.find("wifi") != std::string::npos) job.chip = 2;
        break;
      case Opt::Bin: job.binPath = rawValue; break;
      case Opt::Informal: job.formal = 0; break;
      case Opt::EraseMode: job.eraseMode = strToU32(value, 10); break;
      case Opt::TwoMs: job.interval = 2; break;
      case Opt::Show: job.show = 1; break;
      case Opt::ClearLog: job.clearLog = 1; break;
      case Opt::ForceRead:
        job.forceRead = 1;
        job.forceReadTime = strToU32(value, 10);
        break;
      case Opt::Timeout: job.timeout = strToU32(value, 10); break;
      case Opt::Console: plan.console = true; break;
      case Opt::OnlyEraseAll: job.onlyEraseAll = 1; break;
      case Opt::OnlyBurn: job.onlyBurnList.push_back(rawValue); break;
    }
  }
  plan.mode = plan.hasJob ? RunMode::Job : RunMode::Nothing;
  return plan;
}

}  // namespace zapp
