/*
 * Tests the line-control procedures against scripted I/O objects that record each call as text.
 * Those procedures cover board reset pulses, port opening, the switch to the agent's speed, the
 * command-line port and the exclusive port hold. A failure is scripted at a named step and raised
 * once as a HostError, which the procedure classifies through classify. The tests then check which
 * Failure kinds become PortResult::OpenFailed with the two standard log lines, and which ones
 * propagate. The hold tests use a real file in a temporary directory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <cstdio>
#include <unistd.h>

#include "tarvok/line_control.hpp"

namespace {

using mcore::Level;
using tarvok::Failure;
using tarvok::PortResult;
using V = std::vector<std::string>;

// A host failure as the scripted host raises it.
struct HostError {
  // The kind is what classify reports for this error, and the text is its message.
  Failure kind;
  std::string text;
};

// Records every step as text; a step named in `fail` raises there (once).
class ScriptedLine : public tarvok::AgentSpeedIo {
 public:
  // Every call, in order. Log calls are stored as the level's method name plus the text, e.g.
  // "logCritical …", or "log …" for plain log lines.
  V steps;
  // Maps a step text to the error raised there. The entry is removed when it fires.
  std::map<std::string, HostError> fail;
  // The speed agentSpeed reports. 0 makes config_agent_speed do nothing.
  std::int64_t speed = 1500000;

  void log(Level l, const std::string& t) override { step(std::string(mcore::ostrel_method(l)) + " " + t); }
  std::string portName() override { return "/dev/ttyL0"; }
  void releasePins() override { step("release"); }
  void open() override { step("open"); }
  void close() override { step("close"); }
  void closeQuietly() override { step("closeQuietly"); }
  void flushInput() override { step("flushInput"); }
  void flush() override { step("flush"); }
  void resetPin(bool high) override { step(high ? "rst high" : "rst low"); }
  void bootPin(bool high) override { step(high ? "boot high" : "boot low"); }
  // std::to_string prints six decimals, and the first three characters are kept, so 0.5 is
  // recorded as "sleep 0.5" and 0.1 as "sleep 0.1".
  void sleep(double s) override { step("sleep " + std::to_string(s).substr(0, 3)); }
  // Rethrows the stored exception to read the HostError's kind and text.
  Failure classify(std::exception_ptr e, std::string& text) override {
    try {
      std::rethrow_exception(e);
    } catch (const HostError& h) {
      text = h.text;
      return h.kind;
    }
  }
  std::int64_t agentSpeed() override { return speed; }
  void replacePort() override { step("replace"); }

 private:
  // Records the step before raising, so the failing step appears in steps. The entry is erased
  // before the throw, so a later call with the same text succeeds.
  void step(const std::string& s) {
    steps.push_back(s);
    auto it = fail.find(s);
    if (it == fail.end()) return;
    HostError h = it->second;
    fail.erase(it);
    throw h;
  }
};

// The port package's own failure, whose message ends up in the Critical line.
const HostError kPortError{Failure::Port, "[Errno 16] busy"};
const HostError kOther{Failure::Other, ""};
const HostError kInterrupt{Failure::Interrupt, ""};
// The two lines every procedure writes when it turns a port failure into OpenFailed: the port name
// at Debug, then the message at Critical.
const V kOpenFailed = {"logDebug args.ser.port :/dev/ttyL0", "logCritical \n A fatal error occurred: [Errno 16] busy"};

V concat(V a, const V& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ResetSequence, PinOrderAndPauses) {
  struct Case {
    const char* name;
    int mode;  // 0 normal, 1 detect, 2 detect staying open
    V steps;
  } cases[] = {
      {"normal", 0,
       {"release", "open", "rst low", "boot low", "sleep 0.5", "rst high", "sleep 0.5", "boot high", "flushInput",
        "flush", "log ResetBoard(Normal Mod) finish", "close", "release"}},
      {"detect", 1,
       {"release", "open", "rst low", "sleep 0.1", "rst high", "flushInput", "flush",
        "log ResetBoard(Reset Pin) finish", "close", "release"}},
      {"detect, stays open", 2,
       {"release", "open", "rst low", "sleep 0.1", "rst high", "flushInput", "flush",
        "log ResetBoard(Reset Pin) finish", "log ResetBoard(Reset Pin) ser stay open", "release"}},
  };
  for (const Case& c : cases) {
    ScriptedLine io;
    PortResult r = c.mode == 0 ? tarvok::reset_normal_mode(io) : tarvok::reset_detect_mode(io, c.mode == 2);
    EXPECT_EQ(r, PortResult::Ok) << c.name;
    EXPECT_EQ(io.steps, c.steps) << c.name;
  }
}

// Runs either reset mode. Detect mode is called without staying open, so the port is closed at the
// end.
PortResult run_mode(ScriptedLine& io, bool detect) {
  return detect ? tarvok::reset_detect_mode(io, false) : tarvok::reset_normal_mode(io);
}

// Each case fails one step and compares only the steps recorded after it.
TEST(ResetSequence, Failures) {
  struct Case {
    const char* name;
    bool detect;
    std::string at;
    HostError error;
    V steps;  // the steps after the failing one
  } cases[] = {
      // the port package refuses the open or the pins before it: two lines, no pin moves
      {"open refused", false, "open", kPortError, kOpenFailed},
      {"pins refused before the open", true, "release", kPortError, kOpenFailed},
      // any failure in the pulse: its fail line, the port closed, pins as the failure left them
      {"pin refused", false, "boot low", kOther, {"log ResetBoard(Normal Mod) fail", "close"}},
      {"pause failed", true, "sleep 0.1", kPortError, {"log ResetBoard(Reset Pin) fail", "close"}},
      {"flush failed", false, "flush", kOther, {"log ResetBoard(Normal Mod) fail", "close"}},
      {"finish line failed", true, "log ResetBoard(Reset Pin) finish", kOther,
       {"log ResetBoard(Reset Pin) fail", "close"}},
  };
  for (const Case& c : cases) {
    ScriptedLine io;
    io.fail[c.at] = c.error;
    // Every case returns OpenFailed rather than throwing, including the Other failures inside the
    // pulse.
    EXPECT_EQ(run_mode(io, c.detect), PortResult::OpenFailed) << c.name;
    auto at = std::find(io.steps.begin(), io.steps.end(), c.at);
    ASSERT_NE(at, io.steps.end()) << c.name;
    EXPECT_EQ(V(at + 1, io.steps.end()), c.steps) << c.name;
  }
}

// An interrupt during the pulse closes the port quietly and is rethrown. An Other failure at the
// open, or at the closing after the pulse, is rethrown with that step as the last one recorded.
TEST(ResetSequence, WhatPassesToTheCaller) {
  // an interrupt in the pulse closes the port and goes on
  for (bool detect : {false, true}) {
    ScriptedLine io;
    io.fail["rst low"] = kInterrupt;
    EXPECT_THROW(run_mode(io, detect), HostError);
    EXPECT_EQ(io.steps.back(), "closeQuietly");
  }
  // an error of the open other than the port package's, and a failing close after the pulse
  for (const char* at : {"open", "close"}) {
    ScriptedLine io;
    io.fail[at] = kOther;
    EXPECT_THROW(tarvok::reset_normal_mode(io), HostError) << at;
    EXPECT_EQ(io.steps.back(), at);
  }
}

TEST(PortOpening, OpenSer) {
  ScriptedLine ok;
  EXPECT_EQ(tarvok::open_port(ok), PortResult::Ok);
  // Opening releases the pins, logs the port, opens it, and flushes input and then output.
  EXPECT_EQ(ok.steps, (V{"release", "log args.ser.port :/dev/ttyL0", "open", "flushInput", "flush"}));

  // A port error in the open or the flush gives the standard two lines. An Other failure in
  // flushInput carries empty text, so the Critical line ends without ": message".
  struct Case {
    std::string at;
    HostError error;
    V tail;
  } cases[] = {
      {"open", kPortError, kOpenFailed},
      // the port is left open: no close after a failed flush
      {"flush", kPortError, kOpenFailed},
      {"flushInput", kOther, {"logDebug args.ser.port :/dev/ttyL0", "logCritical \n A fatal error occurred"}},
  };
  for (const Case& c : cases) {
    ScriptedLine io;
    io.fail[c.at] = c.error;
    EXPECT_EQ(tarvok::open_port(io), PortResult::OpenFailed) << c.at;
    auto at = std::find(io.steps.begin(), io.steps.end(), c.at);
    EXPECT_EQ(V(at + 1, io.steps.end()), c.tail) << c.at;
  }
  // An interrupt at the open is not turned into OpenFailed.
  ScriptedLine io;
  io.fail["open"] = kInterrupt;
  EXPECT_THROW(tarvok::open_port(io), HostError);
}

TEST(PortOpening, AgentSpeed) {
  ScriptedLine same;
  // A speed of 0 yields no result and touches nothing.
  same.speed = 0;
  EXPECT_FALSE(tarvok::config_agent_speed(same).has_value());
  EXPECT_TRUE(same.steps.empty());

  // The port is closed, replaced and reopened at the agent speed.
  ScriptedLine ok;
  EXPECT_EQ(tarvok::config_agent_speed(ok), PortResult::Ok);
  EXPECT_EQ(ok.steps, (V{"close", "replace", "log agbaud: 1500000", "open"}));  // no flushing

  ScriptedLine refused;
  refused.fail["open"] = kPortError;
  EXPECT_EQ(tarvok::config_agent_speed(refused), PortResult::OpenFailed);
  EXPECT_EQ(refused.steps, concat({"close", "replace", "log agbaud: 1500000", "open"}, kOpenFailed));

  for (const char* at : {"replace", "open"}) {  // only the package's error of the open is caught
    ScriptedLine io;
    io.fail[at] = kOther;
    EXPECT_THROW(tarvok::config_agent_speed(io), HostError) << at;
  }
}

// Scripted command-line port state. Only movePort and the log calls are recorded.
struct CliLine : tarvok::CliPortIo {
  int mode = 1;  // 0: not cli mode
  bool fields = true, empty = false, same = false;
  V steps;
  void log(Level l, const std::string& t) override { steps.push_back((l == Level::Error ? "logError " : "logDebug ") + t); }
  bool cliMode() override { return mode == 1; }
  bool hasPortFields() override { return fields; }
  bool cliPortEmpty() override { return empty; }
  bool cliPortIsPort() override { return same; }
  std::string movePort() override {
    steps.push_back("move");
    return "/dev/ttyS7";
  }
};

// Nothing happens outside CLI mode, when the CLI port is empty, or when it is already the port in
// use. Otherwise the port is moved and the new name is logged. Without port fields, only an error
// is logged and nothing is moved.
TEST(PortOpening, CommandLinePort) {
  struct Case {
    int mode;
    bool fields, empty, same;
    V steps;
  } cases[] = {
      {0, true, false, false, {}},
      {1, true, true, false, {}},
      {1, true, false, true, {}},
      {1, true, false, false, {"move", "logDebug ReCfgPortByCli args.ser.port :/dev/ttyS7"}},
      {1, false, false, false, {"logError ReCfgPortByCli error, ser not valid "}},
  };
  for (const Case& c : cases) {
    CliLine io;
    io.mode = c.mode;
    io.fields = c.fields;
    io.empty = c.empty;
    io.same = c.same;
    tarvok::reconfigure_cli_port(io);
    EXPECT_EQ(io.steps, c.steps);
  }
}

// ---- the hold --------------------------------------------------------------------------------

struct HoldLine : tarvok::HoldIo {
  std::string path;
  std::unique_ptr<tarvok::PortHold> hold;
  V steps;
  void log(Level l, const std::string& t) override { steps.push_back(std::string(mcore::ostrel_method(l)) + " " + t); }
  std::string portName() override { return path; }
  bool takeHold(std::string& error) override {
    hold = tarvok::PortHold::take(path, error);
    return hold != nullptr;
  }
};

// An empty file in a fresh temporary directory stands as the port.
TEST(PortHold, OneHolderAtATime) {
  char dir[] = "/tmp/tarvok_hold_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/ttyL0";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);

  HoldLine a, b;
  a.path = b.path = path;
  // A successful hold logs nothing.
  EXPECT_EQ(tarvok::hold_port(a), PortResult::Ok);
  EXPECT_TRUE(a.steps.empty());
  // a second holder (another line here, or another process) is refused at once
  EXPECT_EQ(tarvok::hold_port(b), PortResult::OpenFailed);
  EXPECT_EQ(b.steps, (V{"logDebug args.ser.port :" + path,
                        "logCritical \n A fatal error occurred: [Errno 11] Could not exclusively lock port " +
                            path + ": [Errno 11] Resource temporarily unavailable"}));
  // Releasing a's hold lets b take the port.
  a.hold.reset();  // the command ended
  b.steps.clear();
  EXPECT_EQ(tarvok::hold_port(b), PortResult::Ok);
  b.hold.reset();

  // A path that does not exist is refused with errno 2 and the file's name in the message.
  HoldLine missing;
  missing.path = std::string(dir) + "/ttyGONE";
  EXPECT_EQ(tarvok::hold_port(missing), PortResult::OpenFailed);
  EXPECT_EQ(missing.steps.back(), "logCritical \n A fatal error occurred: [Errno 2] could not open port " + missing.path +
                                      ": [Errno 2] No such file or directory: '" + missing.path + "'");
  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace
