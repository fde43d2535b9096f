/*
 * Checks parseCommandLine against argument lists, with scan putting a program name in front of
 * each list. The tests cover options found in any case and anywhere in an argument, and how chip
 * names and -server: numbers set the plan. They also cover defaults, text values that keep their
 * case, 32-bit number parsing and the argument count limit.
 */
#include <gtest/gtest.h>

#include "zapp/command_line.hpp"

using namespace zapp;

namespace {
LaunchPlan scan(std::vector<std::string> args) {
  args.insert(args.begin(), "zentorpro");
  return parseCommandLine(args);
}
}  // namespace

TEST(CommandLine, PortIsFoundInAnyCaseAndAnywhereInTheArgument) {
  // Matching ignores case, finds the option inside "x-com:5", and skips spaces around the number.
  for (const char* arg : {"-COM:5", "x-com:5", "-com: 5 "}) {
    LaunchPlan p = scan({arg});
    EXPECT_EQ(p.mode, RunMode::Job) << arg;
    EXPECT_EQ(p.job.comPort, 5u) << arg;
  }
}

TEST(CommandLine, ChipNames) {
  struct Case { const char* arg; uint32_t chip; } cases[] = {
      {"-chip:wifi", 2}, {"-chip:foo", 2}, {"-chip:QX4610", 1}, {"-chip:qx4630", 0},
      {"-chip:my-qx4630-board", 0}};
  // A name containing qx4630 gives 0 and qx4610 gives 1; wifi and unknown names give 2, which is
  // also the default chip checked further down.
  for (const auto& c : cases) EXPECT_EQ(scan({c.arg}).job.chip, c.chip) << c.arg;
  // An unknown name keeps the value an earlier argument set.
  EXPECT_EQ(scan({"-chip:qx4630", "-chip:foo"}).job.chip, 0u);
}

TEST(CommandLine, ServiceNumberAndWhatFollows) {
  // The 0x and 0X prefixes read hexadecimal, so 0x1A2B and 6699 name the same peer.
  for (const char* arg : {"-server:0x1A2B", "-server:0X1A2B", "-SERVER:6699"}) {
    LaunchPlan p = scan({arg});
    EXPECT_EQ(p.mode, RunMode::Service) << arg;
    EXPECT_EQ(p.peerNumber, 6699u) << arg;
    EXPECT_FALSE(p.hasJob);
  }
  // A -server: value that is zero or not a number turns the whole plan into Nothing and drops the
  // job too.
  for (const char* arg : {"-server:abc", "-server:0", "-server:"}) {
    LaunchPlan p = scan({"-com:3", arg});
    EXPECT_EQ(p.mode, RunMode::Nothing) << arg;
    EXPECT_FALSE(p.hasJob) << arg;
  }
  // Options before -server: still fill the job and set hasJob; options after it are not read.
  LaunchPlan before = scan({"-com:3", "-server:0x10"});
  EXPECT_EQ(before.mode, RunMode::Service);
  EXPECT_TRUE(before.hasJob);
  EXPECT_EQ(before.peerNumber, 16u);
  EXPECT_EQ(before.job.comPort, 3u);
  LaunchPlan after = scan({"-server:16", "-com:3"});
  EXPECT_EQ(after.mode, RunMode::Service);
  EXPECT_FALSE(after.hasJob);
  EXPECT_EQ(after.job.comPort, 0u);  // never read
}

