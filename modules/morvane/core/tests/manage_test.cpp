#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane/manage.hpp"

using namespace morvane;

namespace {

constexpr std::int64_t kTimeout = 0x101, kCrc = 0x102, kLenCrc = 0x103, kCid = 0x106, kMax = 0x108;

// One scripted attempt: what the receive and the check give.
struct Step {
  std::int64_t recv = 0;
  std::int64_t fixlen = 6;
  std::int64_t check = 0;
  std::int64_t nack_code = 0;
};

struct Env : ExchangeIo {
  std::vector<Step> script;
  std::size_t at = 0;
  bool trace = false, burn_status = false, block = false;
  std::vector<int> err_counts;
  std::vector<double> sleeps;
  std::vector<std::string> errors;
  int sends = 0, advanced = 0, dld = 0, resets = 0, flushes = 0;

  const Step& cur() const { return script.at(at - 1); }
  bool trace_cmd() override { return trace; }
  void log(Level l, const std::string& s) override {
    if (l == Level::Error) errors.push_back(s);
  }
  void cmd_dump_fix() override {}
  void rsp_reset() override { ++resets; }
  void flush_input() override { ++flushes; }
  void set_err_count(int n) override { err_counts.push_back(n); }
  void update_sequence() override {}
  void send() override {
    ++sends;
    ++at;
  }
  std::int64_t recv() override { return cur().recv; }
  std::int64_t readfixlen() override { return cur().fixlen; }
  std::int64_t check() override { return cur().check; }
  bool nack_retried() override { return cur().nack_code == kCrc || cur().nack_code == kCid || cur().nack_code == kLenCrc; }
  std::int64_t nack_code() override { return cur().nack_code; }
  bool is_burn_status() override { return burn_status; }
  bool is_block_read() override { return block; }
  void take_dld_status() override { ++dld; }
  void sleep(double s) override { sleeps.push_back(s); }
  void advance_sequence() override { ++advanced; }
  std::int64_t nack() override { return 1; }
  std::int64_t msg_max_cnt_err() override { return kMax; }
};

const Step kSilent{kTimeout, 0, 0, 0};
const Step kPartial{kTimeout, 3, 0, 0};
const Step kBadCrc{0, 6, kCrc, 0};
const Step kOk{0, 6, 0, 0};

}  // namespace

TEST(MsgProcess, Table) {
  struct Row {
    const char* what;
    std::vector<Step> script;
    bool block;
    std::int64_t result;
    int sends;
    std::vector<double> sleeps;
    std::string last_error;
  };
  const Step retried_nack{0, 6, 1, kCrc};
  const Step other_nack{0, 6, 1, 0x80000005};
  const Row rows[] = {
      {"silent x3", {kSilent, kSilent, kSilent}, false, kTimeout, 3, {1.0, 1.0, 1.0, 1.2},
       "MsgProcess: RecvRsp RspNoCount 3, return"},
      {"bad crc x5", {kBadCrc, kBadCrc, kBadCrc, kBadCrc, kBadCrc}, false, kMax, 5, {0.1, 0.1, 0.1, 0.1, 0.1},
       "MsgProcess: RecvRsp Ret=0x108, exceed MaxErrCount=4 "},
      {"partial x5", {kPartial, kPartial, kPartial, kPartial, kPartial}, false, kMax, 5, {1, 1, 1, 1, 1},
       "MsgProcess: RecvRsp Ret=0x108, exceed MaxErrCount=4 "},
      {"silent/bad/silent/bad/silent", {kSilent, kBadCrc, kSilent, kBadCrc, kSilent}, false, kTimeout, 5,
       {1.0, 0.1, 1.0, 0.1, 1.0, 1.2}, "MsgProcess: RecvRsp RspNoCount 3, return"},
      {"retried nack x5", {retried_nack, retried_nack, retried_nack, retried_nack, retried_nack}, false, kMax, 5,
       {0.1, 0.1, 0.1, 0.1, 0.1}, "MsgProcess: RecvRsp Ret=0x108, exceed MaxErrCount=4 "},
      {"other nack", {other_nack}, false, 1, 1, {}, "MsgProcess: CheckRsp Ret=0x1, Errorcdoe = 0x80000005"},
      {"nack without word", {Step{0, 6, 1, 0}}, false, 1, 1, {}, "MsgProcess: CheckRsp Ret=0x1, Errorcdoe = 0x0"},
      {"block read check failure", {kBadCrc, kOk}, true, 0, 2, {0.1, 1.0}, "MsgProcess: CheckRsp Ret=0x102"},
      {"ok", {kOk}, false, 0, 1, {}, ""},
  };
  for (const Row& r : rows) {
    Env e;
    e.script = r.script;
    e.block = r.block;
    EXPECT_EQ(msg_process(e), r.result) << r.what;
    EXPECT_EQ(e.sends, r.sends) << r.what;
    EXPECT_EQ(e.sleeps, r.sleeps) << r.what;
    EXPECT_EQ(e.advanced, 1) << r.what;
    EXPECT_EQ(e.resets, r.sends) << r.what;
    EXPECT_EQ(e.flushes, r.sends) << r.what;
    std::vector<int> counts;
    for (int i = 0; i < r.sends; ++i) counts.push_back(i);
    EXPECT_EQ(e.err_counts, counts) << r.what;
    EXPECT_EQ(e.errors.empty() ? std::string() : e.errors.back(), r.last_error) << r.what;
  }
}

