/*
 * Checks the text-to-number helpers: StrToUInt picks its base from the text and clamps anything
 * past 32 bits to 0xFFFFFFFF, UIntTextOverflows tells such a clamp apart from a real maximum, and
 * StrToU32 parses in one given base.
 */
#include "zentor/number_text.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace zentor;

TEST(StrToUInt, CaseTable) {
  // Leading blanks and a plus sign are skipped, and reading stops at the first character that
  // isn't a digit. Text with no digits gives 0, and negative decimal text wraps, so "-1" reads as
  // 0xFFFFFFFF.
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

TEST(StrToUInt, OverflowIsToldApartFromTheLargestValue) {
  const struct { const char* text; bool overflows; } cases[] = {
      {"4294967295", false}, {"0xffffffff", false}, {"-1", false},          {"", false},
      {"4294967296", true},  {"0x100000000", true}, {"-4294967296", true}, {"99999999999999999999", true},
  };
  for (const auto& c : cases) EXPECT_EQ(UIntTextOverflows(c.text), c.overflows) << '"' << c.text << '"';
}

// Each value printed as its int32_t text reads back unchanged; 0x80000000 prints as -2147483648.
TEST(StrToUInt, SignedDecimalTextRoundTrips) {
  for (uint32_t v : {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xDEADBEEFu, 0xFFFFFFFFu})
    EXPECT_EQ(StrToUInt(std::to_string(static_cast<int32_t>(v))), v);
}

// Base 10 stops at the x of "0x10" and gives 0. Base 16 takes an optional "0x" or "0X" and reads
// "19" as 16 + 9 = 25.
TEST(StrToU32, OneFixedBase) {
  EXPECT_EQ(StrToU32("0x10", 10), 0u);  // no prefix in base 10
  EXPECT_EQ(StrToU32(" -1", 10), 0xFFFFFFFFu);
  EXPECT_EQ(StrToU32("4294967296", 10), 0xFFFFFFFFu);
  EXPECT_EQ(StrToU32("1A", 16), 26u);
  EXPECT_EQ(StrToU32("0X1A", 16), 26u);
  EXPECT_EQ(StrToU32("19", 16), 25u);
}
