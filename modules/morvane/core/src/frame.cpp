/*
 * Builds LPC command frames (head, length word, check sequence), can corrupt them on chosen
 * attempts for the protocol test mode, reads one response in three bounded reads, and checks its
 * fields in a fixed order. recv_response pulls bytes through ResponseIo and repairs a reset
 * answer's length with fix_sys_reset_len. The response fields then go to check_rsp, which asks
 * CheckIo for the CRC, reset and eFuse verdicts. The remaining functions build error lines for
 * wrongly sized answers and hex dump text, and decide which memory ranges may be used. The only
 * shared state is the static hole list.
 */
#include "morvane/frame.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "mcore/crc.hpp"
#include "mcore/hex.hpp"

namespace morvane {

// Negatives are negated in unsigned arithmetic, so INT64_MIN gives "-8000000000000000" without
// signed overflow; -16 gives "-10".
std::string hex(std::int64_t v) {
  char buf[32];
  if (v < 0)
    std::snprintf(buf, sizeof buf, "-%" PRIx64, static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(v));
  else
    std::snprintf(buf, sizeof buf, "%" PRIx64, static_cast<std::uint64_t>(v));
  return buf;
}

std::string dec(std::int64_t v) { return std::to_string(v); }

std::uint8_t crc8(const std::uint8_t* p, std::size_t n) { return mcore::crc8_maxim(p, n); }

std::uint32_t len_word(std::uint64_t len) { return mcore::len_word_crc8(len); }

std::uint32_t frame_fcs(const std::uint8_t* p, std::size_t n) { return mcore::crc32_len_crc_as_zero(p, n); }

// Little-endian: 0x11223344 appends 44 33 22 11.
void put_u32(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 24));
}

// The head is 8 bytes: command, sequence, CID, NCID, then the length word. Its top byte, at index
// 7, is the length CRC that abnormal_case replaces.
Bytes frame_head(std::uint8_t cmd, std::uint8_t seq, std::uint8_t cid, std::uint8_t ncid,
                 std::uint64_t len) {
  Bytes b{cmd, seq, cid, ncid};
  put_u32(b, len_word(len));
  return b;
}

// Attempt 0 maps to row 1 and attempt 1 to row 2. Attempts 5 and 6 map to rows 5 and 6 on a
// burn-one command only. Every other attempt, including 2, gives 0 here; attempt 2 is handled by
// abnormal_fcs_row.
int abnormal_case_row(const Attempt& a) {
  if (!a.has_err) return 0;
  if (a.err == 0) return 1;
  if (a.err == 1) return 2;
  if (a.burn_one && a.err == 5) return 5;
  if (a.burn_one && a.err == 6) return 6;
  return 0;
}

int abnormal_case(Bytes& msg, const Attempt& a, std::uint8_t cidv) {
  // Writes cidv back first, even on row 0, so a CID broken on an earlier attempt of the same
  // command is restored.
  msg[2] = cidv;
  const int row = abnormal_case_row(a);
  if (row == 1 || row == 5) {
    // The byte is cidv at this point, so writing 0xFF (or 0x00 when cidv is 0xFF) always changes
    // it.
    msg[2] = msg[2] == 0xFF ? 0x00 : 0xFF;
  } else if (row == 2 || row == 6) {
    // The length CRC must really be wrong, else the agent would wait for a payload never sent.
    const std::size_t keep = std::min<std::size_t>(msg.size(), 7);
    // 0xAA unless that is the correct CRC of bytes 4..6, then 0x55.
    const std::uint8_t bad = (keep == 7 && crc8(msg.data() + 4, 3) == 0xAA) ? 0x55 : 0xAA;
    // Anything past byte 6, the payload included, is dropped, and the bad byte is appended. A
    // message shorter than 7 bytes gets the byte appended at its end rather than at index 7.
    msg.resize(keep);
    msg.push_back(bad);
  }
  return row;
}

// Attempt 2 maps to row 3, and attempt 7 maps to row 7 on a burn-one command only; every other
// attempt gives 0.
int abnormal_fcs_row(const Attempt& a) {
  if (!a.has_err) return 0;
  if (a.err == 2) return 3;
  if (a.burn_one && a.err == 7) return 7;
  return 0;
}

