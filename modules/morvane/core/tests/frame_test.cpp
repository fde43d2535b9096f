/*
 * Tests the frame layer: CRC-8 length words, command-frame bytes and FCS, test-mode corruption of
 * chosen retry attempts, reset-answer length repair and detection, the order of response checks,
 * the response reader, hex text dumps and the address range checks. The helpers at the top build
 * frames the way the sender does. Env and Host record logs, sleeps, dumps and read sizes so each
 * test can assert on them.
 */
#include <gtest/gtest.h>
#include <algorithm>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "mcore/scripted_port.hpp"
#include "morvane/frame.hpp"

using namespace morvane;

namespace {

// Reads pairs of hex digits and skips spaces, so table rows can be written as the bytes appear on
// the line.
Bytes hexb(const std::string& s) {
  Bytes b;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == ' ') { ++i; continue; }
    b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return b;
}

// A command frame as the binding builds it: head, payload, test hooks, FCS.
Bytes build(std::uint8_t cmd, const Bytes& payload, const Attempt* a = nullptr) {
  Bytes f = frame_head(cmd, 0, k::kCIDV, k::kNCIDV, payload.size());
  f.insert(f.end(), payload.begin(), payload.end());
  std::uint32_t fcs;
  // Corruption comes before the FCS is computed, so a corrupted head still carries a matching FCS
  // unless an FCS row replaces it.
  if (a) {
    abnormal_case(f, *a, k::kCIDV);
    fcs = frame_fcs(f.data(), f.size());
    if (abnormal_fcs_row(*a)) fcs = abnormal_fcs_value(fcs);
  } else {
    fcs = frame_fcs(f.data(), f.size());
  }
  // put_u32 appends little-endian, as the rows show: payload word 0x4F424D49 goes out as 49 4D 42
  // 4F.
  put_u32(f, fcs);
  return f;
}

Bytes u32s(std::initializer_list<std::uint32_t> v) {
  Bytes b;
  for (auto x : v) put_u32(b, x);
  return b;
}

}  // namespace

TEST(Crc8, CheckValueAndLengthWords) {
  EXPECT_EQ(crc8(reinterpret_cast<const std::uint8_t*>("123456789"), 9), 0xA1);
  // len_word keeps the length in the low 24 bits and its CRC-8 in the top byte. For example, 4
  // gives 0x9E000004, sent as 04 00 00 9E. Only the low 24 bits count, so 0x1000008 matches 8 and
  // -1 matches 0xFFFFFF.
  const struct { std::uint64_t n; std::uint32_t word; } rows[] = {
      {0, 0x00000000}, {4, 0x9E000004}, {8, 0x25000008}, {10, 0x6A00000A}, {0x88, 0x47000088},
      {0x10000, 0x5E010000}, {0x1000008, 0x25000008},
      {static_cast<std::uint64_t>(-1), len_word(0xFFFFFF)}};
  for (const auto& r : rows) EXPECT_EQ(len_word(r.n), r.word) << std::hex << r.n;
}

TEST(Frame, WorkedExamples) {
  // Each row is a full frame: command, sequence 0, CID 0x4C, NCID 0xB3, length word, payload, FCS.
  const struct { std::uint8_t cmd; Bytes payload; const char* wire; } rows[] = {
      {0xAA, {}, "AA 00 4C B3 00 00 00 00 FE 9C 52 71"},
      {0x42, u32s({0x4F424D49}), "42 00 4C B3 04 00 00 9E 49 4D 42 4F 2E 82 DA 6C"},
      {0x42, u32s({0x12345678}), "42 00 4C B3 04 00 00 9E 78 56 34 12 42 A2 81 58"},
      {0x44, {}, "44 00 4C B3 00 00 00 00 AD AB 08 E7"},
      {0x21, u32s({0x100, 0x400000}), "21 00 4C B3 08 00 00 25 00 01 00 00 00 00 40 00 DC 51 7B 74"},
      {0x21, u32s({0x10, 0x10000000}), "21 00 4C B3 08 00 00 25 10 00 00 00 00 00 00 10 22 34 79 43"},
      {0x24, u32s({1, 0x10000}), "24 00 4C B3 08 00 00 25 01 00 00 00 00 00 01 00 A4 F9 9D 8D"},
      {0x24, u32s({1, 0x20000}), "24 00 4C B3 08 00 00 25 01 00 00 00 00 00 02 00 67 AA B0 A6"},
      {0x10, u32s({0x10000, 0x100000}), "10 00 4C B3 08 00 00 25 00 00 01 00 00 00 10 00 EB 00 9B FC"},
      {0x10, u32s({0x1000, 0x1F000}), "10 00 4C B3 08 00 00 25 00 10 00 00 00 F0 01 00 40 1F 04 B6"},
  };
  for (const auto& r : rows) EXPECT_EQ(build(r.cmd, r.payload), hexb(r.wire)) << r.wire;
  Bytes wr = u32s({2, 0x10000000});
  wr.push_back(0xAA);
  wr.push_back(0xBB);
  EXPECT_EQ(build(0x22, wr), hexb("22 00 4C B3 0A 00 00 6A 02 00 00 00 00 00 00 10 AA BB 6E 95 37 E7"));
}

