/*
 * Checks the peer codec three ways: encodeRecord's exact little-endian bytes, RecordReader's
 * reaction to malformed, oversized and over-long records, and parseServiceConfig's fixed-size path
 * fields. The helpers le, raw and body build records by hand, so the reader can be given inputs
 * that encodeRecord would never produce. Each reader case checks whether a bad record is only
 * dropped (counted by dropped(), reader still open) or closes the reader, and that the next valid
 * record still arrives.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "zapp/peer_codec.hpp"

using namespace zapp;

namespace {
using Bytes = std::vector<uint8_t>;

// Each word becomes four bytes, low byte first; for example 0x0C gives 0C 00 00 00.
Bytes le(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return b;
}

// A raw record: header with the given cbData, then body bytes as given.
Bytes raw(uint32_t tag, uint32_t cbData, const Bytes& body) {
  // The header is wparam 0x5A5A5A5A, then tag, then cbData, written as given so that it can
  // disagree with the body's real size.
  Bytes r = le({0x5A5A5A5A, tag, cbData});
  r.insert(r.end(), body.begin(), body.end());
  return r;
}
Bytes body(uint32_t type, uint32_t length, size_t payloadBytes) {
  // The declared length is independent of payloadBytes, so the two can be made to disagree.
  Bytes b = le({type, length});
  b.resize(8 + payloadBytes, 0);
  return b;
}
}  // namespace

TEST(PeerCodec, VerifiedExamples) {
  // Read off the bytes: wparam, tag, cbData, type, length, payload. cbData 0x0C = 12 covers the 8
  // type/length bytes plus the 4-byte payload, and 4242 = 0x1092.
  EXPECT_EQ(encodeRecord(kHelloWparam, 0, kHello, u32Payload(4242)),
            (Bytes{0x11, 0x11, 0x11, 0x11, 0, 0, 0, 0, 0x0C, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0x92,
                   0x10, 0, 0}));
  EXPECT_EQ(encodeRecord(4242, 9, kDisconnect, u32Payload(0)),
            (Bytes{0x92, 0x10, 0, 0, 9, 0, 0, 0, 0x0C, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}));
  // The payload is two signed words, so cbData is 8 + 8 = 16 and -1 is FF FF FF FF.
  EXPECT_EQ(encodeRecord(0, 0, kState, statePayload(2, -1)),
            (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 6, 0, 0, 0, 8, 0, 0, 0, 2, 0, 0, 0, 0xFF,
                   0xFF, 0xFF, 0xFF}));
  Bytes st = encodeRecord(0, 0, kState, statePayload(3, -3));
  EXPECT_EQ(Bytes(st.end() - 8, st.end()), (Bytes{3, 0, 0, 0, 0xFD, 0xFF, 0xFF, 0xFF}));

  ServiceConfig c;
  c.chip = 2;
  c.comPort = 5;
  c.baud = 115200;
  c.dataBits = 8;
  c.parity = 'N';
  c.packagePath = "/t/p.fwpkg";
  Bytes cfg = encodeRecord(0, 5, kConfigure, encodeServiceConfig(c));
  // 580 = 12-byte header + 8 type/length bytes + a 560-byte config; cbData 0x238 = 568 and length
  // 0x230 = 560.
  ASSERT_EQ(cfg.size(), 580u);
  EXPECT_EQ(Bytes(cfg.begin(), cfg.begin() + 20),
            (Bytes{0, 0, 0, 0, 5, 0, 0, 0, 0x38, 2, 0, 0, 1, 0, 0, 0, 0x30, 2, 0, 0}));
  EXPECT_EQ(Bytes(cfg.begin() + 20, cfg.begin() + 24), (Bytes{2, 0, 0, 0}));
  // The config starts at byte 20, so these checks sit at payload offsets 20 (baud 115200 =
  // 0x1C200), 32 (parity 'N' = 0x4E) and 40 (packagePath).
  EXPECT_EQ(Bytes(cfg.begin() + 40, cfg.begin() + 44), (Bytes{0x00, 0xC2, 0x01, 0x00}));
  EXPECT_EQ(Bytes(cfg.begin() + 52, cfg.begin() + 56), (Bytes{0x4E, 0, 0, 0}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&cfg[60])), "/t/p.fwpkg");
}

TEST(PeerCodec, DropTableThenTheNextValidRequestStillReads) {
  // Each case is one bad record followed by the same good one (tag 77, type 2, length 4). Only
  // configure with exactly 560 payload bytes passes, and 8 + 0xFFFFFFF8 wraps to 0 in 32 bits.
  struct Case { const char* what; Bytes rec; } cases[] = {
      {"cbData 0", raw(1, 0, {})},
      {"cbData 7", raw(1, 7, Bytes(7, 0))},
      {"length past cbData", raw(1, 12, body(2, 5, 4))},
      {"length 0xFFFFFFF8", raw(1, 12, body(2, 0xFFFFFFF8u, 4))},
      {"configure 559", raw(1, 8 + 559, body(1, 559, 559))},
      {"configure 561", raw(1, 8 + 561, body(1, 561, 561))},
      {"connect length 8", raw(1, 16, body(2, 8, 8))},
      {"hello from the peer", raw(1, 12, body(0, 4, 4))},
      {"type 5", raw(1, 12, body(5, 4, 4))},
      {"type 6 from the peer", raw(1, 16, body(6, 8, 8))},
  };
  for (const auto& c : cases) {
    RecordReader reader;
    std::vector<PeerRecord> out;
    Bytes stream = c.rec;
    Bytes good = raw(77, 12, body(2, 4, 4));
    stream.insert(stream.end(), good.begin(), good.end());
    // Byte by byte, so that no record depends on arriving in one piece.
    for (uint8_t b : stream) reader.feed(&b, 1, out);
    ASSERT_EQ(out.size(), 1u) << c.what;
    EXPECT_EQ(out[0].tag, 77u) << c.what;
    EXPECT_EQ(out[0].type, 2u) << c.what;
    // Exactly one drop and still open: a malformed record is skipped by its cbData, not treated as
    // fatal.
    EXPECT_EQ(reader.dropped(), 1u) << c.what;
    EXPECT_FALSE(reader.closed()) << c.what;
  }
}

TEST(PeerCodec, OversizedRecordClosesAndTrailingBytesAreIgnored) {
  RecordReader reader;
  std::vector<PeerRecord> out;
  // cbData 65537 is one past the 65536 accepted below, so the header alone closes the reader.
  Bytes big = le({0, 1, 65537});
  reader.feed(big.data(), big.size(), out);
  EXPECT_TRUE(reader.closed());

  RecordReader r2;
  // cbData 22 holds 8 + 14 bytes but length says 4: the payload is cut to 4 and the other 10 bytes
  // are skipped, so record 4 still parses.
  Bytes rec = raw(3, 8 + 4 + 10, body(4, 4, 14));  // 10 bytes past the payload
  Bytes next = raw(4, 12, body(3, 4, 4));
  rec.insert(rec.end(), next.begin(), next.end());
  r2.feed(rec.data(), rec.size(), out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].type, 4u);
  EXPECT_EQ(out[0].payload.size(), 4u);
  EXPECT_EQ(out[1].type, 3u);

  // 65536 is still a record (dropped for its type, not closing).
  RecordReader r3;
  // 65536 = 8 + 65528; the limit is inclusive and type 9 is merely dropped.
  Bytes edge = raw(1, 65536, body(9, 0, 65528));
  r3.feed(edge.data(), edge.size(), out);
  EXPECT_FALSE(r3.closed());
  EXPECT_EQ(r3.dropped(), 1u);
}

TEST(PeerCodec, PathWithoutTerminatorStopsAtItsField) {
  // Both 260-byte path fields, at 40 and 300, are filled with no terminator, so each read must
  // stop at its field's end.
  Bytes payload(560, 0);
  std::memset(&payload[40], 'a', 260);
  std::memset(&payload[300], 'b', 260);
  ServiceConfig c = parseServiceConfig(payload);
  EXPECT_EQ(c.packagePath, std::string(260, 'a'));
  EXPECT_EQ(c.firstImagePath, std::string(260, 'b'));
  // A NUL in a field's first byte makes that path empty.
  payload[300] = 0;
  EXPECT_EQ(parseServiceConfig(payload).firstImagePath, "");
}