std::uint32_t abnormal_fcs_value(std::uint32_t fcs) {
  // Swaps to the other constant when the real check sequence already equals the first one, so the
  // sent value is always wrong.
  return fcs == 0xFFEEDDCCu ? 0x00112233u : 0xFFEEDDCCu;
}

const char* abnormal_line(int row) {
  switch (row) {
    case 1: return "Cmd.CmdBytes test 1,  cmd id error now.";
    case 2: return "Cmd.CmdBytes test 2, len crc error now.";
    case 3: return "Cmd.CmdBytes test 3, crc error now.";
    case 5: return "Cmd.CmdBytes test 5,  cmd id error now.";
    case 6: return "Cmd.CmdBytes test 6, len crc error now.";
    case 7: return "Cmd.CmdBytes test 7, crc error now.";
    // Rows 0 and 4, and any unknown row, give the empty string.
    default: return "";
  }
}

// A length between nack_len and ack_len (4..8 by default) is returned without a pause. Otherwise
// the function waits, counts the bytes waiting and repairs the length. Example: lenth 0x20 with 12
// bytes waiting reaches 8 + 4 CRC bytes, so it becomes 8 at loc 1.
std::int64_t fix_sys_reset_len(ResponseIo& h, std::int64_t lenth, const RecvConsts& kc) {
  std::int64_t new_len = lenth;
  const bool too_long = lenth > kc.ack_len;
  if (reset_len_needs_pause(lenth, kc)) {
    h.sleep(0.5);
    const std::uint64_t w = h.port().inWaiting();
    if (too_long)
      h.log(Level::Warn, "FixSysResetRspLen, Lenth too long, in waiting " + std::to_string(w));
    else
      h.log(Level::Log, "FixSysResetRspLen, Lenth too short, in waiting " + std::to_string(w));
    int loc = 0;
    new_len = reset_len_repair(lenth, w, kc, &loc);
    if (loc) h.log(Level::Log, "FixSysResetRspLen loc" + std::to_string(loc));
  }
  // The "org len" warning is logged only when the repair really changed the length.
  if (new_len != lenth)
    h.log(Level::Warn, "FixSysResetRspLen org len " + dec(lenth) + ", new len" + dec(new_len));
  return new_len;
}

Recv recv_response(ResponseIo& h, std::int64_t cmd_command, const RecvConsts& kc) {
  mcore::Port& port = h.port();
  const mcore::Chunk fix = port.read(kc.fix_len);
  // The actual size is recorded before the short-read test, so the host sees even a partial fixed
  // part.
  h.set_readfixlen(fix.size);
  if (fix.size < kc.fix_len) {
    h.trace_time();
    h.log(Level::Error, "Rsp.RecvRsp:");
    h.log(Level::Error, "MsgFix.__len__()=" + std::to_string(fix.size));
    return Recv::Timeout;
  }
  h.unpack_fix(fix);  // needs 6 bytes; the host raises when a smaller RspFixLen was set
  if (h.trace_cmd()) {
    h.log(Level::Log, "Rsp.RecvRsp:MsgFix");
    h.log_rsp_bytes();
  }
  // Indexes 4 and 5 are in range: unpack_fix has already raised for a chunk shorter than 6.
  const std::uint8_t status = fix.data[4];
  const std::uint8_t lenth = fix.data[5];
  std::int64_t want = lenth;
  if (cmd_command == kc.lpc_sys_reset) {
    h.log(Level::Warn, "FixSysResetRspLen, start");
    want = fix_sys_reset_len(h, want, kc);
  }
  // A block-read answer with status 0 must carry the fake length byte and then has a fixed 64 KB
  // payload. Any other length byte is a parameter error, and nothing more is read.
  if (cmd_command == kc.lpc_flh_blk_read && status == 0) {
    if (lenth == kc.fake_len) {
      want = static_cast<std::int64_t>(kc.blk_len);
    } else {
      h.log(Level::Error, "Rsp.RecvRsp:LpcFlhBlkRead LenthID " + std::to_string(lenth) + " != 0xfa");
      return Recv::CmdPara;
    }
  }
  // A non-positive length reads nothing rather than wrapping around to a huge size_t.
  const std::size_t n = want > 0 ? static_cast<std::size_t>(want) : 0;
  const mcore::Chunk data = port.read(n);
  if (data.size < n) {
    h.log(Level::Error, "Rsp.RecvRsp:");
    h.log(Level::Error, "MsgData.__len__()=" + std::to_string(data.size));
    return Recv::Timeout;
  }
  const mcore::Chunk fcs = port.read(kc.crc_len);
  if (fcs.size < kc.crc_len) {
    h.log(Level::Error, "Rsp.RecvRsp:");
    h.log(Level::Error, "FCSData.__len__()=" + std::to_string(fcs.size));
    return Recv::Timeout;
  }
  // Data and check sequence are unpacked only after all three reads completed, so a time-out
  // leaves both untouched.
  h.unpack_data(data);
  h.unpack_fcs(fcs);
  if (h.trace_cmd()) {
    h.log(Level::Log, "Rsp.RspBytes:Msg");
    h.log_rsp_bytes();
  }
  return Recv::Ok;
}