TEST(Frame, FcsIgnoresOnlyTheLengthCrc) {
  // The fixed seed repeats the same frames on every run. The XOR mask is 1 to 255, never zero, so
  // the byte always changes. Only byte 7, the length word's CRC byte, leaves the FCS unchanged.
  std::mt19937 rng(11);
  for (int round = 0; round < 50; ++round) {
    Bytes f(8 + rng() % 40);
    for (auto& b : f) b = static_cast<std::uint8_t>(rng());
    const std::uint32_t fcs = frame_fcs(f.data(), f.size());
    for (std::size_t i = 0; i < f.size(); ++i) {
      Bytes g = f;
      g[i] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      if (i == 7)
        EXPECT_EQ(frame_fcs(g.data(), g.size()), fcs);
      else
        EXPECT_NE(frame_fcs(g.data(), g.size()), fcs) << i;
    }
  }
}

TEST(TestMode, CorruptionTable) {
  const Bytes id = u32s({0x4F424D49});
  // Attempts 0, 1 and 2 corrupt, in turn, the CID byte to 0xFF, the length CRC byte to 0xAA
  // (dropping the payload), and the FCS. Attempts 3 and 4 are clean. With burn_one set, attempts 5
  // to 7 repeat the three faults under their own row numbers.
  const struct { std::int64_t err; bool burn_one; const char* wire; int case_row, fcs_row; } rows[] = {
      {0, true, "42 00 FF B3 04 00 00 9E 49 4D 42 4F 14 B2 1B 09", 1, 0},
      {1, true, "42 00 4C B3 04 00 00 AA 7D 35 05 AE", 2, 0},
      {2, true, "42 00 4C B3 04 00 00 9E 49 4D 42 4F CC DD EE FF", 0, 3},
      {3, true, "42 00 4C B3 04 00 00 9E 49 4D 42 4F 2E 82 DA 6C", 0, 0},
      {4, true, "42 00 4C B3 04 00 00 9E 49 4D 42 4F 2E 82 DA 6C", 0, 0},
      {5, true, "42 00 FF B3 04 00 00 9E 49 4D 42 4F 14 B2 1B 09", 5, 0},
      {6, true, "42 00 4C B3 04 00 00 AA 7D 35 05 AE", 6, 0},
      {7, true, "42 00 4C B3 04 00 00 9E 49 4D 42 4F CC DD EE FF", 0, 7},
  };
  for (const auto& r : rows) {
    Attempt a{true, r.err, r.burn_one};
    EXPECT_EQ(build(0x42, id, &a), hexb(r.wire)) << r.err;
    EXPECT_EQ(abnormal_case_row(a), r.case_row);
    EXPECT_EQ(abnormal_fcs_row(a), r.fcs_row);
  }
  // Other frames: attempts 5..7 go out intact; the reset frame examples.
  for (std::int64_t err : {3, 4, 5, 6, 7}) {
    Attempt a{true, err, false};
    EXPECT_EQ(build(0xAA, {}, &a), hexb("AA 00 4C B3 00 00 00 00 FE 9C 52 71")) << err;
  }
  Attempt a0{true, 0, false}, a1{true, 1, false};
  EXPECT_EQ(build(0xAA, {}, &a0), hexb("AA 00 FF B3 00 00 00 00 25 FD 0C ED"));
  EXPECT_EQ(build(0xAA, {}, &a1), hexb("AA 00 4C B3 00 00 00 AA FE 9C 52 71"));
  EXPECT_STREQ(abnormal_line(1), "Cmd.CmdBytes test 1,  cmd id error now.");
  EXPECT_STREQ(abnormal_line(6), "Cmd.CmdBytes test 6, len crc error now.");
  // A 128-byte payload at attempt 1 sends exactly 12 bytes.
  Attempt a1b{true, 1, false};
  EXPECT_EQ(build(0x22, Bytes(128, 0x11), &a1b).size(), 12u);
  // The CID byte is reset to CIDV first, whatever it held.
  Bytes f = frame_head(0x21, 0, 0x00, 0xB3, 0);
  Attempt a3{true, 3, false};
  abnormal_case(f, a3, k::kCIDV);
  // 0x4C is k::kCIDV, the CID every frame in these tables carries.
  EXPECT_EQ(f[2], 0x4C);
}