TEST(CommandLine, FlagsAndValues) {
  LaunchPlan console = scan({"-console"});
  EXPECT_EQ(console.mode, RunMode::Nothing);
  EXPECT_TRUE(console.console);

  LaunchPlan p = scan({"-forceread:5", "-2ms", "-flashboot", "-informal", "-erasemode:2",
                       "-clearlog", "-timeout:300", "-onlyeraseall", "-show", "-baud:921600"});
  EXPECT_TRUE(p.job.port.forceRead);
  EXPECT_EQ(p.job.port.forceReadTime, 5);
  EXPECT_EQ(p.job.burn.connectInterval, 2u);
  EXPECT_EQ(zentor::ToInt(p.job.burn.bootMode), 1);
  EXPECT_FALSE(p.job.burn.formal);
  EXPECT_EQ(zentor::ToInt(p.job.burn.eraseMode), 2);
  EXPECT_TRUE(p.job.burn.clearLog);
  EXPECT_EQ(p.job.timeout, 300u);
  EXPECT_EQ(p.job.onlyEraseAll, 1);
  EXPECT_EQ(p.job.show, 1u);
  EXPECT_EQ(p.job.port.baud, 921600u);
  // -signalbaud: sets the same baud field as -baud:.
  EXPECT_EQ(scan({"-signalbaud:460800"}).job.port.baud, 460800u);
  // Of -flashboot and -romboot, the later one wins.
  EXPECT_EQ(zentor::ToInt(scan({"-flashboot", "-romboot"}).job.burn.bootMode), 0);

  // Defaults when only a port is given: forceRead off, read time 10, timeout 60000 and chip 2.
  LaunchPlan d = scan({"-com:1"});
  EXPECT_FALSE(d.job.port.forceRead);
  EXPECT_EQ(d.job.port.forceReadTime, 10);
  EXPECT_EQ(d.job.timeout, 60000u);
  EXPECT_EQ(d.job.chip, 2u);
}

TEST(CommandLine, TextValuesKeepTheirCase) {
  EXPECT_EQ(scan({"-onlyburn:a", "-onlyburn:B"}).job.onlyBurnList,
            (std::vector<std::string>{"a", "B"}));
  // The prefix option wins over an option text found later inside the value.
  LaunchPlan p = scan({"-bin:/t/A-baud:/X.fwpkg"});
  EXPECT_EQ(p.job.binPath, "/t/A-baud:/X.fwpkg");
  // 115200 is the default baud, left untouched by the text inside the value.
  EXPECT_EQ(p.job.port.baud, 115200u);
  // Spaces around a text value are trimmed, but its case is kept.
  EXPECT_EQ(scan({"-bin: /t/My.fwpkg "}).job.binPath, "/t/My.fwpkg");
  EXPECT_EQ(scan({"-BIN:/t/My.fwpkg"}).job.binPath, "/t/My.fwpkg");
}

TEST(CommandLine, NumbersFollowA32BitStrtoul) {
  // Overflow clamps to 0xFFFFFFFF as strtoul does, -1 wraps to the same value, and parsing stops
  // at the first non-digit, so 12ab gives 12.
  EXPECT_EQ(scan({"-com:4294967296"}).job.comPort, 0xFFFFFFFFu);
  EXPECT_EQ(scan({"-com:abc"}).job.comPort, 0u);
  EXPECT_EQ(scan({"-com:12ab"}).job.comPort, 12u);
  EXPECT_EQ(scan({"-com:-1"}).job.comPort, 0xFFFFFFFFu);
  EXPECT_EQ(scan({"-com:0x10"}).job.comPort, 0u);  // decimal only
  // "-server:" takes the hexadecimal prefix (zentor::StrToUInt; its case rules are tested there).
  EXPECT_EQ(scan({"-server:0x1A"}).peerNumber, 26u);
  // Nine hexadecimal digits overflow and clamp in the same way.
  EXPECT_EQ(scan({"-server:0xFFFFFFFFF"}).peerNumber, 0xFFFFFFFFu);
}

TEST(CommandLine, ArgumentCountLimitsAndNoOptions) {
  // No options at all, or not even a program name, opens the main window.
  EXPECT_EQ(parseCommandLine({"zentorpro"}).mode, RunMode::MainWindow);
  EXPECT_EQ(parseCommandLine({}).mode, RunMode::MainWindow);
  // Arguments that contain no option give Nothing.
  EXPECT_EQ(scan({"hello", "world"}).mode, RunMode::Nothing);
  // kMaxArguments counts the whole vector, program name slot included, so one entry more turns the
  // plan into Nothing.
  std::vector<std::string> many(kMaxArguments + 1, "-com:3");
  EXPECT_EQ(parseCommandLine(many).mode, RunMode::Nothing);
  std::vector<std::string> limit(kMaxArguments, "-com:3");
  EXPECT_EQ(parseCommandLine(limit).mode, RunMode::Job);
}