// The checks run in this order, and the first failure returns: CRC, command, sequence, CID/NCID,
// length bound, NACK, burn-status length, eFuse. The dump is called only on a command mismatch and
// on full success.
CheckResult check_rsp(CheckIo& e, const RspFields& r, std::int64_t cmd_command,
                      std::int64_t cmd_sequence, const CheckConsts& kc) {
  CheckResult out;
  if (!e.check_crc()) {
    // A bad CRC on a reset command is accepted as Ok when the heuristics call it a reset answer;
    // no dump is made in that case.
    if (cmd_command == kc.lpc_sys_reset && e.is_likely_reset()) {
      e.log(Level::Log, "CheckRsp, Likely a reset rsp");
      return out;
    }
    out.check = Check::CrcCheckError;
    return out;
  }
  if (r.command != cmd_command) {
    e.log(Level::Error, "CheckRsp Fail:self.Command=0x" + hex(r.command) + " Cmd.Command=0x" +
                            hex(cmd_command));
    e.dump();
    out.check = Check::CommandMissMatchErr;
    return out;
  }
  if (r.sequence != cmd_sequence) {
    e.log(Level::Error, "Cmd.Command=0x" + hex(cmd_command) + " self.Sequence=0x" +
                            hex(r.sequence) + ", Cmd.Sequence=0x" + hex(cmd_sequence));
    out.check = Check::SequenceCheckError;
    return out;
  }
  if (r.cid != kc.cidv || r.ncid != kc.ncidv) {
    out.check = Check::CommandIDError;
    return out;
  }
  if (r.lenth > kc.max_rsp_data_len) {
    out.check = Check::RspDataLenErr;
    return out;
  }
  if (r.status == kc.nack) {
    // The NACK code is filled only when both the length field and the data carry exactly 4 bytes.
    // It is read little-endian, so the data 01 00 00 00 gives code 1.
    if (r.lenth == 4 && r.has_data && r.data_len == 4) {
      out.nack_code_set = true;
      out.nack_code = static_cast<std::uint32_t>(r.data[0]) | (static_cast<std::uint32_t>(r.data[1]) << 8) |
                      (static_cast<std::uint32_t>(r.data[2]) << 16) |
                      (static_cast<std::uint32_t>(r.data[3]) << 24);
    }
    out.check = Check::Nack;
    return out;
  }
  if (r.command == kc.lpc_get_burn_status && r.lenth != 4) {
    e.log(Level::Error, "CheckRsp LpcGetBurnStatus Lenth(0x" + hex(r.lenth) + ") != 4");
    out.check = Check::RspDataLenErr;
    return out;
  }
  if (r.command == kc.lpc_efuse_read) {
    if (r.lenth != kc.efuse_len) {
      e.log(Level::Error, "CheckRsp Lenth(" + dec(r.lenth) + ") != EFuseReadRspCellLen(" +
                              dec(kc.efuse_len) + ")");
      out.check = Check::RspDataLenErr;
      return out;
    }
    if (e.efuse_cell_failed()) {
      out.check = Check::EFuseCellFailed;
      return out;
    }
  }
  e.dump();
  return out;
}

// A negative asked length never matches. Example: asked 16 with 12 bytes received gives "CheckRsp
// Lenth(12) != CurLen(16)".
std::string read_chunk_len_error(std::int64_t asked, std::size_t got) {
  if (asked >= 0 && static_cast<std::uint64_t>(asked) == got) return {};
  return "CheckRsp Lenth(" + std::to_string(got) + ") != CurLen(" + dec(asked) + ")";
}

