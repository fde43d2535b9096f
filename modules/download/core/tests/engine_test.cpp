/*
 * Tests the engine's retrying exchange, preamble, establishment, response reader and whole-image
 * downloads, each through a scripted implementation of its Io interface. Each fake records what
 * the engine asks of it. For `runExchange` it keeps sends, sleeps, sequence advances and stored
 * answers; for `runPreamble`, port writes, read sizes, flushes and the timeout; for
 * `runEstablishment`, commands, data heads and slices; for `readResponse`, requested read sizes
 * and decoded fields; and for `tryDownload` and `tryDownloadForm`, download calls and progress
 * texts. Table rows fix the scripted inputs and the exact counts expected, so a change in retry
 * limits, pauses or call order shows up as a mismatch.
 */
#include <gtest/gtest.h>

#include <deque>

#include "dldcore/engine.hpp"
#include "mcore/scripted_port.hpp"

using namespace dld;

namespace {

// One scripted attempt outcome for the exchange.
struct Attempt {
  long long recv;       // RecvRsp result
  long long fixLen;     // readfixlen
  long long check = 0;  // CheckRsp result
  // Reported by `rspCommand` only when `fixLen` is at least 6, so a partial or empty header echoes
  // 0.
  long long rspCommand = 0;
  // Result handed to `checkDone`; a nonzero value marks a done answer that fails the done-specific
  // check as well.
  long long checkDone = 0;
  // Status byte of the answer; in the step-1 done rows, status 0 gives success and status 1 gives
  // `CommandIDError`.
  long long status = 0;
};

struct ScriptedExchange : ExchangeIo {
  std::deque<Attempt> script;
  // The answer to the current attempt. `recv` replaces it and `rspReset` clears it, so fields from
  // one attempt do not carry into the next.
  Attempt cur{};
  // Returned by `cmdCommand` and `portStep`; rows named "fs" use step 0 and rows named "crc" use
  // step 1.
  long long command = kGetVersionCmd, step = 1;
  int sends = 0, down = 0, other = 0, stores = 0;
  // One entry per `setErrCount` call, so its length is the number of attempts made.
  std::vector<int> errCounts;
  std::vector<double> sleeps;
  std::vector<std::string> errors, infos;
  Codes codes() override { return {}; }
  bool traceCmd() override { return false; }
  void log(Level l, const std::string& s) override { (l == Level::Error ? errors : infos).push_back(s); }
  void sleep(double s) override { sleeps.push_back(s); }
  void dumpFix() override {}
  void rspReset() override { cur = Attempt{}; }
  void flushInput() override {}
  void setErrCount(int n) override { errCounts.push_back(n); }
  void updateSequence() override {}
  void send() override { ++sends; }
  long long recv() override {
    // Once the script runs out, every further receive times out. This lets a row list fewer
    // answers than the engine tries, as "disconnect silent" does with 3 answers and 6 sends.
    if (script.empty()) return Codes{}.UartReadWriteTimeOutErr;
    cur = script.front();
    script.pop_front();
    return cur.recv;
  }
  long long readFixLen() override { return cur.fixLen; }
  long long check() override { return cur.check; }
  long long checkDone() override { return cur.checkDone; }
  long long portStep() override { return step; }
  long long cmdCommand() override { return command; }
  long long rspCommand() override { return cur.fixLen >= 6 ? cur.rspCommand : 0; }
  long long rspStatus() override { return cur.status; }
  void storeAnswer(long long) override { ++stores; }
  void advanceDownSequence() override { ++down; }
  void advanceOtherSequence() override { ++other; }
};

const Codes C;
// Timeout with no header bytes read.
const Attempt kSilent{C.UartReadWriteTimeOutErr, 0};
// Timeout after 3 of the 6 header bytes.
const Attempt kPartial{C.UartReadWriteTimeOutErr, 3};

}  // namespace

