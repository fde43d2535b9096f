// The reset program as a process group: statuses, what it inherits, and that nothing of it
// outlives the wait, however the wait ends. Real shells; a helper that ignores TERM stands for
// a child that would otherwise go on resetting the board.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <linux/filter.h>
#include <sched.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <dirent.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../src/reset_guard.hpp"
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

// The members of a process group that are not zombies, found in /proc.
std::vector<int> group_members(int pgid) {
  std::vector<int> found;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto rp = line.rfind(')');
    if (rp == std::string::npos) continue;
    std::istringstream rest(line.substr(rp + 2));
    std::string state;
    int ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != "Z") found.push_back(std::atoi(e->d_name));
  }
  if (d) ::closedir(d);
  return found;
}

// The process group of a running process (the guard's pid).
int group_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string state;
  int ppid = 0, pgrp = 0;
  rest >> state >> ppid >> pgrp;
  return pgrp;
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
    const std::string pids = dir.file("pids"), up = dir.file("up"), late = dir.file("late"), pgid = dir.file("pgid");
    const std::string script =
        "cut -d' ' -f5 /proc/$$/stat > " + pgid + "; echo $$ > " + pids + "; (trap '' TERM; sleep 3; touch " + late + ") & echo $! >> " + pids +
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
    const std::vector<int> group = pids_in(pgid);
    ASSERT_EQ(group.size(), 1u);
    EXPECT_NE(group[0], started[0]);  // the guard leads it
    EXPECT_EQ(group_members(group[0]), std::vector<int>{});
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

// The wait status of child `pid`, killed (SIGKILL) when it has not ended within `seconds`: a run
// that hangs fails its test instead of hanging it.
int wait_bounded(pid_t pid, int seconds) {
  int ws = 0;
  pid_t got = 0;
  for (int i = 0; i < seconds * 10 && (got = ::waitpid(pid, &ws, WNOHANG)) == 0; ++i) ::usleep(100000);
  if (got == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &ws, 0);
  }
  return ws;
}

// Everything up to the pipe's end, or what came within a minute: a process that escaped with the
// pipe fails the test instead of hanging it.
std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  for (int waited_ms = 0; waited_ms < 60000;) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 100);
    if (r == 0) {
      waited_ms += 100;
      continue;
    }
    if (r < 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return s;
    s.append(buf, static_cast<std::size_t>(n));
  }
  return s + "<no end within a minute>";
}

