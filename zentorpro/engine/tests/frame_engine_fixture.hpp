#pragma once
// A frame engine wired to a recording sink and a log view, talking to the simulated board on
// COM7 of a private ports folder.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base_engine.hpp"
#include "enginetest/engine_rig.hpp"
#include "pkggen/pkg_builder.hpp"
#include "zentor/engine/wifi_burn_ctrl.hpp"
#include "zentor/package.hpp"
#include "ztest/ports_dir.hpp"

namespace enginetest {

constexpr int kCom = 7;
constexpr uint8_t kChip = 0x21;

class FrameEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every change of the log view wakes WaitView (the engine writes it on its worker).
    view.setObserver([this](zentor::LogViewModel::Change, const std::string&) {
      { std::lock_guard<std::mutex> lk(viewMu); }
      viewChanged.notify_all();
    });
  }
  void TearDown() override {
    if (eng) eng->Shutdown();
    eng.reset();
    if (sim) sim->stop();
  }

  void StartBoard(std::vector<std::string> args) {
    sim = std::make_unique<SimBoard>(kCom, ports.path(), args, dir.path());
  }

  // Engine on COM7 in event mode, offering offeredLine; `config` runs on the worker before the
  // port opens.
  void MakeEngine(const std::function<void(zentor::WifiBurnCtrl&)>& config = {}) {
    eng = std::make_unique<zentor::WifiBurnCtrl>();
    eng->SetSink(&sink);
    eng->SetLogView(&view);
    eng->SetOfferedLine(offeredLine);
    eng->Run([&] {
      eng->comPort = kCom;
      eng->portSettings.forceRead = 0;
      eng->portSettings.forceReadTime = 10;
      // A busy test machine must not make a burned board look removed.
      eng->burnOptions.confirmWaitTimeout = 1000;
      eng->burnOptions.confirmSleepTimeout = 20;
      if (config) config(*eng);
    });
  }

  bool Open() { return eng->OpenPort(); }

  // MakeEngine(config) with the list, then the port opened and connecting started; false when
  // the port did not open.
  bool StartEngine(const zentor::BinList& list,
                   const std::function<void(zentor::WifiBurnCtrl&)>& config = {}) {
    MakeEngine(config);
    eng->SetBinList(list);
    if (!Open()) return false;
    eng->StartConnecting();
    return true;
  }

  // Waits until the engine is in state s.
  bool WaitState(int s, std::chrono::milliseconds timeout = 10s) {
    auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      if (eng->BurnState() == s) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // The base engine on COM7 sending the file at path to the board.
  static void StartBaseSend(BaseEngine& e, const std::string& path) {
    e.Run([&] {
      e.comPort = kCom;
      e.portSettings.forceRead = 0;
    });
    ASSERT_TRUE(e.OpenPort());
    e.PrepareSend(path);
    ASSERT_EQ(e.StartBurn(), 0);
  }

  // Waits until the engine's log buffer holds `text`.
  bool WaitLog(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      if (eng->LogText().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // Waits until the log view holds `text` (checked now and at each change of the view).
  bool WaitView(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lk(viewMu);
    return viewChanged.wait_for(lk, timeout, [&] { return view.text().find(text) != std::string::npos; });
  }

  // Loader + two images (3000 and 5000 bytes at package offsets), written and read back.
  zentor::BinList Package(int version, uint8_t loaderChip = kChip, size_t loaderSize = 1500) {
    pkggen::PkgBuilder b(version);
    if (version == 2) b.name("pkg-v2");
    b.add(pkggen::Image{"loader.bin", 0, 0, 0, pkggen::LoaderBytes(loaderChip, 64, loaderSize), 0, 1, {}});
    b.add(pkggen::Image{"app.bin", 1, 0x10000, 0x1001, {}, 3000, 11, {}});
    b.add(pkggen::Image{"nv.bin", 13, 0x80000, 0x2000, {}, 5000, 12, {}});
    pkgPath = dir.file("fw.fwpkg");
    b.write(pkgPath);
    images = {b.imageBytes(0), b.imageBytes(1), b.imageBytes(2)};
    zentor::BinList list;
    std::string name;
    auto msgs = zentor::ParseFirmwarePackage(pkgPath, list, name);
    EXPECT_TRUE(msgs.empty());
    return list;
  }

  // Received files of the board, in transfer order.
  std::vector<std::vector<uint8_t>> Received() const {
    std::vector<std::vector<uint8_t>> out;
    for (auto& e : sim->events("transfer_done")) out.push_back(ReadFile(e.get("file")));
    return out;
  }

  ztest::PortsDir ports;
  TempDir dir;
  RecordingSink sink;
  zentor::LogViewModel view;
  std::mutex viewMu;
  std::condition_variable viewChanged;
  std::unique_ptr<SimBoard> sim;
  std::unique_ptr<zentor::WifiBurnCtrl> eng;
  // The line the engine's ROM-boot connect offers (set before MakeEngine).
  zentor::PortSettings offeredLine;
  std::string pkgPath;
  std::vector<std::vector<uint8_t>> images;
};

}  // namespace enginetest
