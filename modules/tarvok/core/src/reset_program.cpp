#include "tarvok/reset_program.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "tarvok/host_state.hpp"
#include "tarvok/reset.hpp"

extern char** environ;

namespace tarvok {

namespace {

// How often the wait looks for an interrupt that did not wake it (a signal that reached another
// thread, or one that came just before the wait slept).
constexpr int kCheckSliceMs = 50;
constexpr int kGonePollMs = 10;
// How much of what the program left in its pipes is relayed after it ended.
constexpr std::size_t kFinalRelayBytes = 4u << 20;
// What the guard reports when the shell could not be started.
constexpr int kNotStarted = INT_MIN;
// The guard's descriptors: the lifeline's read end, where it reports the program's status, and
// the write ends of the program's output and error pipes.
constexpr int kLifeFd = 3, kStatusFd = 4, kOutFd = 5, kErrFd = 6;

// ---- async-signal-safe helpers (the guard is forked from a threaded host) ---------------------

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

// "/proc/<pid>/stat" into buf.
void stat_path(char* buf, const char* name) {
  const char head[] = "/proc/";
  std::size_t n = 0;
  for (const char* p = head; *p; ++p) buf[n++] = *p;
  for (const char* p = name; *p && n < 40; ++p) buf[n++] = *p;
  for (const char* p = "/stat"; *p; ++p) buf[n++] = *p;
  buf[n] = '\0';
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

// Whether a member of group `pgid` other than `except` is running (zombies do not count).
bool scan_group(int pgid, int except) {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return ::kill(-pgid, 0) == 0;  // no /proc: zombies count too
  alignas(8) char buf[4096];
  bool alive = false;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n && !alive;) {
      auto* e = reinterpret_cast<LinuxDirent64*>(buf + off);
      off += e->d_reclen;
      const char* end = nullptr;
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      const long pid = parse_long(e->d_name, &end);
      if (*end != '\0' || pid == except) continue;
      char path[64];
      stat_path(path, e->d_name);
      const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;  // gone meanwhile
      char st[512];
      const ssize_t got = ::read(fd, st, sizeof st - 1);
      ::close(fd);
      if (got <= 0) continue;
      st[got] = '\0';
      // "pid (comm) state ppid pgrp ...": comm may hold anything, so read after its last ')'.
      const char* rp = nullptr;
      for (const char* p = st; *p; ++p)
        if (*p == ')') rp = p;
      if (!rp || rp[1] != ' ' || !rp[2]) continue;
      const char state = rp[2];
      const long ppid = parse_long(rp + 3, &end);
      (void)ppid;
      const long pgrp = parse_long(end, &end);
      if (pgrp == pgid && state != 'Z' && state != 'X') alive = true;
    }
    if (alive) break;
  }
  ::close(dir);
  return alive;
}

bool wait_group_gone(int pgid, int except, double seconds) {
  const double deadline = now_seconds() + seconds;
  for (;;) {
    if (!scan_group(pgid, except)) return true;
    if (now_seconds() >= deadline) return false;
    sleep_ms(kGonePollMs);
  }
}

void write_int(int fd, int v) {
  while (::write(fd, &v, sizeof v) < 0 && errno == EINTR) {
  }
}

void default_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

int status_of(int wstatus) {
  if (WIFEXITED(wstatus)) return external_reset_status(WEXITSTATUS(wstatus));
  if (WIFSIGNALED(wstatus)) return external_reset_status(-WTERMSIG(wstatus));
  return external_reset_status(0);
}

// The program, forked by the guard: already in the guard's group.
[[noreturn]] void exec_program(char* const* argv, int errfd) {
  default_signals();
  const int nul = ::open("/dev/null", O_RDONLY);
  if (nul >= 0 && nul != 0) {
    ::dup2(nul, 0);
    ::close(nul);
  }
  ::dup2(kOutFd, 1);
  ::dup2(kErrFd, 2);
  // Nothing else of the host: a port it holds would stay locked in a child.
  ::syscall(SYS_close_range, 3u, static_cast<unsigned>(errfd - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(errfd + 1), ~0u, 0u);
  ::execve(argv[0], argv, environ);
  write_int(errfd, errno);
  ::_exit(127);
}

// Stops every member of the guard's group but the guard: TERM, then KILL (the guard with them)
// when some are still there after the grace.
[[noreturn]] void guard_stop_group(int self) {
  if (scan_group(self, self)) {
    ::kill(-self, SIGTERM);
    if (!wait_group_gone(self, self, kResetProgramGraceSeconds)) ::kill(-self, SIGKILL);
  }
  ::_exit(0);
}

// The guard: leads the program's group, reports the program's status, and stops the group when
// the lifeline ends (the starting process closed it, or the kernel did as that process ended).
[[noreturn]] void run_guard(char* const* argv, int life, int status, int out, int err) {
  ::setpgid(0, 0);
  default_signals();
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTOU, SIGTTIN}) ::sigaction(s, &ign, nullptr);
  // Our four descriptors at fixed places, nothing else of the host.
  const int from[4] = {life, status, out, err};
  int high[4];
  for (int i = 0; i < 4; ++i) high[i] = ::fcntl(from[i], F_DUPFD, 100);
  for (int i = 0; i < 4; ++i) ::dup2(high[i], kLifeFd + i);
  ::syscall(SYS_close_range, static_cast<unsigned>(kErrFd + 1), ~0u, 0u);
  // The guard outlives the host when the host is killed: it must hold none of the caller's
  // descriptors, or a caller reading the host's output would wait for the guard.
  const int nul = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(nul, fd);
  if (nul > 2) ::close(nul);
  const int self = static_cast<int>(::getpid());