// Each row scripts the answers to one command, then checks the result, the send count, the sleeps,
// which sequence was advanced and how many answers were stored. In these rows a timed-out attempt
// sleeps 1 and the timeout give-up adds 1.2, while a failed check sleeps 0.1; five failed checks
// end in `MsgMaxCntErr`.
TEST(Exchange, RetryTable) {
  struct Row {
    const char* name;
    long long command, step;
    std::vector<Attempt> script;
    long long result;
    int sends;
    std::vector<double> sleeps;
    int down, other, stores;
  };
  // Fields run recv, fixLen, check, rspCommand, then checkDone and status; this one is a whole
  // header that fails on its sequence and echoes the data command.
  const Attempt badCheck{0, 6, C.SequenceCheckError, kDownloadDataCmd};
  // A check result of 1 is a refusal, which the engine retries like any other failed check.
  const Attempt nack{0, 6, 1, kSelImageCmd};
  const Attempt good{0, 6, 0, kSelImageCmd};
  const Attempt goodData{0, 6, 0, kDownloadDataCmd};
  // Done answers whose ids fail the normal check with `CommandIDError`, so the outcome rests on
  // checkDone and status.
  const Attempt lpcDone0{0, 6, C.CommandIDError, kDoneCmd, 0, 0};
  const Attempt lpcDone1{0, 6, C.CommandIDError, kDoneCmd, 0, 1};
  // Here checkDone fails too; at step 1 this attempt is retried with no pause.
  const Attempt badDone{0, 6, C.CommandIDError, kDoneCmd, C.CommandIDError, 0};
  // Down advances only in rows whose last answer echoes the data command; silent data rows echo 0
  // and advance other. "crc lpc done status 0" succeeds yet stores nothing, while at step 0 the
  // same done answer is retried after 0.1 like a failed check, then the good answer is stored.
  const std::vector<Row> rows = {
      {"never answers (data)", kDownloadDataCmd, 1, {kSilent, kSilent, kSilent}, C.UartReadWriteTimeOutErr, 3,
       {1, 1, 1, 1.2}, 0, 1, 0},
      {"2 empty 2 partial 1 empty", kGetVersionCmd, 1, {kSilent, kSilent, kPartial, kPartial, kSilent},
       C.UartReadWriteTimeOutErr, 5, {1, 1, 1, 1, 1, 1.2}, 0, 1, 0},
      {"5 bad checks", kDownloadDataCmd, 1, {badCheck, badCheck, badCheck, badCheck, badCheck}, C.MsgMaxCntErr, 5,
       {0.1, 0.1, 0.1, 0.1, 0.1}, 1, 0, 0},
      {"always nack", kSelImageCmd, 1, {nack, nack, nack, nack, nack}, C.MsgMaxCntErr, 5,
       {0.1, 0.1, 0.1, 0.1, 0.1}, 0, 1, 0},
      {"good at third", kSelImageCmd, 1, {kPartial, nack, good}, 0, 3, {1, 0.1}, 0, 1, 1},
      {"good data", kDownloadDataCmd, 1, {goodData}, 0, 1, {}, 1, 0, 1},
      {"disconnect silent", kDisconnectCmd, 1, {kSilent, kSilent, kSilent}, C.UartReadWriteTimeOutErr, 6,
       {1, 1, 1, 1.2}, 0, 1, 0},
      {"fs done with lpc ids", kDoneCmd, 0, {lpcDone0, Attempt{0, 6, 0, kDoneCmd}}, 0, 2, {0.1}, 0, 1, 1},
      {"crc lpc done status 0", kDoneCmd, 1, {lpcDone0}, 0, 1, {}, 0, 1, 0},
      {"crc lpc done status 1", kDoneCmd, 1, {lpcDone1}, C.CommandIDError, 1, {}, 0, 1, 0},
      {"crc done bad ids retried without pause", kDoneCmd, 1, {badDone, Attempt{0, 6, 0, kDoneCmd}}, 0, 2, {}, 0,
       1, 1},
  };
  for (const Row& row : rows) {
    ScriptedExchange io;
    io.command = row.command;
    io.step = row.step;
    io.script.assign(row.script.begin(), row.script.end());
    EXPECT_EQ(runExchange(io), row.result) << row.name;
    EXPECT_EQ(io.sends, row.sends) << row.name;
    EXPECT_EQ(io.sleeps, row.sleeps) << row.name;
    EXPECT_EQ(io.down, row.down) << row.name;
    EXPECT_EQ(io.other, row.other) << row.name;
    EXPECT_EQ(io.stores, row.stores) << row.name;
  }
}

