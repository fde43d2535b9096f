/*
 * Byte-exact checks of the YMODEM block builders. Blocks of 128 data bytes come to 133 bytes and
 * blocks of 1024 to 1029. Each opens with a start byte, the block number and its complement, and
 * closes with two CRC bytes. The scanners then confirm that what is built is found again.
 */
#include "zentor/ymodem_blocks.hpp"

#include <gtest/gtest.h>

#include "test_hex.hpp"
#include "zentor/scanners.hpp"

using namespace zentor;

// The data field holds the name, a NUL and the size in decimal, zero-padded to 128 bytes. Block 7
// carries 7 and its complement 0xF8.
TEST(YmodemBlocks, HeaderBlocksAreByteExact) {
  const auto h = BuildHeaderBlock(0, "app.bin", "3000");
  ASSERT_EQ(h.size(), 133u);
  std::vector<uint8_t> expect = Hex("01 00 FF 61 70 70 2E 62 69 6E 00 33 30 30 30");
  expect.resize(131, 0);
  expect.push_back(0x91);
  expect.push_back(0x74);
  EXPECT_EQ(h, expect);

  const auto a = BuildHeaderBlock(0, "a.bin", "5");
  EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.begin() + 11), Hex("01 00 FF 61 2E 62 69 6E 00 35 00"));
  EXPECT_EQ(a[131], 0x1D);
  EXPECT_EQ(a[132], 0x32);

  const auto n = BuildHeaderBlock(7, "x", "1");
  EXPECT_EQ(n[1], 7);
  EXPECT_EQ(n[2], 0xF8);
}

TEST(YmodemBlocks, DataAndClosingBlocks) {
  std::vector<uint8_t> data(1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  const auto d = BuildDataBlock(1, data.data(), data.size());
  ASSERT_EQ(d.size(), 1029u);
  EXPECT_EQ(d[0], 0x02);
  EXPECT_EQ(d[1], 0x01);
  EXPECT_EQ(d[2], 0xFE);
  EXPECT_EQ(std::vector<uint8_t>(d.begin() + 3, d.end() - 2), data);
  EXPECT_EQ(d[1027], 0xC2);
  EXPECT_EQ(d[1028], 0xE0);

  // A short tail is zero-padded and the CRC still covers all 1024 bytes.
  std::vector<uint8_t> padded(data.begin(), data.begin() + 1000);
  padded.resize(1024, 0);
  EXPECT_EQ(BuildDataBlock(5, data.data(), 1000), BuildDataBlock(5, padded.data(), 1024));
  EXPECT_EQ(BuildDataBlock(255, data.data(), 10)[2], 0x00);

  // The closing block is block 0 with an empty name; its data and both CRC bytes are all zero.
  std::vector<uint8_t> closing = Hex("01 00 FF");
  closing.resize(133, 0);
  EXPECT_EQ(BuildClosingBlock(), closing);

  const auto s = BuildShortBlock(3, data.data(), 100);
  ASSERT_EQ(s.size(), 133u);
  EXPECT_TRUE(FindBlock(s).found());
}

// The name is cut to 128 minus the size digits and two NULs. The flag reports a cut: false at
// exactly 120 bytes, true at 121. The cut header still parses back to its size.
TEST(YmodemBlocks, LongNameIsCutSoTheSizeAndNulAlwaysFit) {
  const std::string name(259, 'n');
  bool cut = false;
  const auto h = BuildHeaderBlock(0, name, "123456", &cut);
  EXPECT_TRUE(cut);
  ASSERT_EQ(h.size(), 133u);
  // 128 - (6 digits + 2) = 120 name bytes, NUL, digits, a terminating NUL.
  EXPECT_EQ(std::string(h.begin() + 3, h.begin() + 123), std::string(120, 'n'));
  EXPECT_EQ(h[123], 0);
  EXPECT_EQ(std::string(h.begin() + 124, h.begin() + 130), "123456");
  EXPECT_EQ(h[130], 0);
  const auto found = FindHeaderBlock(h);
  ASSERT_TRUE(found.found());
  EXPECT_EQ(found.fileSize, 123456u);

  bool fits = true;
  const auto ok = BuildHeaderBlock(0, std::string(120, 'n'), "123456", &fits);
  EXPECT_FALSE(fits);
  EXPECT_EQ(ok, h);
  BuildHeaderBlock(0, std::string(121, 'n'), "123456", &fits);
  EXPECT_TRUE(fits);
}
