#pragma once
// LPC operations manager, without Python: the retrying exchange and the planners of the line
// operations (erase steps, read and write chunks, memory-read file names).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "morvane/frame.hpp"

namespace morvane {

// The retrying exchange of one command. Env provides:
//   bool trace_cmd(); void log(Level, const std::string&); void cmd_dump_fix();
//   void rsp_reset(); void flush_input(); void set_err_count(int); void update_sequence();
//   void send(); std::int64_t recv(); std::int64_t readfixlen(); std::int64_t check();
//   bool nack_retried();      // NackErrorCode is CrcCheckError, CommandIDError or LenCrcCheckError
//   bool is_burn_status(); bool is_block_read(); void take_dld_status();
//   void sleep(double); void advance_sequence();
//   std::int64_t nack(); std::int64_t msg_max_cnt_err(); std::int64_t nack_code();
// An exception from Env leaves at once, without the sequence advance.
template <class Env>
std::int64_t msg_process(Env& e) {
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

// (address, length) of the erase commands of [addr, addr+len): one command when `single`, else
// steps that never cross a 64 KB boundary. An empty or negative length gives none.
std::vector<std::pair<std::int64_t, std::int64_t>> erase_steps(std::int64_t addr, std::int64_t len,
                                                               bool single);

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
