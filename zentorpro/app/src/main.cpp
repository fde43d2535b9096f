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

namespace {

bool displayAvailable() {
  for (const char* v : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* s = std::getenv(v);
    if (s && *s) return true;
  }
  return false;
}

int runJob(const zapp::JobOptions& job) {
  if (job.show) {
    if (!displayAvailable())
      zapp::stderrLine("zentorpro: -show: no display, running the job without its window");
    else
      zapp::stderrLine("zentorpro: -show: the job window is not part of this build, running "
                       "the job without it");
  }
  return zapp::exitStatus(zapp::runHeadlessJob(job));
}

}  // namespace

int main(int argc, char** argv) {
  zapp::ignoreSigpipe();
  zapp::initCrashHandler();

  std::vector<std::string> args(argv, argv + argc);
  const zapp::LaunchPlan plan = zapp::parseCommandLine(args);
  if (plan.console) std::setvbuf(stdout, nullptr, _IONBF, 0);

  switch (plan.mode) {
    case zapp::RunMode::MainWindow:
      zapp::stderrLine("zentorpro: the main window is not part of this build; "
                       "run a job with options such as -com:<n> -bin:<file>");
      return 2;
    case zapp::RunMode::Nothing:
      return 0;
    case zapp::RunMode::Service:
      zapp::installStopSignals();
      zapp::runService(plan.peerNumber, zapp::realServiceEngineFactory());
      if (plan.hasJob && !zapp::stopRequested()) return runJob(plan.job);
      return 0;
    case zapp::RunMode::Job:
      zapp::installStopSignals();
      return runJob(plan.job);
  }
  return 0;
}
