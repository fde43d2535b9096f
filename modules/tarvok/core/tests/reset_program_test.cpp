// The reset program as a process group: statuses, what it inherits, and that nothing of it
// outlives the wait, however the wait ends. Real shells; a helper that ignores TERM stands for
// a child that would otherwise go on resetting the board.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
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

namespace {

// Waits (generously) for a file the program writes when its children are up.
bool appears(const std::string& path) {
  for (int i = 0; i < 3000; ++i) {
    if (::access(path.c_str(), F_OK) == 0) return true;
    ::usleep(10000);
  }
  return false;
}

bool gone_within(const std::vector<int>& pids, int seconds) {
  for (int i = 0; i < seconds * 100; ++i) {
    bool any = false;
    for (int p : pids) any = any || running(p);
    if (!any) return true;
    ::usleep(10000);
  }
  return false;
}

std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// The program prints on both streams and leaves a daemon that escaped the group with setsid: the
// output reaches the caller's descriptors in order, the wait ends with the program, and the
// daemon holds none of the caller's descriptors (their reads end while it still lives).
TEST(ResetProgram, OutputIsRelayedAndAnEscapedDaemonHoldsOnlyOurPipe) {
  ztest::TempDir dir;
  const std::string pids = dir.file("pids");
  int out[2], err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  Waiter io;
  const int status = tarvok::run_reset_program(
      sh("echo one; echo warn >&2; setsid sh -c 'echo $$ > " + pids + "; exec sleep 300' & " +
         "while [ ! -s " + pids + " ]; do sleep 0.01; done; i=0; while [ $i -lt 2000 ]; do echo line$i; i=$((i+1)); done; exit 4"),
      io, {out[1], err[1]});
  ::close(out[1]);
  ::close(err[1]);
  EXPECT_EQ(status, 4);
  std::string want = "one\n";
  for (int i = 0; i < 2000; ++i) want += "line" + std::to_string(i) + "\n";
  EXPECT_EQ(read_all(out[0]), want);  // EOF: the daemon does not hold it
  EXPECT_EQ(read_all(err[0]), "warn\n");
  const std::vector<int> daemon = pids_in(pids);
  ASSERT_EQ(daemon.size(), 1u);
  EXPECT_TRUE(running(daemon[0]));  // not followed out of the group
  ::kill(daemon[0], SIGKILL);
  ::close(out[0]);
  ::close(err[0]);
}

// The process that started the program ends without running a line of its own (SIGKILL): the
// guard stops the group, a helper that ignores TERM included.
TEST(ResetProgram, NothingOutlivesAKilledStarter) {
  ztest::TempDir dir;
  const std::string pids = dir.file("pids"), up = dir.file("up");
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    Waiter io;
    tarvok::run_reset_program(sh("echo $$ > " + pids + "; (trap '' TERM; exec sleep 300) & echo $! >> " + pids +
                                 "; touch " + up + "; wait"),
                              io);
    ::_exit(0);
  }
  ASSERT_TRUE(appears(up));
  const std::vector<int> started = pids_in(pids);
  ASSERT_EQ(started.size(), 2u);
  ::kill(starter, SIGKILL);
  int ws;
  ::waitpid(starter, &ws, 0);
  EXPECT_TRUE(gone_within(started, 30));
  for (int p : started)
    if (running(p)) ::kill(p, SIGKILL);
}

// The host's interrupt noted on another thread (its signal handler, or its shutdown) ends a wait
// with HostInterrupted, the group stopped; a wait that starts afterwards is not affected.
TEST(ResetProgram, HostInterruptEndsTheWaitsRunningThen) {
  ztest::TempDir dir;
  const std::string pids = dir.file("pids"), up = dir.file("up");
  class NoteWhenUp : public tarvok::ProgramWaitIo {
   public:
    explicit NoteWhenUp(std::string up) : up_(std::move(up)) {}
    void checkInterrupt() override {
      if (!noted_ && ::access(up_.c_str(), F_OK) == 0) {
        noted_ = true;
        std::thread([] { tarvok::note_host_interrupt(); }).join();
      }
    }

   private:
    std::string up_;
    bool noted_ = false;
  } io(up);
  EXPECT_THROW(tarvok::run_reset_program(sh("echo $$ > " + pids + "; (trap '' TERM; exec sleep 300) & echo $! >> " +
                                            pids + "; touch " + up + "; wait"),
                                         io),
               tarvok::HostInterrupted);
  const std::vector<int> started = pids_in(pids);
  ASSERT_EQ(started.size(), 2u);
  for (int p : started) EXPECT_FALSE(running(p)) << p;
  Waiter later;
  EXPECT_EQ(tarvok::run_reset_program(sh("exit 6"), later), 6);
}

}  // namespace
