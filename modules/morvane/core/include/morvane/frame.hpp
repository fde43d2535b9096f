#pragma once
// LPC frame layer, without Python: length word, check sequences, the protocol test mode,
// response reading and checking, reset-answer heuristics, hex/dump text, payload cells and
// memory-range checks. The binding adapts Python objects to the small interfaces used here.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mcore/log_level.hpp"

namespace morvane {

using Bytes = std::vector<std::uint8_t>;

// Default values of the module constants; the binding reads the module's own at each use.
namespace k {
constexpr std::uint8_t kCIDV = 0x4C;
constexpr std::uint8_t kNCIDV = 0xB3;
constexpr std::uint8_t kLpcFlashErase = 0x10;
constexpr std::uint8_t kLpcMemRead = 0x21;
constexpr std::uint8_t kLpcMemWrite = 0x22;
constexpr std::uint8_t kLpcFlhBlkRead = 0x24;
constexpr std::uint8_t kLpcEFuseRead = 0x31;
constexpr std::uint8_t kLpcEFuseBurn = 0x32;
constexpr std::uint8_t kLpcBurnAll = 0x41;
constexpr std::uint8_t kLpcBurnOne = 0x42;
constexpr std::uint8_t kLpcGetBurnStatus = 0x44;
constexpr std::uint8_t kLpcKeepAlive = 0xA1;
constexpr std::uint8_t kLpcSysReset = 0xAA;
}  // namespace k

using Level = mcore::Level;  // log levels shared by the module cores

// Formats like Python's "%x" / "%d" for a 64-bit value (a minus sign for negatives).
std::string hex(std::int64_t v);
std::string dec(std::int64_t v);

// ---- command frame ---------------------------------------------------------------------------
std::uint8_t crc8(const std::uint8_t* p, std::size_t n);
// Length word of a payload: (crc8 of the 3 LE bytes of len & 0xFFFFFF) << 24 | len & 0xFFFFFF.
std::uint32_t len_word(std::uint64_t len);
// Chained CRC-32 over msg[0:4], msg[4:7] + 00, msg[8:] (slices clamp like Python's): byte 7, the
// length CRC, lies outside the check sequence.
std::uint32_t frame_fcs(const std::uint8_t* p, std::size_t n);
// Command, Sequence, CID, NCID and the length word of `len`.
Bytes frame_head(std::uint8_t cmd, std::uint8_t seq, std::uint8_t cid, std::uint8_t ncid,
                 std::uint64_t len);
void put_u32(Bytes& out, std::uint32_t v);

// Protocol test mode. `err_count` is the attempt number (nullopt-like: has_err false).
// Returns the row applied (0 none; 1, 2, 5, 6 for the case hook; 3, 7 for the FCS hook) and
// changes the frame/check sequence. A corruption always changes the value: where the
// replacement equals the value already there, its complement is written instead.
struct Attempt {
  bool has_err = false;
  std::int64_t err = 0;
  bool burn_one = false;
};
// Needs msg.size() >= 3 (the CID byte); the caller checks (IndexError).
int abnormal_case(Bytes& msg, const Attempt& a, std::uint8_t cidv);
int abnormal_case_row(const Attempt& a);  // the row abnormal_case would apply
int abnormal_fcs_row(const Attempt& a);
std::uint32_t abnormal_fcs_value(std::uint32_t fcs);
const char* abnormal_line(int row);

// ---- response frame --------------------------------------------------------------------------
struct RecvConsts {
  std::size_t fix_len = 6;
  std::size_t crc_len = 4;
  std::int64_t lpc_sys_reset = k::kLpcSysReset;
  std::int64_t lpc_flh_blk_read = k::kLpcFlhBlkRead;
  std::int64_t fake_len = 0xFA;
  std::size_t blk_len = 0x10000;
  std::int64_t ack_len = 8;   // LpcSysResetAckRspCellLen
  std::int64_t nack_len = 4;  // LpcSysResetNackRspDataLen
};

// Length repair of a reset answer: whether a length byte needs the pause and a look at the
// bytes waiting, and the repaired length for `waiting` bytes (`loc` gets 1, 2, 4, 5 or 0).
bool reset_len_needs_pause(std::int64_t lenth, const RecvConsts& kc);
std::int64_t reset_len_repair(std::int64_t lenth, std::uint64_t waiting, const RecvConsts& kc,
                              int* loc);

// Steps 3-6 of the repair, for a reset answer (the caller logged the start line).
template <class Host>
std::int64_t fix_sys_reset_len_body(Host& h, std::int64_t lenth, const RecvConsts& kc) {
  std::int64_t new_len = lenth;
  const bool too_long = lenth > kc.ack_len;
  if (reset_len_needs_pause(lenth, kc)) {
    h.sleep(0.5);
    const std::uint64_t w = h.in_waiting();
    if (too_long)
      h.log(Level::Warn, "FixSysResetRspLen, Lenth too long, in waiting " + std::to_string(w));
    else
      h.log(Level::Log, "FixSysResetRspLen, Lenth too short, in waiting " + std::to_string(w));
    int loc = 0;
    new_len = reset_len_repair(lenth, w, kc, &loc);
    if (loc) h.log(Level::Log, "FixSysResetRspLen loc" + std::to_string(loc));
  }
  if (new_len != lenth)
    h.log(Level::Warn, "FixSysResetRspLen org len " + dec(lenth) + ", new len" + dec(new_len));
  return new_len;
}

enum class Recv { Ok, Timeout, CmdPara };

// Reads one response frame in three reads (fixed part, data, check sequence). Host provides:
//   Chunk read(size_t n)            at most n bytes (Chunk has size() and data())
//   std::uint64_t in_waiting()      void sleep(double s)
//   void log(Level, const std::string&)   void trace_time()   bool trace_cmd()
//   void set_readfixlen(size_t)     void unpack_fix(const Chunk&)
//   void unpack_data(Chunk&)        void unpack_fcs(const Chunk&)   void log_rsp_bytes()
// The lengths come from one byte each (or the fixed 64 KB of a block answer), so every read is
// bounded; chunks are indexed by their real size.
template <class Host>
Recv recv_response(Host& h, std::int64_t cmd_command, const RecvConsts& kc) {
  auto fix = h.read(kc.fix_len);
  h.set_readfixlen(fix.size());
  if (fix.size() < kc.fix_len) {
    h.trace_time();
    h.log(Level::Error, "Rsp.RecvRsp:");
    h.log(Level::Error, "MsgFix.__len__()=" + std::to_string(fix.size()));
    return Recv::Timeout;
  }
  h.unpack_fix(fix);  // needs 6 bytes; the host raises when a smaller RspFixLen was set
  if (h.trace_cmd()) {
    h.log(Level::Log, "Rsp.RecvRsp:MsgFix");
    h.log_rsp_bytes();
  }
  const std::uint8_t status = fix.data()[4];
  const std::uint8_t lenth = fix.data()[5];
  std::int64_t want = lenth;
  if (cmd_command == kc.lpc_sys_reset) {
    h.log(Level::Warn, "FixSysResetRspLen, start");
    want = fix_sys_reset_len_body(h, want, kc);
  }
  if (cmd_command == kc.lpc_flh_blk_read && status == 0) {
    if (lenth == kc.fake_len) {
      want = static_cast<std::int64_t>(kc.blk_len);
    } else {
      h.log(Level::Error, "Rsp.RecvRsp:LpcFlhBlkRead LenthID " + std::to_string(lenth) + " != 0xfa");
      return Recv::CmdPara;
    }
  }
  const std::size_t n = want > 0 ? static_cast<std::size_t>(want) : 0;
  auto data = h.read(n);
  if (data.size() < n) {
    h.log(Level::Error, "Rsp.RecvRsp:");
    h.log(Level::Error, "MsgData.__len__()=" + std::to_string(data.size()));
    return Recv::Timeout;
  }
  auto fcs = h.read(kc.crc_len);
  if (fcs.size() < kc.crc_len) {
    h.log(Level::Error, "Rsp.RecvRsp:");
    h.log(Level::Error, "FCSData.__len__()=" + std::to_string(fcs.size()));
    return Recv::Timeout;
  }
  h.unpack_data(data);
  h.unpack_fcs(fcs);
  if (h.trace_cmd()) {
    h.log(Level::Log, "Rsp.RspBytes:Msg");
    h.log_rsp_bytes();
  }
  return Recv::Ok;
}

// The reset-answer heuristics. `step` tells which lines to log: 1 "Data none", 2 "command id
// match", 3 the MatchCnt line (and, when result is 0, the data line).
struct LikelyReset {
  int result = 0;
  int step = 0;
  int match_cnt = 0;
};
LikelyReset is_likely_reset(bool has_data, const std::uint8_t* data, std::size_t len,
                            std::int64_t cid, std::int64_t ncid, std::int64_t cidv,
                            std::int64_t ncidv);

// Response fields as the check sees them.
struct RspFields {
  std::int64_t command = 0, sequence = 0, cid = 0, ncid = 0, status = 0, lenth = 0;
  bool has_data = false;
  const std::uint8_t* data = nullptr;
  std::size_t data_len = 0;
};
struct CheckConsts {
  std::int64_t cidv = k::kCIDV, ncidv = k::kNCIDV, max_rsp_data_len = 256, nack = 1;
  std::int64_t lpc_sys_reset = k::kLpcSysReset, lpc_get_burn_status = k::kLpcGetBurnStatus;
  std::int64_t lpc_efuse_read = k::kLpcEFuseRead, efuse_len = 32;
};
enum class Check {
  Ok, Nack, CrcCheckError, CommandMissMatchErr, SequenceCheckError, CommandIDError,
  RspDataLenErr, EFuseCellFailed
};
struct CheckResult {
  Check check = Check::Ok;
  bool nack_code_set = false;
  std::uint32_t nack_code = 0;
};
// Env provides: bool check_crc(); bool is_likely_reset(); void dump();
//               bool efuse_cell_failed();  void log(Level, const std::string&)
template <class Env>
CheckResult check_rsp(Env& e, const RspFields& r, std::int64_t cmd_command,
                      std::int64_t cmd_sequence, const CheckConsts& kc) {
  CheckResult out;
  if (!e.check_crc()) {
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

// CRC-32 of a response's bytes before its check sequence (fixed part + data).
std::uint32_t rsp_crc(const std::uint8_t fix[6], const std::uint8_t* data, std::size_t len);

// ---- trace text ------------------------------------------------------------------------------
std::string convert_word(const std::uint8_t* p, std::size_t n);
std::string convert_line(const std::uint8_t* p, std::size_t n);
// The dump lines after "Data:" for an address that fits (addr + n + 16 < 2^64).
std::vector<std::string> dump_lines(std::uint64_t addr, const std::uint8_t* p, std::size_t n);
// Switch values for bits 0..7 of a mask (already & 0xFF).
std::array<int, 8> switches_from_mask(std::uint64_t mask);

// ---- memory ranges ---------------------------------------------------------------------------
struct Hole {
  std::int64_t start, end;
};
// Default EcMemHoleList, in list order.
const std::vector<Hole>& default_holes();
// Whether [addr, addr+len) must not be used: it shares an address with a hole, or is empty and
// starts inside one, or is negative, or runs past 2^32. Values arrive saturated to int64, so
// out-of-range Python ints are refused too; all arithmetic is wider than the inputs.
bool mem_range_refused(std::int64_t addr, std::int64_t len, const std::vector<Hole>& holes);
bool test_window_refused(std::int64_t addr, std::int64_t len);

}  // namespace morvane
