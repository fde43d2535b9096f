/*
 * Splits flash ranges into erase commands, builds dump file names, and runs three serial-link
 * exchanges. msg_process is a bounded send, receive and check retry loop over an ExchangeIo.
 * sync_link writes the 4-byte preamble twice and waits for it to be echoed. flash_erase raises the
 * port's read time-out, then sends one whole-range erase or a series of steps from
 * for_each_erase_step. Both port routines hold a TimeoutGuard and call restore before each return.
 */
#include "morvane/manage.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include "mcore/hex.hpp"
#include "zcommon/time_scale.hpp"

namespace morvane {

bool for_each_erase_step(std::int64_t addr, std::int64_t len,
                         const std::function<bool(std::int64_t, std::int64_t)>& step) {
  // Steps never cross a multiple of 0x10000: the first runs to the next boundary, the middle ones
  // are whole blocks, and the last may be shorter. For addr 0x1F000 and len 0x20000 the calls are
  // (0x1F000,0x1000), (0x20000,0x10000), (0x30000,0xF000). A len of zero or less makes no call and
  // returns true. A step returning false stops the walk, and the function then returns false.
  constexpr std::int64_t kStep = 0x10000;
  for (std::int64_t idx = 0; idx < len;) {
    std::int64_t mod = addr % kStep;
    if (mod < 0) mod += kStep;  // distance to the next multiple above, as Python computes it
    std::int64_t cur = kStep - mod;
    if (len - idx < cur) cur = len - idx;
    if (!step(addr, cur)) return false;
    addr += cur;
    idx += cur;
  }
  return true;
}

// With single set, the range comes back as one pair even if it spans many 64 KiB blocks.
std::vector<std::pair<std::int64_t, std::int64_t>> erase_steps(std::int64_t addr, std::int64_t len,
                                                               bool single) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  if (single) {
    out.emplace_back(addr, len);
    return out;
  }
  for_each_erase_step(addr, len, [&](std::int64_t a, std::int64_t l) {
    out.emplace_back(a, l);
    return true;
  });
  return out;
}

// Cuts len into step-sized pieces with a shorter last one: len 300 with step 128 gives 128, 128,
// 44. A len of zero or less gives an empty list.
std::vector<std::int64_t> chunk_lengths(std::int64_t len, std::int64_t step) {
  std::vector<std::int64_t> out;
  for (std::int64_t idx = 0; idx < len;) {
    const std::int64_t cur = idx + step < len ? step : len - idx;
    out.push_back(cur);
    idx += cur;
  }
  return out;
}

// For a negative value, the first character of hex's output is dropped and the sign goes before
// the prefix.
std::string py_hex(std::int64_t v) { return v < 0 ? "-0x" + hex(v).substr(1) : "0x" + hex(v); }

// Only the exact name memrbf is expanded into a per-thread file name with the address and length
// in py_hex form. An empty name becomes Thread<line_id>_memrbf, and any other name is returned
// unchanged.
std::string memrbf_name(std::int64_t line_id, const std::string& memrbf, std::int64_t addr,
                        std::int64_t len) {
  std::string name = memrbf;
  if (memrbf == "memrbf")
    name = "Thread" + std::to_string(line_id) + "_" + memrbf + "_" + py_hex(addr) + "_" + py_hex(len) + ".bin";
  if (name.empty()) name = "Thread" + std::to_string(line_id) + "_memrbf";
  return name;
}

std::string memrbf_test_name(std::int64_t line_id, const std::string& memrbf, std::int64_t addr,
                             std::int64_t len) {
  // Always expanded, with no Thread prefix and nothing between line_id and memrbf.
  return std::to_string(line_id) + memrbf + "_" + py_hex(addr) + "_" + py_hex(len) + ".bin";
}

}  // namespace morvane