  int errpipe[2];
  if (::pipe2(errpipe, O_CLOEXEC) < 0) {
    write_int(kStatusFd, kNotStarted);
    ::close(kOutFd);
    ::close(kErrFd);
    guard_stop_group(self);
  }
  const pid_t program = static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
  if (program == 0) exec_program(argv, errpipe[1]);
  ::close(errpipe[1]);
  ::close(kOutFd);
  ::close(kErrFd);
  if (program < 0) {
    write_int(kStatusFd, kNotStarted);
    guard_stop_group(self);
  }
  int exec_errno = 0;
  ssize_t got;
  while ((got = ::read(errpipe[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  ::close(errpipe[0]);
  const bool started = got != static_cast<ssize_t>(sizeof exec_errno);

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
  bool reported = false;
  for (;;) {
    if (!reported) {
      int ws = 0;
      const pid_t r = ::waitpid(program, &ws, WNOHANG);
      if (r == program) {
        write_int(kStatusFd, started ? status_of(ws) : kNotStarted);
        reported = true;
      }
    }
    pollfd p[2] = {{kLifeFd, POLLIN, 0}, {reported ? -1 : pidfd, POLLIN, 0}};
    const int n = ::poll(p, 2, (pidfd >= 0 || reported) ? -1 : kCheckSliceMs);
    if (n > 0 && p[0].revents) {
      char c;
      if (::read(kLifeFd, &c, 1) <= 0) guard_stop_group(self);  // the lifeline ended
    }
  }
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// One of the program's streams on its way to the caller.
struct Relay {
  Relay(int f, int t) : from(f), to(t) {}
  int from;  // our read end (non-blocking)
  int to;    // the caller's descriptor
  std::string pending;
  bool eof = false;

  // Reads what is there when nothing waits to be written.
  void read_some() {
    if (from < 0 || eof || !pending.empty()) return;
    char buf[16384];
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n > 0)
      pending.assign(buf, static_cast<std::size_t>(n));
    else if (n == 0 || (errno != EAGAIN && errno != EINTR))
      eof = true;
  }
  // Writes at most one pipe buffer, so a caller that reads slowly cannot block the wait; a
  // caller's descriptor that is closed or broken drops the output.
  void write_some() {
    if (pending.empty()) return;
    const std::size_t chunk = pending.size() < PIPE_BUF ? pending.size() : PIPE_BUF;
    const ssize_t n = ::write(to, pending.data(), chunk);
    if (n > 0)
      pending.erase(0, static_cast<std::size_t>(n));
    else if (n < 0 && errno != EAGAIN && errno != EINTR)
      pending.clear();
  }
  // After the stop: what is still in the pipe goes on as far as the caller takes it now.
  void drain() {
    for (int rounds = 0; rounds < 4096; ++rounds) {
      read_some();
      if (pending.empty()) break;
      pollfd p{to, POLLOUT, 0};
      if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLOUT)) break;
      write_some();
    }
    close_fd(from);
  }
};

// The wait's descriptors and processes; the destructor stops the group on every way out.
struct Run {
  pid_t guard = -1;
  int life = -1, status = -1;
  Relay out{-1, 1}, err{-1, 2};

  // Ends the lifeline and waits for the guard: the group is stopped once it is gone. The
  // program's output is relayed meanwhile as far as the caller takes it at once.
  ~Run() {
    close_fd(life);
    if (guard > 0) {
      const double deadline = now_seconds() + kResetProgramGraceSeconds + kResetProgramKillWaitSeconds + 1.0;
      bool killed = false;
      for (;;) {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        if (::waitid(P_PID, static_cast<id_t>(guard), &info, WEXITED | WNOHANG | WNOWAIT) != 0) break;
        if (info.si_pid == guard) break;
        if (!killed && now_seconds() > deadline) {
          ::kill(-guard, SIGKILL);  // a guard that was stopped: end it and its group here
          killed = true;
        }
        pollfd p[2] = {{out.from, POLLIN, 0}, {err.from, POLLIN, 0}};
        (void)::poll(p, 2, kGonePollMs);
        for (Relay* r : {&out, &err}) {
          r->read_some();
          pollfd w{r->to, POLLOUT, 0};
          if (!r->pending.empty() && ::poll(&w, 1, 0) > 0 && (w.revents & POLLOUT)) r->write_some();
          r->pending.clear();  // what the caller does not take now is dropped
        }
      }
      // While the guard is unreaped its pid, the group's id, names no other group.
      wait_group_gone(guard, 0, kResetProgramKillWaitSeconds);
      int ws;
      while (::waitpid(guard, &ws, 0) < 0 && errno == EINTR) {
      }
    }
    out.drain();
    err.drain();
    close_fd(status);
  }
};

}  // namespace

bool group_alive(int pgid, int except) { return scan_group(pgid, except); }

int run_reset_program(const std::vector<std::string>& argv, ProgramWaitIo& io, ProgramOutputs outputs) {
  if (argv.empty()) return kShellNotStarted;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const unsigned long interrupts = host_interrupt_count();

  int life[2], status[2], out[2], err[2];
  if (::pipe2(life, O_CLOEXEC) < 0) return kShellNotStarted;
  if (::pipe2(status, O_CLOEXEC) < 0) {
    ::close(life[0]), ::close(life[1]);
    return kShellNotStarted;
  }
  if (::pipe2(out, O_CLOEXEC) < 0) {
    for (int fd : {life[0], life[1], status[0], status[1]}) ::close(fd);
    return kShellNotStarted;
  }
  if (::pipe2(err, O_CLOEXEC) < 0) {
    for (int fd : {life[0], life[1], status[0], status[1], out[0], out[1]}) ::close(fd);
    return kShellNotStarted;
  }
  for (int fd : {out[0], err[0], status[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  Run run;
  run.life = life[1];
  run.status = status[0];
  run.out = Relay(out[0], outputs.out);
  run.err = Relay(err[0], outputs.err);
  // A raw fork: the host's fork handlers are not for a child that never runs the host's code.
  const pid_t guard = static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
  if (guard == 0) run_guard(args.data(), life[0], status[1], out[1], err[1]);
  for (int fd : {life[0], status[1], out[1], err[1]}) ::close(fd);
  if (guard < 0) {
    run.life = -1;
    ::close(life[1]);
    return kShellNotStarted;
  }
  run.guard = guard;
  // The group exists before the wait starts (the guard may not have run yet): signals sent to
  // it must reach it.
  ::setpgid(guard, guard);

  int result = 0;
  std::size_t got = 0;
  for (;;) {
    pollfd p[5] = {{run.status, POLLIN, 0},
                   {run.out.pending.empty() && !run.out.eof ? run.out.from : -1, POLLIN, 0},
                   {run.err.pending.empty() && !run.err.eof ? run.err.from : -1, POLLIN, 0},
                   {run.out.pending.empty() ? -1 : run.out.to, POLLOUT, 0},
                   {run.err.pending.empty() ? -1 : run.err.to, POLLOUT, 0}};
    (void)::poll(p, 5, kCheckSliceMs);  // EINTR: a signal, looked at below
    if (p[0].revents) {
      const ssize_t n = ::read(run.status, reinterpret_cast<char*>(&result) + got, sizeof result - got);
      if (n > 0) got += static_cast<std::size_t>(n);
      if (got == sizeof result) break;
      if (n == 0) {  // the guard was killed from outside, and the program with its group
        result = external_reset_status(-SIGKILL);
        break;
      }
    }
    for (int i : {3, 4})
      if (p[i].revents & (POLLNVAL | POLLERR)) (i == 3 ? run.out : run.err).pending.clear();
    if (p[3].revents & POLLOUT) run.out.write_some();
    if (p[4].revents & POLLOUT) run.err.write_some();
    run.out.read_some();
    run.err.read_some();
    io.checkInterrupt();
    if (host_interrupt_count() != interrupts) {
      io.checkInterrupt();  // the host's own interrupt first, where it is raised
      throw HostInterrupted();
    }
  }
  // What the program printed before it ended goes on before the wait ends: everything that is
  // in the pipes now (bounded, as a process left in the group may go on printing), at the pace
  // the caller reads it.
  std::size_t relayed = 0;
  while (relayed < kFinalRelayBytes) {
    pollfd p[4] = {{run.out.pending.empty() && !run.out.eof ? run.out.from : -1, POLLIN, 0},
                   {run.err.pending.empty() && !run.err.eof ? run.err.from : -1, POLLIN, 0},
                   {run.out.pending.empty() ? -1 : run.out.to, POLLOUT, 0},
                   {run.err.pending.empty() ? -1 : run.err.to, POLLOUT, 0}};
    const bool writing = !run.out.pending.empty() || !run.err.pending.empty();
    if (::poll(p, 4, writing ? kCheckSliceMs : 0) <= 0 && !writing) break;
    for (int i : {2, 3})
      if (p[i].revents & (POLLNVAL | POLLERR)) (i == 2 ? run.out : run.err).pending.clear();
    for (Relay* r : {&run.out, &run.err}) {
      const std::size_t before = r->pending.size();
      if (p[r == &run.out ? 2 : 3].revents & POLLOUT) r->write_some();
      relayed += before - r->pending.size();
    }
    if (p[0].revents) run.out.read_some();
    if (p[1].revents) run.err.read_some();
    if (!(p[0].revents | p[1].revents) && run.out.pending.empty() && run.err.pending.empty()) break;
    io.checkInterrupt();
    if (host_interrupt_count() != interrupts) {
      io.checkInterrupt();
      throw HostInterrupted();
    }
  }
  return result == kNotStarted ? kShellNotStarted : result;
}

}  // namespace tarvok
