#pragma once
// Simulated boards on COM links of a private ports folder and a firmware package (a loader
// and two images), for the panel and multiple-burn runs over real frame engines.
#include <dirent.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "enginetest/engine_rig.hpp"
#include "pkggen/pkg_builder.hpp"
#include "zentor/package.hpp"
#include "ztest/ports_dir.hpp"

namespace zguitest {

using enginetest::SimBoard;

// Threads of this process now.
inline size_t threadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Threads now, after one thread has come and gone (a sanitizer runtime starts a helper thread
// of its own at the first thread start).
inline size_t baselineThreadCount() {
  std::thread([] {}).join();
  return threadCount();
}

class JigRig {
 public:
  explicit JigRig(size_t appSize = 40000, size_t nvSize = 30000) {
    pkggen::PkgBuilder b(1);
    b.add(pkggen::Image{"loader.bin", 0, 0, 0, pkggen::LoaderBytes(0x21, 64, 1500), 0, 1, {}});
    b.add(pkggen::Image{"app.bin", 1, 0x10000, 0x20000, {}, appSize, 11, {}});
    b.add(pkggen::Image{"nv.bin", 13, 0x80000, 0x10000, {}, nvSize, 12, {}});
    pkgPath = dir.file("fw.fwpkg");
    b.write(pkgPath);
    for (size_t i = 0; i < 3; ++i) images.push_back(b.imageBytes(i));
    std::string name;
    zentor::ParseFirmwarePackage(pkgPath, list, name);
  }
  ~JigRig() {
    boards.clear();
  }

  SimBoard& board(int com, std::vector<std::string> args = {}) {
    const std::string work = dir.file("board" + std::to_string(com));
    std::filesystem::create_directories(work);
    boards[com] = std::make_unique<SimBoard>(com, ports.path(), args, work);
    return *boards[com];
  }
  SimBoard& at(int com) { return *boards.at(com); }

  // Received files of a board, in transfer order.
  std::vector<std::vector<uint8_t>> received(int com) {
    std::vector<std::vector<uint8_t>> out;
    for (auto& e : at(com).events("transfer_done")) out.push_back(enginetest::ReadFile(e.get("file")));
    return out;
  }
  // Monotonic seconds of a board's first transfer start and last transfer end.
  std::pair<double, double> burnInterval(int com) {
    auto starts = at(com).events("transfer_start");
    auto ends = at(com).events("transfer_done");
    if (starts.empty() || ends.empty()) return {0, 0};
    return {starts.front().t(), ends.back().t()};
  }

  ztest::TempDir dir;
  ztest::PortsDir ports;
  std::string pkgPath;
  zentor::BinList list;
  std::vector<std::vector<uint8_t>> images;
  std::map<int, std::unique_ptr<SimBoard>> boards;
};

}  // namespace zguitest