// `setErrCount` receives 0, 1, 2 across a partial read, a refusal and a success. With five CRC
// failures, numbered 0 to 4, the give-up line reports `MaxErrCount=4`.
TEST(Exchange, AttemptNumbersAndGiveUpLine) {
  ScriptedExchange io;
  io.command = kSelImageCmd;
  io.script = {kPartial, Attempt{0, 6, 1, kSelImageCmd}, Attempt{0, 6, 0, kSelImageCmd}};
  EXPECT_EQ(runExchange(io), 0);
  EXPECT_EQ(io.errCounts, (std::vector<int>{0, 1, 2}));

  ScriptedExchange io2;
  const Attempt bad{0, 6, C.CrcCheckError, kSelImageCmd};
  io2.script = {bad, bad, bad, bad, bad};
  EXPECT_EQ(runExchange(io2), C.MsgMaxCntErr);
  ASSERT_FALSE(io2.errors.empty());
  EXPECT_EQ(io2.errors.back(), format("MsgProcess: RecvRsp Ret=0x%llx, exceed MaxErrCount=4 ", C.MsgMaxCntErr));
}

// ---- preamble ------------------------------------------------------------------------------

namespace {
// Preamble fake over `mcore::ScriptedPort`, which records writes, the read sizes asked for,
// flushes and the current timeout. Tracing of sent data is on and tracing of answers is off, and
// `printLine` output is kept apart from log lines.
struct ScriptedPort : PreambleIo {
  mcore::ScriptedPort port_;
  std::vector<std::string> errors, infos, stdoutLines;
  // Starts the timeout at 2.0 so tests can check that `runPreamble` restores it, whether it
  // returns or throws.
  ScriptedPort() { port_.current = 2.0; }
  Codes codes() override { return {}; }
  long long tracePreambleDisable() override { return 0; }
  long long traceSendData() override { return 1; }
  long long traceRspData() override { return 0; }
  void trace(const std::string& s) override { infos.push_back(s); }
  void traceTime() override {}
  void printLine(const std::string& s) override { stdoutLines.push_back(s); }
  void log(Level l, const std::string& s) override { (l == Level::Error ? errors : infos).push_back(s); }
  mcore::Port& port() override { return port_; }
  // Sums the bytes over all writes; each attempt writes its 4-byte word twice, which is why the
  // table expects 8 per read.
  size_t written() const {
    size_t n = 0;
    for (const auto& w : port_.written) n += w.size();
    return n;
  }
};
}  // namespace

// `maxErr` bounds the attempts at `maxErr` + 1: silent rows with 6 and 8 make 7 and 9 reads. Two
// bytes followed by a full echo succeed in 2 reads with no error line. A wrong answer logs an
// error and tries again, while a global reset ends at once with `DownloadBreakError`. An echo of
// the other mode's word counts as wrong, so with `maxErr` 1 two of them fail.
TEST(Preamble, Table) {
  const Bytes fsEcho{0x00, 0xD3, 0x02, 0x2B}, crcEcho{0xAA, 0xD3, 0x02, 0x2B}, reset{0x2B, 0x02, 0xD3, 0xEE},
      wrong{0x11, 0x22, 0x33, 0x44};
  struct Row {
    const char* name;
    uint32_t word;
    long long maxErr;
    std::vector<Bytes> answers;
    long long result;
    int reads;
    size_t errors;
  };
  const std::vector<Row> rows = {
      {"echo", kIdleWordFirstStage, 16, {fsEcho}, 0, 1, 0},
      {"silent presync", kIdleWordCrc, 6, {}, kPreambleNoRspErr, 7, 0},
      {"silent idle 8", kIdleWordFirstStage, 8, {}, kPreambleNoRspErr, 9, 0},
      {"two bytes then echo", kIdleWordCrc, 6, {{0xAA, 0xD3}, crcEcho}, 0, 2, 0},
      {"wrong then echo", kIdleWordCrc, 6, {wrong, crcEcho}, 0, 2, 1},
      {"global reset", kIdleWordCrc, 6, {reset, crcEcho}, C.DownloadBreakError, 1, 1},
      {"other mode word", kIdleWordFirstStage, 1, {crcEcho, crcEcho}, kPreambleNoRspErr, 2, 2},
  };
  for (const Row& row : rows) {
    ScriptedPort port;
    port.port_.script.assign(row.answers.begin(), row.answers.end());
    EXPECT_EQ(runPreamble(port, row.word, row.maxErr, kIdleTexts), row.result) << row.name;
    EXPECT_EQ(port.port_.asked.size(), static_cast<size_t>(row.reads)) << row.name;
    EXPECT_EQ(port.written(), 8u * static_cast<size_t>(row.reads)) << row.name;
    EXPECT_EQ(port.errors.size(), row.errors) << row.name;
    // Every row, passing or failing, leaves the timeout as it found it.
    EXPECT_EQ(port.port_.current, 2.0) << row.name;
  }
}