namespace morvane {

// Each pass resets the response, drops stale input, publishes err_count, renews the sequence, then
// sends and receives. It ends on a clean check, on a first nack, after three receives with
// readfixlen 0, or after five failed passes (err_count above 4), which gives msg_max_cnt_err.
// advance_sequence runs on every exit.
std::int64_t msg_process(ExchangeIo& e) {
  constexpr int kMaxErrCount = 4;
  int err_count = 0;
  int rsp_no_count = 0;
  std::int64_t ret = 0;
  if (e.trace_cmd()) {
    e.log(Level::Log, "MsgProcess Start      \t\t\t******");
    e.cmd_dump_fix();
    e.log(Level::Log, "MsgProcess Sending  \t\t\t******");
  }
  for (;;) {
    if (err_count > kMaxErrCount) {
      ret = e.msg_max_cnt_err();
      e.log(Level::Error, "MsgProcess: RecvRsp Ret=0x" + hex(ret) + ", exceed MaxErrCount=" +
                              std::to_string(kMaxErrCount) + " ");
      break;
    }
    e.rsp_reset();
    e.flush_input();
    e.set_err_count(err_count);
    e.update_sequence();
    e.send();
    ret = e.recv();
    if (ret != 0) {
      ++err_count;
      e.sleep(1.0);
      e.log(Level::Error, "MsgProcess: RecvRsp Ret=0x" + hex(ret));
      // rsp_no_count is never reset, so any three such receives in one run end it with the receive
      // error.
      if (e.readfixlen() == 0) {
        ++rsp_no_count;
        if (rsp_no_count >= 3) {
          e.log(Level::Error, "MsgProcess: RecvRsp RspNoCount " + std::to_string(rsp_no_count) + ", return");
          e.sleep(1.2);
          break;
        }
      }
      continue;
    }
    ret = e.check();
    if (ret == 0) {
      if (e.is_burn_status()) e.take_dld_status();
      break;
    }
    ++err_count;
    // A nack returns 1 at once unless nack_retried holds, in which case it is retried as an
    // ordinary failure.
    if (ret == e.nack() && !e.nack_retried()) {
      e.log(Level::Error, "MsgProcess: CheckRsp Ret=0x" + hex(ret) + ", Errorcdoe = 0x" + hex(e.nack_code()));
      ret = 1;
      break;
    }
    e.log(Level::Error, "MsgProcess: CheckRsp Ret=0x" + hex(ret));
    e.sleep(0.1);
    if (e.is_block_read()) e.sleep(1.0);
  }
  e.advance_sequence();
  if (e.trace_cmd()) e.log(Level::Log, "MsgProcess End      \t\t\t******");
  return ret;
}

// Every short read or wrong echo counts one error. A max_err of zero or less returns false before
// anything is written.
bool sync_link(SyncIo& io, std::int64_t max_err) {
  mcore::Port& port = io.port();
  std::int64_t err = 0;
  if (io.preamble_trace()) io.trace("LPC Preamble Send");
  port.flush();
  mcore::TimeoutGuard guard(port);
  port.setTimeout(zcommon::scaledSeconds(kPreambleReadTimeout));
  const std::uint8_t both[8] = {kPreamble[0], kPreamble[1], kPreamble[2], kPreamble[3],
                                kPreamble[0], kPreamble[1], kPreamble[2], kPreamble[3]};
  for (;;) {
    if (err >= max_err) {
      io.trace("LPC Preamble Received No Response " + std::to_string(err) + " Times");
      guard.restore();
      return false;
    }
    port.write(kPreamble, 4);
    port.write(kPreamble, 4);
    if (io.trace_send()) {
      io.trace_time();
      io.log(Level::Log, mcore::hex_lower(both, 8));
    }
    const mcore::Chunk echo = port.read(4);
    // A short read is retried without flushing.
    if (echo.size < 4) {
      ++err;
      continue;
    }
    if (io.preamble_trace()) io.trace("LPC Preamble Received Rsp");
    if (echo.size == 4 && std::equal(echo.data, echo.data + 4, kPreamble)) {
      if (io.trace_rsp()) {
        io.trace_time();
        io.log(Level::Log, "LPC Sync Success");
        io.log(Level::Log, mcore::hex_lower(echo.data, echo.size));
      }
      guard.restore();
      return true;
    }
    io.log(Level::Error, "LPC Sync Preamble Received Rsp err:" + mcore::hex_lower(echo.data, echo.size) + " ");
    // After a wrong echo, bytes still arriving are drained after 0.1 s and logged. Both buffers
    // are then flushed, so the next attempt reads a fresh echo.
    if (port.inWaiting() > 0) {
      io.sleep(0.1);
      const mcore::Chunk dirty = port.read(static_cast<std::size_t>(port.inWaiting()));
      io.log(Level::Warn, "LPC Sync Preamble Received unexpected " + mcore::hex_lower(dirty.data, dirty.size));
    }
    port.flush();
    port.flushInput();
    ++err;
  }
}

namespace {
// "0x%x" of the port's read time-out: its integer part, 0 for none.
std::string timeout_text(mcore::Port& port) {
  const std::optional<double> t = port.timeout();
  return "0x" + hex(t ? static_cast<std::int64_t>(*t) : 0);
}
}  // namespace

bool flash_erase(EraseIo& io, EraseType type, std::int64_t addr, std::int64_t len) {
  mcore::Port& port = io.port();
  const double step_timeout = zcommon::scaledSeconds(kEraseReadTimeout);
  const double chip_timeout = zcommon::scaledSeconds(kChipEraseReadTimeout);
  mcore::TimeoutGuard guard(port);
  const std::string set_line = "Erase start, set wait time to :";
  const std::optional<double> t = port.timeout();
  // The time-out is only raised, never lowered, and it is left alone when the port has none.
  if (t && *t < step_timeout) {
    port.setTimeout(step_timeout);
    io.log(Level::Log, set_line + timeout_text(port) + " ");
  }
  // Whole and Absent move to the longer chip time-out, while Steps keeps the per-step value.
  switch (type) {
    case EraseType::Whole:
      port.setTimeout(chip_timeout);
      io.log(Level::Log, "Erase start, chip erase wait enable, set wait time to :" + timeout_text(port) + " ");
      break;
    case EraseType::Steps:
      io.log(Level::Log, set_line + timeout_text(port) + " ");
      break;
    case EraseType::Absent:
      port.setTimeout(chip_timeout);
      io.log(Level::Log, set_line + timeout_text(port) + " ");
      break;
  }
  // Each step is checked before it is sent, so a range far past 2^32 stops at its first step.
  auto run = [&](const EraseStep& s) {
    // Negative, or past 2^32: the command would wrap in its 32-bit fields.
    if (mem_range_refused(s.addr, s.len, {})) {
      io.refuse(s);
      return false;
    }
    return io.erase(s);
  };
  // Whole sends the range as one step with its flag set; every other type goes through the 64 KiB
  // walk. log_done is written only when every step succeeded.
  const bool ok = type == EraseType::Whole
                      ? run({addr, len, true})
                      : for_each_erase_step(addr, len, [&](std::int64_t a, std::int64_t l) { return run({a, l, false}); });
  if (ok) io.log_done();
  guard.restore();
  return ok;
}

}  // namespace morvane
