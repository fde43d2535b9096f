/*
 * Checks the checksum and hex helpers against fixed values. It covers the "123456789" check
 * values, CRC-32 chaining across cut points, a table of length words including the 24-bit wrap,
 * and the frame CRC against a reference buffer built by slicing. It also checks the bare and
 * escaped hex forms and their lengths.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "mcore/crc.hpp"
#include "mcore/hex.hpp"

namespace {
// Views a C string's bytes as the unsigned bytes the helpers take.
const std::uint8_t* u8(const char* s) { return reinterpret_cast<const std::uint8_t*>(s); }
}  // namespace

TEST(Crc, CheckValues) {
  EXPECT_EQ(mcore::crc8_maxim(u8("123456789"), 9), 0xA1);
  EXPECT_EQ(mcore::crc32(u8("123456789"), 9), 0xCBF43926u);
  // Zero bytes give 0, and null data is accepted with a zero length.
  EXPECT_EQ(mcore::crc32(nullptr, 0), 0u);
  const std::uint8_t zeros[3] = {0, 0, 0};
  EXPECT_EQ(mcore::crc8_maxim(zeros, 3), 0);
}

TEST(Crc, Crc32Chains) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> v(1000);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  const std::uint32_t whole = mcore::crc32(v.data(), v.size());
  // Seeding with the CRC of the first cut bytes must give the whole buffer's CRC. The cuts run
  // from an empty prefix (0) to an empty rest (1000).
  for (std::size_t cut : {0u, 1u, 499u, 1000u})
    EXPECT_EQ(mcore::crc32(v.data() + cut, v.size() - cut, mcore::crc32(v.data(), cut)), whole);
}

TEST(Crc, LengthWords) {
  // Each word is the length's low 24 bits with their CRC-8 on top. 0x1000008 loses bit 24 and
  // matches the row for 8.
  const struct { std::uint64_t n; std::uint32_t word; } rows[] = {
      {0, 0x00000000}, {4, 0x9E000004}, {8, 0x25000008}, {10, 0x6A00000A}, {0x88, 0x47000088},
      {0x10000, 0x5E010000}, {0x1000008, 0x25000008}};
  for (const auto& r : rows) EXPECT_EQ(mcore::len_word_crc8(r.n), r.word) << std::hex << r.n;
  EXPECT_EQ(mcore::len_word_crc8(86) >> 24, 0xAAu);  // the collision case of the test hooks
  const std::uint8_t ff[3] = {0xFF, 0xFF, 0xFF};
  // A length above 24 bits keeps only its low 24, which here are all ones.
  EXPECT_EQ(mcore::len_word_crc8(~std::uint64_t{0}),
            (std::uint32_t{mcore::crc8_maxim(ff, 3)} << 24) | 0xFFFFFF);
}

TEST(Crc, FrameCheckSequenceSlicesLikePython) {
  // zlib.crc32(m[8:], zlib.crc32(m[4:7] + b"\0", zlib.crc32(m[0:4]))) for every short length and
  // a few long ones; byte 7 never counts.
  std::mt19937 rng(3);
  for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 12u, 40u}) {
    std::vector<std::uint8_t> m(n);
    for (auto& b : m) b = static_cast<std::uint8_t>(rng());
    // Builds the reference the Python way: bytes 0-3, bytes 4-6, one zero, then bytes 8 on. Short
    // frames still get the zero.
    std::vector<std::uint8_t> ref(m.begin(), m.begin() + std::min<std::size_t>(n, 4));
    if (n > 4) ref.insert(ref.end(), m.begin() + 4, m.begin() + std::min<std::size_t>(n, 7));
    ref.push_back(0);
    if (n > 8) ref.insert(ref.end(), m.begin() + 8, m.end());
    const std::uint32_t fcs = mcore::crc32_len_crc_as_zero(m.data(), n);
    EXPECT_EQ(fcs, mcore::crc32(ref.data(), ref.size())) << n;
    // Byte 7 is replaced by the zero, so changing it must leave the result as it was.
    if (n > 7) {
      m[7] ^= 0x5A;
      EXPECT_EQ(mcore::crc32_len_crc_as_zero(m.data(), n), fcs) << n;
    }
  }
  // A worked example: the frame "AA 00 4C B3 00 00 00 00" ends in FE 9C 52 71.
  const std::uint8_t f[] = {0xAA, 0x00, 0x4C, 0xB3, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(mcore::crc32_len_crc_as_zero(f, 8), 0x71529CFEu);
}

TEST(Hex, Forms) {
  const std::uint8_t b[] = {0x01, 0xAB};
  EXPECT_EQ(mcore::hex_lower(b, 2), "01ab");
  EXPECT_EQ(mcore::hex_lower(b, 0), "");
  std::string s = "x=";
  // Appending keeps what the string held before the digits.
  mcore::append_hex_lower(s, b, 1);
  EXPECT_EQ(s, "x=01");

  // The escaped form of the modules' trans: b'\xNN..', lower-case digits.
  const std::vector<std::uint8_t> zeros(32, 0), ffs(64, 0xFF);
  const std::string digits = "12345678";
  const std::uint8_t hi[] = {0x00, 0xab, 0xff};
  // The digit row shows that printable bytes are escaped like any other.
  const struct { const std::uint8_t* p; std::size_t n; std::string text; } rows[] = {
      {b, 0, "b''"},
      {b, 2, "b'\\x01\\xab'"},
      {hi, 3, "b'\\x00\\xab\\xff'"},
      {u8(digits.c_str()), 8, "b'\\x31\\x32\\x33\\x34\\x35\\x36\\x37\\x38'"},
  };
  for (const auto& r : rows) EXPECT_EQ(mcore::hex_escaped(r.p, r.n), r.text);
  EXPECT_EQ(mcore::hex_escaped(zeros.data(), zeros.size()).size(), 131u);  // a digest
  // 64 bytes give 3 + 4 * 64 = 259 characters.
  EXPECT_EQ(mcore::hex_escaped(ffs.data(), ffs.size()).size(), 259u);
}