std::string window_read_len_error(std::int64_t asked, std::size_t got) {
  // Asking for 300 bytes expects 255, the cap of one answer.
  return read_chunk_len_error(asked > kMaxMemReadAnswerLen ? kMaxMemReadAnswerLen : asked, got);
}

std::string block_read_error(std::int64_t status, std::int64_t acknowledged, std::size_t got, std::size_t block) {
  // The status is checked first; only an acknowledged answer is then held to exactly `block`
  // bytes.
  if (status != acknowledged) return "CheckRsp LpcFlhBlkRead Status(" + dec(status) + ") != " + dec(acknowledged);
  return read_chunk_len_error(static_cast<std::int64_t>(block), got);
}

bool reset_len_needs_pause(std::int64_t lenth, const RecvConsts& kc) {
  return lenth > kc.ack_len || lenth < kc.nack_len;
}

std::int64_t reset_len_repair(std::int64_t lenth, std::uint64_t waiting, const RecvConsts& kc,
                              int* loc) {
  // The waiting count is saturated to INT64_MAX so the signed comparisons below cannot wrap.
  const std::int64_t w = waiting > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                                          : static_cast<std::int64_t>(waiting);
  const std::int64_t crc = static_cast<std::int64_t>(kc.crc_len);
  int l = 0;
  std::int64_t out = lenth;
  // The ack length is preferred when enough bytes wait for it plus the CRC, else the nack length;
  // with neither, the length is kept and loc stays 0. Example: lenth 2 with 9 waiting is below 12
  // but reaches 8, so the result is 4 at loc 5.
  if (lenth > kc.ack_len) {
    if (w >= kc.ack_len + crc) { out = kc.ack_len; l = 1; }
    else if (w >= kc.nack_len + crc) { out = kc.nack_len; l = 2; }
  } else if (lenth < kc.nack_len) {
    if (w >= kc.ack_len + crc) { out = kc.ack_len; l = 4; }
    else if (w >= kc.nack_len + crc) { out = kc.nack_len; l = 5; }
  }
  if (loc) *loc = l;
  return out;
}

LikelyReset is_likely_reset(bool has_data, const std::uint8_t* data, std::size_t len,
                            std::int64_t cid, std::int64_t ncid, std::int64_t cidv,
                            std::int64_t ncidv) {
  static constexpr std::uint8_t kPattern[8] = {0x5A, 0x7A, 0x5A, 0x7A, 0x5A, 0x7A, 0x5A, 0x7A};
  LikelyReset r;
  if (!has_data) {
    r.step = 1;
    return r;
  }
  // Matching IDs with exactly 8 data bytes decide the answer at once.
  if (cid == cidv && ncid == ncidv && len == 8) {
    r.step = 2;
    r.result = 1;
    return r;
  }
  r.step = 3;
  // Pairs are compared at even offsets within the first min(len, 8) bytes, and a single matching
  // pair is enough. With len 5 only offsets 0 and 2 are tested, and byte 4 is ignored.
  const std::size_t c = std::min<std::size_t>(len, 8);
  for (std::size_t i = 0; i + 1 < c; i += 2)
    if (data[i] == kPattern[i] && data[i + 1] == kPattern[i + 1]) ++r.match_cnt;
  r.result = r.match_cnt >= 1 ? 1 : 0;
  return r;
}

std::uint32_t rsp_crc(const std::uint8_t fix[6], const std::uint8_t* data, std::size_t len) {
  // The CRC of the six fixed bytes is continued over the data, as the header describes.
  return mcore::crc32(data, len, mcore::crc32(fix, 6));
}

std::string convert_word(const std::uint8_t* p, std::size_t n) {
  const std::size_t size = std::min<std::size_t>(n, 4);
  std::uint8_t v[4];
  // The bytes are reversed, so a little-endian word prints most significant byte first.
  for (std::size_t i = 0; i < size; ++i) v[i] = p[size - 1 - i];
  return mcore::hex_lower(v, size);
}

// Each of the four groups starts with four spaces, and groups past n get only the spaces. With n
// below 4, only the first group is written. Example: n 6 gives a 4-byte word, a 2-byte word, then
// two bare groups of spaces.
std::string convert_line(const std::uint8_t* p, std::size_t n) {
  std::string value;
  value.reserve(48);
  for (std::size_t idx = 0; idx < 16; idx += 4) {
    value += "    ";
    if (idx < n) value += convert_word(p + idx, n - idx);
    if (n < 4) break;
  }
  return value;
}

