/*
 * Pins the head format with golden bytes and digests, and checks that parsing and serialising
 * agree. Round trips run over random heads, and partial parses check what a sink has already
 * received when the data ends early. Table tests cover the baud word, the hash type code, the flag
 * word and the head-file messages.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "imagecore/head.hpp"
#include "imagecore/head_file.hpp"
#include "imagecore/paths.hpp"
#include "mcore/sha256.hpp"

using namespace imagecore;

namespace {

std::string hex_of(ByteView v) {
  static const char k[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < v.size(); ++i) {
    s += k[v[i] >> 4];
    s += k[v[i] & 15];
  }
  return s;
}
mcore::Digest sha256(const Bytes& b) { return mcore::sha256(b.data(), b.size()); }
std::string hex(const mcore::Digest& d) { return hex_of(ByteView(d.data(), d.size())); }
std::string hex(const Bytes& b) { return hex_of(ByteView(b)); }
std::string hex(ByteView v) { return hex_of(v); }


// Reads two hex digits at a time; an odd trailing digit is ignored.
Bytes from_hex(const std::string& h) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// The bytes a default Head serialises to: the first 24 bytes and the four body words at offset 64
// come from hex, and everything else up to 272 is zero.
Bytes fresh_golden() {
  Bytes b = from_hex("01000010" "484d4954" "07051820" "00000000" "01000000" "ee000000");
  b.resize(64, 0);  // flag word, reserved1, hashih
  Bytes body = from_hex("494d424f" "00000000" "00000104" "00000000");
  b.insert(b.end(), body.begin(), body.end());
  b.resize(272, 0);
  return b;
}

// Records every field in order, to check the partial-parse contract.
struct Recorder : FieldSink {
  std::vector<std::string> seen;
  // Integer fields are logged by name, and byte fields by name and length, as in "hashv:4".
  void on_int(Field f, std::uint64_t) override { seen.emplace_back(field_name(f)); }
  void on_bytes(Field f, ByteView v) override { seen.push_back(std::string(field_name(f)) + ":" + std::to_string(v.size())); }
};

}  // namespace

// From bytes 0, 0, 1, 4, 5, offset 1 reads 0x05040100, while offset 2 has only 3 bytes left and
// throws. clip shortens instead of throwing: 2 bytes remain from offset 3, and none from offset 9.
TEST(LittleEndian, ReadsAreBoundsChecked) {
  Bytes b = {0x00, 0x00, 0x01, 0x04, 0x05};
  EXPECT_EQ(read_u32(b, 0), 0x04010000u);
  EXPECT_EQ(read_u32(b, 1), 0x05040100u);
  EXPECT_THROW(read_u32(b, 2), ShortRead);
  EXPECT_THROW(read_u32(b, SIZE_MAX - 1), ShortRead);  // no wrap-around of off + 4
  EXPECT_THROW(read_u64(b, 0), ShortRead);
  EXPECT_EQ(read_u32(Bytes{1, 2, 3, 4}, 0), 67305985u);
  EXPECT_THROW(read_u8(ByteView(), 0), ShortRead);
  ByteView v(b);
  EXPECT_EQ(v.clip(3, 10).size(), 2u);
  EXPECT_TRUE(v.clip(9, 1).empty());
}

// A fresh head already has a zero hash slot and hashtype 0xEE, which selector 0 sets again, so
// update_hash_ih yields the digest of the golden bytes.
TEST(Head, FreshHeadIsTheGoldenBytes) {
  Head h;
  Bytes out = serialise(h);
  EXPECT_EQ(out, fresh_golden());
  EXPECT_EQ(hex(sha256(out)), "c1ed717a4a0a36e43459e0a60b4b3cbc1eee58294e422cf4653edf2d1f68c377");
  update_hash_ih(h, 0);
  EXPECT_EQ(hex(h.hashih), "c1ed717a4a0a36e43459e0a60b4b3cbc1eee58294e422cf4653edf2d1f68c377");
}

// Only the marking id together with a non-zero size adds the 5-byte package (272 + 5 = 277);
// marking a package without gpppkg must throw.
TEST(Head, PackageMarkDecidesTheLength) {
  struct Case { std::uint32_t id, size; std::size_t len; } cases[] = {
      {WTPRESERVEDAREAID, 5, 277}, {0x12345678, 5, 272}, {WTPRESERVEDAREAID, 0, 272}, {0, 0, 272}};
  for (const auto& c : cases) {
    Head h;
    h.area.id = c.id;
    h.area.size = c.size;
    h.gpppkg = Bytes{1, 2, 3, 4, 5};
    EXPECT_EQ(serialise(h).size(), c.len) << std::hex << c.id << " " << c.size;
  }
  Head marked;
  marked.area.id = WTPRESERVEDAREAID;
  marked.area.size = 5;
  EXPECT_THROW(serialise(marked), std::invalid_argument);  // marked with no package
}

// Bytes 256 to 263 hold the area id and size words, and the package follows from byte 272.
TEST(Head, PackageExampleHash) {
  Head h;
  h.gpppkg = Bytes{1, 2, 3, 4, 5};
  h.area.id = WTPRESERVEDAREAID;
  h.area.size = 5;
  update_hash_ih(h, 0);
  Bytes out = serialise(h);
  ASSERT_EQ(out.size(), 277u);
  EXPECT_EQ(hex(ByteView(out).clip(256, 8)), "4854504f05000000");
  EXPECT_EQ(hex(ByteView(out).clip(272, 5)), "0102030405");
  EXPECT_EQ(hex(h.hashih), "9b1e9e1b3967a706fea56408eafd93637f2c04a237013a8f643bd7cff9b9727f");
}

TEST(Head, SystemHeadForAbc) {
  Head h;
  h.body.imageid = DKBIDENTIFIER;
  h.body.burnaddr = 16384;
  h.body.imagesize = 3;
  mcore::Digest d = sha256(Bytes{'a', 'b', 'c'});
  h.body.hashv.assign(d.begin(), d.end());
  update_hash_ih(h, 2);
  EXPECT_EQ(h.ctl.hashtype, 0xDD);
  EXPECT_EQ(hex(h.hashih), "9ca3d234ff8013c1f7be31b51d57cd6b04689c64e4a14faf191dc3c85e6c7250");
}

// baud_word(1500000) is 0xBA98, stored little-endian as bytes 22 and 23, that is 0x98 then 0xBA.
TEST(Head, AgentHeadForAbc) {
  Head h;
  h.reserved0 = 1;
  h.ctl.baudratectrl = baud_word(1500000);
  h.body.imagesize = 3;
  mcore::Digest d = sha256(Bytes{'a', 'b', 'c'});
  h.body.hashv.assign(d.begin(), d.end());
  update_hash_ih(h, 0);
  Bytes out = serialise(h);
  EXPECT_EQ(out[22], 0x98);
  EXPECT_EQ(out[23], 0xBA);
  EXPECT_EQ(hex(h.hashih), "f26ab539c0e1d6eed13fe4ae96c3942808f590d290acecbb39468c59d95a09e4");
}

// For example, 115200 / 100 = 1152 = 0x480, giving 0x8480; 4000000 gives 40000 = 0x9C40, whose low
// 15 bits 0x1C40 plus 0x8000 come back to 0x9C40; -99 truncates to 0, giving 0x8000.
TEST(Head, BaudWord) {
  struct Case { std::int64_t baud; std::uint16_t word; } cases[] = {
      {0, 0}, {115200, 0x8480}, {921600, 0xA400}, {1500000, 0xBA98}, {3200000, 0xFD00},
      {4000000, 0x9C40}, {3276800, 0x8000}, {99, 0x8000}, {-100, 0xFFFF}, {-99, 0x8000}};
  for (const auto& c : cases) EXPECT_EQ(baud_word(c.baud), c.word) << c.baud;
}

TEST(Head, HashTypeCodes) {
  EXPECT_EQ(hash_type_code(1), 0xAA);
  EXPECT_EQ(hash_type_code(2), 0xDD);
  for (std::int64_t s : {0, 3, -1}) EXPECT_EQ(hash_type_code(s), 0xEE);
}

// 0x79 splits into pullup 1 and bit7_2 0x3C, and 1 + 2 * 0x3C gives 0x79 back as byte0.
TEST(Head, FlagWord) {
  FlagParts p = unpack_flag_word(0x12345679);
  EXPECT_EQ(p.pullup, 1);
  EXPECT_EQ(p.bit7_2, 0x3C);
  EXPECT_EQ(p.byte1, 0x56);
  EXPECT_EQ(p.byte2, 0x34);
  EXPECT_EQ(p.byte3, 0x12);
  std::int64_t byte0 = 0;
  EXPECT_EQ(pack_flag_word(p, &byte0), 0x12345679u);
  EXPECT_EQ(byte0, 0x79);
  // parts are added, not masked: out-of-range parts carry, negative sums and > 32 bits fail
  EXPECT_EQ(pack_flag_word({0, 128, 0, 0, 0}), 0x100u);
  EXPECT_EQ(pack_flag_word({2, 0, 0, 0, 0}), 0u);
  EXPECT_EQ(pack_flag_word({0, -1, 1, 0, 0}), 254u);
  EXPECT_EQ(pack_flag_word({0, 0, 0, 0, 256}), std::nullopt);
  EXPECT_EQ(pack_flag_word({0, -1, 0, 0, 0}), std::nullopt);
}

// Odd rounds write the marking id with size 0, which marks no package; even rounds flip a bit if
// the random id happens to match it. As a result, no input carries a package, and every 272-byte
// input must come back unchanged.
TEST(Head, RandomHeadsWithoutPackageRoundTrip) {
  std::mt19937 rng(1234);  // test data only
  for (int i = 0; i < 500; ++i) {
    Bytes b(272);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    if (i % 2) {  // half of them with an identifier that would mark a package, size 0
      b[256] = 0x48; b[257] = 0x54; b[258] = 0x50; b[259] = 0x4F;
      b[260] = b[261] = b[262] = b[263] = 0;
    } else if (read_u32(b, 256) == WTPRESERVEDAREAID) {
      b[256] ^= 1;
    }
    Head h;
    parse_into(b, h);
    EXPECT_EQ(serialise(h), b);
  }
}

// Offset 80 is reserve0_3; offset 264 is reserved0_1, read little-endian, so bytes 1 to 8 show as
// 0x0807060504030201.
TEST(Head, ReservedFieldsAreReadAndKept) {
  // Bytes 1, 2, ... written at `offset`; the field must read them, the head must round-trip.
  const struct {
    std::size_t offset, count;
    std::string (*field)(const Head&);
    const char* value;
  } rows[] = {
      {80, 16, [](const Head& h) { return hex(h.body.reserve0_3); }, "0102030405060708090a0b0c0d0e0f10"},
      {264, 8,
       [](const Head& h) {
         char t[17];
         std::snprintf(t, sizeof t, "%016llx", static_cast<unsigned long long>(h.area.reserved0_1));
         return std::string(t);
       },
       "0807060504030201"},
  };
  for (const auto& r : rows) {
    Bytes b = fresh_golden();
    for (std::size_t i = 0; i < r.count; ++i) b[r.offset + i] = static_cast<std::uint8_t>(i + 1);
    Head h;
    parse_into(b, h);
    EXPECT_EQ(r.field(h), r.value) << r.offset;
    EXPECT_EQ(serialise(h), b) << r.offset;
  }
}

// Cutting the head to 100 bytes leaves the body 36 bytes: 16 for the four words, 16 for reserve0_3
// and 4 for hashv, so ecdsasign and pubkey are empty. The area read then throws, and the area id
// keeps its default.
TEST(Head, PartialParseOf100Bytes) {
  Bytes b = fresh_golden();
  b.resize(100);
  Head h;
  Recorder rec;
  FixedLayout layout(h);
  EXPECT_THROW(parse_head(b, layout, rec), ShortRead);
  // everything up to the body's byte strings was delivered, cut short where the data ends
  ASSERT_GE(rec.seen.size(), 4u);
  std::vector<std::string> tail(rec.seen.end() - 4, rec.seen.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"reserve0_3:16", "hashv:4", "ecdsasign:0", "pubkey:0"}));
  Head h2;
  EXPECT_THROW(parse_into(b, h2), ShortRead);
  EXPECT_EQ(h2.body.hashv.size(), 4u);
  EXPECT_TRUE(h2.body.ecdsasign.empty());
  EXPECT_EQ(h2.area.id, 0u);
}

TEST(Head, ShortPackageIsRefused) {
  Bytes b = fresh_golden();
  b[256] = 0x48; b[257] = 0x54; b[258] = 0x50; b[259] = 0x4F; b[260] = 10;
  b.insert(b.end(), {1, 2, 3, 4});  // 276 bytes in all
  Head h;
  EXPECT_THROW(parse_into(b, h), ShortRead);
  EXPECT_EQ(h.area.size, 10u);
  EXPECT_FALSE(h.gpppkg.has_value());
  b.insert(b.end(), {5, 6, 7, 8, 9, 10, 0xEE});  // whole package plus a trailing byte
  parse_into(b, h);
  ASSERT_TRUE(h.gpppkg.has_value());
  EXPECT_EQ(h.gpppkg->size(), 10u);
  EXPECT_EQ(serialise(h).size(), 282u);
}

// The declared size exceeds the bytes that follow, so parse_into must throw rather than copy
// anything.
TEST(Head, HugeDeclaredPackageAllocatesNothing) {
  Bytes b = fresh_golden();
  b[256] = 0x48; b[257] = 0x54; b[258] = 0x50; b[259] = 0x4F;
  b[260] = b[261] = b[262] = b[263] = 0xFF;  // 4 GiB declared
  Head h;
  EXPECT_THROW(parse_into(b, h), ShortRead);
}

// NotOpened gives a code with an empty line; None gives neither a code nor a line.
TEST(HeadFileLines, CauseGivesLineAndCode) {
  const std::string at = "LoadImageFile failed, head path: /h/a%d.bin ";
  struct Case {
    HeadFileVerdict v;
    std::string line;
    const char* code;
  } cases[] = {
      {{HeadFileCause::TooLarge, ""}, at + "is larger than the 1048576 bytes a head file may hold", "FileCheckErr"},
      {{HeadFileCause::Unreadable, "Input/output error"}, at + "cannot be read: Input/output error", "FileNotExistErr"},
      {{HeadFileCause::NotOpened, ""}, "", "FileNotExistErr"},  // a folder or a FIFO: the code alone
      {{HeadFileCause::None, ""}, "", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(head_file_line(c.v, "LoadImageFile", "/h/a%d.bin"), c.line);
    EXPECT_STREQ(head_file_code(c.v.cause), c.code) << c.line;
  }
}
