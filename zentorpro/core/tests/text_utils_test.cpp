/*
 * Table tests for the text helpers. They cover parsing into 32 bits with clamping, hex text to
 * bytes and back, and the small character and byte checks. Each table row prints its own input on
 * failure, so a broken case names itself.
 */
#include "zentor/text_utils.hpp"

#include <gtest/gtest.h>

#include "test_hex.hpp"

using namespace zentor;

// Parsing skips leading blanks and stops at the first character that does not fit. It takes base
// 16 only after a lower-case 0x, and anything past 32 bits clamps to 0xFFFFFFFF. A minus sign
// wraps into two's complement while the value fits, so -1 gives 0xFFFFFFFF but -4294967296 clamps.
TEST(StrToUInt, CaseTable) {
  struct Case { const char* text; uint32_t value; } cases[] = {
      {"0x1A", 26},
      {"0X1A", 0},  // only a lower-case x selects base 16
      {"12ab", 12},
      {"", 0},
      {"abc", 0},
      {"  42", 42},
      {"\t7", 7},
      {"4096", 4096},
      {"0x1000", 4096},
      {"0xffffFFFF", 0xFFFFFFFFu},
      {"-2147483648", 0x80000000u},
      {"-1", 0xFFFFFFFFu},
      {"4294967295", 0xFFFFFFFFu},
      {"4294967296", 0xFFFFFFFFu},  // 64-bit strtoul would not clamp here
      {"99999999999999999999", 0xFFFFFFFFu},
      {"-4294967296", 0xFFFFFFFFu},
      {"0x100000000", 0xFFFFFFFFu},
      {"0x", 0},
      {"0xg", 0},
      {"0x0x10", 0},
      {"2147483648", 0x80000000u},
      {"+15", 15},
      {"007", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(StrToUInt(c.text), c.value) << '"' << c.text << '"';
}

// A value printed as a signed 32-bit number parses back to the same bits: 0xDEADBEEF prints
// negative and wraps back through the minus sign.
TEST(StrToUInt, SignedDecimalTextRoundTrips) {
  for (uint32_t v : {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xDEADBEEFu, 0xFFFFFFFFu})
    EXPECT_EQ(StrToUInt(std::to_string(static_cast<int32_t>(v))), v);
}

// Here the caller fixes the base. Base 10 stops at the x of 0x10, base 16 accepts an optional 0X,
// and 19 in base 16 is 1*16+9 = 25.
TEST(StrToU32, OneFixedBase) {
  EXPECT_EQ(StrToU32("0x10", 10), 0u);  // no prefix in base 10
  EXPECT_EQ(StrToU32(" -1", 10), 0xFFFFFFFFu);
  EXPECT_EQ(StrToU32("4294967296", 10), 0xFFFFFFFFu);
  EXPECT_EQ(StrToU32("1A", 16), 26u);
  EXPECT_EQ(StrToU32("0X1A", 16), 26u);
  EXPECT_EQ(StrToU32("19", 16), 25u);
}

// A null pointer, or a length of zero or below, returns -1 and leaves the output untouched.
// Otherwise each byte becomes two upper-case digits joined by single spaces, 3n-1 characters for n
// bytes.
TEST(BytesToHex, UpperCaseWithSingleSpaces) {
  std::string t = "unchanged";
  EXPECT_EQ(BytesToHex(nullptr, 3, t), -1);
  const uint8_t b[] = {0x0A, 0xFF, 0x00, 0x5c};
  EXPECT_EQ(BytesToHex(b, 0, t), -1);
  EXPECT_EQ(BytesToHex(b, -2, t), -1);
  EXPECT_EQ(t, "unchanged");
  EXPECT_EQ(BytesToHex(b, 2, t), 0);
  EXPECT_EQ(t, "0A FF");
  EXPECT_EQ(BytesToHex(b, 4, t), 0);
  EXPECT_EQ(t, "0A FF 00 5C");
  EXPECT_EQ(t.size(), 3u * 4 - 1);
}

// Spaces are removed first, and text left empty gives -1. An odd count makes the first character a
// byte by itself, taken leniently: G12 gives 00 12. A pair with a non-hex character stops with -1,
// keeping the bytes already written.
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

// 4096 characters make 2048 bytes, the limit, and 4097 make 2049 and fail. Trailing spaces are
// removed before the count.
TEST(HexToBytes, BoundedTo2048Bytes) {
  std::vector<uint8_t> out;
  EXPECT_EQ(HexToBytes(std::string(4096, 'A'), out), 0);
  EXPECT_EQ(out.size(), 2048u);
  EXPECT_EQ(HexToBytes(std::string(4097, 'A'), out), -1);  // 2049 bytes
  EXPECT_EQ(HexToBytes(std::string(4096, 'A') + std::string(50, ' '), out), 0);
}

TEST(HexToBytes, RoundTripsBytesToHex) {
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> back;
  ASSERT_EQ(HexToBytes(BytesToHex(all), back), 0);
  EXPECT_EQ(back, all);
}

// RemoveSpaces drops only 0x20 and keeps tabs and line ends.
TEST(TextHelpers, SpacesHexDigitsAndContainsByte) {
  std::string s = " a b\tc\r\n ";
  RemoveSpaces(s);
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

// Valid UTF-8 is returned as it is; other bytes are decoded as GBK into UTF-8.
TEST(DisplayText, Utf8KeptGbkDecoded) {
  EXPECT_EQ(DisplayText("app.bin"), "app.bin");
  EXPECT_EQ(DisplayText("\xE5\x9B\xBA\xE4\xBB\xB6"), "\xE5\x9B\xBA\xE4\xBB\xB6");  // UTF-8 kept
  EXPECT_EQ(DisplayText("\xB9\xCC\xBC\xFE.bin"), "\xE5\x9B\xBA\xE4\xBB\xB6.bin");   // GBK decoded
}
