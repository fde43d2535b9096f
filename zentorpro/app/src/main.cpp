// zentorpro: the main window, a command-line burn job, or the service a peer program drives.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zapp/command_line.hpp"
#include "zapp/crash_handler.hpp"
#include "zapp/engine_adapter.hpp"
#include "zapp/service_loop.hpp"
#include "zapp/std_streams.hpp"
#include "zapp/window_modes.hpp"

namespace {

// Headless jobs need no display; shown jobs without one return kNoDisplayExit untruncated. Other
// results pass through exitStatus, so the -3 "no result" code becomes 253.
int runJob(const zapp::JobOptions& job, int& argc, char** argv) {
  if (!job.show) return zapp::exitStatus(zapp::runHeadlessJob(job));
  if (!zapp::displayAvailable()) {
    zapp::stderrLine(zapp::kNoDisplayLine);
    return zapp::kNoDisplayExit;
  }
  return zapp::exitStatus(zapp::runShownJob(job, argc, argv));
}

}  // namespace

int main(int argc, char** argv) {
  // Done first, so writes to a reader that has gone away fail with an error instead of killing the
  // process.
  zapp::ignoreSigpipe();
  zapp::initCrashHandler();

  std::vector<std::string> args(argv, argv + argc);
  const zapp::LaunchPlan plan = zapp::parseCommandLine(args);
  // Unbuffered, so each write on stdout appears as it is made.
  if (plan.console) std::setvbuf(stdout, nullptr, _IONBF, 0);

  switch (plan.mode) {
    case zapp::RunMode::MainWindow:
      if (!zapp::displayAvailable()) {
        zapp::stderrLine(zapp::kNoDisplayLine);
        return zapp::kNoDisplayExit;
      }
      return zapp::runMainWindowMode(argc, argv);
    case zapp::RunMode::Nothing:
      return 0;
    case zapp::RunMode::Service:
      zapp::installStopSignals();
      zapp::runService(plan.peerNumber, zapp::realServiceEngineFactory());
      // Only job options placed before "-server:" reach here, because parsing stops at it; a stop
      // signal skips the job.
      if (plan.hasJob && !zapp::stopRequested()) return runJob(plan.job, argc, argv);
      return 0;
    case zapp::RunMode::Job:
      zapp::installStopSignals();
      return runJob(plan.job, argc, argv);
  }
  return 0;
}