TEST(TestMode, CorruptionAlwaysChangesTheValue) {
  // n = 86 (a 78-byte write chunk) has the true length CRC 0xAA: 0x55 goes out instead.
  EXPECT_EQ(len_word(86) >> 24, 0xAAu);
  // Each of these lengths has a true length CRC of 0xAA, so each needs the 0x55 substitute.
  for (std::uint64_t n : {86u, 335u, 612u, 893u, 1074u}) EXPECT_EQ(len_word(n) >> 24, 0xAAu) << n;
  Attempt a1{true, 1, false};
  Bytes f = build(0x22, Bytes(86, 0), &a1);
  ASSERT_EQ(f.size(), 12u);
  EXPECT_EQ(f[7], 0x55);
  // A corrupted FCS is 0xFFEEDDCC, or 0x00112233 when the true FCS already is 0xFFEEDDCC, so it
  // always differs.
  EXPECT_EQ(abnormal_fcs_value(0x12345678), 0xFFEEDDCCu);
  EXPECT_EQ(abnormal_fcs_value(0xFFEEDDCC), 0x00112233u);
  // A CID byte already 0xFF (a CIDV of 0xFF) becomes 0x00.
  Bytes g = frame_head(0x21, 0, 0xFF, 0x00, 0);
  Attempt a0{true, 0, false};
  abnormal_case(g, a0, 0xFF);
  EXPECT_EQ(g[2], 0x00);
  // Without an attempt number nothing changes.
  EXPECT_EQ(abnormal_case_row(Attempt{}), 0);
  EXPECT_EQ(abnormal_fcs_row(Attempt{}), 0);
}

TEST(ResetRepair, Table) {
  RecvConsts kc;
  // lenth is a reset answer's length byte and waiting the queued byte count. Lengths 0x20, 2 and 0
  // need the pause; 4, 8 and 6 do not. For 0x20: 12 or more waiting gives 8 (loc 1), 8 to 11 gives
  // 4 (loc 2), and 7 keeps 0x20 (loc 0). For 2: 12 gives 8 (loc 4), 9 gives 4 (loc 5), and 7 keeps
  // 2.
  const struct { std::int64_t lenth; std::uint64_t waiting; std::int64_t out; bool pause; int loc; } rows[] = {
      {0x20, 12, 8, true, 1}, {0x20, 11, 4, true, 2}, {0x20, 9, 4, true, 2}, {0x20, 8, 4, true, 2},
      {0x20, 7, 0x20, true, 0}, {2, 12, 8, true, 4}, {2, 9, 4, true, 5}, {2, 7, 2, true, 0},
      {4, 12, 4, false, 0}, {8, 0, 8, false, 0}, {6, 100, 6, false, 0}, {0, 8, 4, true, 5},
  };
  for (const auto& r : rows) {
    int loc = -1;
    EXPECT_EQ(reset_len_needs_pause(r.lenth, kc), r.pause) << r.lenth;
    if (r.pause) {
      EXPECT_EQ(reset_len_repair(r.lenth, r.waiting, kc, &loc), r.out) << r.lenth << "/" << r.waiting;
      EXPECT_EQ(loc, r.loc);
    }
  }
}