// The wrong-answer line prints the four received bytes as hex. Output is flushed on entry and
// again after the wrong answer, and input once. Because `traceSendData` returns 1, with
// `kPreSyncTexts` each sent word pair also goes to stdout, one line per attempt.
TEST(Preamble, WrongAnswerLineFlushesAndTraceGoesToStdoutForPreSync) {
  ScriptedPort port;
  port.port_.script = {{0x11, 0x22, 0x33, 0x44}, {0xAA, 0xD3, 0x02, 0x2B}};
  EXPECT_EQ(runPreamble(port, kIdleWordCrc, 6, kPreSyncTexts), 0);
  ASSERT_EQ(port.errors.size(), 1u);
  EXPECT_EQ(port.errors[0], "DLDPreSync Preamble Received Rsp err:11223344 ");
  EXPECT_EQ(port.port_.flushes, 2);  // entry and after the wrong answer
  EXPECT_EQ(port.port_.inputFlushes, 1);
  EXPECT_EQ(port.stdoutLines, (std::vector<std::string>{"aad3022baad3022b", "aad3022baad3022b"}));
}

// With a silent port every attempt is used, so the written words show both the word chosen and the
// count. `runPreSync` makes 7 attempts, and `runIdleProcess` with 2 makes 3, sending the
// first-stage or crc word according to its flag.
TEST(Preamble, EntriesChooseWordAndAttempts) {
  struct Row {
    const char* name;
    long long (*run)(PreambleIo&);
    Bytes word;
    size_t attempts;
  };
  const std::vector<Row> rows = {
      {"presync", runPreSync, {0xAA, 0xD3, 0x02, 0x2B}, 7},
      {"idle, first stage", [](PreambleIo& io) { return runIdleProcess(io, true, 2); }, {0x00, 0xD3, 0x02, 0x2B}, 3},
      {"idle, crc mode", [](PreambleIo& io) { return runIdleProcess(io, false, 2); }, {0xAA, 0xD3, 0x02, 0x2B}, 3},
  };
  for (const Row& row : rows) {
    ScriptedPort port;  // silent: every attempt is used
    EXPECT_EQ(row.run(port), kPreambleNoRspErr) << row.name;
    EXPECT_EQ(port.port_.written, std::vector<Bytes>(2 * row.attempts, row.word)) << row.name;
  }
}

// A read that throws still leaves the timeout at 2.0, and the `std::runtime_error` reaches the
// caller.
TEST(Preamble, TimeoutRestoredWhenThePortFails) {
  ScriptedPort port;
  port.port_.failRead = true;
  EXPECT_THROW(runPreamble(port, kIdleWordCrc, 6, kPreSyncTexts), std::runtime_error);
  EXPECT_EQ(port.port_.current, 2.0);
}

// ---- establishment -------------------------------------------------------------------------

namespace {
// `exchangePlain` logs each command as two hex digits and fails only `failCommand`. Each data head
// loads the next `bufferLens` entry into `bl`, and `updateRemain` subtracts the last data length
// from `remain`, which `updateSize` set.
struct FakeTarget : EstablishIo {
  std::vector<unsigned long long> bufferLens;  // answers to successive data heads (last repeats)
  unsigned long long reportedId = kOBMIDENTIFIER;
  long long failCommand = -1;
  size_t heads = 0;
  unsigned long long bl = 0, cur = 0, remain = 0, size = 0;
  std::vector<std::string> trail;  // command log
  std::vector<unsigned long long> headRemains;
  std::vector<std::pair<size_t, size_t>> slices;
  int dumps = 0;
  std::vector<std::string> errors;
  Codes codes() override { return {}; }
  void log(Level l, const std::string& s) override {
    if (l == Level::Error) errors.push_back(s);
  }
  bool traceCmd() override { return false; }
  void flushPort() override {}
  void updateSize(size_t n) override { size = remain = n; }
  long long exchangePlain(unsigned command) override {
    trail.push_back(format("%02x", command));
    return static_cast<long long>(command) == failCommand ? C.MsgMaxCntErr : 0;
  }
  long long exchangeDataHead() override {
    trail.push_back("31");
    headRemains.push_back(remain);
    // The index stops at the last entry, so {16, 0} yields 16 and then 0 for every later head.
    bl = bufferLens[heads < bufferLens.size() ? heads : bufferLens.size() - 1];
    ++heads;
    return 0;
  }
  long long exchangeData(size_t off, size_t len) override {
    trail.push_back("32");
    slices.emplace_back(off, len);
    // `updateRemain` subtracts this value, so `remain` is only right when it follows the data
    // exchange it accounts for.
    lastLen = len;
    return 0;
  }
  size_t lastLen = 0;
  void dumpAll() override { ++dumps; }
  unsigned long long curImageId() override { return reportedId; }
  unsigned long long bufferLen() override { return bl; }
  void setBufferLen(unsigned long long v) override { bl = v; }
  unsigned long long curLen() override { return cur; }
  void setCurLen(unsigned long long v) override { cur = v; }
  void updateRemain() override { remain -= lastLen; }
};
}  // namespace

