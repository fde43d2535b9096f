// The starting process's side of the reset program: the guard spawned (or forked where its
// program is missing), the program's output relayed, the guard's words read, the wait, and the
// starter's own look at the group at its end. What runs in the guard and in the children is
// reset_guard.cpp.
#include "tarvok/reset_program.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "reset_guard.hpp"
#include "tarvok/host_state.hpp"
#include "tarvok/reset.hpp"

namespace tarvok {

using namespace reset_guard;

namespace {

// How much of what the program left in its pipes is relayed after it ended.
constexpr std::size_t kFinalRelayBytes = 4u << 20;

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

// What spawn_guard gives when no guard runs: none could be started (the fork of the host takes
// over), or the spawned guard's set-up failed before its exec.
constexpr pid_t kNoGuard = -1, kGuardSetupFailed = -2;

// Starts the guard program with its three descriptors, named on its command line. The host is not
// copied, which would cost many times what a reset program costs, and the starting thread makes as
// few system calls as it can: the guard does the rest on its own account. `pidfd` the guard's
// pidfd where the kernel gives one.
pid_t spawn_guard(const std::string& program, int starter, char* const* argv, const int (&fds)[3], int& pidfd) {
  std::string numbers[4] = {std::to_string(starter), std::to_string(fds[0]), std::to_string(fds[1]),
                            std::to_string(fds[2])};
  std::vector<char*> guard_argv{const_cast<char*>(program.c_str())};
  for (std::string& n : numbers) guard_argv.push_back(n.data());
  for (char* const* a = argv; *a; ++a) guard_argv.push_back(*a);
  guard_argv.push_back(nullptr);
  GuardStart start{program.c_str(), guard_argv.data(), {fds[0], fds[1], fds[2]}, 0, 0};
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
  if (pid < 0) return kNoGuard;
  if (start.exec_errno != 0 || start.failed_step != 0) {
    int ws;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    if (fd >= 0) ::close(fd);
    return start.failed_step != 0 ? kGuardSetupFailed : kNoGuard;
  }
  pidfd = fd;
  return pid;
}

// One of the program's streams on its way to the caller.
struct Relay {
  Relay(int f, int t) : from(f), to(t) {}
  int from;  // our read end (non-blocking)
  int to;    // the caller's descriptor; -1: none, what comes is dropped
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
        if (to >= 0) pending.assign(buf, static_cast<std::size_t>(n));
        moved += static_cast<std::size_t>(n);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        eof = true;
      }
    }
    return moved;
  }
};

// The starting process's look at a group whose leader, the guard, it has reaped: the group's id
// is then free to be taken by a new process that leads a group of its own, which is no member
// of ours (a number in use stays in use while a group of that id has members).
struct ReapedGroupWatch {
  int pgid;
  bool number_taken() const { return ::kill(pgid, 0) == 0 || errno == EPERM; }
  bool empty() { return ::kill(-pgid, 0) != 0 || number_taken() || group_has_members(pgid, -1) == 0; }
  void wait(int ms) { sleep_ms(ms); }
  void signal(int sig) {
    if (!number_taken()) ::kill(-pgid, sig);
  }
};

// The starting process's look at a group whose guard ended unreaped (killed from outside, or its
// words not to be trusted): the guard's pid, a zombie's now, holds the group's id.
struct LostGuardWatch {
  int pgid;
  bool empty() {
    const int members = group_has_members(pgid, pgid);
    return members >= 0 ? members == 0 : ::kill(-pgid, 0) != 0;  // no /proc: the zombie counts too
  }
  void wait(int ms) { sleep_ms(ms); }
  void signal(int sig) { ::kill(-pgid, sig); }
};

// The guard's words as they came on the lifeline; only well-formed ones count: first the result
// (the program's status, or why there is none), then the group's stop (a KILL announced before
// it). Anything else there means the lifeline is not the guard's alone.
class GuardWords {
 public:
  // Reads what the socket holds now; false at its end.
  bool read_from(int life) {
    if (bytes_ == sizeof raw_) {
      char extra;
      const ssize_t n = ::recv(life, &extra, 1, MSG_DONTWAIT);
      if (n > 0) garbled_ = true;
      return n != 0;
    }
    const ssize_t n = ::read(life, raw_ + bytes_, sizeof raw_ - bytes_);
    if (n > 0) {
      bytes_ += static_cast<std::size_t>(n);
      check();
    }
    return n != 0;
  }
  // The guard ended: a word cut short is no word of the guard's.
  void close() {
    if (bytes_ % sizeof(Word) != 0) garbled_ = true;
  }
  bool garbled() const { return garbled_; }
  std::size_t count() const { return garbled_ ? 0 : bytes_ / sizeof(Word); }
  Word at(std::size_t i) const {
    Word w;
    std::memcpy(&w, raw_ + i * sizeof(Word), sizeof w);
    return w;
  }
  bool said(std::uint32_t tag) const {
    for (std::size_t i = 0; i < count(); ++i)
      if (at(i).tag == tag) return true;
    return false;
  }
  bool have_result() const { return count() > 0 && is_result(at(0).tag); }