TEST(LikelyReset, Heuristics) {
  // The expected CID and NCID are fixed at 0x4C and 0xB3; cid and ncid stand for the answer's own.
  auto run = [](const Bytes& d, std::int64_t cid = 0, std::int64_t ncid = 0) {
    return is_likely_reset(true, d.data(), d.size(), cid, ncid, 0x4C, 0xB3);
  };
  // A 5A 7A pair counts only at an even offset within the first eight bytes. At offset 2 it is one
  // match, at offset 1 none, and four pairs give four.
  EXPECT_EQ(run(hexb("00 00 5A 7A")).result, 1);
  EXPECT_EQ(run(hexb("00 00 5A 7A")).match_cnt, 1);
  EXPECT_EQ(run(hexb("00 5A 7A 00")).result, 0);
  EXPECT_EQ(run(hexb("5A")).result, 0);
  EXPECT_EQ(run(hexb("5A 7A 5A 7A 5A 7A 5A 7A")).match_cnt, 4);
  EXPECT_EQ(run(hexb("00 00 00 00 00 00 00 00 5A 7A")).result, 0);  // only the first 8 bytes
  // With matching CID and NCID, an eight-byte body reaches step 2 and counts, but seven bytes do
  // not.
  EXPECT_EQ(run(hexb("72 73 70 2E 5A 5A 5A 5A"), 0x4C, 0xB3).step, 2);
  EXPECT_EQ(run(hexb("72 73 70 2E 5A 5A 5A 5A"), 0x4C, 0xB3).result, 1);
  EXPECT_EQ(run(hexb("72 73 70 2E 5A 5A 5A"), 0x4C, 0xB3).result, 0);
  // With the first flag false, it stops at step 1 without touching the data, so a null pointer is
  // accepted.
  EXPECT_EQ(is_likely_reset(false, nullptr, 0, 0x4C, 0xB3, 0x4C, 0xB3).step, 1);
}

namespace {
// CheckIo whose answers each row sets; the test reads back the dump count and the logged lines.
struct Env : CheckIo {
  bool crc_ok = true, likely = false, efuse_fail = false;
  int dumps = 0;
  std::vector<std::string> lines;
  bool check_crc() override { return crc_ok; }
  bool is_likely_reset() override { return likely; }
  void dump() override { ++dumps; }
  bool efuse_cell_failed() override { return efuse_fail; }
  void log(Level, const std::string& s) override { lines.push_back(s); }
};
}  // namespace

TEST(CheckRsp, OrderTable) {
  const Bytes nack4 = hexb("05 00 00 80"), two = hexb("05 00"), st12(12, 0), ef(32, 0), ef31(31, 0);
  struct Row {
    const char* what;
    std::int64_t cmd, cmd_seq;
    RspFields r;
    const Bytes* data;
    bool crc_ok, likely, efuse_fail;
    Check want;
    int dumps;
  };
  auto f = [](std::int64_t c, std::int64_t s, std::int64_t st, std::int64_t len, std::int64_t cid = 0x4C,
              std::int64_t ncid = 0xB3) {
    RspFields r;
    r.command = c; r.sequence = s; r.cid = cid; r.ncid = ncid; r.status = st; r.lenth = len;
    return r;
  };
  // CRC is checked first, and only command 0xAA with a likely reset passes a bad CRC, as Ok and
  // without a dump. Next comes the command echo, which wins over a sequence mismatch. Then come
  // sequence, CID and NCID, a length limit that 257 exceeds, status nack, and per-command lengths:
  // 4 for 0x44, 32 for 0x31. Only Ok rows and the echo mismatch dump.
  const Row rows[] = {
      {"good", 0x44, 0, f(0x44, 0, 0, 4), &nack4, true, false, false, Check::Ok, 1},
      {"bad crc", 0x21, 0, f(0x21, 0, 0, 4), &nack4, false, true, false, Check::CrcCheckError, 0},
      {"reset likely", 0xAA, 0, f(0x00, 9, 1, 8), &nack4, false, true, false, Check::Ok, 0},
      {"reset not likely", 0xAA, 0, f(0xAA, 0, 0, 8), &nack4, false, false, false, Check::CrcCheckError, 0},
      {"echo+seq", 0x21, 0, f(0x22, 1, 0, 0), nullptr, true, false, false, Check::CommandMissMatchErr, 1},
      {"seq", 0x21, 0, f(0x21, 1, 0, 0), nullptr, true, false, false, Check::SequenceCheckError, 0},
      {"ids", 0x21, 0, f(0x21, 0, 0, 0, 0x4C, 0xB4), nullptr, true, false, false, Check::CommandIDError, 0},
      {"too long", 0x21, 0, f(0x21, 0, 0, 257), nullptr, true, false, false, Check::RspDataLenErr, 0},
      {"nack", 0x42, 0, f(0x42, 0, 1, 4), &nack4, true, false, false, Check::Nack, 0},
      {"nack 2", 0x42, 0, f(0x42, 0, 1, 2), &two, true, false, false, Check::Nack, 0},
      {"status nack", 0x44, 0, f(0x44, 0, 1, 4), &nack4, true, false, false, Check::Nack, 0},
      {"status 12", 0x44, 0, f(0x44, 0, 0, 12), &st12, true, false, false, Check::RspDataLenErr, 0},
      {"efuse len", 0x31, 0, f(0x31, 0, 0, 31), &ef31, true, false, false, Check::RspDataLenErr, 0},
      {"efuse cell", 0x31, 0, f(0x31, 0, 0, 32), &ef, true, false, true, Check::EFuseCellFailed, 0},
      {"efuse ok", 0x31, 0, f(0x31, 0, 0, 32), &ef, true, false, false, Check::Ok, 1},
  };
  for (const Row& row : rows) {
    Env e;
    e.crc_ok = row.crc_ok;
    e.likely = row.likely;
    e.efuse_fail = row.efuse_fail;
    RspFields r = row.r;
    if (row.data) {
      r.has_data = true;
      r.data = row.data->data();
      r.data_len = row.data->size();
    }
    CheckResult res = check_rsp(e, r, row.cmd, row.cmd_seq, CheckConsts{});
    EXPECT_EQ(res.check, row.want) << row.what;
    EXPECT_EQ(e.dumps, row.dumps) << row.what;
    // The nack code is read little-endian from four data bytes: 05 00 00 80 gives 0x80000005. A
    // two-byte body leaves it unset.
    if (std::string(row.what) == "nack") {
      EXPECT_TRUE(res.nack_code_set);
      EXPECT_EQ(res.nack_code, 0x80000005u);
    }
    if (std::string(row.what) == "nack 2") {
      EXPECT_FALSE(res.nack_code_set);
    }
    if (std::string(row.what) == "echo+seq") {
      EXPECT_EQ(e.lines, std::vector<std::string>{"CheckRsp Fail:self.Command=0x22 Cmd.Command=0x21"});
    }
    if (std::string(row.what) == "status 12") {
      EXPECT_EQ(e.lines, std::vector<std::string>{"CheckRsp LpcGetBurnStatus Lenth(0xc) != 4"});
    }
    if (std::string(row.what) == "efuse len") {
      EXPECT_EQ(e.lines, std::vector<std::string>{"CheckRsp Lenth(31) != EFuseReadRspCellLen(32)"});
    }
  }
}