// A host process: `body` runs in a fork with the write ends of three pipes, its output, its
// error and its statuses (as written ints); what came on each, and how the fork ended (killed
// when it has not within `seconds`).
struct HostRun {
  std::string out, err;
  std::vector<int> statuses;
  int wait_status = 0;
};
HostRun run_host(const std::function<void(int out, int err, int status)>& body, int seconds) {
  HostRun run;
  int out[2], err[2], status[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(status, O_CLOEXEC) != 0)
    throw std::runtime_error("no pipes for the host");
  const pid_t host = ::fork();
  if (host < 0) throw std::runtime_error("no fork for the host");
  if (host == 0) {
    body(out[1], err[1], status[1]);
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(status[1]);
  std::thread drain_err([&] { run.err = read_all(err[0]); });
  run.out = read_all(out[0]);
  drain_err.join();
  const std::string words = read_all(status[0]);
  run.statuses.resize(words.size() / sizeof(int));
  std::memcpy(run.statuses.data(), words.data(), run.statuses.size() * sizeof(int));
  run.wait_status = wait_bounded(host, seconds);
  for (int fd : {out[0], err[0], status[0]}) ::close(fd);
  return run;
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

namespace {

// A fork of the host taken while the program runs, still alive: it holds copies of the host's
// descriptors. The program that ends by itself ends the wait with its own status, and a helper
// it left gets TERM (a copy of the lifeline would have kept the guard waiting until KILL). The
// helper marks itself up once its trap is set, so a slow start cannot meet the TERM untrapped.
TEST(ResetProgram, AForkOfTheHostKeepsNothingAlive) {
  ztest::TempDir dir;
  const std::string up = dir.file("up"), term = dir.file("term"), pgid = dir.file("pgid");
  class ForkWhenUp : public tarvok::ProgramWaitIo {
   public:
    explicit ForkWhenUp(std::string up) : up_(std::move(up)) {}
    void checkInterrupt() override {
      if (fork_ < 0 && ::access(up_.c_str(), F_OK) == 0) {
        fork_ = ::fork();
        if (fork_ == 0) {
          ::sleep(300);
          ::_exit(0);
        }
      }
    }
    pid_t fork_ = -1;

   private:
    std::string up_;
  } io(up);
  const int status = tarvok::run_reset_program(
      sh("cut -d' ' -f5 /proc/$$/stat > " + pgid + "; (trap 'echo TERM > " + term + "; exit 0' TERM; touch " + up +
         "; while :; do sleep 0.05; done) & while [ ! -e " + up + " ]; do sleep 0.01; done; sleep 0.2; exit 7"),
      io);
  ASSERT_GT(io.fork_, 0);
  EXPECT_TRUE(running(io.fork_));  // the wait did not wait for it
  EXPECT_EQ(status, 7);
  EXPECT_EQ(read_file(term), "TERM\n");
  const std::vector<int> group = pids_in(pgid);
  ASSERT_EQ(group.size(), 1u);
  EXPECT_EQ(group_members(group[0]), std::vector<int>{});
  ::kill(io.fork_, SIGKILL);
  int ws;
  ::waitpid(io.fork_, &ws, 0);
}

// The starting process is killed (SIGKILL) while a fork of it lives on, holding a copy of the
// lifeline: the guard learns of the end all the same, and stops the group, a helper that ignores
// TERM included.
TEST(ResetProgram, NothingOutlivesAKilledStarterThatForked) {
  ztest::TempDir dir;
  const std::string pids = dir.file("pids"), up = dir.file("up"), forked = dir.file("forked");
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    class ForkWhenUp : public tarvok::ProgramWaitIo {
     public:
      ForkWhenUp(std::string up, std::string forked) : up_(std::move(up)), forked_(std::move(forked)) {}
      void checkInterrupt() override {
        if (done_ || ::access(up_.c_str(), F_OK) != 0) return;
        done_ = true;
        const pid_t child = ::fork();
        if (child == 0) {
          ::sleep(300);
          ::_exit(0);
        }
        std::ofstream(forked_ + ".tmp") << child << "\n";
        ::rename((forked_ + ".tmp").c_str(), forked_.c_str());
      }

     private:
      std::string up_, forked_;
      bool done_ = false;
    } io(up, forked);
    tarvok::run_reset_program(sh("echo $$ > " + pids + "; (trap '' TERM; exec sleep 300) & echo $! >> " + pids +
                                 "; touch " + up + "; wait"),
                              io);
    ::_exit(0);
  }
  ASSERT_TRUE(appears(forked));
  const std::vector<int> started = pids_in(pids), child = pids_in(forked);
  ASSERT_EQ(started.size(), 2u);
  ASSERT_EQ(child.size(), 1u);
  ::kill(starter, SIGKILL);
  int ws;
  ::waitpid(starter, &ws, 0);
  EXPECT_TRUE(gone_within(started, 30));
  EXPECT_TRUE(running(child[0]));
  for (int p : started)
    if (running(p)) ::kill(p, SIGKILL);
  ::kill(child[0], SIGKILL);
}

// The guard killed from outside (SIGKILL, as the OOM killer would) while the program runs: the
// wait fails with kResetGuardLost, and nothing of the group is left, whether the program itself
// ignores TERM or it left a helper that does.
TEST(ResetProgram, ALostGuardTakesTheGroupWithIt) {
  struct Case {
    const char* name;
    std::string script;  // writes its pids, then `up`
  } cases[] = {
      {"TERM-deaf program", "trap '' TERM; echo $$ > {pids}; touch {up}; while :; do sleep 0.05; done"},
      {"helper left", "echo $$ > {pids}; (trap '' TERM; exec sleep 300) & echo $! >> {pids}; touch {up}; wait"},
  };
  // Every mark filled in, searching on past each path put in: a scratch folder's random name may
  // hold any letters, but never braces.
  auto fill = [](std::string s, const std::string& mark, const std::string& with) {
    for (std::size_t at = s.find(mark); at != std::string::npos; at = s.find(mark, at + with.size()))
      s.replace(at, mark.size(), with);
    return s;
  };
  for (const Case& c : cases) {
    ztest::TempDir dir;
    const std::string pids = dir.file("pids"), up = dir.file("up");
    const std::string script = fill(fill(c.script, "{pids}", pids), "{up}", up);
    class KillGuardWhenUp : public tarvok::ProgramWaitIo {
     public:
      KillGuardWhenUp(std::string up, std::string pids) : up_(std::move(up)), pids_(std::move(pids)) {}
      void checkInterrupt() override {
        if (guard > 0 || ::access(up_.c_str(), F_OK) != 0) return;
        guard = group_of(pids_in(pids_).at(0));
        ::kill(guard, SIGKILL);
      }
      int guard = -1;

     private:
      std::string up_, pids_;
    } io(up, pids);
    EXPECT_EQ(tarvok::run_reset_program(sh(script), io), tarvok::kResetGuardLost) << c.name;
    const std::vector<int> started = pids_in(pids);
    ASSERT_FALSE(started.empty()) << c.name;
    for (int p : started) EXPECT_FALSE(running(p)) << c.name << " " << p;
    EXPECT_EQ(group_members(io.guard), std::vector<int>{}) << c.name;
    EXPECT_FALSE(running(io.guard)) << c.name;  // reaped
  }
}

// Installs a seccomp filter on this process (and what it starts): the system calls in `refused`
// fail with ENOSYS, and a clone that asks for a pidfd with EINVAL when `no_clone_pidfd`. False
// when the filter could not be installed.
bool refuse_calls(std::initializer_list<long> refused, bool no_clone_pidfd) {
  std::vector<sock_filter> f{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  for (long nr : refused) {
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
  }
  if (no_clone_pidfd) {
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 3));
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_PIDFD, 0, 1));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL));
  }
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Where close_range is refused (a seccomp profile; an old kernel alike), the program still gets
// only its standard descriptors, and the guard none of the host's: the host holds a file at 77
// and 100..103, inheritable.
TEST(ResetProgram, OnlyStandardDescriptorsWithoutCloseRange) {
  ztest::TempDir dir;
  const std::string marker = dir.file("held"), prog = dir.file("prog"), guard = dir.file("guard");
  const pid_t host = ::fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    if (!refuse_calls({SYS_close_range}, false)) ::_exit(10);
    if (::syscall(SYS_close_range, 1000u, 1000u, 0u) == 0 || errno != ENOSYS) ::_exit(11);
    rlimit lim{};  // room for the numbers below, also where the suite runs at a low limit
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_max < 128) ::_exit(14);
    lim.rlim_cur = lim.rlim_cur < 128 ? 128 : lim.rlim_cur;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(15);
    const int held = ::open(marker.c_str(), O_RDWR | O_CREAT, 0600);
    for (int fd : {77, 100, 101, 102, 103})
      if (::dup2(held, fd) != fd) ::_exit(12);
    Waiter io;
    const int listing = ::open(prog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (tarvok::run_reset_program({"/bin/ls", "/proc/self/fd"}, io, {listing, 2}) != 0) ::_exit(13);
    ::_exit(tarvok::run_reset_program(
        sh("for f in /proc/$(cut -d' ' -f5 /proc/$$/stat)/fd/*; do readlink $f; done > " + guard), io));
  }
  int ws = 0;
  ASSERT_EQ(::waitpid(host, &ws, 0), host);
  ASSERT_TRUE(WIFEXITED(ws));
  ASSERT_EQ(WEXITSTATUS(ws), 0);
  EXPECT_EQ(read_file(prog), "0\n1\n2\n3\n");  // 3: the folder ls reads
  const std::string guard_fds = read_file(guard);
  EXPECT_NE(guard_fds, "");
  EXPECT_EQ(guard_fds.find(marker), std::string::npos) << guard_fds;
}

