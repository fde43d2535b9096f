// Our YMODEM senders against an independent receiver: lrzsz's rb behind socat.
#include <gtest/gtest.h>

#include "base_engine.hpp"
#include "enginetest/engine_rig.hpp"
#include "pkggen/pkg_builder.hpp"
#include "zentor/engine/wifi_burn_ctrl.hpp"
#include "ztest/ports_dir.hpp"

namespace enginetest {
namespace {

constexpr int kCom = 9;

struct RbPeer {
  explicit RbPeer(const TempDir& dir, ztest::PortsDir& ports) : recv(dir.file("yrecv")) {
    std::filesystem::create_directories(recv);
    const std::string link = dir.file("ttyYM");
    rb = std::make_unique<ztest::RbBehindSocat>(link, recv);
    ok = rb->ok();
    if (ok) ports.link(kCom, link);
  }
  std::string recv;
  std::unique_ptr<ztest::RbBehindSocat> rb;
  bool ok = false;
};

class RbCase : public ::testing::TestWithParam<size_t> {
 protected:
  ztest::PortsDir ports;
  TempDir dir;
};

// The base sender sends a whole file; rb keeps the header's length, so the all-zero block
// after a file of n x 1024 bytes is harmless.
class BaseSenderToRb : public RbCase {};

TEST_P(BaseSenderToRb, FileArrivesIntact) {
  const size_t size = GetParam();
  auto bytes = pkggen::SeededBytes(size, static_cast<uint32_t>(size));
  const std::string src = dir.file("image_" + std::to_string(size) + ".bin");
  WriteFile(src, bytes);
  RbPeer rb(dir, ports);
  ASSERT_TRUE(rb.ok);
  BaseEngine eng;
  eng.Run([&] {
    eng.comPort = kCom;
    eng.portSettings.forceRead = 0;
    eng.timeoutScale = 1.0;  // rb answers EOT after about two seconds
  });
  ASSERT_TRUE(eng.OpenPort());
  eng.PrepareSend(src);
  ASSERT_EQ(eng.StartBurn(), 0);
  EXPECT_EQ(eng.BurnState(), 9);
  auto until = Clock::now() + 20s;
  bool sawTransfer = false;
  while (Clock::now() < until) {
    int s = eng.BurnState();
    if (s >= 10) sawTransfer = true;
    if (sawTransfer && s == 7) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(eng.BurnState(), 7);
  EXPECT_EQ(rb.rb->exitCode(5s), 0);
  EXPECT_EQ(ReadFile(rb.recv + "/image_" + std::to_string(size) + ".bin"), bytes);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BaseSenderToRb, ::testing::Values(1, 1023, 1024, 200001));

// The frame engine's sender sends an image range out of a package; it ends in state 15,
// waiting for a reply that rb never sends.
class FrameSenderToRb : public RbCase {};

TEST_P(FrameSenderToRb, PackageRangeArrivesIntact) {
  const size_t size = GetParam();
  pkggen::PkgBuilder b(1);
  b.add(pkggen::Image{"first.bin", 1, 0, 0, {}, 700, 3, {}});
  b.add(pkggen::Image{"range.bin", 1, 0x1000, 0, {}, size, 5, {}});
  const std::string pkg = dir.file("fw.fwpkg");
  b.write(pkg);
  zentor::BinList list;
  std::string pkgName;
  ASSERT_TRUE(zentor::ParseFirmwarePackage(pkg, list, pkgName).empty());
  ASSERT_EQ(list.size(), 2u);
  RbPeer rb(dir, ports);
  ASSERT_TRUE(rb.ok);
  zentor::WifiBurnCtrl eng;
  eng.Run([&] {
    eng.comPort = kCom;
    eng.portSettings.forceRead = 0;
    eng.timeoutScale = 1.0;
  });
  ASSERT_TRUE(eng.OpenPort());
  // As after the board accepted the image command of row 1: waiting for 'C'.
  eng.Run([&] {
    eng.binList = {list[1]};
    eng.commandList = {"\n"};
    eng.commandTypes = {zentor::kCmdTransfer};
    eng.commandIndex = 1;
    eng.boardConnected = 1;
    eng.burnFilePath = pkg;
    eng.SetState(9);
    eng.RestartStateTimer();
  });
  auto until = Clock::now() + 20s;
  while (Clock::now() < until && eng.BurnState() != 15) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(eng.BurnState(), 15);
  EXPECT_EQ(rb.rb->exitCode(5s), 0);
  EXPECT_EQ(ReadFile(rb.recv + "/range.bin"), b.imageBytes(1));
  eng.Shutdown();
}

INSTANTIATE_TEST_SUITE_P(Sizes, FrameSenderToRb, ::testing::Values(5, 1024, 2048, 3000));

}  // namespace
}  // namespace enginetest