TEST(CheckRsp, ReadChunkTakesOnlyItsOwnLength) {
  // Empty when the answer length equals the chunk asked for; otherwise the message, with each
  // value printed in its own form.
  EXPECT_EQ(read_chunk_len_error(240, 240), "");
  EXPECT_EQ(read_chunk_len_error(0, 0), "");
  EXPECT_EQ(read_chunk_len_error(240, 200), "CheckRsp Lenth(200) != CurLen(240)");
  EXPECT_EQ(read_chunk_len_error(240, 250), "CheckRsp Lenth(250) != CurLen(240)");
  EXPECT_EQ(read_chunk_len_error(40, 0), "CheckRsp Lenth(0) != CurLen(40)");
  EXPECT_EQ(read_chunk_len_error(-1, SIZE_MAX), "CheckRsp Lenth(18446744073709551615) != CurLen(-1)");
}

TEST(CheckRsp, WindowAndBlockReadsTakeOnlyWholeAnswers) {
  // The request is capped at 255, so asking 0x200 expects 255, and both 254 and 512 fail.
  EXPECT_EQ(window_read_len_error(32, 32), "");
  EXPECT_EQ(window_read_len_error(0x200, 255), "");  // one answer holds 255 bytes at most
  EXPECT_EQ(window_read_len_error(32, 16), "CheckRsp Lenth(16) != CurLen(32)");
  EXPECT_EQ(window_read_len_error(0x200, 254), "CheckRsp Lenth(254) != CurLen(255)");
  EXPECT_EQ(window_read_len_error(0x200, 0x200), "CheckRsp Lenth(512) != CurLen(255)");
  // A non-zero status is reported before any length, and with status 0 the full 0x10000 bytes are
  // required.
  EXPECT_EQ(block_read_error(0, 0, 0x10000, 0x10000), "");
  EXPECT_EQ(block_read_error(2, 0, 4, 0x10000), "CheckRsp LpcFlhBlkRead Status(2) != 0");
  EXPECT_EQ(block_read_error(16, 0, 0x10000, 0x10000), "CheckRsp LpcFlhBlkRead Status(16) != 0");
  EXPECT_EQ(block_read_error(0, 0, 0xFFFF, 0x10000), "CheckRsp Lenth(65535) != CurLen(65536)");
}

