// The command line and the job it prepares, on real files. The input is the arguments after the
// program's name, NUL-separated, up to an empty one; what follows it is written as the file
// "pkg" of a scratch folder, and '@' in an argument stands for that folder (which also holds
// "dir", a folder, and "fifo"). The plan is checked for what the run modes promise, the job
// against the files themselves.
#include <algorithm>
#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_scratch.hpp"
#include "zapp/command_line.hpp"
#include "zapp/engine_setup.hpp"
#include "zentor/case_trim.hpp"
#include "zentor/engine/chip_table.hpp"
#include "zentor/package.hpp"

using namespace zapp;

namespace {

bool OneLine(const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; }

bool SamePlan(const LaunchPlan& a, const LaunchPlan& b) {
  const JobOptions &x = a.job, &y = b.job;
  return a.mode == b.mode && a.hasJob == b.hasJob && a.peerNumber == b.peerNumber && a.console == b.console &&
         x.chip == y.chip && x.binPath == y.binPath && x.comPort == y.comPort && x.port == y.port &&
         x.burn.bootMode == y.burn.bootMode && x.burn.eraseMode == y.burn.eraseMode &&
         x.burn.formal == y.burn.formal && x.burn.connectInterval == y.burn.connectInterval &&
         x.burn.clearLog == y.burn.clearLog && x.onlyEraseAll == y.onlyEraseAll && x.timeout == y.timeout &&
         x.show == y.show && x.onlyBurnList == y.onlyBurnList;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zfuzz::Scratch& scratch = zfuzz::Scratch::get();
  std::vector<std::string> argv{"zentorpro"};
  size_t pos = 0;
  bool ended = false;
  while (pos < size && !ended) {
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data + pos, 0, size - pos));
    const size_t end = nul ? static_cast<size_t>(nul - data) : size;
    std::string arg(reinterpret_cast<const char*>(data + pos), end - pos);
    pos = end + 1;
    if (arg.empty()) {
      ended = true;
      break;
    }
    for (size_t at = arg.find('@'); at != std::string::npos; at = arg.find('@', at + scratch.dir().size()))
      arg.replace(at, 1, scratch.dir());
    argv.push_back(std::move(arg));
  }
  pos = std::min(pos, size);
  scratch.write("pkg", data + pos, size - pos);

  const LaunchPlan plan = parseCommandLine(argv);
  if (argv.size() == 1 && plan.mode != RunMode::MainWindow) zfuzz::Fail();
  if (argv.size() > kMaxArguments && (plan.mode != RunMode::Nothing || plan.hasJob)) zfuzz::Fail();
  if (plan.mode == RunMode::Service && plan.peerNumber == 0) zfuzz::Fail();
  if (plan.mode == RunMode::Job && !plan.hasJob) zfuzz::Fail();

  // Nothing after the service's argument is read.
  if (plan.mode == RunMode::Service && argv.size() < kMaxArguments) {
    std::vector<std::string> more = argv;
    more.push_back("-com:7");
    if (!SamePlan(parseCommandLine(more), plan)) zfuzz::Fail();
  }
  if (!plan.hasJob) return 0;

  const JobOptions& o = plan.job;
  const PreparedJob j = prepareJob(o);
  for (const std::string& m : j.messages)
    if (!OneLine(m)) zfuzz::Fail();
  if (!zentor::ChipHasEngine(o.chip)) {
    if (j.code != exit_code::kNoEngine) zfuzz::Fail();
    return 0;
  }
  const EngineSetup& s = j.setup;
  if (!zentor::ChipBurnsPackage(o.chip)) {
    const bool usable = zfuzz::RegularSize(o.binPath) > 0;
    if (j.code != (usable ? 0 : kUnusableImageCode)) zfuzz::Fail();
    if (usable && s.fileAt0 != o.binPath) zfuzz::Fail();
    return 0;
  }

  // The package as the job should see it: no image (or none -onlyburn names) is 52, an entry
  // outside its file 16, else the list is the package's.
  zentor::BinList own;
  std::string name;
  zentor::ParseFirmwarePackage(o.binPath, own, name);
  bool selected = o.onlyBurnList.empty() || o.onlyEraseAll;
  for (const std::string& want : o.onlyBurnList)
    for (const zentor::BinInfo& b : own)
      if (b.type != zentor::image_type::kLoader && zentor::EqualsIgnoringAsciiCase(b.name, want)) selected = true;
  const int want = own.empty() || !selected ? exit_code::kNoImage : zfuzz::AllInside(own) ? 0 : kUnusableImageCode;
  if (j.code != want) zfuzz::Fail();
  if (want == 0) {
    if (s.binList != own || s.port != o.port || s.comPort != static_cast<int>(o.comPort) ||
        !s.options.autoBurn || !s.options.closeOwnerWhenDone || s.burnFile != o.binPath)
      zfuzz::Fail();
  }
  return 0;
}
