// Burn efficiency on a paced simulated line, beside lrzsz's sb on the same line, in one run.
//
// efficiency = (payload bytes x 10 / baud) / elapsed, elapsed taken by the board: from the 'C'
// that started the transfer to its ACK of the closing block (sb: of the end-of-batch block).
// Ratios taken in one run cancel machine load; compare them, not absolute times. Each figure is
// the median of three runs.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "enginetest/engine_rig.hpp"
#include "pkggen/pkg_builder.hpp"
#include "zentor/engine/wifi_burn_ctrl.hpp"
#include "zentor/package.hpp"
#include "ztest/ports_dir.hpp"

using namespace enginetest;

namespace {

constexpr int kCom = 3;

// Seconds between the 'C' that the header answered and the ACK of the closing block.
double TransferSeconds(const SimBoard& sim) {
  double lastC = -1, header = -1, closing = -1;
  for (auto& e : sim.events()) {
    if (header < 0 && e.ev() == "c_offer") lastC = e.t();
    if (header < 0 && e.ev() == "header") header = e.t();
    if (header >= 0 && closing < 0 && e.ev() == "closing_ack") closing = e.t();
  }
  if (lastC < 0 || closing < 0) return -1;
  return closing - lastC;
}

struct Mode {
  const char* name;
  int forceRead;
  int forceReadTime;
};

// One image of n bytes burned by the frame engine; returns the transfer's efficiency.
double EngineRun(uint32_t baud, size_t n, const Mode& mode, int blockDelayMs) {
  ztest::PortsDir ports;
  TempDir dir;
  SimBoard sim(kCom, ports.path(),
               {"--pace", "--block-delay", std::to_string(blockDelayMs), "--reply-delay", "5"}, dir.path());
  pkggen::PkgBuilder b(1);
  b.add(pkggen::Image{"bench.bin", 1, 0x10000, 0, {}, n, 42, {}});
  const std::string pkg = dir.file("bench.fwpkg");
  b.write(pkg);
  zentor::BinList list;
  std::string name;
  zentor::ParseFirmwarePackage(pkg, list, name);
  RecordingSink sink;
  sink.progress = false;
  zentor::WifiBurnCtrl e;
  e.SetSink(&sink);
  zentor::PortSettings offered;
  offered.baud = baud;
  e.SetOfferedLine(offered);
  e.Run([&] {
    e.comPort = kCom;
    e.portSettings.forceRead = mode.forceRead;
    e.portSettings.forceReadTime = mode.forceReadTime;
    e.burnOptions.autoBurn = 1;
  });
  e.SetBinList(list);
  if (!e.OpenPort()) return -1;
  e.StartConnecting();
  bool ok = sink.waitResult(0, std::chrono::seconds(120));
  e.Shutdown();
  sim.stop();
  if (const char* keep = std::getenv("ZENTOR_BENCH_TRANSCRIPT"))
    std::filesystem::copy_file(dir.file("transcript.jsonl"), keep, std::filesystem::copy_options::overwrite_existing);
  if (!ok || ReadFile(sim.events("transfer_done").at(0).get("file")) != b.imageBytes(0)) return -1;
  const double t = TransferSeconds(sim);
  return t > 0 ? (static_cast<double>(n) * 10.0 / baud) / t : -1;
}

// lrzsz's sb -k into the same board's receive path over the same paced line.
double SbRun(uint32_t baud, size_t n) {
  TempDir dir;
  const std::string file = dir.file("bench.bin");
  WriteFile(file, pkggen::SeededBytes(n, 42));
  const std::string link = dir.file("ttySB");
  Child socat({"socat", "-d", "-d", "pty,raw,echo=0,link=" + link, "SYSTEM:exec sb --ymodem -k " + file});
  if (!WaitPath(link)) return -1;
  SimBoard sim({"--personality", "receiver", "--open", link, "--pace", "--baud", std::to_string(baud),
                "--c-interval", "1000"},
               dir.path());
  auto until = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < until && sim.events("closing_ack").empty()) std::this_thread::sleep_for(20ms);
  sim.stop();
  auto done = sim.events("transfer_done");
  if (done.empty() || ReadFile(done[0].get("file")) != pkggen::SeededBytes(n, 42)) return -1;
  const double t = TransferSeconds(sim);
  return t > 0 ? (static_cast<double>(n) * 10.0 / baud) / t : -1;
}