TEST(Rsp, CrcOfExamples) {
  // An answer is command, sequence, CID, NCID, status, length byte, data, then a little-endian CRC
  // over the six header bytes and the data.
  const Bytes ok = hexb("44 00 4C B3 00 04 00 00 00 00 F3 EB F4 EE");
  EXPECT_EQ(rsp_crc(ok.data(), ok.data() + 6, 4), 0xEEF4EBF3u);
  const char* frames[] = {
      "AA 00 4C B3 00 08 72 73 70 2E 5A 5A 5A 5A E6 FD 14 4D",
      "42 00 4C B3 00 00 08 AD 88 E5",
      "42 00 4C B3 01 04 05 00 00 80 03 3B D0 F2",
      "44 00 4C B3 00 04 05 00 00 00 C1 1B 2A D9",
      "44 00 4C B3 01 04 05 00 00 80 44 4B CE FF",
      "21 00 4C B3 00 08 00 01 02 03 04 05 06 07 74 17 80 24",
      "21 00 4C B3 01 04 02 01 00 00 DE 55 AD B9",
      "10 00 4C B3 00 00 F4 04 CE A4",
  };
  for (const char* s : frames) {
    Bytes f = hexb(s);
    // Each frame is ten bytes plus its data, so n is the data length and the last four bytes are
    // the expected CRC.
    const std::size_t n = f.size() - 10;
    const std::uint32_t want = f[6 + n] | (f[7 + n] << 8) | (f[8 + n] << 16) | (static_cast<std::uint32_t>(f[9 + n]) << 24);
    EXPECT_EQ(rsp_crc(f.data(), f.data() + 6, n), want) << s;
  }
  // Any byte of the status answer changed breaks the check.
  for (std::size_t i = 0; i < 10; ++i) {
    Bytes g = ok;
    g[i] ^= 0x01;
    const std::uint32_t want = g[10] | (g[11] << 8) | (g[12] << 16) | (static_cast<std::uint32_t>(g[13]) << 24);
    EXPECT_NE(rsp_crc(g.data(), g.data() + 6, 4), want) << i;
  }
}

namespace {
// A scripted port for the response reader.
struct Host : ResponseIo {
  // These references alias the scripted port's fields, so a test can load reads, set waiting and
  // inspect the requested sizes.
  mcore::ScriptedPort port_;
  std::deque<Bytes>& script = port_.script;
  std::uint64_t& waiting = port_.waiting;
  std::vector<std::size_t>& asked = port_.asked;
  std::vector<double> sleeps;
  std::vector<std::string> lines;
  // Starts at 99 so a test can see that recv_response stored zero.
  std::size_t readfixlen = 99;
  Bytes fix, data, fcs;
  mcore::Port& port() override { return port_; }
  void sleep(double s) override { sleeps.push_back(s); }
  void log(Level, const std::string& s) override { lines.push_back(s); }
  void trace_time() override {}
  bool trace_cmd() override { return false; }
  void set_readfixlen(std::size_t n) override { readfixlen = n; }
  void unpack_fix(const mcore::Chunk& c) override { fix.assign(c.data, c.data + c.size); }
  void unpack_data(const mcore::Chunk& c) override { data.assign(c.data, c.data + c.size); }
  void unpack_fcs(const mcore::Chunk& c) override { fcs.assign(c.data, c.data + c.size); }
  void log_rsp_bytes() override {}
};
}  // namespace

