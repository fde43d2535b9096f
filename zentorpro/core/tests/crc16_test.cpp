/*
 * Checks the table form Crc16 and the bitwise form Crc16Bitwise against fixed values and against
 * each other; in both, a null pointer or a zero length gives 0.
 */
#include "zentor/crc16.hpp"

#include <gtest/gtest.h>

#include <random>

#include "test_hex.hpp"

using namespace zentor;

TEST(Crc16, KnownVectorsInBothForms) {
  struct Case { std::vector<uint8_t> data; uint16_t crc; } cases[] = {
      {Bytes("123456789"), 0x31C3},
      {Bytes("abc"), 0x9DD6},
      {std::vector<uint8_t>(128, 0), 0},
      {std::vector<uint8_t>(1, 0), 0},
      {Hex("03"), 0x3063},  // boot frame payload 0x03
      {Hex("02"), 0x2042},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Crc16(c.data.data(), c.data.size()), c.crc);
    EXPECT_EQ(Crc16Bitwise(c.data.data(), c.data.size()), c.crc);
  }
  EXPECT_EQ(Crc16(nullptr, 5), 0);
  EXPECT_EQ(Crc16Bitwise(nullptr, 5), 0);
  const uint8_t x = 0x55;
  EXPECT_EQ(Crc16(&x, 0), 0);
  EXPECT_EQ(Crc16Bitwise(&x, 0), 0);
}

// A fixed seed makes the 500 random buffers, each under 2100 bytes, the same on every run.
TEST(Crc16, TableAndBitwiseFormsAgreeOnRandomInput) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 500; ++round) {
    std::vector<uint8_t> v(rng() % 2100);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    ASSERT_EQ(Crc16(v.data(), v.size()), Crc16Bitwise(v.data(), v.size())) << "size " << v.size();
  }
}