// Each head sees the bytes still to send, and each slice is the smaller of the buffer and that
// remainder. The remainders 1000, 744, 488 and 232 give three 256-byte slices and a final 232 at
// offset 768; the done command comes last.
TEST(Establishment, ThousandBytesIn256) {
  FakeTarget t;
  t.bufferLens = {256};
  EXPECT_EQ(runEstablishment(t, 1000, kOBMIDENTIFIER), 0);
  EXPECT_EQ(t.headRemains, (std::vector<unsigned long long>{1000, 744, 488, 232}));
  using S = std::vector<std::pair<size_t, size_t>>;
  EXPECT_EQ(t.slices, (S{{0, 256}, {256, 256}, {512, 256}, {768, 232}}));
  EXPECT_EQ(t.trail.back(), "3a");
}

TEST(Establishment, Variants) {
  using S = std::vector<std::pair<size_t, size_t>>;
  {
    FakeTarget t;  // buffer larger than the data
    t.bufferLens = {4096};
    EXPECT_EQ(runEstablishment(t, 100, kOBMIDENTIFIER), 0);
    EXPECT_EQ(t.slices, (S{{0, 100}}));
  }
  {
    // Slices take 10 and 50 from the first two heads, 7 from the third, and the repeated 7 is
    // capped to the 3 bytes left.
    FakeTarget t;  // varying buffer
    t.bufferLens = {10, 50, 7};
    EXPECT_EQ(runEstablishment(t, 70, kOBMIDENTIFIER), 0);
    EXPECT_EQ(t.slices, (S{{0, 10}, {10, 50}, {60, 7}, {67, 3}}));
  }
  {
    FakeTarget t;  // empty data: one head, one empty frame, done
    t.bufferLens = {0};
    EXPECT_EQ(runEstablishment(t, 0, kOBMIDENTIFIER), 0);
    EXPECT_EQ(t.trail, (std::vector<std::string>{"20", "21", "22", "31", "32", "3a"}));
  }
  {
    FakeTarget t;  // wrong id: nothing after select, no dump
    t.bufferLens = {256};
    t.reportedId = kTIMIDENTIFIER;
    EXPECT_EQ(runEstablishment(t, 10, kOBMIDENTIFIER), C.UnknownImageError);
    EXPECT_EQ(t.trail, (std::vector<std::string>{"20", "21"}));
    EXPECT_EQ(t.dumps, 0);
    EXPECT_EQ(t.errors, (std::vector<std::string>{"Info.CurImageId=0x54494d48 invalid, required ImageId 4f424d49"}));
  }
  {
    // 16 bytes go out, then the second head reports 0 with 24 (0x18) bytes left, so the engine
    // returns `RspDataLenErr` and dumps once.
    FakeTarget t;  // buffer length 0 with bytes left: failure, no endless loop
    t.bufferLens = {16, 0};
    EXPECT_EQ(runEstablishment(t, 40, kOBMIDENTIFIER), C.RspDataLenErr);
    EXPECT_EQ(t.dumps, 1);
    EXPECT_EQ(t.errors.back(), "DLDEstablishProcess: BufferLen 0, remain 0x18");
  }
  {
    FakeTarget t;  // failing verify: dumped, code passed up
    t.bufferLens = {16};
    t.failCommand = kVerifyImageCmd;
    EXPECT_EQ(runEstablishment(t, 40, kOBMIDENTIFIER), C.MsgMaxCntErr);
    EXPECT_EQ(t.dumps, 1);
  }
}