// The host's descriptor limit, low or not: the program's own status and its output, byte for
// byte, on each stream; nothing the program prints is read as the guard's word. The host holds
// descriptors up to just below its limit, so the guard's set-up finds no free number above it.
TEST(ResetProgram, StatusAndOutputUnderAnyDescriptorLimit) {
  struct Program {
    const char* name;
    std::string script;
    int status;
    std::string out, err;
  } programs[] = {
      {"prints and succeeds", "echo program ran", 0, "program ran\n", ""},
      {"four zero bytes, then fails", "printf '\\000\\000\\000\\000'; exit 1", 1, std::string(4, '\0'), ""},
      {"fails on its error stream", "echo no board >&2; exit 2", 2, "", "no board\n"},
  };
  for (rlim_t limit : {64, 100, 1024})
    for (const Program& p : programs) {
      const HostRun run = run_host(
          [&](int out, int err, int status) {
            rlimit lim{};
            if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_max < limit) ::_exit(10);
            lim.rlim_cur = limit;
            if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(11);
            // All but a few numbers taken, the last ones included.
            for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0 && fd < static_cast<int>(limit) - 12;)
              fd = ::open("/dev/null", O_RDONLY);
            for (int fd = static_cast<int>(limit) - 3; fd < static_cast<int>(limit); ++fd) ::dup2(0, fd);
            Waiter io;
            const int got = tarvok::run_reset_program(sh(p.script), io, {out, err});
            (void)!::write(status, &got, sizeof got);
          },
          60);
      const std::string name = std::string(p.name) + " at a limit of " + std::to_string(limit);
      EXPECT_TRUE(WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0) << name;
      EXPECT_EQ(run.statuses, std::vector<int>{p.status}) << name;
      EXPECT_EQ(run.out, p.out) << name;
      EXPECT_EQ(run.err, p.err) << name;
    }
}

