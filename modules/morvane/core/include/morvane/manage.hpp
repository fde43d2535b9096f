#pragma once
// LPC operations manager, without Python: the retrying exchange, the link synchronisation, the
// erase with its read time-outs, and the planners of the line operations (erase steps, read and
// write chunks, memory-read file names).
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "mcore/port.hpp"
#include "morvane/frame.hpp"

namespace morvane {

// ---- the retrying exchange of one command -------------------------------------------------------
// The binding implements it over the frame objects of one exchange (LPCCmd, LPCRsp, LPCInfo).
// An exception from the host leaves at once, without the sequence advance.
class ExchangeIo {
 public:
  virtual ~ExchangeIo() = default;
  virtual bool trace_cmd() = 0;  // TraceCmdFlag, read at each use
  virtual void log(Level, const std::string&) = 0;
  virtual void sleep(double seconds) = 0;  // the host scales the pause
  virtual void cmd_dump_fix() = 0;
  // Attempt steps, in the order the exchange calls them.
  virtual void rsp_reset() = 0;
  virtual void flush_input() = 0;
  virtual void set_err_count(int) = 0;
  virtual void update_sequence() = 0;
  virtual void send() = 0;
  virtual std::int64_t recv() = 0;
  virtual std::int64_t readfixlen() = 0;
  virtual std::int64_t check() = 0;
  virtual bool nack_retried() = 0;  // NackErrorCode is CrcCheckError, CommandIDError or LenCrcCheckError
  virtual std::int64_t nack_code() = 0;
  virtual bool is_burn_status() = 0;
  virtual bool is_block_read() = 0;
  virtual void take_dld_status() = 0;
  virtual void advance_sequence() = 0;
  virtual std::int64_t nack() = 0;             // the NACK status value
  virtual std::int64_t msg_max_cnt_err() = 0;  // the result after too many failed attempts
};

std::int64_t msg_process(ExchangeIo& e);

// ---- link synchronisation ----------------------------------------------------------------------
// The preamble the agent echoes, sent twice per attempt.
constexpr std::uint8_t kPreamble[4] = {0xCD, 0xD3, 0x02, 0x2B};
constexpr double kPreambleReadTimeout = 0.5;  // seconds for the echo, scaled

class SyncIo {
 public:
  virtual ~SyncIo() = default;
  virtual mcore::Port& port() = 0;
  virtual void log(Level, const std::string&) = 0;
  virtual void trace(const std::string&) = 0;  // the module's trace(): logged while TraceFlag == 1
  virtual void trace_time() = 0;
  virtual bool preamble_trace() = 0;  // TracePreambleDisable == 0
  virtual bool trace_send() = 0;      // TraceSendData
  virtual bool trace_rsp() = 0;       // TraceRspData
  virtual void sleep(double seconds) = 0;
};

// Sends the preamble until the agent echoes it, at most `max_err` attempts, under the preamble's
// read time-out (the port's own is put back on every way out). True when the echo came.
bool sync_link(SyncIo& io, std::int64_t max_err);

// ---- flash erase -------------------------------------------------------------------------------
constexpr double kEraseReadTimeout = 2.0;      // seconds at least for one 64 KB step, scaled
constexpr double kChipEraseReadTimeout = 40.0;  // seconds for a whole chip or an unknown erase, scaled

// The eFuse burn answers once the fuses are written.
constexpr double kEFuseBurnReadTimeout = 10.0;  // seconds, scaled

// The erase's `erasetype`: absent, 1 (the whole range in one command), anything else (64 KB steps).
enum class EraseType { Absent, Whole, Steps };

// One erase command. `as_given` marks the whole-range command, which carries the caller's own
// values (the host passes those on unchanged; addr/len are them saturated to int64).
struct EraseStep {
  std::int64_t addr = 0, len = 0;
  bool as_given = false;
};

class EraseIo {
 public:
  virtual ~EraseIo() = default;
  virtual mcore::Port& port() = 0;
  virtual void log(Level, const std::string&) = 0;
  // One step's command; false when it failed. The host keeps the result it returns.
  virtual bool erase(const EraseStep&) = 0;
  // A step outside 32 bits, never sent: the host logs the refusal and the result is CmdParaError.
  virtual void refuse(const EraseStep&) = 0;
  virtual void log_done() = 0;  // "Erase OK, [...]" with the caller's range
};

// Raises the read time-out for the erase, logs the wait line(s), runs the commands until one
// fails or is refused, and puts the time-out back. True when every command succeeded.
bool flash_erase(EraseIo& io, EraseType type, std::int64_t addr, std::int64_t len);

// (address, length) of the erase commands of [addr, addr+len): one command when `single`, else
// steps that never cross a 64 KB boundary. An empty or negative length gives none.
std::vector<std::pair<std::int64_t, std::int64_t>> erase_steps(std::int64_t addr, std::int64_t len,
                                                               bool single);
// The same steps handed one by one to `step` (addr, len), which returns false to stop there;
// false when it stopped.
bool for_each_erase_step(std::int64_t addr, std::int64_t len,
                         const std::function<bool(std::int64_t, std::int64_t)>& step);

// Chunk lengths of a transfer of `len` bytes in steps of `step` (the last one shorter).
std::vector<std::int64_t> chunk_lengths(std::int64_t len, std::int64_t step);

// Python's hex() of an integer: "0x1f", "0x0", "-0x10".
std::string py_hex(std::int64_t v);

// Name of a memory-read output file. `memrbf` "memrbf" asks for a generated name, the empty
// text for the default one, anything else is the name.
std::string memrbf_name(std::int64_t line_id, const std::string& memrbf, std::int64_t addr,
                        std::int64_t len);
// Name of the test-window read's file: "<LineId><memrbf>_<hex addr>_<hex len>.bin".
std::string memrbf_test_name(std::int64_t line_id, const std::string& memrbf, std::int64_t addr,
                             std::int64_t len);

}  // namespace morvane
