#pragma once
// LPC frame layer, without Python: length word, check sequences, the protocol test mode,
// response reading and checking, reset-answer heuristics, hex/dump text, payload cells and
// memory-range checks. The binding adapts Python objects to the small interfaces used here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mcore/log_level.hpp"
#include "mcore/port.hpp"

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

// Seconds between the 8-byte pieces of a command sent slowly (SendCmdDelay), for a target that
// must see the frame arrive in pieces; scaled by the context's sleep.
constexpr double kSlowSendPause = 0.1;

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

// Protocol test mode: the command frame is corrupted on chosen attempts so that the agent's
// error answers and the retries can be exercised. The corruption is numbered by the test it
// belongs to: 1 and 5 break the CID byte, 2 and 6 the length CRC (abnormal_case; 5 and 6 on a
// burn-one command only), 3 and 7 the frame check sequence (abnormal_fcs_*; 7 on burn-one only);
// 0 is none. abnormal_line() gives each number's log line. A corruption always changes the value:
// where the replacement equals the value already there, its complement is written instead.
// `err` is the attempt number the exchange stored on the command (has_err false: not stored).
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
// bytes waiting, and the repaired length for `waiting` bytes. `loc` names the case for the log:
// 1/2 too long, cut to the ack/nack length; 4/5 too short, raised to the ack/nack length; 0 kept.
bool reset_len_needs_pause(std::int64_t lenth, const RecvConsts& kc);
std::int64_t reset_len_repair(std::int64_t lenth, std::uint64_t waiting, const RecvConsts& kc,
                              int* loc);

// The reader's side of one response: the host's port, its trace switches and log, and the
// response object the bytes are unpacked into.
class ResponseIo {
 public:
  virtual ~ResponseIo() = default;
  virtual mcore::Port& port() = 0;
  virtual void sleep(double seconds) = 0;  // the host scales the pause
  virtual void log(Level, const std::string&) = 0;
  virtual void trace_time() = 0;
  virtual bool trace_cmd() = 0;  // TraceCmdFlag
  virtual void set_readfixlen(std::size_t) = 0;
  virtual void unpack_fix(const mcore::Chunk&) = 0;  // raises when the chunk is shorter than 6
  virtual void unpack_data(const mcore::Chunk&) = 0;  // keeps the port's own object
  virtual void unpack_fcs(const mcore::Chunk&) = 0;
  virtual void log_rsp_bytes() = 0;  // the response's bytes as hex
};

// The length repair of a reset answer, once the reader has logged its start line: when the
// length byte is out of the two known lengths, wait, look at what is waiting and take the known
// length that fits. Returns the length to read.
std::int64_t fix_sys_reset_len(ResponseIo& h, std::int64_t lenth, const RecvConsts& kc);

enum class Recv { Ok, Timeout, CmdPara };

// Reads one response frame in three reads (fixed part, data, check sequence). The lengths come
// from one byte each (or the fixed 64 KB of a block answer), so every read is bounded; chunks
// are indexed by their real size.
Recv recv_response(ResponseIo& h, std::int64_t cmd_command, const RecvConsts& kc);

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
// The checks the binding answers: the CRC and the reset heuristics on the response object, the
// eFuse cell check of the outside module, and the response dump.
class CheckIo {
 public:
  virtual ~CheckIo() = default;
  virtual bool check_crc() = 0;
  virtual bool is_likely_reset() = 0;
  virtual void dump() = 0;
  virtual bool efuse_cell_failed() = 0;
  virtual void log(Level, const std::string&) = 0;
};
CheckResult check_rsp(CheckIo& e, const RspFields& r, std::int64_t cmd_command,
                      std::int64_t cmd_sequence, const CheckConsts& kc);

// The answer to one chunk of the chunked memory read carries exactly the `asked` bytes: a
// shorter or longer one would shift everything after it in the file. Empty when it does, else
// the error line that goes with RspDataLenErr (as for an eFuse answer of the wrong length).
std::string read_chunk_len_error(std::int64_t asked, std::size_t got);

// The most data bytes one memory-read answer carries: its length field is one byte.
constexpr std::int64_t kMaxMemReadAnswerLen = 255;

// The test window's one answer carries the asked length, or the most one answer carries where
// more was asked: empty when it does, else the line that goes with RspDataLenErr.
std::string window_read_len_error(std::int64_t asked, std::size_t got);

// A 64 KB block answer is stored only when it is whole: the acknowledged status and exactly
// `block` bytes. Empty when it is, else the line that goes with RspDataLenErr.
std::string block_read_error(std::int64_t status, std::int64_t acknowledged, std::size_t got, std::size_t block);

// CRC-32 of a response's bytes before its check sequence (fixed part + data).
std::uint32_t rsp_crc(const std::uint8_t fix[6], const std::uint8_t* data, std::size_t len);

// ---- trace text ------------------------------------------------------------------------------
std::string convert_word(const std::uint8_t* p, std::size_t n);
std::string convert_line(const std::uint8_t* p, std::size_t n);
// The dump lines after "Data:" for an address that fits (addr + n + 16 < 2^64).
std::vector<std::string> dump_lines(std::uint64_t addr, const std::uint8_t* p, std::size_t n);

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
// The longest memory write at addr, sent in chunks of `chunk` bytes, whose every chunk passes:
// mem_range_refused is false for it, or test_window_refused is (it starts in the test window).
// A write one byte longer is refused at some chunk; 0 when the first chunk already is.
std::int64_t writable_span(std::int64_t addr, const std::vector<Hole>& holes, std::int64_t chunk);

}  // namespace morvane
