// Both YMODEM senders, byte-exact over a pseudo-terminal: image sizes around the block edges,
// the last-block rules and the header name.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "base_engine.hpp"
#include "frame_engine_fixture.hpp"

namespace enginetest {
namespace {

class FrameSenderSizes : public FrameEngineTest, public ::testing::WithParamInterface<size_t> {};

// The frame sender judges block 1 by its size alone and ends later blocks at the range end.
TEST_P(FrameSenderSizes, RangeArrivesWithItsBlockCount) {
  const size_t n = GetParam();
  StartBoard({"--chip-code", std::to_string(kChip)});
  pkggen::PkgBuilder b(2);
  b.add(pkggen::Image{"img.bin", 1, 0x4000, 0, {}, n, static_cast<uint32_t>(n), {}});
  pkgPath = dir.file("one.fwpkg");
  b.write(pkgPath);
  zentor::BinList list;
  std::string name;
  ASSERT_TRUE(zentor::ParseFirmwarePackage(pkgPath, list, name).empty());
  ASSERT_TRUE(StartEngine(list, [&](zentor::WifiBurnCtrl& e) { e.burnOptions.autoBurn = 1; }));
  ASSERT_TRUE(sink.waitResult(0)) << eng->LogText();
  auto done = sim->events("transfer_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(ReadFile(done[0].get("file")), b.imageBytes(0));
  const size_t blocks = n == 1024 ? 2 : (n + 1023) / 1024;
  EXPECT_EQ(static_cast<size_t>(done[0].num("received")), blocks * 1024);
  EXPECT_EQ(done[0].num("repeats"), 0);
  EXPECT_EQ(sim->events("header")[0].get("size_text"), std::to_string(n));
}

INSTANTIATE_TEST_SUITE_P(Sizes, FrameSenderSizes,
                         ::testing::Values(1, 127, 128, 129, 1023, 1024, 1025, 2048, 3000));

class BaseSenderSizes : public FrameEngineTest, public ::testing::WithParamInterface<size_t> {};

// The base sender ends on a short read: a file of n x 1024 bytes gets one all-zero block.
TEST_P(BaseSenderSizes, FileArrivesWithItsBlockCount) {
  const size_t n = GetParam();
  StartBoard({"--phase", "run", "--no-reply"});
  auto bytes = pkggen::SeededBytes(n, 99);
  const std::string path = dir.file("file.bin");
  WriteFile(path, bytes);
  BaseEngine e;
  ASSERT_NO_FATAL_FAILURE(StartBaseSend(e, path));
  ASSERT_TRUE(sim->waitEvent("transfer_done")) << e.LogText();
  auto done = sim->events("transfer_done");
  EXPECT_EQ(ReadFile(done[0].get("file")), bytes);
  EXPECT_EQ(static_cast<size_t>(done[0].num("received")), (n / 1024 + 1) * 1024);
  EXPECT_EQ(sim->events("header")[0].get("name"), "file.bin");
  auto until = Clock::now() + 5s;
  while (e.BurnState() != 7 && Clock::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(e.BurnState(), 7);
  EXPECT_EQ(e.Run([&] { return static_cast<int>(e.BlockNumber()); }), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BaseSenderSizes, ::testing::Values(1, 1023, 1024, 2048, 2049));

TEST_F(FrameEngineTest, LongFileNameIsCutSoTheSizeStillFits) {
  StartBoard({"--phase", "run", "--no-reply"});
  const std::string name = std::string(130, 'n') + ".bin";
  const std::string path = dir.file(name);
  WriteFile(path, {1, 2, 3, 4, 5});
  BaseEngine e;
  ASSERT_NO_FATAL_FAILURE(StartBaseSend(e, path));
  ASSERT_TRUE(sim->waitEvent("transfer_done"));
  auto h = sim->events("header")[0];
  EXPECT_EQ(h.get("name"), name.substr(0, 128 - 3));
  EXPECT_EQ(h.get("size_text"), "5");
  EXPECT_EQ(ReadFile(sim->events("transfer_done")[0].get("file")), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

TEST_F(FrameEngineTest, StartBurnRefusals) {
  BaseEngine e;
  EXPECT_EQ(e.StartBurn(), 3215);
  e.PrepareSend(dir.file("missing.bin"));
  EXPECT_EQ(e.StartBurn(), 51);
  // A file longer than the header's 32-bit length (sparse): its length would go out as 100.
  const std::string huge = dir.file("huge.bin");
  std::ofstream(huge, std::ios::binary) << 'x';
  std::filesystem::resize_file(huge, (uint64_t{1} << 32) + 100);
  e.PrepareSend(huge);
  EXPECT_EQ(e.StartBurn(), 51);
  EXPECT_NE(e.LogText().find("File too large to send: " + huge + " holds 4294967396 bytes, more than 4294967295"),
            std::string::npos)
      << e.LogText();
  e.Run([&] { e.SetState(11); });
  EXPECT_EQ(e.StartBurn(), 8);
}

}  // namespace
}  // namespace enginetest
