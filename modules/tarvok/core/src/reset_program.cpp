#include "tarvok/reset_program.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "tarvok/host_state.hpp"
#include "tarvok/reset.hpp"

extern char** environ;

namespace tarvok {

namespace {

// How often the wait looks for an interrupt that did not wake it (a signal that reached another
// thread, or one that came just before the wait slept).
constexpr int kCheckSliceMs = 50;
// The longest pause between two looks at a group that is being stopped from outside it.
constexpr int kScanPauseMaxMs = 50;
// How much of what the program left in its pipes is relayed after it ended.
constexpr std::size_t kFinalRelayBytes = 4u << 20;
// The guard's words on the lifeline: first the program's status as a shell reports it, or
// kWordNotStarted when the shell could not be started; then kWordStopped once it stopped the group
// (kWordKilled: it sends the group the KILL that ends the guard too). A guard that ends without
// either was killed from outside.
constexpr int kWordNotStarted = INT_MIN;
constexpr int kWordStopped = INT_MIN + 1;
constexpr int kWordKilled = INT_MIN + 2;
// The starting process's word on the lifeline: the wait is over, stop the group now.
constexpr char kWordStop = 's';
// The guard's descriptors: the lifeline's end (the stop word comes in, the guard's words go out)
// and the write ends of the program's output and error pipes.
constexpr int kLifeFd = 3, kOutFd = 4, kErrFd = 5;
// The program's end of the pipe that reports a failed exec.
constexpr int kExecErrFd = 3;
// Sent to the guard when the thread that started it ends, where the kernel has no pidfds.
constexpr int kStarterGoneSignal = SIGUSR2;

// ---- async-signal-safe helpers (the guard and the program are forked from a threaded host) ----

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

long parse_long(const char* s, const char** end) {
  bool neg = false;
  while (*s == ' ') ++s;
  if (*s == '-') {
    neg = true;
    ++s;
  }
  long v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
  *end = s;
  return neg ? -v : v;
}

struct LinuxDirent64 {
  unsigned long long d_ino;
  long long d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Calls fn(number) for each all-digit name in the directory open as `dir`, until fn returns
// true; whether one did. `restart`: read the directory again from its start after a round in
// which fn acted (fn closes descriptors, which changes what /proc/self/fd lists).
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
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const char* end = nullptr;
      const long v = parse_long(e->d_name, &end);
      if (*end != '\0') continue;
      if (fn(v, e->d_name)) {
        if (!restart) return true;
        acted = true;
      }
    }
    if (acted && ::lseek(dir, 0, SEEK_SET) != 0) return false;
  }
}

// Closes every descriptor from `low` up. Where close_range is missing or refused (an old kernel,
// a seccomp profile), each descriptor /proc/self/fd lists; without /proc, every number below the
// descriptor limit.
void close_from(int low) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(low), ~0u, 0u) == 0) return;
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    each_number(dir, true, [&](long fd, const char*) {
      if (fd < low || fd == dir) return false;
      ::close(static_cast<int>(fd));
      return true;
    });
    ::close(dir);
    return;
  }
  rlimit lim{};
  const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? lim.rlim_cur : 65536;
  for (rlim_t fd = static_cast<rlim_t>(low); fd < top; ++fd) ::close(static_cast<int>(fd));
}

// Whether a member of group `pgid` other than `except` is running (zombies do not count).
bool scan_group(int pgid, int except) {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return ::kill(-pgid, 0) == 0;  // no /proc: zombies count too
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
    if (!rp || rp[1] != ' ' || !rp[2]) return false;
    const char state = rp[2];
    const char* end = nullptr;
    parse_long(rp + 3, &end);  // ppid
    return parse_long(end, &end) == pgid && state != 'Z' && state != 'X';
  });
  ::close(dir);
  return alive;
}

// Whether the group `watch` looks at is empty within `seconds`. `watch` knows whether it is empty
// and how to wait for a change; which way depends on whether the caller is the group's subreaper.
template <class Watch>
bool group_empty_within(Watch& watch, double seconds) {
  const double deadline = now_seconds() + seconds;
  for (int pause = 1;; pause = pause * 2 < kScanPauseMaxMs ? pause * 2 : kScanPauseMaxMs) {
    if (watch.empty()) return true;
    const double left = deadline - now_seconds();
    if (left <= 0) return false;
    watch.wait(left * 1000 < pause ? static_cast<int>(left * 1000) + 1 : pause);
  }
}

