// The guard's side of the reset program: the guard itself, the program's child it makes, and the
// spawned guard before its exec.
//
// Everything in this file runs in a child of a threaded process (after a fork, a vfork or a clone
// that shares the parent's memory) or may be called from one, so it is async-signal-safe code
// only: system calls and plain arithmetic on the stack. No allocation, no C++ exceptions, no
// stdio, no locks, nothing of the C library that keeps state. The starting process's side (spawn,
// relay, wait) is reset_program.cpp.
#include "reset_guard.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/statfs.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "tarvok/reset.hpp"

extern char** environ;

namespace tarvok {
namespace reset_guard {

namespace {

// Sent to the guard when the thread that started it ends, where the kernel has no pidfds.
constexpr int kStarterGoneSignal = SIGUSR2;

// What the program's child reports on the guard's pipe before it ends without its exec.
struct ChildReport {
  std::int32_t step;  // kStepProgramOutputs, or 0: the exec itself failed
  std::int32_t error;
};

struct LinuxDirent64 {
  unsigned long long d_ino;
  long long d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Calls fn(number, name) for each all-digit name in the directory open as `dir`, until fn
// returns true; whether one did. `restart`: read the directory again from its start after a
// round in which fn acted (fn closes descriptors, which changes what /proc/self/fd lists).
template <class Fn>
bool each_number(int dir, bool restart, Fn fn) {
  alignas(8) char buf[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) return false;
    bool acted = false;
    for (long off = 0; off < n;) {
      auto* e = reinterpret_cast<LinuxDirent64*>(buf + off);
      off += e->d_reclen;
      long v = 0;
      const char* end = parse_number(e->d_name, &v);
      if (!end || *end != '\0') continue;
      if (fn(v, e->d_name)) {
        if (!restart) return true;
        acted = true;
      }
    }
    if (acted && ::lseek(dir, 0, SEEK_SET) != 0) return false;
  }
}

bool kept(int fd, const int (&keep)[3]) { return fd == keep[0] || fd == keep[1] || fd == keep[2]; }

// Closes every descriptor but the three in `keep` (0 to 2 included). Where close_range is missing
// or refused (an old kernel, a seccomp profile), each descriptor /proc/self/fd lists; where that
// cannot be read (no /proc, or every number below the limit in use), every number below the limit.
void close_all_but(const int (&keep)[3]) {
  int sorted[3] = {keep[0], keep[1], keep[2]};
  for (int i = 0; i < 3; ++i)
    for (int j = i + 1; j < 3; ++j)
      if (sorted[j] < sorted[i]) {
        const int t = sorted[i];
        sorted[i] = sorted[j];
        sorted[j] = t;
      }
  bool ranges = true;
  unsigned low = 0;
  for (int fd : sorted) {
    if (static_cast<unsigned>(fd) > low && ::syscall(SYS_close_range, low, static_cast<unsigned>(fd) - 1, 0u) != 0) {
      ranges = false;
      break;
    }
    low = static_cast<unsigned>(fd) + 1;
  }
  if (ranges && ::syscall(SYS_close_range, low, ~0u, 0u) == 0) return;
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    each_number(dir, true, [&](long fd, const char*) {
      if (fd == dir || kept(static_cast<int>(fd), keep)) return false;
      ::close(static_cast<int>(fd));
      return true;
    });
    ::close(dir);
    return;
  }
  rlimit lim{};
  const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? lim.rlim_cur : 65536;
  for (rlim_t fd = 0; fd < top; ++fd)
    if (!kept(static_cast<int>(fd), keep)) ::close(static_cast<int>(fd));
}

// Puts the guard's three descriptors, wherever they are, at kLifeFd, kOutFd and kErrFd, and
// /dev/null at 0 to 2; nothing else of the host stays open. Needs nine free numbers, whatever
// the limit above them. `life` follows the lifeline's end, so that a failure can still be told.
bool place_descriptors(int& life, int out, int err) {
  const int from[3] = {life, out, err};
  for (int i = 0; i < 3; ++i)
    if (from[i] < 0 || ::fcntl(from[i], F_GETFD) < 0 || from[i] == from[(i + 1) % 3]) return false;
  close_all_but(from);
  // Only the three are open now. Each goes above the places first, as one may sit on another's.
  int high[3];
  for (int i = 0; i < 3; ++i) {
    high[i] = ::fcntl(from[i], F_DUPFD_CLOEXEC, kErrFd + 1);
    if (high[i] < 0) return false;
    if (i == 0) life = high[0];
  }
  for (int fd : from) ::close(fd);
  for (int i = 0; i < 3; ++i) {
    if (::dup3(high[i], kLifeFd + i, O_CLOEXEC) != kLifeFd + i) return false;
    if (i == 0) life = kLifeFd;
    ::close(high[i]);
  }
  // The guard outlives the host when the host is killed: it holds none of the caller's
  // descriptors, or a caller reading the host's output would wait for the guard.
  const int nul = ::open("/dev/null", O_RDWR);
  if (nul < 0) return false;
  for (int fd = 0; fd < 3; ++fd)
    if (fd != nul && ::dup2(nul, fd) != fd) return false;
  if (nul > 2) ::close(nul);
  return true;
}

// The signals the guard outlives: a terminal's, the host's group stopped or ended, a starter
// that is gone.
bool guard_ignores(int s) {
  for (int i : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTOU, SIGTTIN})
    if (s == i) return true;
  return false;
}

// Every signal at its default action (the guard ignores those above), then only `blocked`
// blocked: set last, as the guard starts with every signal blocked. The numbers the C library
// keeps for itself refuse a new action (EINVAL); nothing else may fail.
bool reset_signals(bool guard, const sigset_t& blocked) {
  struct sigaction act {};
  sigemptyset(&act.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    act.sa_handler = guard && guard_ignores(s) ? SIG_IGN : SIG_DFL;
    if (::sigaction(s, &act, nullptr) != 0 && errno != EINVAL) return false;
  }
  return ::sigprocmask(SIG_SETMASK, &blocked, nullptr) == 0;
}

// The guard's words to the starting process (one send, so they come in one piece); a starter
// that is gone raises no SIGPIPE.
void send_words(int life, Word first, Word second = {0, 0}) {
  const Word words[2] = {first, second};
  const std::size_t n = second.tag != 0 ? 2 : 1;
  while (::send(life, words, n * sizeof(Word), MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// A finished process's wait status as a shell reports it.
int shell_status_of_wait(int wait_status) {
  if (WIFEXITED(wait_status)) return shell_status_of_returncode(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return shell_status_of_returncode(-WTERMSIG(wait_status));
  return shell_status_of_returncode(0);
}

// The program, a vfork of the guard: already in the guard's group, its input /dev/null (the
// guard's 0). Every other descriptor of the guard closes at the exec.
[[noreturn]] void exec_program(char* const* argv, int report) {
  sigset_t none;
  sigemptyset(&none);
  ChildReport r{0, 0};
  if (!reset_signals(false, none) || ::dup2(kOutFd, 1) != 1 || ::dup2(kErrFd, 2) != 2) {
    r.step = kStepProgramOutputs;
  } else {
    ::execve(argv[0], argv, environ);
  }
  r.error = errno;
  while (::write(report, &r, sizeof r) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The guard's view of its group. Every living member is the guard's descendant (it leads the
// group and is its subreaper): so when it has no child left, nobody is in the group; else /proc
// is asked, as a member may be the child of a process that left the group. SIGCHLD (through a
// signalfd) wakes its waits; a member that is no child of ours ends unseen, so the waits are short.
struct GuardWatch {
  int self;
  int sigfd;
  int life;
  bool empty() {
    int ws;
    while (::waitpid(-1, &ws, WNOHANG) > 0) {
    }
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) return true;  // no child left
    const int members = group_has_members(self, self);
    if (members >= 0) return members == 0;
    // No /proc: the children in the group are all that can be seen. A child in it, running or
    // not yet reaped, is a member; only when there is none (ECHILD) is the group empty.
    std::memset(&info, 0, sizeof info);
    return ::waitid(P_PGID, static_cast<id_t>(self), &info, WEXITED | WNOHANG | WNOWAIT) != 0;
  }
  void wait(int ms) {
    pollfd p{sigfd, POLLIN, 0};
    if (::poll(&p, 1, ms) > 0) {
      signalfd_siginfo si[8];
      (void)!::read(sigfd, si, sizeof si);
    }
  }
  void signal(int sig) { ::kill(-self, sig); }
};

// Stops the group, tells the starting process, and ends. `first`: a word to send before the stop
// word (the program's result), or none.
[[noreturn]] void stop_and_end(GuardWatch& watch, Word first = {0, 0}) {
  if (first.tag != 0 && watch.empty()) {
    send_words(watch.life, first, {kStopped, 0});
    ::_exit(0);
  }
  if (first.tag != 0) send_words(watch.life, first);
  stop_group(watch, [&] { send_words(watch.life, {kKilling, 0}); });
  send_words(watch.life, {kStopped, 0});
  ::_exit(0);
}

// The guard once the program runs (a function of its own: nothing of it lives across the vfork):
// reports the program's result, then stops the group and ends, at the program's end, on the
// starting process's byte or the lifeline's end, or when the starting process is gone.
[[noreturn]] __attribute__((noinline)) void watch_program(GuardWatch& watch, pid_t program, int report, int starter,
                                                           int starter_fd) {
  ChildReport r{0, 0};
  ssize_t got;
  while ((got = ::read(report, &r, sizeof r)) < 0 && errno == EINTR) {
  }
  ::close(report);
  Word result{kStatus, 0};
  if (got == static_cast<ssize_t>(sizeof r) && r.step == 0)
    result = {kNotStarted, r.error >= 0 && r.error <= kLargestErrno ? r.error : 0};
  else if (got != 0)
    result = {kSetupFailed, kStepProgramOutputs};

  for (;;) {
    pollfd p[3] = {{kLifeFd, POLLIN, 0}, {watch.sigfd, POLLIN, 0}, {starter_fd, POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) continue;
    if (p[0].revents) {
      char c;
      const ssize_t n = ::read(kLifeFd, &c, 1);
      if (n >= 0 || (errno != EINTR && errno != EAGAIN)) stop_and_end(watch);  // the byte, or the lifeline's end
    }
    if (p[2].revents) stop_and_end(watch);
    if (p[1].revents) {
      signalfd_siginfo si[8];
      bool starter_signal = false;
      for (ssize_t n; (n = ::read(watch.sigfd, si, sizeof si)) > 0;)
        for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof si[0]); ++i)
          starter_signal = starter_signal || static_cast<int>(si[i].ssi_signo) == kStarterGoneSignal;
      if (starter_signal && ::getppid() != starter) stop_and_end(watch);
      int ws = 0;
      if (::waitpid(program, &ws, WNOHANG) == program) {
        if (result.tag == kStatus) result.value = shell_status_of_wait(ws);
        // The program's end ends the group: at once when nobody else is left in it.
        stop_and_end(watch, result);
      }
    }
  }
}

}  // namespace

const char* parse_number(const char* text, long* value) {
  if (*text < '0' || *text > '9') return nullptr;
  long v = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    const int d = *text - '0';
    if (v > (LONG_MAX - d) / 10) return nullptr;
    v = v * 10 + d;
  }
  *value = v;
  return text;
}

double now_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void sleep_ms(int ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&t, &t) < 0 && errno == EINTR) {
  }
}

int group_has_members(int pgid, int except) {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  // A folder that is not the process file system (an empty one where a container hides it) lists
  // no process: it cannot tell.
  struct statfs fs {};
  if (::fstatfs(dir, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) {
    ::close(dir);
    return -1;
  }
  const bool alive = each_number(dir, false, [&](long pid, const char* name) {
    if (pid == except) return false;
    char path[64] = "/proc/";
    std::size_t n = 6;
    for (const char* p = name; *p && n < 40; ++p) path[n++] = *p;
    for (const char* p = "/stat"; *p; ++p) path[n++] = *p;
    path[n] = '\0';
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;  // gone meanwhile
    char st[512];
    const ssize_t got = ::read(fd, st, sizeof st - 1);
    ::close(fd);
    if (got <= 0) return false;
    st[got] = '\0';
    // "pid (comm) state ppid pgrp ...": comm may hold anything, so read after its last ')'.
    const char* rp = nullptr;
    for (const char* p = st; *p; ++p)
      if (*p == ')') rp = p;
    if (!rp || rp[1] != ' ' || !rp[2] || rp[3] != ' ') return false;
    const char state = rp[2];
    long ppid = 0, pgrp = 0;
    const char* end = parse_number(rp + 4, &ppid);
    if (!end || *end != ' ' || !(end = parse_number(end + 1, &pgrp))) return false;
    return pgrp == pgid && state != 'Z' && state != 'X';
  });
  ::close(dir);
  return alive ? 1 : 0;
}

// Shares the starting process's memory (the starting thread waits meanwhile), so it makes system
// calls only, on a stack of its own, every signal blocked. It leads a group of its own before
// the starting thread goes on, so signals sent to the group reach it. Its descriptors cross the
// exec where they are; the guard puts them in their places.
__attribute__((no_sanitize_address)) int guard_before_exec(void* p) {
  auto* g = static_cast<GuardStart*>(p);
  if (::setpgid(0, 0) != 0) {
    g->failed_step = kStepGroup;
    ::_exit(127);
  }
  for (int fd : g->fds)
    if (::fcntl(fd, F_SETFD, 0) != 0) {
      g->failed_step = kStepDescriptors;
      ::_exit(127);
    }
  ::execve(g->path, g->argv, environ);
  g->exec_errno = errno;
  ::_exit(127);
}

// The guard: leads the program's group, reports the program's status, and stops the group when
// told so on the lifeline, or when the starting process is gone (the lifeline's end, or the
// starter's pidfd: a fork of the starter may hold a copy of the lifeline, never of the pidfd).
// Any step of its set-up that fails ends it with the word that names the step, the group stopped.
void run_guard(char* const* argv, int starter, int life, int out, int err) {
  GuardWatch watch{static_cast<int>(::getpid()), -1, life};
  auto fail = [&](SetupStep step) { stop_and_end(watch, {kSetupFailed, step}); };
  if (::setpgid(0, 0) != 0) fail(kStepGroup);
  // SIGCHLD and the starter's end come through a signalfd.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGCHLD);
  sigaddset(&mask, kStarterGoneSignal);
  if (!reset_signals(true, mask)) fail(kStepSignals);
  if (!place_descriptors(watch.life, out, err)) fail(kStepDescriptors);
  // Members whose parent ends become ours, so the group's end can be waited for, not polled.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail(kStepWatch);
  watch.sigfd = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  if (watch.sigfd < 0) fail(kStepWatch);
  // The starter by a pidfd, or where there is none by a signal when the thread that started us
  // ends; checked against our parent, so a starter that ended before counts as ended.
  const int starter_fd = static_cast<int>(::syscall(SYS_pidfd_open, starter, 0));
  if (starter_fd < 0 && ::prctl(PR_SET_PDEATHSIG, kStarterGoneSignal) != 0) fail(kStepWatch);
  if (::getppid() != starter) stop_and_end(watch, {kNotStarted, 0});

  int report[2];
  if (::pipe2(report, O_CLOEXEC) < 0) fail(kStepProgramPipe);
  // vfork: the guard is one thread, and the child only runs system calls until its exec; a copy
  // of the guard's memory would cost more than the program.
  const pid_t program = ::vfork();
  if (program == 0) exec_program(argv, report[1]);
  ::close(report[1]);
  // The guard keeps its ends of the output and error pipes until it ends: the starting process
  // then wakes once, for the guard's words and the pipes' ends together.
  if (program < 0) fail(kStepProgramFork);
  watch_program(watch, program, report[0], starter, starter_fd);
}

}  // namespace reset_guard
}  // namespace tarvok
