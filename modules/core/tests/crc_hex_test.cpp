#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "mcore/crc.hpp"
#include "mcore/hex.hpp"

namespace {
const std::uint8_t* u8(const char* s) { return reinterpret_cast<const std::uint8_t*>(s); }
}  // namespace

TEST(Crc, CheckValues) {
  EXPECT_EQ(mcore::crc8_maxim(u8("123456789"), 9), 0xA1);
  EXPECT_EQ(mcore::crc32(u8("123456789"), 9), 0xCBF43926u);
  EXPECT_EQ(mcore::crc32(nullptr, 0), 0u);
  const std::uint8_t zeros[3] = {0, 0, 0};
  EXPECT_EQ(mcore::crc8_maxim(zeros, 3), 0);
}

TEST(Crc, Crc32Chains) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> v(1000);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  const std::uint32_t whole = mcore::crc32(v.data(), v.size());
  for (std::size_t cut : {0u, 1u, 499u, 1000u})
    EXPECT_EQ(mcore::crc32(v.data() + cut, v.size() - cut, mcore::crc32(v.data(), cut)), whole);
}

TEST(Hex, Forms) {
  const std::uint8_t b[] = {0x01, 0xAB};
  EXPECT_EQ(mcore::hex_lower(b, 2), "01ab");
  EXPECT_EQ(mcore::hex_lower(b, 0), "");
  EXPECT_EQ(mcore::hex_escaped(b, 2), "b'\\x01\\xab'");
  EXPECT_EQ(mcore::hex_escaped(b, 0), "b''");
  std::string s = "x=";
  mcore::append_hex_lower(s, b, 1);
  EXPECT_EQ(s, "x=01");
}