// Stops every member of group `pgid`: TERM, so each can let go of what it holds, then KILL when
// some are still there after the grace (before_kill runs first: the KILL may end the caller).
template <class Watch, class BeforeKill>
void stop_group(int pgid, Watch& watch, BeforeKill before_kill) {
  if (watch.empty()) return;
  ::kill(-pgid, SIGTERM);
  if (group_empty_within(watch, kResetProgramGraceSeconds)) return;
  before_kill();
  ::kill(-pgid, SIGKILL);
  group_empty_within(watch, kResetProgramKillWaitSeconds);
}

// The guard's words to the starting process (one send, so they come in one piece); a starter
// that is gone raises no SIGPIPE.
void send_words(std::initializer_list<int> words) {
  int buf[2];
  std::size_t n = 0;
  for (int w : words) buf[n++] = w;
  while (::send(kLifeFd, buf, n * sizeof buf[0], MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// The signals the guard outlives: a terminal's, the host's group stopped or ended, a starter
// that is gone.
bool guard_ignores(int s) {
  for (int i : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTOU, SIGTTIN})
    if (s == i) return true;
  return false;
}

// Every signal at its default action (the guard ignores those above), then only `blocked`
// blocked: set last, as the guard starts with every signal blocked.
void reset_signals(bool guard, const sigset_t& blocked) {
  struct sigaction act {};
  sigemptyset(&act.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    act.sa_handler = guard && guard_ignores(s) ? SIG_IGN : SIG_DFL;
    ::sigaction(s, &act, nullptr);
  }
  ::sigprocmask(SIG_SETMASK, &blocked, nullptr);
}

// A finished process's wait status as a shell reports it.
int shell_status_of_wait(int wait_status) {
  if (WIFEXITED(wait_status)) return shell_status_of_returncode(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return shell_status_of_returncode(-WTERMSIG(wait_status));
  return shell_status_of_returncode(0);
}

// The program, forked by the guard: already in the guard's group.
[[noreturn]] void exec_program(char* const* argv, int errfd) {
  sigset_t none;
  sigemptyset(&none);
  reset_signals(false, none);
  const int nul = ::open("/dev/null", O_RDONLY);
  if (nul >= 0 && nul != 0) {
    ::dup2(nul, 0);
    ::close(nul);
  }
  ::dup2(kOutFd, 1);
  ::dup2(kErrFd, 2);
  ::dup2(errfd, kExecErrFd);
  ::fcntl(kExecErrFd, F_SETFD, FD_CLOEXEC);
  // Nothing else of the host: a port it holds would stay locked in a child.
  close_from(kExecErrFd + 1);
  ::execve(argv[0], argv, environ);
  const int e = errno;
  while (::write(kExecErrFd, &e, sizeof e) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The guard's view of its group: as the group's subreaper, every member is a child of its own
// or of another member, so the group is empty once no child in it is left; SIGCHLD (through a
// signalfd) wakes its waits.
struct GuardWatch {
  int self;
  int sigfd;
  bool empty() {
    for (;;) {
      siginfo_t info;
      std::memset(&info, 0, sizeof info);
      if (::waitid(P_PGID, static_cast<id_t>(self), &info, WEXITED | WNOHANG) != 0) return errno != EINTR;
      if (info.si_pid == 0) return false;  // members left, none ended
    }
  }
  void wait(int ms) {
    pollfd p{sigfd, POLLIN, 0};
    if (::poll(&p, 1, ms) > 0) {
      signalfd_siginfo si[8];
      (void)!::read(sigfd, si, sizeof si);
    }
  }
};

[[noreturn]] void guard_stop_group(GuardWatch& watch) {
  stop_group(watch.self, watch, [] { send_words({kWordKilled}); });
  send_words({kWordStopped});
  ::_exit(0);
}

}  // namespace

// The guard: leads the program's group, reports the program's status, and stops the group when
// told so on the lifeline, or when the starting process is gone (the lifeline's end, or the
// starter's pidfd: a fork of the starter may hold a copy of the lifeline, never of the pidfd).
void run_reset_guard(char* const* argv, int starter, int life, int out, int err) {
  ::setpgid(0, 0);
  // SIGCHLD and the starter's end come through a signalfd.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGCHLD);
  sigaddset(&mask, kStarterGoneSignal);
  reset_signals(true, mask);
  // Our three descriptors at fixed places, nothing else of the host.
  const int from[3] = {life, out, err};
  int high[3];
  for (int i = 0; i < 3; ++i) high[i] = ::fcntl(from[i], F_DUPFD_CLOEXEC, 100);
  for (int i = 0; i < 3; ++i) ::dup3(high[i], kLifeFd + i, O_CLOEXEC);
  close_from(kErrFd + 1);
  // The guard outlives the host when the host is killed: it must hold none of the caller's
  // descriptors, or a caller reading the host's output would wait for the guard.
  const int nul = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(nul, fd);
  if (nul > 2) ::close(nul);
  // Members whose parent ends become ours, so the group's end can be waited for, not polled.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  GuardWatch watch{static_cast<int>(::getpid()), ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK)};
  // The starter by a pidfd, or where there is none by a signal when the thread that started us
  // ends; checked against our parent, so a starter that ended before counts as ended.
  int starter_fd = static_cast<int>(::syscall(SYS_pidfd_open, starter, 0));
  if (starter_fd < 0) ::prctl(PR_SET_PDEATHSIG, kStarterGoneSignal);
  if (::getppid() != starter || watch.sigfd < 0) {
    send_words({kWordNotStarted});
    guard_stop_group(watch);
  }

  int errpipe[2];
  if (::pipe2(errpipe, O_CLOEXEC) < 0) {
    send_words({kWordNotStarted});
    guard_stop_group(watch);
  }
  // vfork: the guard is one thread, and the child only runs system calls until its exec; a copy
  // of the guard's memory would cost more than the program.
  const pid_t program = ::vfork();
  if (program == 0) exec_program(argv, errpipe[1]);
  ::close(errpipe[1]);
  // The guard keeps its ends of the output and error pipes until it ends: the starting process
  // then wakes once, for the guard's words and the pipes' ends together.
  if (program < 0) {
    send_words({kWordNotStarted});
    guard_stop_group(watch);
  }
  int exec_errno = 0;
  ssize_t got;
  while ((got = ::read(errpipe[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  ::close(errpipe[0]);
  const bool started = got != static_cast<ssize_t>(sizeof exec_errno);

  for (;;) {
    pollfd p[3] = {{kLifeFd, POLLIN, 0}, {watch.sigfd, POLLIN, 0}, {starter_fd, POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) continue;
    if (p[0].revents) {
      char c;
      const ssize_t n = ::read(kLifeFd, &c, 1);
      if (n >= 0 || (errno != EINTR && errno != EAGAIN)) guard_stop_group(watch);  // the word, or the lifeline's end
    }
    if (p[2].revents) guard_stop_group(watch);
    if (p[1].revents) {
      signalfd_siginfo si[8];
      bool starter_signal = false;
      for (ssize_t n; (n = ::read(watch.sigfd, si, sizeof si)) > 0;)
        for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof si[0]); ++i)
          starter_signal = starter_signal || static_cast<int>(si[i].ssi_signo) == kStarterGoneSignal;
      if (starter_signal && ::getppid() != starter) guard_stop_group(watch);
      int ws = 0;
      if (::waitpid(program, &ws, WNOHANG) == program) {
        const int word = started ? shell_status_of_wait(ws) : kWordNotStarted;
        // The program's end ends the group: at once when nobody else is left in it.
        if (watch.empty()) {
          send_words({word, kWordStopped});
          ::_exit(0);
        }
        send_words({word});
        guard_stop_group(watch);
      }
    }
  }
}

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The guard program beside the object that holds this code (the Tarvok module, or a test
// program), or "" when there is none.
const std::string& guard_program() {
  static const std::string path = [] {
    Dl_info info{};
    std::string self;
    if (::dladdr(reinterpret_cast<void*>(&run_reset_program), &info) != 0 && info.dli_fname)
      if (char* real = ::realpath(info.dli_fname, nullptr)) {
        self = real;
        std::free(real);
      }
    const std::size_t slash = self.rfind('/');
    if (slash == std::string::npos) return std::string();
    std::string guard = self.substr(0, slash + 1) + kGuardProgramName;
    return ::access(guard.c_str(), X_OK) == 0 ? guard : std::string();
  }();
  return path;
}

// Every signal blocked in this thread while a child is started: no handler of the host may run in
// a child that has not set its own yet.
struct SignalsBlocked {
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
  }
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;
  sigset_t old;
};

// What the spawned guard's first moments need, and what its exec left.
struct GuardStart {
  const char* path;
  char* const* argv;
  int fds[3];  // the lifeline's end, the output's and the error's
  int exec_errno;
};

// The guard before its exec: it shares the host's memory (the starting thread waits meanwhile),
// so it makes system calls only, on a stack of its own, every signal blocked. It leads a group
// of its own before the starting thread goes on, so signals sent to the group reach it. Its
// descriptors cross the exec where they are; the guard puts them in their places.
__attribute__((no_sanitize_address)) int guard_before_exec(void* p) {
  auto* g = static_cast<GuardStart*>(p);
  ::setpgid(0, 0);
  for (int fd : g->fds) ::fcntl(fd, F_SETFD, 0);
  ::execve(g->path, g->argv, environ);
  g->exec_errno = errno;
  ::_exit(127);
}

// Starts the guard program with its three descriptors, named on its command line. The host is not copied, which
// would cost many times what a reset program costs, and the starting thread makes as few system
// calls as it can: the guard does the rest on its own account. -1 when it could not be started;
// `pidfd` the guard's pidfd where the kernel gives one.
pid_t spawn_guard(const std::string& program, int starter, char* const* argv, const int (&fds)[3], int& pidfd) {
  std::string numbers[4] = {std::to_string(starter), std::to_string(fds[0]), std::to_string(fds[1]),
                            std::to_string(fds[2])};
  std::vector<char*> guard_argv{const_cast<char*>(program.c_str())};
  for (std::string& n : numbers) guard_argv.push_back(n.data());
  for (char* const* a = argv; *a; ++a) guard_argv.push_back(*a);
  guard_argv.push_back(nullptr);
  GuardStart start{program.c_str(), guard_argv.data(), {fds[0], fds[1], fds[2]}, 0};
  // From the heap, not a mapping: unmapping memory another CPU used costs every CPU a flush.
  constexpr std::size_t kStackBytes = 64 * 1024;
  std::unique_ptr<char[]> stack(new char[kStackBytes]);
  char* top = stack.get() + kStackBytes;
  int fd = -1;
  pid_t pid;
  {
    SignalsBlocked blocked;
    pid = ::clone(guard_before_exec, top, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &start, &fd);
    if (pid < 0 && errno == EINVAL) {  // a kernel that refuses CLONE_PIDFD (an old one ignores it)
      fd = -1;
      pid = ::clone(guard_before_exec, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    }
  }
  if (pid > 0 && start.exec_errno != 0) {
    int ws;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    if (fd >= 0) ::close(fd);
    return -1;
  }
  pidfd = pid > 0 ? fd : -1;
  return pid;
}

// One of the program's streams on its way to the caller.
struct Relay {
  Relay(int f, int t) : from(f), to(t) {}
  int from;  // our read end (non-blocking)
  int to;    // the caller's descriptor
  std::string pending;
  bool eof = false;

  // What to wait for: room at the caller while something waits to be written, else more to read
  // (never a pipe at its end).
  pollfd read_poll() const { return {pending.empty() && !eof ? from : -1, POLLIN, 0}; }
  pollfd write_poll() const { return {pending.empty() ? -1 : to, POLLOUT, 0}; }

  // Moves what poll found ready; how many bytes reached the caller or came from the program.
  std::size_t move(short readable, short writable) {
    std::size_t moved = 0;
    if (writable & (POLLERR | POLLNVAL)) {
      pending.clear();  // the caller's descriptor is broken or closed: the output is dropped
    } else if (writable & POLLOUT) {
      // At most one pipe buffer, so a caller that reads slowly cannot block the wait.
      const std::size_t chunk = pending.size() < PIPE_BUF ? pending.size() : PIPE_BUF;
      const ssize_t n = ::write(to, pending.data(), chunk);
      if (n > 0) {
        pending.erase(0, static_cast<std::size_t>(n));
        moved += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        pending.clear();
      }
    }
    if (readable && pending.empty() && !eof) {
      char buf[16384];
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n > 0) {
        pending.assign(buf, static_cast<std::size_t>(n));
        moved += static_cast<std::size_t>(n);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        eof = true;
      }
    }
    return moved;
  }
};

// The wait's descriptors and processes; the destructor stops the group on every way out.
struct Run {
  pid_t guard = -1;
  int guard_fd = -1;  // pidfd of the guard, -1 where the kernel has none
  int life = -1;  // the stop word goes out, the guard's words come in
  Relay out{-1, 1}, err{-1, 2};
  int words[2] = {0, 0};  // what the guard said
  std::size_t word_bytes = 0;
  bool life_eof = false;
  bool guard_gone = false;

  std::size_t word_count() const { return word_bytes / sizeof(int); }
  bool said(int word) const {
    for (std::size_t i = 0; i < word_count(); ++i)
      if (words[i] == word) return true;
    return false;
  }
  // The program's status word, once the guard reported it.
  bool have_status() const { return word_count() > 0 && words[0] != kWordStopped && words[0] != kWordKilled; }

  void read_words() {
    if (word_bytes == sizeof words) return;
    const ssize_t n = ::read(life, reinterpret_cast<char*>(words) + word_bytes, sizeof words - word_bytes);
    if (n > 0) word_bytes += static_cast<std::size_t>(n);
    if (n == 0) life_eof = true;
  }

  // One round of the wait: sleeps in poll until the guard's end, the program's output or room at
  // the caller is there, or for `timeout_ms`; handles what is ready. How many bytes of output
  // moved. The guard ends once the group is stopped, its words sent before: where its end wakes
  // the wait (a pidfd), the words are read then, so the usual end is one wake.
  std::size_t step(int timeout_ms) {
    pollfd p[6] = {{word_bytes == sizeof words || life_eof || guard_fd >= 0 ? -1 : life, POLLIN, 0},
                   {guard_gone ? -1 : guard_fd, POLLIN, 0},
                   out.read_poll(),
                   err.read_poll(),
                   out.write_poll(),
                   err.write_poll()};
    if (::poll(p, 6, timeout_ms) < 0)
      for (pollfd& q : p) q.revents = 0;  // EINTR: a signal, the caller looks at it
    if (p[0].revents) read_words();
    if (p[1].revents) {
      guard_gone = true;
      read_words();
    }
    if (guard_fd < 0 && !guard_gone) {  // no pidfd: looked at once a round
      siginfo_t info;
      std::memset(&info, 0, sizeof info);
      guard_gone = ::waitid(P_PID, static_cast<id_t>(guard), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                   info.si_pid == guard;
    }
    return out.move(p[2].revents, p[4].revents) + err.move(p[3].revents, p[5].revents);
  }

  // Ends the group and reaps the guard: the word on the lifeline while the guard is there (it
  // stops the group); what a guard killed from outside left of the group is stopped from here.
  // The guard's pid, the group's id, names no other group until the guard is reaped.
  void end() {
    if (guard <= 0) return;
    if (!guard_gone) {
      // A guard that stopped the group (the program's end) is on its way out already.
      if (!said(kWordStopped) && !said(kWordKilled)) {
        const char w = kWordStop;
        (void)::send(life, &w, 1, MSG_NOSIGNAL);
      }
      const double deadline = now_seconds() + kResetProgramGraceSeconds + kResetProgramKillWaitSeconds + 1.0;
      bool killed = false;
      while (!guard_gone) {
        step(kCheckSliceMs);
        if (!killed && now_seconds() > deadline) {
          ::kill(-guard, SIGKILL);  // a guard that was stopped: end it and its group here
          killed = true;
        }
      }
    }
    // The guard's last words came before its end (the socket is non-blocking).
    for (std::size_t before = SIZE_MAX; word_bytes != before && word_bytes < sizeof words && !life_eof;) {
      before = word_bytes;
      read_words();
    }
    struct {
      int pgid;
      bool empty() { return !scan_group(pgid, pgid); }
      void wait(int ms) { sleep_ms(ms); }
    } watch{guard};
    if (said(kWordKilled))
      group_empty_within(watch, kResetProgramKillWaitSeconds);  // the guard's KILL takes a moment
    else if (!said(kWordStopped))
      stop_group(guard, watch, [] {});
    close_fd(life);
    int ws;
    while (::waitpid(guard, &ws, 0) < 0 && errno == EINTR) {
    }
    guard = -1;
    close_fd(guard_fd);
  }

  // Relays what is in the pipes now, up to a bound: at the caller's pace when `wait` is given
  // (an interrupt check between rounds), else what the caller takes at once.
  template <class Check>
  void drain(bool wait, Check check) {
    for (std::size_t relayed = 0; relayed < kFinalRelayBytes;) {
      const bool writing = !out.pending.empty() || !err.pending.empty();
      const std::size_t moved = step(wait && writing ? kCheckSliceMs : 0);
      if (moved == 0 && (!writing || !wait)) break;
      relayed += moved;
      check();
    }
  }

  ~Run() {
    end();
    drain(false, [] {});
    close_fd(out.from);
    close_fd(err.from);
    close_fd(life);
  }
};

// The host's interrupt: the host's own first (where it is raised), then the note of another thread.
void check_interrupt(ProgramWaitIo& io, unsigned long interrupts) {
  io.checkInterrupt();
  if (host_interrupt_count() != interrupts) {
    io.checkInterrupt();
    throw HostInterrupted();
  }
}

}  // namespace

int run_reset_program(const std::vector<std::string>& argv, ProgramWaitIo& io, ProgramOutputs outputs) {
  if (argv.empty()) return kShellNotStarted;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const unsigned long interrupts = host_interrupt_count();

  int life[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  // The lifeline is a socket both ways, so a word sent to a guard that is gone raises no SIGPIPE.
  // The guard's end is non-blocking too: it sends a few bytes into an empty buffer, and reads
  // only what poll found.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, life) < 0 ||
      ::pipe2(out, O_CLOEXEC) < 0 || ::pipe2(err, O_CLOEXEC) < 0) {
    for (int fd : {life[0], life[1], out[0], out[1], err[0], err[1]})
      if (fd >= 0) ::close(fd);
    return kShellNotStarted;
  }
  for (int fd : {out[0], err[0]}) ::fcntl(fd, F_SETFL, O_NONBLOCK);  // a new pipe's read end has no other flag

  Run run;
  run.life = life[1];
  run.out = Relay(out[0], outputs.out);
  run.err = Relay(err[0], outputs.err);
  const int starter = static_cast<int>(::getpid());
  const int ends[3] = {life[0], out[1], err[1]};
  pid_t guard = -1;
  int guard_fd = -1;
  if (!guard_program().empty()) guard = spawn_guard(guard_program(), starter, args.data(), ends, guard_fd);
  if (guard < 0) {
    // No guard program: a raw fork of the host runs the guard (the host's fork handlers are not for
    // a child that never runs the host's code), every signal blocked until it set its own.
    SignalsBlocked blocked;
    guard = static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
    if (guard == 0) run_reset_guard(args.data(), starter, ends[0], ends[1], ends[2]);
    // The group exists before the wait starts (the guard may not have run yet): signals sent to
    // it must reach it.
    if (guard > 0) ::setpgid(guard, guard);
  }
  for (int fd : ends) ::close(fd);
  if (guard < 0) return kShellNotStarted;
  run.guard = guard;
  run.guard_fd = guard_fd >= 0 ? guard_fd : static_cast<int>(::syscall(SYS_pidfd_open, guard, 0));

  while (!run.have_status() && !run.guard_gone) {
    run.step(kCheckSliceMs);
    check_interrupt(io, interrupts);
  }
  run.end();
  // The guard ended before the program's status: it was killed, and the group stopped from here.
  if (!run.have_status()) return kResetGuardLost;
  // What the program printed before it ended goes on before the wait ends: everything that is
  // in the pipes now (bounded, as a process that left the group may go on printing), at the pace
  // the caller reads it.
  run.drain(true, [&] { check_interrupt(io, interrupts); });
  return run.words[0] == kWordNotStarted ? kShellNotStarted : run.words[0];
}

}  // namespace tarvok