// Loader and two images, from StartConnecting to result 0 (fixed waits included).
double WholeBurn(uint32_t baud) {
  ztest::PortsDir ports;
  TempDir dir;
  SimBoard sim(kCom, ports.path(), {"--pace", "--chip-code", "33", "--reply-delay", "5"}, dir.path());
  pkggen::PkgBuilder b(2);
  b.add(pkggen::Image{"loader.bin", 0, 0, 0, pkggen::LoaderBytes(33, 64, 16384), 0, 1, {}});
  b.add(pkggen::Image{"app.bin", 1, 0x10000, 0x20000, {}, 131072, 2, {}});
  b.add(pkggen::Image{"nv.bin", 1, 0x80000, 0x10000, {}, 65536, 3, {}});
  const std::string pkg = dir.file("whole.fwpkg");
  b.write(pkg);
  zentor::BinList list;
  std::string name;
  zentor::ParseFirmwarePackage(pkg, list, name);
  RecordingSink sink;
  zentor::WifiBurnCtrl e;
  e.SetSink(&sink);
  zentor::PortSettings offered;
  offered.baud = baud;
  e.SetOfferedLine(offered);
  e.Run([&] {
    e.comPort = kCom;
    e.portSettings.forceRead = 0;
    e.burnOptions.autoBurn = 1;
  });
  e.SetBinList(list);
  if (!e.OpenPort()) return -1;
  auto start = Clock::now();
  e.StartConnecting();
  bool ok = sink.waitResult(0, std::chrono::seconds(120));
  auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  e.Shutdown();
  if (!ok) return -1;
  const double bytes = 16384 + 131072 + 65536;
  return (bytes * 10.0 / baud) / elapsed;
}

// Median of three runs: pseudo-terminal delivery runs through kernel work queues, so a loaded
// machine adds stalls of tens of milliseconds now and then.
template <class F>
double Median3(F run) {
  double v[3] = {run(), run(), run()};
  std::sort(v, v + 3);
  return v[1];
}

}  // namespace

int main(int argc, char** argv) {
  // Transcripts and files on tmpfs: a disk under load can stall the simulator's writes.
  if (!std::getenv("TMPDIR") && std::filesystem::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
  // "engine_burn_bench once BAUD BYTES" runs one event-driven transfer (for profiling).
  if (argc == 4 && std::string(argv[1]) == "once") {
    std::printf("%.3f\n", EngineRun(static_cast<uint32_t>(std::atoi(argv[2])), std::atoi(argv[3]), {"event", 0, 10}, 0));
    return 0;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Mode modes[] = {{"event-driven", 0, 10}, {"poll 10 ms", 1, 10}, {"poll 1 ms", 1, 1}};
  struct Line {
    uint32_t baud;
    size_t n;
  };
  std::printf("burn efficiency on a paced simulated line (payload x 10 / baud / elapsed)\n");
  for (Line l : {Line{115200, 64 * 1024}, Line{921600, 256 * 1024}}) {
    const double sb = Median3([&] { return SbRun(l.baud, l.n); });
    std::printf("\n%u baud, %zu bytes\n", l.baud, l.n);
    std::printf("  %-28s %6.3f\n", "sb --ymodem -k", sb);
    for (int delay : {0, 3}) {
      for (const Mode& m : modes) {
        const double eff = Median3([&] { return EngineRun(l.baud, l.n, m, delay); });
        std::printf("  engine %-13s block delay %d ms  %6.3f   ratio to sb %5.3f\n", m.name, delay, eff,
                    sb > 0 && eff > 0 ? eff / sb : 0.0);
      }
    }
  }
  const double whole = Median3([] { return WholeBurn(921600); });
  std::printf("\nwhole burn at 921600 (loader 16 KiB + 128 KiB + 64 KiB, from connect to result 0): %6.3f\n",
              whole);
  return 0;
}