 private:
  static bool is_result(std::uint32_t tag) { return tag == kStatus || tag == kNotStarted || tag == kSetupFailed; }
  static bool in_range(const Word& w) {
    switch (w.tag) {
      case kStatus:
        return w.value >= 0 && w.value <= 255;
      case kNotStarted:
        return w.value >= 0 && w.value <= kLargestErrno;
      case kSetupFailed:
        return w.value >= kStepGroup && w.value <= kStepLast;
      case kStopped:
      case kKilling:
        return w.value == 0;
      default:
        return false;
    }
  }
  void check() {
    for (std::size_t i = 0; i < bytes_ / sizeof(Word); ++i) {
      const Word w = at(i);
      // A result only first; nothing after the stop.
      if (!in_range(w) || (i > 0 && (is_result(w.tag) || at(i - 1).tag == kStopped))) garbled_ = true;
    }
  }

  char raw_[3 * sizeof(Word)] = {};
  std::size_t bytes_ = 0;
  bool garbled_ = false;
};

// A program under its guard, from the starting process: the lifeline, the guard's pid (and pidfd),
// the relay of the program's output and error. The destructor stops the group on every way out.
struct GuardedProgram {
  pid_t guard = -1;
  int guard_fd = -1;  // pidfd of the guard, -1 where the kernel has none
  int life = -1;      // the stop byte goes out, the guard's words come in
  Relay out{-1, 1}, err{-1, 2};
  GuardWords words;
  bool life_eof = false;
  bool guard_gone = false;

  // Whether the wait for the program is over: its result came, or the guard ended without one,
  // or the lifeline carries what the guard did not send.
  bool settled() const { return words.have_result() || guard_gone || words.garbled(); }

  void read_words() {
    if (!life_eof && !words.read_from(life)) life_eof = true;
  }

