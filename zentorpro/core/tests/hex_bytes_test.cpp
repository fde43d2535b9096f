/*
 * Checks BytesToHex and HexToBytes case by case, the 2048-byte bound of HexToBytes, a round trip
 * over all 256 byte values, and the small helpers they use.
 */
#include "zentor/hex_bytes.hpp"

#include <gtest/gtest.h>

#include "test_hex.hpp"
#include "zentor/case_trim.hpp"

using namespace zentor;

TEST(BytesToHex, UpperCaseWithSingleSpaces) {
  std::string t = "unchanged";
  EXPECT_EQ(BytesToHex(nullptr, 3, t), -1);
  const uint8_t b[] = {0x0A, 0xFF, 0x00, 0x5c};
  EXPECT_EQ(BytesToHex(b, 0, t), -1);
  EXPECT_EQ(BytesToHex(b, -2, t), -1);
  // Failing calls leave the text as it was.
  EXPECT_EQ(t, "unchanged");
  EXPECT_EQ(BytesToHex(b, 2, t), 0);
  EXPECT_EQ(t, "0A FF");
  EXPECT_EQ(BytesToHex(b, 4, t), 0);
  EXPECT_EQ(t, "0A FF 00 5C");
  // n bytes make 3n - 1 characters.
  EXPECT_EQ(t.size(), 3u * 4 - 1);
}

TEST(HexToBytes, CaseTable) {
  struct Case { std::string text; int result; std::vector<uint8_t> bytes; } cases[] = {
      {"1 23", 0, {0x01, 0x23}},
      {"0A FF", 0, {0x0A, 0xFF}},
      {"ab cd ef", 0, {0xAB, 0xCD, 0xEF}},
      {"12G4", -1, {0x12}},  // the pair before the bad one is already written
      {"", -1, {}},
      {"   ", -1, {}},
      {"\n", 0, {0x00}},  // only 0x20 is removed; a lone non-hex character gives 0
      {"G12", 0, {0x00, 0x12}},
      {"EF BE AD DE 0C 00 87 78 00 00 61 94", 0, Hex("EF BE AD DE 0C 00 87 78 00 00 61 94")},
      {"1\t2", -1, {0x01}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    EXPECT_EQ(HexToBytes(c.text, out), c.result) << '"' << c.text << '"';
    EXPECT_EQ(out, c.bytes) << '"' << c.text << '"';
  }
}

TEST(HexToBytes, BoundedTo2048Bytes) {
  std::vector<uint8_t> out;
  // 4096 digits make exactly 2048 bytes, and spaces do not count toward the bound.
  EXPECT_EQ(HexToBytes(std::string(4096, 'A'), out), 0);
  EXPECT_EQ(out.size(), 2048u);
  EXPECT_EQ(HexToBytes(std::string(4097, 'A'), out), -1);  // 2049 bytes
  EXPECT_EQ(HexToBytes(std::string(4096, 'A') + std::string(50, ' '), out), 0);
}

TEST(HexToBytes, RoundTripsBytesToHex) {
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> back;
  // The spaced form that BytesToHex writes reads back through HexToBytes unchanged.
  ASSERT_EQ(HexToBytes(BytesToHex(all), back), 0);
  EXPECT_EQ(back, all);
}

TEST(TextHelpers, SpacesHexDigitsAndContainsByte) {
  std::string s = " a b\tc\r\n ";
  RemoveSpaces(s);
  // Only the space character is removed.
  EXPECT_EQ(s, "ab\tc\r\n");
  for (char c : std::string("0123456789abcdefABCDEF")) EXPECT_TRUE(IsHexDigit(c)) << c;
  for (char c : std::string("gG x-/:@`")) EXPECT_FALSE(IsHexDigit(c)) << c;
  EXPECT_EQ(HexPairToByte('a', 'F'), 0xAF);
  EXPECT_EQ(HexPairToByte('0', '7'), 0x07);
  const uint8_t b[] = {1, 2, 6, 0x43};
  EXPECT_TRUE(ContainsByte(b, 4, 0x43));
  EXPECT_FALSE(ContainsByte(b, 3, 0x43));
  EXPECT_FALSE(ContainsByte(nullptr, 4, 1));
  EXPECT_FALSE(ContainsByte(b, 0x10000000, 1));  // count above 0x0FFFFFFF: refused unread
}
