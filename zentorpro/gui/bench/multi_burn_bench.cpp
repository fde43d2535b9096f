// Parallel jig burning through the multiple-burn controller: one port's burn time against N
// ports' burning at once, in one run.
//
// Boards run in their own simulator processes, paced at the line rate, so the getrusage figures
// are the host's alone. Each N is timed from the simultaneous insert of its N boards to the
// controller's passed count reaching N. Figures:
//   T1/TN       aggregate efficiency: 1.0 means N ports cost no more wall time than one
//   line eff    (B x 10 / R) / TN per port, B the bytes burned per board (loader + image)
//   spread      last board's finish minus the first one's (board time stamps)
//   CPU ms/MiB  host user+system time per MiB burned over all ports
//   UI delay    largest time from an engine report's posting to its handling
//   sim CPU s   the simulators' user+system time over the run, all boards together (they sleep
//               until an answer is due; a large figure means they compete with the host)
// Compare ratios of the same run, not absolute times.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zgui/multi_burn_controller.hpp"
#include "zgui/pumped_ui_queue.hpp"
#include "zguitest/jig_rig.hpp"
#include "zguitest/multi_fakes.hpp"

using namespace zgui;
using namespace zguitest;
using namespace std::chrono_literals;

namespace {

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// User+system seconds of this process's children so far (the board simulators), from /proc.
double childCpuSeconds() {
  const long tick = ::sysconf(_SC_CLK_TCK);
  const pid_t self = ::getpid();
  double total = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) continue;
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    std::istringstream in(stat.substr(close + 2));
    std::string state;
    long ppid = 0, skip = 0;
    unsigned long long utime = 0, stime = 0;
    in >> state >> ppid;
    for (int i = 0; i < 9; ++i) in >> skip;
    in >> utime >> stime;
    if (in && ppid == self) total += static_cast<double>(utime + stime) / static_cast<double>(tick);
  }
  ::closedir(d);
  return total;
}

struct Mode {
  const char* name;
  int forceRead, forceReadTime;
};

struct Result {
  bool ok = false;
  double seconds = 0, spread = 0, cpu = 0, uiDelayMs = 0, simCpu = 0;
  size_t bytesPerBoard = 0;
};

Result runJig(uint32_t rate, size_t imageSize, int n, const Mode& mode) {
  Result r;
  HomeDir home;
  JigRig rig(imageSize, 0);
  // Loader and the one image only.
  rig.list.resize(2);
  for (int com = 1; com <= n; ++com)
    rig.board(com, {"--start-removed", "--chip-code", "33", "--pace", "--reply-delay", "5"});
  ztest::TempDir logDir;
  ScriptedPrompter prompter;
  FakeTimers timers;
  PumpedUiQueue queue;
  MultiBurnSettings s;
  s.binList = rig.list;
  s.offeredLine.baud = rate;
  s.port.forceRead = mode.forceRead != 0;
  s.port.forceReadTime = mode.forceReadTime;
  s.options.confirmSleepTimeout = 20;
  s.options.confirmWaitTimeout = 2000;
  MultiBurnController::Deps d;
  d.prompter = &prompter;
  d.timers = &timers;
  d.queue = &queue;
  d.logFolder = logDir.path();
  {
    MultiBurnController ctl(d, s);
    ctl.createCells(static_cast<uint32_t>(n));
    ctl.initDialog();
    ctl.onConnectAll();
    if (!queue.pumpUntil([&] { return ctl.jig().state == JigStateMachine::Ready; }, 30s)) return r;
    const double cpu0 = cpuSeconds();
    const double sim0 = childCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (int com = 1; com <= n; ++com) rig.at(com).command("insert");
    r.ok = queue.pumpUntil([&] { return ctl.jig().totalPassed == static_cast<uint32_t>(n); }, 600s);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu = cpuSeconds() - cpu0;
    r.simCpu = childCpuSeconds() - sim0;
    r.uiDelayMs = static_cast<double>(queue.maxDelay().count()) / 1000.0;
    ctl.onDisconnectAll();
  }
  double first = 1e18, last = 0;
  for (int com = 1; com <= n && r.ok; ++com) {
    auto got = rig.received(com);
    if (got.size() != 2 || got[1] != rig.images[1]) r.ok = false;
    const double end = rig.burnInterval(com).second;
    first = std::min(first, end);
    last = std::max(last, end);
  }
  r.spread = last - first;
  r.bytesPerBoard = rig.images[0].size() + rig.images[1].size();
  return r;
}

void series(uint32_t rate, size_t imageSize, const std::vector<int>& counts, const Mode& mode) {
  std::printf("\nline %u, image %zu KiB, %s\n", rate, imageSize / 1024, mode.name);
  std::printf("%4s %9s %7s %9s %9s %11s %10s %10s\n", "N", "TN s", "T1/TN", "line eff", "spread s", "CPU ms/MiB",
              "UI max ms", "sim CPU s");
  double t1 = 0;
  for (int n : counts) {
    const Result r = runJig(rate, imageSize, n, mode);
    if (!r.ok) {
      std::printf("%4d  failed\n", n);
      continue;
    }
    if (n == counts.front()) t1 = r.seconds;
    const double lineEff = (static_cast<double>(r.bytesPerBoard) * 10.0 / rate) / r.seconds;
    const double mib = static_cast<double>(r.bytesPerBoard) * n / (1024.0 * 1024.0);
    std::printf("%4d %9.2f %7.2f %9.2f %9.2f %11.1f %10.1f %10.2f\n", n, r.seconds, t1 / r.seconds, lineEff,
                r.spread, r.cpu * 1000.0 / mib, r.uiDelayMs, r.simCpu);
    std::fflush(stdout);
  }
}

}  // namespace

int main() {
  ::setenv("ZENTOR_TIME_SCALE", "0.01", 0);
  const Mode poll10{"polling every 10 ms (cell default)", 1, 10};
  const Mode poll1{"polling every 1 ms", 1, 1};
  const Mode event{"event mode", 0, 10};
  const std::vector<int> grid{1, 8, 16, 32, 64};
  series(921600, 256 * 1024, grid, poll10);
  series(115200, 64 * 1024, grid, poll10);
  series(921600, 256 * 1024, {1, 8}, poll1);
  series(921600, 256 * 1024, {1, 8}, event);
  return 0;
}