TEST(MsgProcess, BurnStatusTakenOnlyOnSuccess) {
  Env e;
  e.burn_status = true;
  e.script = {kBadCrc, kOk};
  EXPECT_EQ(msg_process(e), 0);
  EXPECT_EQ(e.dld, 1);
  Env f;
  f.burn_status = true;
  f.script = {Step{0, 6, 1, 7}};
  EXPECT_EQ(msg_process(f), 1);
  EXPECT_EQ(f.dld, 0);
}

TEST(Planners, EraseSteps) {
  using V = std::vector<std::pair<std::int64_t, std::int64_t>>;
  EXPECT_EQ(erase_steps(0x20000, 0x20000, false), (V{{0x20000, 0x10000}, {0x30000, 0x10000}}));
  EXPECT_EQ(erase_steps(0x1F000, 0x22000, false),
            (V{{0x1F000, 0x1000}, {0x20000, 0x10000}, {0x30000, 0x10000}, {0x40000, 0x1000}}));
  EXPECT_EQ(erase_steps(0x1F000, 0x800, false), (V{{0x1F000, 0x800}}));
  EXPECT_EQ(erase_steps(0x1F000, 0x22000, true), (V{{0x1F000, 0x22000}}));
  EXPECT_EQ(erase_steps(0x1F000, 0, false), V{});
  EXPECT_EQ(erase_steps(0x1F000, -5, false), V{});
  EXPECT_EQ(erase_steps(-0x800, 0x1000, false), (V{{-0x800, 0x800}, {0, 0x800}}));
}

TEST(Planners, Chunks) {
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(chunk_lengths(300, 128), (V{128, 128, 44}));
  EXPECT_EQ(chunk_lengths(128, 128), (V{128}));
  EXPECT_EQ(chunk_lengths(129, 128), (V{128, 1}));
  EXPECT_EQ(chunk_lengths(0, 128), V{});
  EXPECT_EQ(chunk_lengths(0x1E0, 240), (V{240, 240}));
  EXPECT_EQ(chunk_lengths(0x1E1, 240), (V{240, 240, 1}));
  EXPECT_EQ(chunk_lengths(0x18000, 0x10000), (V{0x10000, 0x8000}));
}

TEST(Planners, FileNames) {
  EXPECT_EQ(memrbf_name(1, "memrbf", 0x10000000, 0x100), "Thread1_memrbf_0x10000000_0x100.bin");
  EXPECT_EQ(memrbf_name(1, "memrbf", 0x10, 0), "Thread1_memrbf_0x10_0x0.bin");
  EXPECT_EQ(memrbf_name(1, "memrbf", 0x10, -0x10), "Thread1_memrbf_0x10_-0x10.bin");
  EXPECT_EQ(memrbf_name(3, "", 0, 0), "Thread3_memrbf");
  EXPECT_EQ(memrbf_name(3, "out/x.bin", 0, 0), "out/x.bin");
  EXPECT_EQ(memrbf_test_name(1, "memrbf", 0xFF000000, 0x10), "1memrbf_0xff000000_0x10.bin");
  EXPECT_EQ(py_hex(0), "0x0");
}
