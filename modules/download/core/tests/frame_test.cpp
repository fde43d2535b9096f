/*
 * Checks frame building and response checking byte for byte. `encodeCommand` is tested against
 * fixed wire images at step 0 and step 1, with and without the test hook. `rspBytes` and
 * `checkResponse` are tested against example answers, along with `checkDoneResponse`,
 * `isGlobalReset` and `planBodyParts`. `hx` and `show` convert between spaced hex text and
 * `Bytes`, so expected frames read as they appear on the wire. Whether the hook corrupts a frame
 * depends on the gate, the step, the attempt number and the command, as the final matrix pins
 * down.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "dldcore/frame.hpp"
#include "mcore/crc.hpp"

using namespace dld;

namespace {
// Reads whitespace-separated hex tokens, each converted to one byte.
Bytes hx(const std::string& s) {
  Bytes b;
  std::istringstream in(s);
  std::string t;
  while (in >> t) b.push_back(static_cast<uint8_t>(std::stoul(t, nullptr, 16)));
  return b;
}
// Formats each byte as two uppercase hex digits followed by a space, then drops the trailing space
// to match the expected strings.
std::string show(const Bytes& b) {
  std::string s;
  char buf[4];
  for (auto v : b) {
    std::snprintf(buf, sizeof buf, "%02X ", v);
    s += buf;
  }
  if (!s.empty()) s.pop_back();
  return s;
}
// Counts CheckRsp's error lines and dumps.
struct RecordingCheck : CheckIo {
  size_t errors = 0;
  int dumps = 0;
  void logError(const std::string&) override { ++errors; }
  void dump() override { ++dumps; }
};

// Runs `checkResponse` with a throwaway recorder when only the returned code matters.
long long check(const RspFields& r, unsigned cmd, unsigned seq, const Codes& c) {
  RecordingCheck io;
  return checkResponse(io, r, cmd, seq, c);
}
}  // namespace

// One encoder example. `step`, `gate` and `err` go straight to `encodeCommand`, where `err` is the
// attempt number the hook keys on, and `hookLines` is how many hook log lines it must return.
struct CmdCase {
  const char* name;
  long long step;
  bool gate;
  long long err;
  unsigned command, sequence;
  const char* payload;  // nullptr: Data None
  const char* expected;
  size_t hookLines;
};

class CommandFrames : public ::testing::TestWithParam<CmdCase> {};

TEST_P(CommandFrames, Encode) {
  const CmdCase& c = GetParam();
  CmdFields f;
  f.command = c.command;
  f.sequence = c.sequence;
  Bytes payload;
  if (c.payload) {
    payload = hx(c.payload);
    f.hasData = true;
    f.data = payload.data();
    f.dataLen = payload.size();
    // `lenth` is set to the payload size as well; rows without a payload leave `hasData` off.
    f.lenth = payload.size();
  }
  EncodedCmd e = encodeCommand(f, c.step, c.gate, c.err);
  EXPECT_EQ(show(e.bytes), c.expected) << c.name;
  EXPECT_EQ(e.hookLogs.size(), c.hookLines) << c.name;
}

// "fs gate ignored" shows that the gate has no effect at step 0. "test 2 datahead", "test 3" and
// "test 4" encode exactly like their intact crc rows, so an open gate leaves those frames alone.
// "test 2 data" differs from "test 2 intact" only in its last four bytes.
INSTANTIATE_TEST_SUITE_P(
    Examples, CommandFrames,
    ::testing::Values(
        CmdCase{"fs version", 0, false, 0, 0x20, 0, nullptr, "20 00 CD 32 00 00 00 00", 0},
        CmdCase{"fs datahead", 0, false, 0, 0x31, 0, "34 12 00 00", "31 00 CD 32 04 00 00 00 34 12 00 00", 0},
        CmdCase{"fs data", 0, false, 0, 0x32, 1, "01 02 03", "32 01 CD 32 03 00 00 00 01 02 03 3B 01 00 00", 0},
        CmdCase{"fs data ABCD", 0, false, 0, 0x32, 0, "41 42 43 44",
                "32 00 CD 32 04 00 00 00 41 42 43 44 3F 02 00 00", 0},
        CmdCase{"fs gate ignored", 0, true, 0, 0x32, 0, "41 42 43 44",
                "32 00 CD 32 04 00 00 00 41 42 43 44 3F 02 00 00", 0},
        CmdCase{"crc version", 1, false, 0, 0x20, 0, nullptr, "20 00 CD 32 00 00 00 00 B3 5B C3 EA", 0},
        CmdCase{"crc select", 1, false, 0, 0x21, 0, nullptr, "21 00 CD 32 00 00 00 00 2D 5B 69 26", 0},
        CmdCase{"crc verify", 1, false, 0, 0x22, 0, nullptr, "22 00 CD 32 00 00 00 00 CE 5C E6 A8", 0},
        CmdCase{"crc done", 1, false, 0, 0x3A, 0, nullptr, "3A 00 CD 32 00 00 00 00 50 76 B8 07", 0},
        CmdCase{"crc disconnect", 1, false, 0, 0x40, 0, nullptr, "40 00 CD 32 00 00 00 00 08 FB 28 3A", 0},
        CmdCase{"crc datahead", 1, false, 0, 0x31, 0, "34 12 00 00",
                "31 00 CD 32 04 00 00 9E 34 12 00 00 53 C7 7E 9D", 0},
        CmdCase{"crc datahead 1000", 1, false, 0, 0x31, 0, "E8 03 00 00",
                "31 00 CD 32 04 00 00 9E E8 03 00 00 35 08 18 EC", 0},
        CmdCase{"crc data seq5", 1, false, 0, 0x32, 5, "01 02 03 04",
                "32 05 CD 32 04 00 00 9E 01 02 03 04 D8 85 24 6C", 0},
        CmdCase{"test 0", 1, true, 0, 0x20, 0, nullptr, "20 00 FF 32 00 00 00 00 15 FD 71 A3", 1},
        CmdCase{"test 1", 1, true, 1, 0x31, 0, "34 12 00 00", "31 00 CD 32 04 00 00 AA 51 FD B0 D5", 1},
        CmdCase{"test 2 data", 1, true, 2, 0x32, 0, "01 02", "32 00 CD 32 02 00 00 4F 01 02 CC DD EE FF", 1},
        CmdCase{"test 2 intact", 1, false, 2, 0x32, 0, "01 02", "32 00 CD 32 02 00 00 4F 01 02 88 2D 0E EB", 0},
        CmdCase{"test 2 datahead", 1, true, 2, 0x31, 0, "34 12 00 00",
                "31 00 CD 32 04 00 00 9E 34 12 00 00 53 C7 7E 9D", 0},
        CmdCase{"test 3", 1, true, 3, 0x20, 0, nullptr, "20 00 CD 32 00 00 00 00 B3 5B C3 EA", 0},
        CmdCase{"test 4", 1, true, 4, 0x32, 5, "01 02 03 04", "32 05 CD 32 04 00 00 9E 01 02 03 04 D8 85 24 6C",
                0}));

// A present but empty payload encodes at step 1 to the same bytes as no payload at all.
TEST(CommandFrames, FcsAttributeAndNoneEqualsEmpty) {
  CmdFields f;
  f.command = 0x20;
  EXPECT_EQ(encodeCommand(f, 0, false, 0).fcs, 0x11Fu);  // header sum, not sent
  Bytes empty;
  CmdFields g = f;
  g.hasData = true;
  g.data = empty.data();
  EXPECT_EQ(encodeCommand(f, 1, false, 0).bytes, encodeCommand(g, 1, false, 0).bytes);
}

TEST(CommandFrames, HookCollisionsStillCorrupt) {
  // n = 86: true length CRC is already 0xAA, so the hook writes 0x55.
  Bytes payload(86, 0x11);
  CmdFields f;
  f.command = 0x32;
  f.hasData = true;
  f.data = payload.data();
  f.dataLen = payload.size();
  f.lenth = 86;
  EncodedCmd e = encodeCommand(f, 1, true, 1);
  ASSERT_EQ(e.bytes.size(), 12u);
  EXPECT_EQ(e.bytes[7], 0x55);
  // CID already 0xFF
  CmdFields g;
  g.command = 0x20;
  g.cid = 0xFF;
  EXPECT_EQ(encodeCommand(g, 1, true, 0).bytes[2], 0x00);
}

TEST(CommandFrames, FcsCollisionUsesComplement) {
  // Search a 4-byte payload whose true FCS is 0xFFEEDDCC by brute force on one varying word.
  CmdFields f;
  f.command = 0x32;
  f.hasData = true;
  f.dataLen = 4;
  f.lenth = 4;
  Bytes p;
  // Force the frame's true FCS to 0xFFEEDDCC by solving for the 4 payload bytes: the CRC of
  // equal-length messages is affine over GF(2).
  const uint32_t want = 0xFFEEDDCCu;
  Bytes head = {0x32, 0x00, 0xCD, 0x32};
  uint32_t lw = mcore::len_word_crc8(4);
  for (int i = 0; i < 4; ++i) head.push_back(static_cast<uint8_t>(lw >> (8 * i)));
  auto fcsOf = [&](uint32_t v) {
    Bytes b = head;
    putLe32(b, v);
    return mcore::crc32_len_crc_as_zero(b.data(), b.size());
  };
  const uint32_t base = fcsOf(0);
  uint32_t cols[32];
  // `cols[i]` is the change in FCS caused by setting payload bit i alone, so the FCS of any x is
  // `base` XOR the `cols` of its set bits.
  for (int i = 0; i < 32; ++i) cols[i] = fcsOf(1u << i) ^ base;
  // Gaussian elimination: find x with XOR of cols[i] for set bits == want ^ base.
  uint32_t target = want ^ base, x = 0;
  uint32_t rows[32], tags[32];
  for (int i = 0; i < 32; ++i) rows[i] = cols[i], tags[i] = 1u << i;
  // Reduces `rows` in place while `tags` tracks which payload bits make up each row. Each pivot
  // clears its bit from every other row and, when `target` has that bit, is folded into both
  // `target` and `x`.
  for (int bit = 31, r = 0; bit >= 0; --bit) {
    int piv = -1;
    for (int i = r; i < 32; ++i)
      if (rows[i] >> bit & 1) { piv = i; break; }
    if (piv < 0) continue;
    std::swap(rows[piv], rows[r]);
    std::swap(tags[piv], tags[r]);
    for (int i = 0; i < 32; ++i)
      if (i != r && (rows[i] >> bit & 1)) rows[i] ^= rows[r], tags[i] ^= tags[r];
    if (target >> bit & 1) target ^= rows[r], x ^= tags[r];
    ++r;
  }
  // Confirms the solved payload really has the wanted FCS before the encoder is exercised.
  ASSERT_EQ(fcsOf(x), want);
  putLe32(p, x);
  f.data = p.data();
  EncodedCmd e = encodeCommand(f, 1, true, 2);
  // The hook's value collides with the true FCS, so 0x00112233, the bitwise complement of `want`,
  // is written instead, still with one log line.
  EXPECT_EQ(e.fcs, 0x00112233u);
  EXPECT_EQ(e.hookLogs.size(), 1u);
}

namespace {
// Splits a wire answer into six header fields, data of the length given in the sixth byte, and,
// when `step` is nonzero, a little-endian 4-byte FCS after the data.
RspFields rsp(const std::string& wire, long long step) {
  Bytes b = hx(wire);
  RspFields r;
  r.command = b[0];
  r.sequence = b[1];
  r.cid = b[2];
  r.ncid = b[3];
  r.status = b[4];
  r.lenth = b[5];
  r.hasData = true;
  r.data.assign(b.begin() + 6, b.begin() + 6 + b[5]);
  r.step = step;
  if (step) r.fcs = getLe32(b.data() + 6 + b[5], 4);
  return r;
}
}  // namespace

// Every example re-encodes to its own wire bytes and passes `checkResponse`. For command 0x32 the
// answer's sequence is one past the one sent, wrapping at 256: sent 0 gets 1, sent 5 gets 6, sent
// 255 gets 0. The other commands answer with the sequence sent.
TEST(Responses, ExampleAnswersPassTheirChecks) {
  Codes c;
  struct Row {
    const char* wire;
    unsigned cmd, seq;
  } rows[] = {
      {"21 00 CD 32 00 04 48 4D 49 54 25 4F 95 03", 0x21, 0},
      {"21 00 CD 32 00 04 49 4D 42 4F 67 38 B8 D2", 0x21, 0},
      {"31 00 CD 32 00 04 00 10 00 00 5D 62 42 53", 0x31, 0},
      {"22 00 CD 32 00 00 BB 02 6E 58", 0x22, 0},
      {"32 01 CD 32 00 00 90 29 D8 66", 0x32, 0},
      {"32 06 CD 32 00 00 80 F5 F8 D4", 0x32, 5},
      {"32 00 CD 32 00 00 20 00 B8 5B", 0x32, 255},
      {"3A 00 CD 32 00 00 4D 82 EB B7", 0x3A, 0},
  };
  for (auto& row : rows) {
    RspFields r = rsp(row.wire, 1);
    EXPECT_EQ(show(rspBytes(r)), row.wire);
    EXPECT_EQ(check(r, row.cmd, row.seq, c), 0) << row.wire;
  }
  // The done answer with other ids fails the normal check with `CommandIDError` but passes
  // `checkDoneResponse`.
  RspFields lpcDone = rsp("3A 00 4C B3 00 00 A4 22 F9 02", 1);
  EXPECT_EQ(check(lpcDone, 0x3A, 0, c), c.CommandIDError);
  EXPECT_EQ(checkDoneResponse(lpcDone, c), 0);
  // A nonzero status returns 1 rather than an error code.
  RspFields nack = rsp("32 01 CD 32 01 04 78 56 34 12 06 E5 5D F6", 1);
  EXPECT_EQ(check(nack, 0x32, 0, c), 1);
}

TEST(Responses, CheckOrderTable) {
  Codes c;
  // Builds an answer with n zero data bytes and, unless other values are given, ids 0xCD and 0x32.
  auto fs = [](unsigned cmd, unsigned seq, unsigned status, unsigned n, unsigned cid = 0xCD, unsigned ncid = 0x32) {
    RspFields r;
    r.command = cmd, r.sequence = seq, r.cid = cid, r.ncid = ncid, r.status = status, r.lenth = n;
    r.hasData = true;
    r.data.assign(n, 0);
    return r;
  };
  struct Row {
    const char* name;
    RspFields r;
    unsigned cmd, seq;
    long long code;
    size_t errorLines;
    bool dumped;
  } rows[] = {
      {"data 5 answered 6", fs(0x32, 6, 0, 0), 0x32, 5, 0, 0, true},
      {"data 5 answered 5", fs(0x32, 5, 0, 0), 0x32, 5, c.SequenceCheckError, 2, false},
      {"data 255 answered 0", fs(0x32, 0, 0, 0), 0x32, 255, 0, 0, true},
      {"select answered seq 1", fs(0x21, 1, 0, 4), 0x21, 0, c.SequenceCheckError, 1, false},
      {"seq before ids", fs(0x21, 1, 0, 4, 0x4C, 0xB3), 0x21, 0, c.SequenceCheckError, 1, false},
      {"n 12", fs(0x22, 0, 0, 12), 0x22, 0, 0, 0, true},
      {"n 13", fs(0x22, 0, 0, 13), 0x22, 0, c.RspDataLenErr, 0, false},
      {"nack 13 bytes", fs(0x22, 0, 1, 13), 0x22, 0, c.RspDataLenErr, 0, false},
      {"refused version 4 bytes", fs(0x20, 0, 1, 4), 0x20, 0, 1, 1, false},
      {"version 11 bytes", fs(0x20, 0, 0, 11), 0x20, 0, c.RspDataLenErr, 1, false},
      {"wrong echo", fs(0x22, 0, 0, 0), 0x21, 0, c.CommandMissMatchErr, 1, true},
      {"datahead 2 bytes", fs(0x31, 0, 0, 2), 0x31, 0, c.RspDataLenErr, 1, false},
      {"bad ids", fs(0x22, 0, 0, 0, 0xCD, 0x33), 0x22, 0, c.CommandIDError, 0, false},
  };
  // In these rows a sequence mismatch is reported even when the ids are also wrong. Command 0x22
  // accepts 12 data bytes but not 13, even with a nonzero status. A passing check and a wrong echo
  // both dump, and the failing rows report 0 to 2 error lines.
  for (auto& row : rows) {
    RecordingCheck io;
    EXPECT_EQ(checkResponse(io, row.r, row.cmd, row.seq, c), row.code) << row.name;
    EXPECT_EQ(io.errors, row.errorLines) << row.name;
    EXPECT_EQ(io.dumps > 0, row.dumped) << row.name;
  }
}

// At step 1 a single flipped FCS bit gives `CrcCheckError`. The same answer at step 0 passes, and
// `rspBytes` then gives only the 6 header bytes because the data is empty.
TEST(Responses, CrcModeFlippedBitAndFirstStageIgnoresFcs) {
  Codes c;
  RspFields r = rsp("22 00 CD 32 00 00 BB 02 6E 58", 1);
  r.command ^= 0;  // intact
  EXPECT_FALSE(crcFailure(r));
  r.fcs ^= 1;
  EXPECT_EQ(check(r, 0x22, 0, c), c.CrcCheckError);
  r.step = 0;
  EXPECT_EQ(check(r, 0x22, 0, c), 0);
  EXPECT_EQ(rspBytes(r).size(), 6u);
}

// Only the done answer's own ids pass: 0xCD in place of 0x4C gives `CommandIDError`, and restoring
// the id with a different command gives `CommandMissMatchErr`.
TEST(Responses, DoneCheck) {
  Codes c;
  RspFields r = rsp("3A 00 4C B3 00 00 A4 22 F9 02", 1);
  EXPECT_EQ(checkDoneResponse(r, c), 0);
  r.cid = 0xCD;
  EXPECT_EQ(checkDoneResponse(r, c), c.CommandIDError);
  r.command = 0x22;
  r.cid = 0x4C;
  EXPECT_EQ(checkDoneResponse(r, c), c.CommandMissMatchErr);
}

// Only exactly 4 matching bytes count; a longer buffer with the same prefix, or a shorter one,
// does not.
TEST(GlobalReset, ExactlyFourBytes) {
  Bytes w = hx("2B 02 D3 EE");
  EXPECT_TRUE(isGlobalReset(w.data(), 4));
  w.push_back(0);
  EXPECT_FALSE(isGlobalReset(w.data(), 5));
  EXPECT_FALSE(isGlobalReset(w.data(), 3));
}

// The body after the hd-byte head is cut into parts of at most 0x10000. For 151824 with hd 272,
// 151552 body bytes give two full parts and 20480. A size no larger than hd gives no parts.
TEST(Planner, BodyParts) {
  auto sizes = [](size_t size, size_t hd) {
    std::vector<std::pair<size_t, size_t>> v;
    for (auto p : planBodyParts(size, hd)) v.emplace_back(p.offset, p.length);
    return v;
  };
  using V = std::vector<std::pair<size_t, size_t>>;
  EXPECT_EQ(sizes(272 + 0x10000, 272), (V{{272, 0x10000}}));
  EXPECT_EQ(sizes(272 + 0x10001, 272), (V{{272, 0x10000}, {272 + 0x10000, 1}}));
  EXPECT_EQ(sizes(151824, 272), (V{{272, 65536}, {65808, 65536}, {131344, 20480}}));
  EXPECT_TRUE(sizes(272, 272).empty());
  EXPECT_TRUE(sizes(100, 272).empty());
}

// Across both gates, both steps, attempts 0 to 4 and three commands, the hook fires only when the
// gate is open at step 1 and the attempt is 0 or 1, or 2 for a data frame. A fired hook always
// changes the bytes and logs exactly one line.
TEST(CommandFrames, HookMatrix) {
  const Bytes payload = {1, 2, 3, 4};
  for (bool gate : {false, true})
    for (long long step : {0LL, 1LL})
      for (long long attempt = 0; attempt <= 4; ++attempt)
        for (unsigned command : {unsigned(kDownloadDataCmd), unsigned(kDataHeadCmd), unsigned(kGetVersionCmd)}) {
          CmdFields f;
          f.command = command;
          f.hasData = true;
          f.data = payload.data();
          f.dataLen = f.lenth = payload.size();
          // The gate is only ever open in CRC mode: the encoder is told so by its caller.
          const bool open = gate && step != 0;
          const EncodedCmd intact = encodeCommand(f, step, false, attempt);
          const EncodedCmd e = encodeCommand(f, step, open, attempt);
          const bool corrupt = open && (attempt < 2 || (attempt == 2 && command == kDownloadDataCmd));
          EXPECT_EQ(e.bytes != intact.bytes, corrupt) << gate << step << attempt << command;
          EXPECT_EQ(e.hookLogs.size(), corrupt ? 1u : 0u);
        }
}