TEST(Recv, ReadsAndFailures) {
  RecvConsts kc;
  {  // silence
    Host h;
    EXPECT_EQ(recv_response(h, 0x21, kc), Recv::Timeout);
    EXPECT_EQ(h.readfixlen, 0u);
    EXPECT_EQ(h.lines, (std::vector<std::string>{"Rsp.RecvRsp:", "MsgFix.__len__()=0"}));
  }
  {  // length 0: three reads, the middle one of 0 bytes
    Host h;
    // Even a zero length asks for a 0-byte data read between the 6-byte header and the 4-byte FCS.
    h.script = {hexb("42 00 4C B3 00 00"), {}, hexb("08 AD 88 E5")};
    EXPECT_EQ(recv_response(h, 0x42, kc), Recv::Ok);
    EXPECT_EQ(h.asked, (std::vector<std::size_t>{6, 0, 4}));
  }
  {  // block answer: 0xFA announces 64 KB
    Host h;
    // For 0x24 with status 0, length byte 0xFA means 0x10000 data bytes, and the CRC covers the
    // header and all of them.
    h.script = {hexb("24 00 4C B3 00 FA"), Bytes(0x10000, 0xFF), hexb("24 34 E6 22")};
    EXPECT_EQ(recv_response(h, 0x24, kc), Recv::Ok);
    EXPECT_EQ(h.asked[1], 0x10000u);
    EXPECT_EQ(rsp_crc(h.fix.data(), h.data.data(), h.data.size()), 0x22E63424u);
  }
  {  // block answer with another length byte: no further read
    Host h;
    h.script = {hexb("24 00 4C B3 00 10")};
    EXPECT_EQ(recv_response(h, 0x24, kc), Recv::CmdPara);
    EXPECT_EQ(h.asked.size(), 1u);
    EXPECT_EQ(h.lines.back(), "Rsp.RecvRsp:LpcFlhBlkRead LenthID 16 != 0xfa");
  }
  {  // refusal of a block read is read with its own length
    Host h;
    // With status 1, length byte 4 is taken as it stands.
    h.script = {hexb("24 00 4C B3 01 04"), hexb("02 01 00 00"), hexb("00 00 00 00")};
    EXPECT_EQ(recv_response(h, 0x24, kc), Recv::Ok);
    EXPECT_EQ(h.asked[1], 4u);
  }
  {  // short data, short FCS
    Host h;
    h.script = {hexb("21 00 4C B3 00 08"), hexb("00 01 02")};
    // Fewer bytes than announced, in data or in FCS, is a Timeout, logged with the size actually
    // read.
    EXPECT_EQ(recv_response(h, 0x21, kc), Recv::Timeout);
    EXPECT_EQ(h.lines.back(), "MsgData.__len__()=3");
    Host g;
    g.script = {hexb("21 00 4C B3 00 02"), hexb("00 01"), hexb("AA")};
    EXPECT_EQ(recv_response(g, 0x21, kc), Recv::Timeout);
    EXPECT_EQ(g.lines.back(), "FCSData.__len__()=1");
  }
  {  // reset answer with length byte 0x20 and 12 bytes waiting: 8 data bytes
    Host h;
    h.waiting = 12;
    // This is loc 1 from the ResetRepair table: one 0.5 s pause, then length 0x20 becomes 8.
    h.script = {hexb("AA 00 4C B3 00 20"), Bytes(8, 0x5A), Bytes(4, 0)};
    EXPECT_EQ(recv_response(h, 0xAA, kc), Recv::Ok);
    EXPECT_EQ(h.asked[1], 8u);
    EXPECT_EQ(h.sleeps, std::vector<double>{0.5});
    EXPECT_EQ(h.lines, (std::vector<std::string>{"FixSysResetRspLen, start",
                                                 "FixSysResetRspLen, Lenth too long, in waiting 12",
                                                 "FixSysResetRspLen loc1",
                                                 "FixSysResetRspLen org len 32, new len8"}));
  }
}

TEST(Text, ConvertAndDump) {
  Bytes b(20);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
  // Up to four bytes are printed in reverse order, so the fifth byte is ignored.
  EXPECT_EQ(convert_word(hexb("01 02 03 04 05").data(), 5), "04030201");
  EXPECT_EQ(convert_word(hexb("01 02").data(), 2), "0201");
  EXPECT_EQ(convert_word(nullptr, 0), "");
  // Each four-byte group is four spaces plus its word. A short group after a full one is padded
  // with spaces, but a lone short group is not.
  EXPECT_EQ(convert_line(b.data(), 16), "    03020100    07060504    0b0a0908    0f0e0d0c");
  EXPECT_EQ(convert_line(hexb("01 02 03 04 05 06").data(), 6), "    04030201    0605        ");
  EXPECT_EQ(convert_line(hexb("01 02 03").data(), 3), "    030201");
  EXPECT_EQ(convert_line(nullptr, 0), "    ");
  // Sixteen bytes go on each line after an address of at least eight hex digits. A length that is
  // a multiple of sixteen, zero included, adds a line holding only the address.
  EXPECT_EQ(dump_lines(0x400000, b.data(), 20),
            (std::vector<std::string>{"0x00400000:     03020100    07060504    0b0a0908    0f0e0d0c",
                                      "0x00400010:     13121110            "}));
  EXPECT_EQ(dump_lines(0x400000, b.data(), 16).back(), "0x00400010:     ");
  EXPECT_EQ(dump_lines(0x400000, b.data(), 6),
            std::vector<std::string>{"0x00400000:     03020100    0504        "});
  EXPECT_EQ(dump_lines(0x123456789, b.data(), 0), std::vector<std::string>{"0x123456789:     "});
}