  // One round of the wait: sleeps in poll until the guard's end, the program's output or room at
  // the caller is there, or for `timeout_ms`; handles what is ready. How many bytes of output
  // moved. The guard ends once the group is stopped, its words sent before: where its end wakes
  // the wait (a pidfd), the words are read then, so the usual end is one wake.
  std::size_t wait_round(int timeout_ms) {
    pollfd p[6] = {{life_eof || guard_fd >= 0 ? -1 : life, POLLIN, 0},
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

  // Ends the group and reaps the guard: the stop byte on the lifeline while the guard is there (it
  // stops the group); what a guard killed from outside left of the group is stopped from here.
  // Then, whatever the guard said, the starting process asks the group itself whether anyone is
  // left in it, and stops what is.
  void end() {
    if (guard <= 0) return;
    if (!guard_gone) {
      // A guard that stopped the group (the program's end) is on its way out already.
      if (!words.said(kStopped) && !words.said(kKilling)) {
        const char b = kStopByte;
        (void)::send(life, &b, 1, MSG_NOSIGNAL);
      }
      const double deadline = now_seconds() + kResetProgramGraceSeconds + kResetProgramKillWaitSeconds + 1.0;
      bool killed = false;
      while (!guard_gone) {
        wait_round(kCheckSliceMs);
        if (!killed && now_seconds() > deadline) {
          ::kill(-guard, SIGKILL);  // a guard that was stopped: end it and its group here
          killed = true;
        }
      }
    }
    // The guard's last words came before its end (the socket is non-blocking).
    for (int i = 0; i < 4 && !life_eof; ++i) read_words();
    words.close();
    if (!words.said(kStopped)) {
      LostGuardWatch watch{guard};
      if (words.said(kKilling))
        group_empty_within(watch, kResetProgramKillWaitSeconds);  // the guard's KILL takes a moment
      else
        stop_group(watch, [] {});
    }
    close_fd(life);
    int ws;
    while (::waitpid(guard, &ws, 0) < 0 && errno == EINTR) {
    }
    ReapedGroupWatch reaped{guard};
    if (!reaped.empty()) stop_group(reaped, [] {});
    guard = -1;
    close_fd(guard_fd);
  }

  // Relays what is in the pipes now, up to a bound: at the caller's pace when `wait` is given
  // (an interrupt check between rounds), else what the caller takes at once.
  template <class Check>
  void drain(bool wait, Check check) {
    for (std::size_t relayed = 0; relayed < kFinalRelayBytes;) {
      const bool writing = !out.pending.empty() || !err.pending.empty();
      const std::size_t moved = wait_round(wait && writing ? kCheckSliceMs : 0);
      if (moved == 0 && (!writing || !wait)) break;
      relayed += moved;
      check();
    }
  }

  ~GuardedProgram() {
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

// The set-up of a reset is one at a time in the process, and a fork waits for the one under way:
// while it runs, the standard numbers the host left free are held (below), and another reset's
// look at the host's outputs must not see those, nor take one for its own.
std::mutex setup_lock;

// A fork takes the set-up lock, so that its child never starts with it held. The handlers are
// registered once, tried again at the next reset where that failed; never while the set-up lock
// is held, as a fork runs them under the C library's own lock.
void make_setup_fork_safe() {
  static std::mutex registering;
  static bool registered = false;
  std::lock_guard<std::mutex> once(registering);
  if (!registered)
    registered = ::pthread_atfork([] { setup_lock.lock(); }, [] { setup_lock.unlock(); },
                                  [] { setup_lock.unlock(); }) == 0;
}

// The numbers 0 to 2 that are free while the reset makes its descriptors, filled for that time:
// none of its pipes, lifeline or pidfd takes one, where the relay, or the host's own output,
// would write into it.
class StandardNumbersHeld {
 public:
  StandardNumbersHeld() {
    for (int fd; count_ < 3 && (fd = ::eventfd(0, EFD_CLOEXEC)) >= 0;) {
      if (fd > 2) {
        ::close(fd);
        break;
      }
      held_[count_++] = fd;
    }
  }
  ~StandardNumbersHeld() {
    for (int i = 0; i < count_; ++i) ::close(held_[i]);
  }
  StandardNumbersHeld(const StandardNumbersHeld&) = delete;
  StandardNumbersHeld& operator=(const StandardNumbersHeld&) = delete;

 private:
  int held_[3] = {-1, -1, -1};
  int count_ = 0;
};

// The caller's descriptor, or -1 where it is not open: output with nowhere to go is dropped.
int open_or_none(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) >= 0 ? fd : -1; }

// Makes the lifeline and the pipes and starts the guard with the program: 0, with `run` holding
// them, or the status that says why the program did not start.
int start_guarded(char* const* args, ProgramOutputs outputs, GuardedProgram& run) {
  make_setup_fork_safe();
  std::lock_guard<std::mutex> one_at_a_time(setup_lock);
  // Where the host's output and error are now, before any number is held or made.
  outputs.out = open_or_none(outputs.out);
  outputs.err = open_or_none(outputs.err);
  StandardNumbersHeld held;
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

  run.life = life[1];
  run.out = Relay(out[0], outputs.out);
  run.err = Relay(err[0], outputs.err);
  const int starter = static_cast<int>(::getpid());
  const int ends[3] = {life[0], out[1], err[1]};
  pid_t guard = kNoGuard;
  int guard_fd = -1;
  if (!guard_program().empty()) guard = spawn_guard(guard_program(), starter, args, ends, guard_fd);
  if (guard == kNoGuard) {
    // No guard program: a raw fork of the host runs the guard (the host's fork handlers are not for
    // a child that never runs the host's code), every signal blocked until it set its own.
    SignalsBlocked blocked;
    guard = static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
    if (guard == 0) run_guard(args, starter, ends[0], ends[1], ends[2]);
    // The group exists before the wait starts (the guard may not have run yet): signals sent to
    // it must reach it. The guard makes the same call first thing and checks it; this one fails
    // only where the guard is there before it (the group made) or gone already (its end is seen).
    if (guard > 0) (void)::setpgid(guard, guard);
  }
  for (int fd : ends) ::close(fd);
  if (guard == kGuardSetupFailed) return kResetSetupFailed;
  if (guard < 0) return kShellNotStarted;
  run.guard = guard;
  run.guard_fd = guard_fd >= 0 ? guard_fd : static_cast<int>(::syscall(SYS_pidfd_open, guard, 0));

  return 0;
}

}  // namespace

int run_reset_program(const std::vector<std::string>& argv, ProgramWaitIo& io, ProgramOutputs outputs) {
  if (argv.empty()) return kShellNotStarted;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const unsigned long interrupts = host_interrupt_count();

  GuardedProgram run;
  const int started = start_guarded(args.data(), outputs, run);
  if (started != 0) return started;

  while (!run.settled()) {
    run.wait_round(kCheckSliceMs);
    check_interrupt(io, interrupts);
  }
  run.end();
  // Words that are not the guard's: nothing on the lifeline is taken for the program's status.
  if (run.words.garbled()) return kResetSetupFailed;
  // The guard ended before the program's status: it was killed, and the group stopped from here.
  if (!run.words.have_result()) return kResetGuardLost;
  // What the program printed before it ended goes on before the wait ends: everything that is
  // in the pipes now (bounded, as a process that left the group may go on printing), at the pace
  // the caller reads it.
  run.drain(true, [&] { check_interrupt(io, interrupts); });
  const Word result = run.words.at(0);
  if (result.tag == kSetupFailed) return kResetSetupFailed;
  return result.tag == kNotStarted ? kShellNotStarted : result.value;
}

}  // namespace tarvok
