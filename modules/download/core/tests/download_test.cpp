/*
 * Drives the download entry procedures `download`, `downloadVagueEst` and `detectTrySync`, plus
 * `establishExcept`, against scripted host fakes. Each test compares the returned answer and a
 * trail that holds every host call and log line in order. `ScriptedDownload` pops one `Step` for
 * each idle or establish call, so a row must supply exactly the steps the procedure consumes. An
 * interrupt can come from a step or from the log line whose index equals `interruptLine`.
 * `ScriptedExcept` records the pause, the flushes, the disconnect and the dump, so the order of
 * `establishExcept`'s steps is checked as well as its answer.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "dldcore/download.hpp"
#include "dldcore/frame.hpp"

using namespace dld;

namespace {

// Thrown to stand for a user interrupt; `interrupted()` tells it apart from `HostError` by
// rethrowing whatever exception is in flight.
struct Interrupt {};  // the host's Ctrl-C
struct HostError {};  // any other failure of the host

// What a host step does when it is run.
enum class Does { Pass, Fail, Interrupt, Error };
struct Step {
  Does does;
  long long value = 0;  // the failure code of Fail
};

// The manager as the download procedures see it: every call and every log line in one trail.
struct ScriptedDownload : DownloadIo {
  std::deque<Step> steps;
  int interruptLine = -1;  // the log line (counted from 0) that an interrupt reaches
  std::vector<std::string> trail;
  // Filled by `run` with the step's failure code, or 0 on Pass, so `valueHex` can print the `ret=`
  // value of a failure line; it stays -1 when that step never runs.
  long long idleValue = -1, establishValue = -1;
  // Compared before it is incremented, so an `interruptLine` of 0 throws on the very first log
  // line.
  int lines = 0;

  void log(Level l, const std::string& s) override {
    trail.push_back((l == Level::Error ? "E:" : "L:") + s);
    // The line is recorded before the throw, which is why the "interrupt on the failure line" rows
    // still show the failure text in the trail.
    if (lines++ == interruptLine) throw Interrupt{};
  }
  // Rethrows the current exception, so it is meaningful only inside a catch handler; it returns
  // true for `Interrupt` and false for any other type.
  bool interrupted() override {
    try {
      throw;
    } catch (const Interrupt&) {
      return true;
    } catch (...) {
      return false;
    }
  }
  // Records the name, consumes the front step, then either throws or returns true for a nonzero
  // failure code; each call needs a step left in the deque.
  bool run(const char* name, long long& value) {
    trail.push_back(name);
    const Step s = steps.front();
    steps.pop_front();
    if (s.does == Does::Interrupt) throw Interrupt{};
    if (s.does == Does::Error) throw HostError{};
    // Pass stores 0 and returns false; Fail stores its code (for example `kPreambleNoRspErr`) and
    // returns true when that code is nonzero.
    value = s.does == Does::Fail ? s.value : 0;
    return value != 0;
  }
  bool idle() override { return run("idle", idleValue); }
  bool establish() override { return run("establish", establishValue); }
  void establishExcept() override { trail.push_back("except"); }
  std::string imageIdHex() override { return format("%x", kOBMIDENTIFIER); }
  std::string valueHex(Answer a) override {
    // `Answer::Idle` selects the idle step's code and any other answer selects the establish
    // step's, printed as lowercase hex with no prefix.
    return format("%llx", a == Answer::Idle ? idleValue : establishValue);
  }
};

using Trail = std::vector<std::string>;
const Codes C;

}  // namespace

TEST(DownloadEntries, Table) {
  enum Proc { Dl, Vague, Detect };
  const Step pass{Does::Pass}, intr{Does::Interrupt};
  const Step noEcho{Does::Fail, kPreambleNoRspErr}, maxCnt{Does::Fail, C.MsgMaxCntErr};
  const std::string idleFailed = "E:Download->DLDIdleProcess failed, ImageId=0x4f424d49, ret=0x70";
  const std::string estFailed = "E:Download->DLDEstablishProcsss failed, ImageId=0x4f424d49, ret=0x108";
  const std::string vagueFailed = "E:Download->DownloadVagueEst failed, ImageId=0x4f424d49, ret=0x108";
  const std::string vStart = "L:Download->DownloadVagueEst start", vEnd = "L:Download->DownloadVagueEst end";
  struct Row {
    const char* name;
    Proc proc;
    std::vector<Step> steps;
    int interruptLine;
    Answer answer;
    Trail trail;
  };
  const std::vector<Row> rows = {
      {"download", Dl, {pass, pass}, -1, Answer::Establish, {"idle", "establish"}},
      {"no echo: nothing established", Dl, {noEcho}, -1, Answer::Idle, {"idle", idleFailed}},
      {"preamble interrupted: no disconnect", Dl, {intr}, -1, Answer::Break,
       {"idle", "E:Download->DLDIdleProcess DownloadBreak, ImageId=0x4f424d49"}},
      {"establishment fails", Dl, {pass, maxCnt}, -1, Answer::Establish, {"idle", "establish", estFailed}},
      {"establishment interrupted", Dl, {pass, intr}, -1, Answer::Except, {"idle", "establish", "except"}},
      {"interrupt on the failure line", Dl, {pass, maxCnt}, 0, Answer::Except,
       {"idle", "establish", estFailed, "except"}},
      {"vague", Vague, {pass}, -1, Answer::Establish, {vStart, "establish", vEnd}},
      {"vague fails", Vague, {maxCnt}, -1, Answer::Establish, {vStart, "establish", vagueFailed, vEnd}},
      {"vague interrupted", Vague, {intr}, -1, Answer::Except, {vStart, "establish", "except"}},
      {"vague interrupted on its start line", Vague, {}, 0, Answer::Except, {vStart, "except"}},
      {"detect", Detect, {pass}, -1, Answer::Idle, {"idle"}},
      {"detect fails", Detect, {noEcho}, -1, Answer::Idle, {"idle", "E:Download->DetectSync failed"}},
      {"detect interrupted", Detect, {intr}, -1, Answer::Break, {"idle", "E:Download->DetectSync DownloadBreak"}},
      {"detect interrupted on its failure line", Detect, {noEcho}, 0, Answer::Break,
       {"idle", "E:Download->DetectSync failed", "E:Download->DetectSync DownloadBreak"}},
  };
  // Each row runs one procedure on a fresh fake. It checks the answer, the exact trail, and that
  // no scripted step was left over, since a leftover step means the procedure stopped earlier than
  // the row expects.
  for (const Row& row : rows) {
    ScriptedDownload io;
    io.steps.assign(row.steps.begin(), row.steps.end());
    io.interruptLine = row.interruptLine;
    const Answer a = row.proc == Dl ? download(io) : row.proc == Vague ? downloadVagueEst(io) : detectTrySync(io);
    EXPECT_EQ(a, row.answer) << row.name;
    EXPECT_EQ(io.trail, row.trail) << row.name;
    EXPECT_TRUE(io.steps.empty()) << row.name;
  }
}

// A `HostError` from either host step escapes every entry procedure unchanged. The trail stops at
// the failing step, with no error line and no except call.
TEST(DownloadEntries, OtherHostErrorsGoUpUnhandled) {
  const Step err{Does::Error};
  struct Row {
    const char* name;
    Answer (*proc)(DownloadIo&);
    std::vector<Step> steps;
    Trail trail;
  };
  const std::vector<Row> rows = {
      {"preamble", download, {err}, {"idle"}},
      {"establishment", download, {Step{Does::Pass}, err}, {"idle", "establish"}},
      {"vague", downloadVagueEst, {err}, {"L:Download->DownloadVagueEst start", "establish"}},
      {"detect", detectTrySync, {err}, {"idle"}},
  };
  for (const Row& row : rows) {
    ScriptedDownload io;
    io.steps.assign(row.steps.begin(), row.steps.end());
    EXPECT_THROW(row.proc(io), HostError) << row.name;
    EXPECT_EQ(io.trail, row.trail) << row.name;  // no break line, no disconnect
  }
}

namespace {
// `disconnect` decides whether `exchangeDisconnect` succeeds, fails by returning true, or throws
// `Interrupt` after recording the call.
struct ScriptedExcept : ExceptIo {
  Does disconnect = Does::Pass;
  Trail trail;
  void log(Level, const std::string& s) override { trail.push_back("L:" + s); }
  void sleep(double s) override { trail.push_back(format("sleep %g", s)); }
  void flushInput() override { trail.push_back("flushInput"); }
  void flush() override { trail.push_back("flush"); }
  bool exchangeDisconnect() override {
    trail.push_back("disconnect");
    if (disconnect == Does::Interrupt) throw Interrupt{};
    return disconnect == Does::Fail;
  }
  void dumpAll() override { trail.push_back("dump"); }
};
}  // namespace

// `establishExcept` pauses for `kExceptProcessPause`, flushes input and then output, logs a start
// line and disconnects. A good disconnect logs an end line and answers Break; a failed one dumps
// and answers Exchange.
TEST(EstablishExcept, DisconnectAfterPauseAndFlushes) {
  const std::string start = "L:DLDEstablishProcess:Sending disconnect for test start";
  const std::string pause = format("sleep %g", kExceptProcessPause);
  struct Row {
    const char* name;
    Does disconnect;
    Answer answer;
    Trail trail;
  };
  const std::vector<Row> rows = {
      {"answered", Does::Pass, Answer::Break,
       {pause, "flushInput", "flush", start, "disconnect", "L:DLDEstablishProcess:Sending disconnect for test end"}},
      {"failed: dumped, its code", Does::Fail, Answer::Exchange,
       {pause, "flushInput", "flush", start, "disconnect", "dump"}},
  };
  for (const Row& row : rows) {
    ScriptedExcept io;
    io.disconnect = row.disconnect;
    EXPECT_EQ(establishExcept(io), row.answer) << row.name;
    EXPECT_EQ(io.trail, row.trail) << row.name;
  }
  ScriptedExcept io;  // a second Ctrl-C during the disconnect reaches the caller
  io.disconnect = Does::Interrupt;
  EXPECT_THROW(establishExcept(io), Interrupt);
  // The throw comes after the disconnect is recorded, so the disconnect is the last trail entry
  // and nothing follows it.
  EXPECT_EQ(io.trail.back(), "disconnect");
}
