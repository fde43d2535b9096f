// The reset program as a process group: statuses, what it inherits, and that nothing of it
// outlives the wait, however the wait ends. Real shells; a helper that ignores TERM stands for
// a child that would otherwise go on resetting the board.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarvok/reset.hpp"
#include "tarvok/reset_program.hpp"
#include "ztest/process.hpp"

namespace {

using V = std::vector<std::string>;

struct Stop : std::runtime_error {
  Stop() : std::runtime_error("interrupted") {}
};

// Interrupts the wait once `trigger` exists (the program wrote it when its children were up).
class Waiter : public tarvok::ProgramWaitIo {
 public:
  explicit Waiter(std::string trigger = "") : trigger_(std::move(trigger)) {}
  void checkInterrupt() override {
    ++checks;
    if (!trigger_.empty() && ::access(trigger_.c_str(), F_OK) == 0) throw Stop();
  }
  int checks = 0;

 private:
  std::string trigger_;
};

V sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<int> pids_in(const std::string& path) {
  std::vector<int> pids;
  std::istringstream in(read_file(path));
  for (int p; in >> p;) pids.push_back(p);
  return pids;
}

// Running, or stopped: anything but gone or a zombie.
bool running(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto rp = line.rfind(')');
  return rp != std::string::npos && rp + 2 < line.size() && line[rp + 2] != 'Z';
}

TEST(ResetProgram, StatusAsTheShellReportsIt) {
  struct Case {
    V argv;
    int status;
  } cases[] = {
      {sh("exit 0"), 0},
      {sh("exit 3"), 3},
      {sh("kill -TERM $$"), 128 + SIGTERM},
      {sh("exec /nonexistent/rst"), 127},
      {{"/nonexistent/sh", "-c", "true"}, tarvok::kShellNotStarted},
      {{}, tarvok::kShellNotStarted},
  };
  for (const Case& c : cases) {
    Waiter io;
    EXPECT_EQ(tarvok::run_reset_program(c.argv, io), c.status) << (c.argv.empty() ? "" : c.argv.back());
  }
}

// Its own group, /dev/null for input, and none of the host's descriptors: a port the line holds
// must not stay locked in a child.
TEST(ResetProgram, InheritsOnlyTheStandardOutputs) {
  ztest::TempDir dir;
  const std::string marker = dir.file("held"), out = dir.file("seen");
  const int held = ::open(marker.c_str(), O_RDWR | O_CREAT, 0600);  // inheritable on purpose
  ASSERT_GE(held, 3);
  const std::string fd = "/proc/$$/fd/";
  Waiter io;
  ASSERT_EQ(tarvok::run_reset_program(sh("{ cut -d' ' -f5 /proc/$$/stat; readlink " + fd + "0; readlink " + fd +
                                         std::to_string(held) + "; true; } > " + out),
                                      io),
            0);
  ::close(held);
  std::istringstream seen(read_file(out));
  std::string pgid, input, other;
  seen >> pgid >> input >> other;
  EXPECT_NE(std::stoi(pgid), ::getpgrp());
  EXPECT_EQ(input, "/dev/null");
  EXPECT_NE(other, marker);
}

// A helper that ignores TERM and would act later: gone when run_reset_program returns, whether
// the program ended by itself or the wait was interrupted.
TEST(ResetProgram, NothingOutlivesTheWait) {
  for (bool interrupted : {false, true}) {
    ztest::TempDir dir;
    const std::string pids = dir.file("pids"), up = dir.file("up"), late = dir.file("late");
    const std::string script =
        "echo $$ > " + pids + "; (trap '' TERM; sleep 3; touch " + late + ") & echo $! >> " + pids +
        "; sleep 30 & echo $! >> " + pids + "; touch " + up + "; " + (interrupted ? "wait" : "exit 5");
    Waiter io(interrupted ? up : "");
    if (interrupted) {
      EXPECT_THROW(tarvok::run_reset_program(sh(script), io), Stop);
    } else {
      EXPECT_EQ(tarvok::run_reset_program(sh(script), io), 5);
    }
    const std::vector<int> started = pids_in(pids);
    ASSERT_EQ(started.size(), 3u);
    for (int p : started) EXPECT_FALSE(running(p)) << p << (interrupted ? " after the interrupt" : " after the exit");
    EXPECT_FALSE(tarvok::group_alive(started[0]));
    EXPECT_FALSE(::access(late.c_str(), F_OK) == 0);
  }
}

}  // namespace