// A host that closed some of its standard descriptors (as a daemon may), on two threads at once:
// each reset returns its program's own status, several in a row; what the programs print reaches
// the host's output and error where they are open, whole, and is dropped where they are closed,
// never written into a reset's own pipes or lifeline.
TEST(ResetProgram, StatusAndOutputWithStandardDescriptorsClosed) {
  struct Program {
    std::string script;
    int status;
    std::string out, err;
  };
  const std::string big(100000, 'o');
  const Program programs[] = {
      {"echo out 1", 0, "out 1\n", ""},
      {"echo err 2 >&2; exit 3", 3, "", "err 2\n"},
      {"head -c 100000 /dev/zero | tr '\\000' o; echo err 3 >&2; exit 5", 5, big, "err 3\n"},
      {"exit 0", 0, "", ""},
  };
  std::string want_out, want_err;
  std::vector<int> want_status;
  for (const Program& p : programs) {
    want_out += p.out;
    want_err += p.err;
    want_status.push_back(p.status);
  }
  const std::vector<std::vector<int>> closed_sets = {{0, 1, 2}, {1, 2}, {1}, {2}, {0}, {}};
  for (const std::vector<int>& closed : closed_sets) {
    std::string name = "closed:";
    for (int fd : closed) name += " " + std::to_string(fd);
    const HostRun run = run_host(
        [&](int out, int err, int status) {
          if (::dup2(out, 1) != 1 || ::dup2(err, 2) != 2) ::_exit(10);
          const int report = ::fcntl(status, F_DUPFD_CLOEXEC, 3);
          for (int fd : {out, err, status}) ::close(fd);
          for (int fd : closed) ::close(fd);
          std::vector<int> got[2];
          auto line = [&](int i) {
            for (const Program& p : programs) {
              Waiter io;
              got[i].push_back(tarvok::run_reset_program(sh(p.script), io));
            }
          };
          std::thread other(line, 1);
          line(0);
          other.join();
          for (const std::vector<int>& g : got)
            for (int v : g) (void)!::write(report, &v, sizeof v);
        },
        120);
    EXPECT_TRUE(WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0) << name;
    std::vector<int> both = want_status;
    both.insert(both.end(), want_status.begin(), want_status.end());
    EXPECT_EQ(run.statuses, both) << name;
    // Both lines printed at once, so their output is interleaved: each stream holds twice what
    // the programs printed on it, every short line whole, or nothing where the host closed it.
    auto count = [](const std::string& s, const std::string& what) {
      std::size_t n = 0;
      for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
      return n;
    };
    const bool out_open = std::find(closed.begin(), closed.end(), 1) == closed.end();
    const bool err_open = std::find(closed.begin(), closed.end(), 2) == closed.end();
    EXPECT_EQ(run.out.size(), out_open ? 2 * want_out.size() : 0u) << name;
    EXPECT_EQ(count(run.out, "out 1\n"), out_open ? 2u : 0u) << name;
    EXPECT_EQ(run.err.size(), err_open ? 2 * want_err.size() : 0u) << name;
    for (const char* e : {"err 2\n", "err 3\n"}) {
      EXPECT_EQ(count(run.err, e), err_open ? 2u : 0u) << name;
    }
  }
}