TEST(Ranges, HolesAndWindow) {
  // In these rows a range may end at 0x100000 but not pass it. From 0x400000 it may take 0x44000
  // bytes, and from 0x44000000 it may take 0x180000. Ranges run up to 0x20000000 from 0x800000 and
  // up to 2^32 from 0xE0000000.
  const auto& holes = default_holes();
  const struct { std::int64_t addr, len; bool refused; } rows[] = {
      {0x3FFF10, 0xF0, true},  {0xFFF00, 0x100, false}, {0xFFF00, 0x101, true},
      {0x400000, 0x44000, false}, {0x400000, 0x44001, true},
      {0x44000000, 0x180000, false}, {0x44000000, 0x180001, true},
      {0x100000, 0, true}, {0x400000, 0, false}, {0xFF000000, 4, true},
      {0x800000, 0x1F800000, false}, {0xE0000000, 0x10000000, false}, {0xE0000000, 0x10000001, true},
      {0x100000000, 4, true}, {-1, 4, true}, {0, -1, true}, {INT64_MAX, INT64_MAX, true},
  };
  for (const auto& r : rows)
    EXPECT_EQ(mem_range_refused(r.addr, r.len, holes), r.refused) << std::hex << r.addr << "/" << r.len;
  // The window is [0xFF000000, 2^32). A range inside it passes, even one ending exactly at 2^32. A
  // range with any byte outside, a zero length below it, or a negative value is refused.
  const struct { std::int64_t addr, len; bool refused; } win[] = {
      {0xFF000000, 4, false}, {0xFEFFFFFF, 1, true}, {0xFEFFFFFF, 0, true}, {0xFFFFFF00, 0x100, false},
      {0xFFFFFF00, 0x101, true}, {0x1FF000000, 4, true}, {-0x1000000, 4, true}, {0xFF000000, -1, true},
  };
  for (const auto& r : win)
    EXPECT_EQ(test_window_refused(r.addr, r.len), r.refused) << std::hex << r.addr << "/" << r.len;
}

namespace {
// The memory write's own chunk loop: every chunk must pass one of the two checks.
bool write_passes(std::int64_t addr, std::int64_t len, const std::vector<Hole>& holes) {
  // A chunk passes if either check accepts it, so a chunk inside the window may start on a hole.
  for (std::int64_t idx = 0; idx < len; idx += 128) {
    const std::int64_t a = addr + idx, c = std::min<std::int64_t>(128, len - idx);
    if (mem_range_refused(a, c, holes) && test_window_refused(a, c)) return false;
  }
  return true;
}
}  // namespace

TEST(Ranges, WritableSpanIsTheLongestWriteTheChunksAccept) {
  const std::vector<Hole> window_hole{{0xFF000010, 0xFF000100}}, aligned{{0xFF000040, 0xFF000100}},
      at_window{{0xFF000000, 0x100000000}}, empty_hole{{0x2000, 0x2000}};
  // From 0xFEFFFFC0, the first chunk straddles the window start. With the hole at 0xFF000010 it
  // reaches into the hole, so the span stops at 0x50. With the hole at 0xFF000040 the chunk ends
  // on it, and the window carries the rest to 2^32, 0x1000040 in all.
  const struct { std::int64_t addr; const std::vector<Hole>* holes; std::int64_t span; } rows[] = {
      {0, &default_holes(), 0x100000},
      {0xFFF10, &default_holes(), 0xF0},           // the hole starts inside the second chunk
      {0x000FFF80, &default_holes(), 0x80},
      {0x20000000, &default_holes(), 0},            // inside a hole
      {0x400000, &default_holes(), 0x44000},
      {0xFF000000, &default_holes(), 0x1000000},    // the test window, up to 2^32
      {0xFFFFFF80, &default_holes(), 0x80},
      {0xFEFFFFC0, &window_hole, 0x50},             // crossing into the hole from below the window
      {0xFEFFFFC0, &aligned, 0x1000040},            // a chunk starts on the hole, in the window
      {0xFEFFFF00, &at_window, 0x1000100},
      {0x1F80, &empty_hole, 0x100000000 - 0x1F80},  // a chunk may start on an empty hole
      {0x1F90, &empty_hole, 0x70},                  // but not cross its start
      {0x100000000, &default_holes(), 0}, {-1, &default_holes(), 0},
  };
  for (const auto& r : rows) {
    const std::int64_t span = writable_span(r.addr, *r.holes, 128);
    EXPECT_EQ(span, r.span) << std::hex << r.addr;
    // The span is accepted and one byte more is not, so it is the exact maximum.
    EXPECT_TRUE(write_passes(r.addr, span, *r.holes)) << std::hex << r.addr;
    EXPECT_FALSE(write_passes(r.addr, span + 1, *r.holes)) << std::hex << r.addr;
  }
}