// ---- response reader -----------------------------------------------------------------------

namespace {
// The port script supplies each read's bytes and records how many were asked for. The decoded
// header, FCS and data land in `fix`, `fcs` and `data`.
struct ScriptedResponse : ResponseIo {
  mcore::ScriptedPort port_;
  bool crc = true;
  size_t readFixLen = 99;
  Bytes fix, data;
  bool hasData = false;
  // -1 means `setFcs` was never called; only the whole crc-mode frame sets it.
  long long fcs = -1;
  std::vector<std::string> lines;
  Codes codes() override { return {}; }
  void log(Level, const std::string& s) override { lines.push_back(s); }
  bool traceCmd() override { return false; }
  mcore::Port& port() override { return port_; }
  bool crcMode() override { return crc; }
  void setReadFixLen(size_t n) override { readFixLen = n; }
  void unpackFix(const uint8_t f[6]) override { fix.assign(f, f + 6); }
  void setFcs(uint32_t v) override { fcs = v; }
  void setData(const mcore::Chunk& c) override {
    data.assign(c.data, c.data + c.size);
    hasData = true;
  }
  void logFrame() override {}
};
// Parses two hex digits at a time and skips single spaces; an empty string yields an empty read.
Bytes hexBytes(const char* s) {
  Bytes b;
  for (const char* p = s; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    b.push_back(static_cast<uint8_t>(std::stoul(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return b;
}
}  // namespace

// Reads ask for 6 header bytes, then as many data bytes as the header's last byte gives, then 4
// FCS bytes in crc mode only. In "crc mode" the reads are 6, 4, 4, and the FCS bytes assemble low
// byte first into 0x04030201. A short read logs `Rsp.RecvRsp:` plus a line with the count
// received, and returns a timeout.
TEST(ReadResponse, Table) {
  struct Row {
    const char* name;
    bool crc;
    std::vector<const char*> pieces;
    long long result;
    std::vector<size_t> asked;
    std::vector<std::string> lines;
    long long fcs;
  };
  const std::vector<Row> rows = {
      {"silence", true, {}, C.UartReadWriteTimeOutErr, {6}, {"Rsp.RecvRsp:", "MsgFix.__len__()=0"}, -1},
      {"global reset", true, {"2B 02 D3 EE"}, C.DownloadBreakError, {6}, {"GlobalReset"}, -1},
      {"crc mode", true, {"21 00 CD 32 00 04", "48 4D 49 54", "01 02 03 04"}, 0, {6, 4, 4}, {}, 0x04030201},
      {"first stage", false, {"20 00 CD 32 00 02", "AA BB"}, 0, {6, 2}, {}, 0},
      {"short data", true, {"21 00 CD 32 00 04", "48 4D 49"}, C.UartReadWriteTimeOutErr, {6, 4},
       {"Rsp.RecvRsp:", "MsgData.__len__()=3"}, -1},
      {"short check sequence", true, {"21 00 CD 32 00 00", "", "01"}, C.UartReadWriteTimeOutErr, {6, 0, 4},
       {"Rsp.RecvRsp:", "FCSData.__len__()=1"}, -1},
  };
  for (const Row& row : rows) {
    ScriptedResponse io;
    io.crc = row.crc;
    for (const char* p : row.pieces) io.port_.script.push_back(hexBytes(p));
    EXPECT_EQ(readResponse(io), row.result) << row.name;
    EXPECT_EQ(io.port_.asked, row.asked) << row.name;
    EXPECT_EQ(io.lines, row.lines) << row.name;
    EXPECT_EQ(io.fcs, row.fcs) << row.name;
    EXPECT_EQ(io.hasData, row.result == 0) << row.name;  // Data is set only from a whole frame
  }
}

// ---- whole images --------------------------------------------------------------------------

namespace {
// `download` records each call and fails only the call whose index equals `failAt`; start, size,
// percent, fail and success notifications go into `trail`.
struct ScriptedImage : ImageIo {
  struct Call {
    long long from, length;
    ImageId id;
    bool vague;
    bool operator==(const Call& o) const {
      return from == o.from && length == o.length && id == o.id && vague == o.vague;
    }
  };
  std::vector<Call> calls;
  size_t failAt = SIZE_MAX;  // the download call that fails
  bool vague = false, held = false;
  std::vector<std::string> trail, lines;
  std::vector<double> sleeps;
  void log(Level, const std::string& s) override { lines.push_back(s); }
  void sleep(double s) override { sleeps.push_back(s); }
  long long imageSizeErr() override { return C.ImageSizeErr; }
  void holdData() override { held = true; }
  bool vagueEstablishment() override { return vague; }
  std::string vagueEstablishmentText() override { return "1"; }
  long long download(long long from, long long length, ImageId id, bool v) override {
    calls.push_back({from, length, id, v});
    // After the push, `size() - 1` is the index of this call.
    return calls.size() - 1 == failAt ? C.MsgMaxCntErr : 0;
  }
  void setStart() override { trail.push_back("start"); }
  void setFail(long long code) override { trail.push_back(format("fail %llx", code)); }
  void setProcSize(long long n) override { trail.push_back(format("size %lld", n)); }
  void setSuccess() override { trail.push_back("success"); }
  void showPercent(long long remain) override { trail.push_back(format("percent %lld", remain)); }
};
using Calls = std::vector<ScriptedImage::Call>;
using Texts = std::vector<std::string>;
}  // namespace

// `tryDownload` sends the 272-byte head as Tim, with the vague flag from `vagueEstablishment`,
// then the other 29728 bytes as Obm with vague off. An image no larger than its head fails with
// `ImageSizeErr` before `holdData` or any download.
TEST(Images, FirstStageHeadThenBody) {
  ScriptedImage io;
  io.vague = true;
  EXPECT_EQ(tryDownload(io, 30000, 272), 0);
  EXPECT_EQ(io.calls, (Calls{{0, 272, ImageId::Tim, true}, {272, 29728, ImageId::Obm, false}}));
  EXPECT_EQ(io.trail, (Texts{"start", "size 272", "size 30000", "success"}));
  EXPECT_EQ(io.lines, (Texts{"image size=30000, hdsize=272", "GetBootVagEstPara 1"}));

  ScriptedImage small;  // no larger than its head: refused before anything is sent
  EXPECT_EQ(tryDownload(small, 272, 272), C.ImageSizeErr);
  EXPECT_TRUE(small.calls.empty());
  EXPECT_FALSE(small.held);
  EXPECT_EQ(small.trail, (Texts{format("fail %llx", C.ImageSizeErr)}));
}

// `tryDownloadForm` sends the head, then the body in parts of at most 0x10000, pausing
// `kPartPause` after each successful body part. Here 0x20000 + 100 body bytes make parts of
// 0x10000, 0x10000 and 100, all with `ImageId::Caller`.
TEST(Images, CrcModeInPartsWithPausesAndProgress) {
  ScriptedImage io;
  const long long size = 272 + 0x20000 + 100;
  EXPECT_EQ(tryDownloadForm(io, size, 272), 0);
  EXPECT_EQ(io.calls, (Calls{{0, 272, ImageId::Tim, false},
                             {272, 0x10000, ImageId::Caller, false},
                             {272 + 0x10000, 0x10000, ImageId::Caller, false},
                             {272 + 0x20000, 100, ImageId::Caller, false}}));
  EXPECT_EQ(io.sleeps, (std::vector<double>{kPartPause, kPartPause, kPartPause}));
  // The offset stays at the last part's start while RemainLen drops to 0, so the last two lines
  // differ only in RemainLen.
  EXPECT_EQ(io.lines.back(), format("imginfo.size=%lld, RemainLen=0, Offset=%d", size, 272 + 0x20000));
  EXPECT_EQ(io.lines[io.lines.size() - 2],
            format("imginfo.size=%lld, RemainLen=100, Offset=%d", size, 272 + 0x20000));
  EXPECT_EQ(io.trail.back(), "success");

  ScriptedImage failing;  // the second body part fails: no pause after it, no success
  failing.failAt = 2;
  EXPECT_EQ(tryDownloadForm(failing, size, 272), C.MsgMaxCntErr);
  EXPECT_EQ(failing.calls.size(), 3u);
  EXPECT_EQ(failing.sleeps.size(), 1u);
  EXPECT_EQ(failing.trail.back(), format("fail %llx", C.MsgMaxCntErr));
}