// Where the kernel gives no pidfds (refused here by seccomp, the guard's too), the guard learns
// of a killed starter by its parent-death signal, and the wait of the guard's end by a look each
// round: a status as usual, and nothing of the group outlives the killed starter.
TEST(ResetProgram, WithoutPidfdsNothingOutlivesAKilledStarter) {
  ztest::TempDir dir;
  const std::string pids = dir.file("pids"), up = dir.file("up"), first = dir.file("first");
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    if (!refuse_calls({SYS_pidfd_open, SYS_clone3}, true)) ::_exit(10);
    if (::syscall(SYS_pidfd_open, ::getpid(), 0) >= 0) ::_exit(11);
    Waiter io;
    std::ofstream(first) << tarvok::run_reset_program(sh("exit 3"), io) << "\n";
    tarvok::run_reset_program(sh("echo $$ > " + pids + "; (trap '' TERM; exec sleep 300) & echo $! >> " + pids +
                                 "; touch " + up + "; wait"),
                              io);
    ::_exit(0);
  }
  const bool started = appears(up);
  const std::vector<int> group = pids_in(pids);
  ::kill(starter, SIGKILL);
  int ws;
  ::waitpid(starter, &ws, 0);
  ASSERT_TRUE(started) << WIFEXITED(ws) << " " << WEXITSTATUS(ws);
  EXPECT_EQ(read_file(first), "3\n");
  ASSERT_EQ(group.size(), 2u);
  EXPECT_TRUE(gone_within(group, 30));
  for (int p : group)
    if (running(p)) ::kill(p, SIGKILL);
}

// The program starts a helper and then leaves its group (`setsid`): the helper stays in the
// group, a child of a process that is not. Whether the host's wait is interrupted or the host is
// killed, the helper is stopped with the group; the program that left is not followed.
TEST(ResetProgram, AHelperLeftInTheGroupByItsParentIsStopped) {
  for (bool killed : {false, true}) {
    ztest::TempDir dir;
    const std::string pids = dir.file("pids");
    const std::string script =
        "echo $$ > " + pids + "; sleep 30 & echo $! >> " + pids + "; exec setsid sleep 30";
    // The program left the group: it leads a group of its own.
    auto left = [&] {
      const std::vector<int> p = pids_in(pids);
      return p.size() == 2 && group_of(p[0]) == p[0];
    };
    class InterruptWhen : public tarvok::ProgramWaitIo {
     public:
      explicit InterruptWhen(std::function<bool()> when) : when_(std::move(when)) {}
      void checkInterrupt() override {
        if (when_()) throw Stop();
      }

     private:
      std::function<bool()> when_;
    };
    if (killed) {
      const pid_t starter = ::fork();
      ASSERT_GE(starter, 0);
      if (starter == 0) {
        Waiter io;
        tarvok::run_reset_program(sh(script), io);
        ::_exit(0);
      }
      bool ready = false;
      for (int i = 0; i < 3000 && !ready; ++i) {
        ready = left();
        if (!ready) ::usleep(10000);
      }
      ::kill(starter, SIGKILL);
      int ws;
      ::waitpid(starter, &ws, 0);
      ASSERT_TRUE(ready);
    } else {
      InterruptWhen io(left);
      EXPECT_THROW(tarvok::run_reset_program(sh(script), io), Stop);
    }
    const std::vector<int> started = pids_in(pids);
    ASSERT_EQ(started.size(), 2u);
    if (killed) {
      EXPECT_TRUE(gone_within({started[1]}, 30)) << "the helper, after the host was killed";
    } else {
      EXPECT_FALSE(running(started[1])) << "the helper, after the interrupt";
    }
    EXPECT_TRUE(running(started[0]));  // the program that left its group is not followed
    for (int p : started) ::kill(p, SIGKILL);
  }
}

// Run in a copy of this program beside a stand-in guard (below): the status of a reset, written
// to the file TARVOK_RESET_STATUS_FILE names.
TEST(ResetProgram, DISABLED_StatusBesideAStandInGuard) {
  const char* file = std::getenv("TARVOK_RESET_STATUS_FILE");
  ASSERT_NE(file, nullptr);
  Waiter io;
  std::ofstream(file) << tarvok::run_reset_program(sh("exit 0"), io) << "\n";
}

