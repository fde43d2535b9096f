#include "tarvok/reset_program.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tarvok/reset.hpp"

extern char** environ;

namespace tarvok {

namespace {

using Clock = std::chrono::steady_clock;

// How often the wait looks for an interrupt that did not wake it (a signal that reached another
// thread, or one that came just before the wait slept).
constexpr int kCheckSliceMs = 50;
constexpr auto kGonePoll = std::chrono::milliseconds(10);

pid_t spawn_in_own_group(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t files;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&files);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // A Python host ignores these for itself; a shell started from it should not.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The port a line holds is one of the host's descriptors: a child keeping it would keep the
  // port locked after the command.
  posix_spawn_file_actions_addclosefrom_np(&files, STDERR_FILENO + 1);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &files, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// Waits until the program has ended without reaping it: while it is unreaped its pid, the
// group's id, can name no other group. The status as a shell reports it.
int wait_for_end(pid_t pid, ProgramWaitIo& io) {
  // Wakes the wait at the program's end; without it (an old kernel) the slices do.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{pidfd};
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == pid)
        return external_reset_status(info.si_code == CLD_EXITED ? info.si_status : -info.si_status);
    } else if (errno == ECHILD) {
      return 0;  // reaped by someone else (a host's own SIGCHLD handler): its status is lost
    }
    io.checkInterrupt();
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      (void)::poll(&p, 1, kCheckSliceMs);  // EINTR: a signal, looked at on the next round
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(kCheckSliceMs / 5));
    }
  }
}

bool wait_group_gone(pid_t pgid, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (;;) {
    if (!group_alive(pgid)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kGonePoll);
  }
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
  }
}

// The program `pid` is unreaped (running or ended), so its group is still ours to signal.
void stop_group(pid_t pid) noexcept {
  if (group_alive(pid)) {
    ::kill(-pid, SIGTERM);
    if (!wait_group_gone(pid, kResetProgramGraceSeconds)) {
      ::kill(-pid, SIGKILL);
      wait_group_gone(pid, kResetProgramKillWaitSeconds);
    }
  }
  reap(pid);
}

}  // namespace

bool group_alive(int pgid) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return ::kill(-pgid, 0) == 0;  // no /proc: zombies count too
  bool alive = false;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // gone meanwhile
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp ...": comm may hold anything, so read after its last ')'.
    const char* rp = std::strrchr(buf, ')');
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (!rp || std::sscanf(rp + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') {
      alive = true;
      break;
    }
  }
  ::closedir(dir);
  return alive;
}

int run_reset_program(const std::vector<std::string>& argv, ProgramWaitIo& io) {
  const pid_t pid = spawn_in_own_group(argv);
  if (pid < 0) return kShellNotStarted;
  struct Stopper {
    pid_t pid;
    ~Stopper() { stop_group(pid); }
  } stopper{pid};
  return wait_for_end(pid, io);
}

}  // namespace tarvok
