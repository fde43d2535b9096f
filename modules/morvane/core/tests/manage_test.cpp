/*
 * Tests msg_process's retry loop, the erase and chunk planners, the dump file names, and sync_link
 * and flash_erase over a scripted port. Env plays msg_process's ExchangeIo by replaying one Step
 * per send and recording resets, flushes, error counts, sleeps and error lines. Sync and Erase
 * wrap a ScriptedPort so the tests can see the writes, the read time-outs and whether the starting
 * time-out is put back. The expected results, sleeps and log lines are taken from these tests, not
 * derived from msg_process's code.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mcore/scripted_port.hpp"
#include "zcommon/time_scale.hpp"
#include "morvane/manage.hpp"

using namespace morvane;

namespace {

// Codes the scripted steps return: kTimeout from recv, kCrc from check, kCrc/kCid/kLenCrc as the
// NACK codes nack_retried accepts, and kMax from msg_max_cnt_err, which the table expects back
// once five attempts fail.
constexpr std::int64_t kTimeout = 0x101, kCrc = 0x102, kLenCrc = 0x103, kCid = 0x106, kMax = 0x108;

// One scripted attempt: what the receive and the check give.
struct Step {
  std::int64_t recv = 0;
  // A fixlen of 0 is what the table counts as silence; 3 (kPartial) still times out but is retried
  // like a failed check, not counted toward the three silences.
  std::int64_t fixlen = 6;
  std::int64_t check = 0;
  std::int64_t nack_code = 0;
};

// Each send moves `at` to the next Step, so every later call in that attempt answers from the step
// just sent.
struct Env : ExchangeIo {
  std::vector<Step> script;
  std::size_t at = 0;
  bool trace = false, burn_status = false, block = false;
  std::vector<int> err_counts;
  std::vector<double> sleeps;
  std::vector<std::string> errors;
  int sends = 0, advanced = 0, dld = 0, resets = 0, flushes = 0;

  // Needs a send first: with at == 0 the index wraps and script.at throws, as it also does once
  // the sends outrun the script.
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
  // Only these three NACK codes let msg_process try again; any other NACK ends the exchange with
  // the nack() status 1.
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

// Fields are recv, fixlen, check and nack_code; the check value 1 elsewhere equals nack(), so
// those steps are NACKs.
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
  // A NACK code outside the retried set: one send, no sleep, result 1 and the code in the last
  // error line.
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
  // Every row must advance the sequence exactly once and call rsp_reset and flush_input once per
  // send, whatever the outcome.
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
    // set_err_count is called with 0, 1, … one per attempt, so five sends give {0,1,2,3,4}.
    for (int i = 0; i < r.sends; ++i) counts.push_back(i);
    EXPECT_EQ(e.err_counts, counts) << r.what;
    EXPECT_EQ(e.errors.empty() ? std::string() : e.errors.back(), r.last_error) << r.what;
  }
}

// take_dld_status runs only on an accepted answer: after a bad CRC then an OK it runs once; a
// non-retried NACK (code 7) returns 1 without it.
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
  // Steps split at 64 KiB boundaries: 0x1F000 with 0x22000 gives 0x1000 up to 0x20000, two whole
  // blocks, then 0x1000 ending at 0x41000.
  EXPECT_EQ(erase_steps(0x20000, 0x20000, false), (V{{0x20000, 0x10000}, {0x30000, 0x10000}}));
  EXPECT_EQ(erase_steps(0x1F000, 0x22000, false),
            (V{{0x1F000, 0x1000}, {0x20000, 0x10000}, {0x30000, 0x10000}, {0x40000, 0x1000}}));
  EXPECT_EQ(erase_steps(0x1F000, 0x800, false), (V{{0x1F000, 0x800}}));
  // With the whole flag the range stays one step, exactly as given.
  EXPECT_EQ(erase_steps(0x1F000, 0x22000, true), (V{{0x1F000, 0x22000}}));
  // A length of zero or below plans no step at all.
  EXPECT_EQ(erase_steps(0x1F000, 0, false), V{});
  EXPECT_EQ(erase_steps(0x1F000, -5, false), V{});
  // A negative start is split at 0 like any other boundary.
  EXPECT_EQ(erase_steps(-0x800, 0x1000, false), (V{{-0x800, 0x800}, {0, 0x800}}));
}

TEST(Planners, Chunks) {
  using V = std::vector<std::int64_t>;
  // Whole chunks of the maximum, then the remainder: 300 = 128 + 128 + 44; an exact multiple
  // leaves no empty tail.
  EXPECT_EQ(chunk_lengths(300, 128), (V{128, 128, 44}));
  EXPECT_EQ(chunk_lengths(128, 128), (V{128}));
  EXPECT_EQ(chunk_lengths(129, 128), (V{128, 1}));
  EXPECT_EQ(chunk_lengths(0, 128), V{});
  EXPECT_EQ(chunk_lengths(0x1E0, 240), (V{240, 240}));
  EXPECT_EQ(chunk_lengths(0x1E1, 240), (V{240, 240, 1}));
  EXPECT_EQ(chunk_lengths(0x18000, 0x10000), (V{0x10000, 0x8000}));
}

TEST(Planners, FileNames) {
  // For the name "memrbf" the file is Thread<n>_memrbf_<addr>_<len>.bin in hex, a negative length
  // written as -0x…
  EXPECT_EQ(memrbf_name(1, "memrbf", 0x10000000, 0x100), "Thread1_memrbf_0x10000000_0x100.bin");
  EXPECT_EQ(memrbf_name(1, "memrbf", 0x10, 0), "Thread1_memrbf_0x10_0x0.bin");
  EXPECT_EQ(memrbf_name(1, "memrbf", 0x10, -0x10), "Thread1_memrbf_0x10_-0x10.bin");
  // An empty name falls back to Thread<n>_memrbf with no suffix, and any other name is used
  // unchanged.
  EXPECT_EQ(memrbf_name(3, "", 0, 0), "Thread3_memrbf");
  EXPECT_EQ(memrbf_name(3, "out/x.bin", 0, 0), "out/x.bin");
  // The test name drops the "Thread" prefix and prints hex in lower case.
  EXPECT_EQ(memrbf_test_name(1, "memrbf", 0xFF000000, 0x10), "1memrbf_0xff000000_0x10.bin");
  EXPECT_EQ(py_hex(0), "0x0");
}

// ---- link synchronisation and erase over a scripted port ---------------------------------------

namespace {
// SyncIo over a ScriptedPort that keeps log lines, traces and sleeps for the assertions.
struct Sync : SyncIo {
  mcore::ScriptedPort port_;
  std::vector<std::string> lines, traces;
  std::vector<double> sleeps;
  mcore::Port& port() override { return port_; }
  void log(Level, const std::string& s) override { lines.push_back(s); }
  void trace(const std::string& s) override { traces.push_back(s); }
  void trace_time() override {}
  bool preamble_trace() override { return true; }
  bool trace_send() override { return false; }
  bool trace_rsp() override { return false; }
  void sleep(double s) override { sleeps.push_back(s); }
};
// The first four preamble bytes, the only answer sync_link takes as success.
const Bytes kEcho(kPreamble, kPreamble + 4);
}  // namespace

TEST(SyncLink, WrongAnswerThenEchoAndTimeOutPutBack) {
  Sync io;
  io.port_.current = std::nullopt;  // the host's "wait for ever"
  io.port_.waiting = 2;
  // A wrong 4-byte answer, then two stray bytes, then the echo: sync_link logs both failures,
  // sleeps 0.1 once and succeeds on its second attempt.
  io.port_.script = {{0x11, 0x22, 0x33, 0x44}, {0x55, 0x66}, kEcho};
  EXPECT_TRUE(sync_link(io, 16));
  EXPECT_EQ(io.lines, (std::vector<std::string>{"LPC Sync Preamble Received Rsp err:11223344 ",
                                                "LPC Sync Preamble Received unexpected 5566"}));
  EXPECT_EQ(io.sleeps, std::vector<double>{0.1});
  EXPECT_EQ(io.port_.written.size(), 4u);  // the preamble twice per attempt
  // The preamble read time-out is set once for the whole synchronisation, then the starting "no
  // time-out" is restored.
  EXPECT_EQ(io.port_.timeouts, std::vector<double>{zcommon::scaledSeconds(kPreambleReadTimeout)});
  EXPECT_EQ(io.port_.current, std::nullopt);
  EXPECT_EQ(io.port_.flushes, 2);
}

TEST(SyncLink, SilenceGivesUpAfterTheAttemptsAndAFailingRestoreRaises) {
  Sync io;
  // With no answers each of the 4 attempts asks the port once, then gives up and restores the
  // port's starting time-out of 1.0.
  EXPECT_FALSE(sync_link(io, 4));
  EXPECT_EQ(io.port_.asked.size(), 4u);
  EXPECT_EQ(io.traces.back(), "LPC Preamble Received No Response 4 Times");
  EXPECT_EQ(io.port_.current, 1.0);
  Sync failing;
  failing.port_.failRestore = true;
  failing.port_.script = {kEcho};
  // Even after a good echo, a restore that fails raises out of sync_link.
  EXPECT_THROW(sync_link(failing, 4), std::runtime_error);
  Sync lost;  // the port fails mid-way: its error is the one that leaves, the time-out is back
  lost.port_.failRead = true;
  EXPECT_THROW(sync_link(lost, 4), std::runtime_error);
  EXPECT_EQ(lost.port_.current, 1.0);
}

namespace {
// EraseIo that logs each step with the read time-out in force (-1 when none), and fails the step
// whose index equals failAt.
struct Erase : EraseIo {
  mcore::ScriptedPort port_;
  std::vector<std::string> lines;
  std::vector<EraseStep> erased, refused;
  std::vector<double> timeoutsSeen;  // the read time-out during each command
  size_t failAt = SIZE_MAX;
  mcore::Port& port() override { return port_; }
  void log(Level, const std::string& s) override { lines.push_back(s); }
  bool erase(const EraseStep& s) override {
    erased.push_back(s);
    timeoutsSeen.push_back(port_.current.value_or(-1));
    return erased.size() - 1 != failAt;
  }
  void refuse(const EraseStep& s) override { refused.push_back(s); }
  void log_done() override { lines.push_back("done"); }
};
}  // namespace

TEST(FlashErase, TimeOutsByTypeAndStartingValue) {
  const double step = zcommon::scaledSeconds(kEraseReadTimeout), chip = zcommon::scaledSeconds(kChipEraseReadTimeout);
  struct Row {
    const char* what;
    std::optional<double> before;
    EraseType type;
    double during;
    std::vector<std::string> lines;
  };
  // Time-outs are shown truncated to whole seconds in hex, so 60.0 appears as 0x3c.
  auto hx = [](double t) { return "0x" + hex(static_cast<std::int64_t>(t)); };
  const Row rows[] = {
      {"short, steps", 0.001, EraseType::Steps, step,
       {"Erase start, set wait time to :" + hx(step) + " ", "Erase start, set wait time to :" + hx(step) + " "}},
      {"long, steps", 60.0, EraseType::Steps, 60.0, {"Erase start, set wait time to :0x3c "}},
      {"none, steps", std::nullopt, EraseType::Steps, -1, {"Erase start, set wait time to :0x0 "}},
      {"whole", 60.0, EraseType::Whole, chip,
       {"Erase start, chip erase wait enable, set wait time to :" + hx(chip) + " "}},
      {"absent", 60.0, EraseType::Absent, chip, {"Erase start, set wait time to :" + hx(chip) + " "}},
  };
  // Each row erases one 0x800 step, and the port's starting time-out must be back afterwards.
  for (const Row& r : rows) {
    Erase io;
    io.port_.current = r.before;
    EXPECT_TRUE(flash_erase(io, r.type, 0x1F000, 0x800)) << r.what;
    std::vector<std::string> want = r.lines;
    want.push_back("done");
    EXPECT_EQ(io.lines, want) << r.what;
    EXPECT_EQ(io.timeoutsSeen, std::vector<double>{r.during}) << r.what;
    EXPECT_EQ(io.port_.current, r.before) << r.what;
  }
}

TEST(FlashErase, StepsStopAtAFailureOrAtTheFirstStepPast4G) {
  Erase io;
  io.port_.current = 60.0;
  io.failAt = 1;
  // The second step fails, so the erase stops after two steps and never logs "done".
  EXPECT_FALSE(flash_erase(io, EraseType::Steps, 0x1F000, 0x22000));
  EXPECT_EQ(io.erased.size(), 2u);
  EXPECT_EQ(io.lines, std::vector<std::string>{"Erase start, set wait time to :0x3c "});  // no "done" line
  Erase far;  // a range far past 2^32 stops at its first refused step, whatever its length
  // The first step ends at 0x100000000; the next starts there, is refused, and ends the erase
  // however much length remains.
  EXPECT_FALSE(flash_erase(far, EraseType::Steps, 0xFFFF0000, INT64_MAX));
  EXPECT_EQ(far.erased.size(), 1u);
  ASSERT_EQ(far.refused.size(), 1u);
  EXPECT_EQ(far.refused[0].addr, 0x100000000);
  Erase whole;  // the whole-range command carries the caller's values
  // The whole-range step is refused, but it carries the caller's address and length untouched.
  EXPECT_FALSE(flash_erase(whole, EraseType::Whole, -1, 16));
  ASSERT_EQ(whole.refused.size(), 1u);
  EXPECT_TRUE(whole.refused[0].as_given);
}