// A guard that puts anything but its well-formed words on the lifeline (a stand-in here that
// writes given bytes and ends): no status is read from them, the wait fails as a set-up that went
// wrong; a guard that says nothing is a lost guard; well-formed words give their status.
TEST(ResetProgram, OnlyTheGuardsWellFormedWordsGiveAStatus) {
  namespace g = tarvok::reset_guard;
  auto words = [](std::initializer_list<g::Word> ws) {
    std::string bytes;
    for (const g::Word& w : ws) bytes.append(reinterpret_cast<const char*>(&w), sizeof w);
    return bytes;
  };
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"a program's text", "program ran\n", tarvok::kResetSetupFailed},
      {"four zero bytes", std::string(4, '\0'), tarvok::kResetSetupFailed},
      {"a word cut short", words({{g::kStatus, 0}}).substr(0, 6), tarvok::kResetSetupFailed},
      {"a status out of range", words({{g::kStatus, 1735357040}, {g::kStopped, 0}}), tarvok::kResetSetupFailed},
      {"a result after the stop", words({{g::kStopped, 0}, {g::kStatus, 0}}), tarvok::kResetSetupFailed},
      {"a set-up step out of range", words({{g::kSetupFailed, 99}, {g::kStopped, 0}}), tarvok::kResetSetupFailed},
      {"nothing", "", tarvok::kResetGuardLost},
      {"well formed", words({{g::kStatus, 5}, {g::kStopped, 0}}), 5},
      {"a set-up failure", words({{g::kSetupFailed, g::kStepDescriptors}, {g::kStopped, 0}}),
       tarvok::kResetSetupFailed},
  };
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  ztest::TempDir dir;
  const std::string copy = dir.file("tests"), guard = dir.file(tarvok::kGuardProgramName), status = dir.file("status");
  {
    std::ifstream from(std::string(buf, static_cast<std::size_t>(n)), std::ios::binary);
    std::ofstream to(copy, std::ios::binary);
    to << from.rdbuf();
    std::ofstream(guard) << "#!/usr/bin/python3\nimport os, sys\n"
                            "os.write(int(sys.argv[2]), bytes.fromhex(os.environ['STAND_IN_GUARD_BYTES']))\n";
  }
  ASSERT_EQ(::chmod(copy.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(guard.c_str(), 0700), 0);
  for (const Case& c : cases) {
    std::string hex;
    for (unsigned char b : c.bytes) {
      const char* digits = "0123456789abcdef";
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
    ::unlink(status.c_str());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::setenv("STAND_IN_GUARD_BYTES", hex.c_str(), 1);
      ::setenv("TARVOK_RESET_STATUS_FILE", status.c_str(), 1);
      ::execl(copy.c_str(), copy.c_str(), "--gtest_filter=ResetProgram.DISABLED_StatusBesideAStandInGuard",
              "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const int ws = wait_bounded(child, 60);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << c.name;
    EXPECT_EQ(read_file(status), std::to_string(c.status) + "\n") << c.name;
  }
}

// The guard is its own program beside the code that starts it (the module, here the test); where
// that program is missing, a fork of the host runs the guard, and every way the wait ends works
// the same: this suite again, run from a copy of the test with no guard beside it. Either guard
// needs only a few free descriptors: the suite again with a low descriptor limit, both ways.
TEST(ResetProgram, TheGuardIsItsProgramOrElseAForkOfTheHost) {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  const std::string self(buf, static_cast<std::size_t>(n));
  const std::string beside = self.substr(0, self.rfind('/') + 1) + tarvok::kGuardProgramName;
  const bool have = ::access(beside.c_str(), X_OK) == 0;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  Waiter io;
  EXPECT_EQ(tarvok::run_reset_program(sh("readlink /proc/$(cut -d' ' -f5 /proc/$$/stat)/exe"), io, {out[1], 2}), 0);
  ::close(out[1]);
  EXPECT_EQ(read_all(out[0]), (have ? beside : self) + "\n");  // the group's leader
  ::close(out[0]);
  if (!have || std::getenv("TARVOK_RESET_SUITE_AGAIN")) return;  // a run of the suite again

  ztest::TempDir dir;
  const std::string copy = dir.file("tests");
  {
    std::ifstream from(self, std::ios::binary);
    std::ofstream to(copy, std::ios::binary);
    to << from.rdbuf();
  }
  ASSERT_EQ(::chmod(copy.c_str(), 0700), 0);
  struct Again {
    std::string program;
    rlim_t limit;  // 0: as it is
  } runs[] = {{copy, 0}, {self, 32}, {copy, 32}};
  for (const Again& again : runs) {
    const std::string log = dir.file("log");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      rlimit lim{};
      if (again.limit != 0 && (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || (lim.rlim_cur = again.limit, false) ||
                               ::setrlimit(RLIMIT_NOFILE, &lim) != 0))
        ::_exit(126);
      ::setenv("TARVOK_RESET_SUITE_AGAIN", "1", 1);
      ::execl(again.program.c_str(), again.program.c_str(), "--gtest_filter=ResetProgram.*",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const int ws = wait_bounded(child, 300);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0)
        << again.program << " at a limit of " << again.limit << "\n"
        << read_file(log);
  }
}

}  // namespace