// Gives at least one line, even when n is 0. idx never passes n, so n - idx cannot wrap. When n is
// a non-zero multiple of 16, the last line holds only the address and spaces: n 32 gives three
// lines.
std::vector<std::string> dump_lines(std::uint64_t addr, const std::uint8_t* p, std::size_t n) {
  std::vector<std::string> out;
  out.reserve(n / 16 + 1);
  for (std::size_t idx = 0;; idx += 16) {
    char head[32];
    std::snprintf(head, sizeof head, "0x%08" PRIx64 ": ", addr + idx);
    out.emplace_back(std::string(head) + convert_line(p + std::min(idx, n), idx < n ? n - idx : 0));
    if (n - idx < 16) break;
  }
  return out;
}

const std::vector<Hole>& default_holes() {
  // The holes are half-open [start, end) and not in address order; both users scan every entry, so
  // the order does not matter.
  static const std::vector<Hole> holes = {{0x100000, 0x400000},
                                          {0x444000, 0x800000},
                                          {0x44180000, 0xE0000000},
                                          {0x20000000, 0x44000000},
                                          {0xF0000000, 0x100000000}};
  return holes;
}

namespace {
// 128-bit sums keep addr + len from overflowing. addr 0xFFFFFFF0 with len 0x20 ends past 2^32 and
// is refused.
constexpr __int128 kTop = static_cast<__int128>(1) << 32;
bool outside_32bit(std::int64_t addr, std::int64_t len) {
  return addr < 0 || len < 0 || static_cast<__int128>(addr) + len > kTop;
}
}  // namespace

bool mem_range_refused(std::int64_t addr, std::int64_t len, const std::vector<Hole>& holes) {
  if (outside_32bit(addr, len)) return true;
  const __int128 end = static_cast<__int128>(addr) + len;
  for (const Hole& h : holes) {
    // A range is refused when its start lies inside the hole, or when it starts before the hole
    // and runs past the hole's start. An empty range is refused only when its start is inside a
    // hole.
    if (h.start <= addr && addr < h.end) return true;
    if (addr < h.start && end > h.start) return true;
  }
  return false;
}

bool test_window_refused(std::int64_t addr, std::int64_t len) {
  if (outside_32bit(addr, len)) return true;
  // Returns false only when the top address byte is 0xFF, that is, when the range starts in the
  // test window.
  return (static_cast<std::uint64_t>(addr) & 0xFF000000u) != 0xFF000000u;
}

std::int64_t writable_span(std::int64_t addr, const std::vector<Hole>& holes, std::int64_t chunk) {
  constexpr std::int64_t kEnd = std::int64_t{1} << 32;
  constexpr std::int64_t kWindow = 0xFF000000;
  // Example with the default holes, addr 0 and chunk 0x100: the next hole start is 0x100000, a
  // multiple of the chunk, so the walk lands on it, finds it inside a hole and returns 0x100000.
  if (addr < 0 || addr >= kEnd || chunk <= 0) return 0;
  // Walk from hole start to hole start: up to the next start every chunk is clear of holes.
  for (std::int64_t a = addr;;) {
    if (a >= kWindow) return kEnd - addr;  // every later chunk starts in the test window
    std::int64_t next = kEnd;
    for (const Hole& h : holes) {
      if (h.start <= a && a < h.end) return a - addr;
      if (h.start > a && h.start < next) next = h.start;
    }
    // No hole starts above a, so every remaining chunk up to 2^32 is clear.
    if (next >= kEnd) return kEnd - addr;
    // The chunk that reaches `next` starts on it (then checked from there) or before it.
    const std::int64_t last = a + (next - a) / chunk * chunk;
    // A chunk starts exactly on the next hole start, so the walk continues from there and stops if
    // that address lies inside a hole.
    if (last == next) {
      a = next;
      continue;
    }
    // The chunk starting at `last` straddles the hole start and would be refused, so the span ends
    // at `next`. The exception is when that chunk starts in the test window, where it passes.
    return last >= kWindow ? kEnd - addr : next - addr;
  }
}

}  // namespace morvane
