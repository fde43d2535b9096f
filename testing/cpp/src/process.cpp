/*
 * Process helpers for tests. TempDir makes a unique folder and deletes it with its contents.
 * WaitPath polls until a path exists. Child forks and execs a command with optional redirections;
 * stop() and wait() reap it. RbBehindSocat starts socat, which creates a pty at a link path and
 * runs rb in YMODEM mode inside the output folder. It counts as ready only once the link appears.
 */
#include "ztest/process.hpp"

#include "ztest/wait_bound.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace ztest {

using Clock = std::chrono::steady_clock;

TempDir::TempDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; mkdtemp replaces the trailing XXXXXX inside the string's own
  // buffer.
  std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed: " + t);
  path_ = t;
}

// The error_code overload of remove_all keeps a failed removal from throwing out of the
// destructor.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool WaitPath(const std::string& path, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + WaitBound(timeout);
  // Polls every 5 ms; returns false if the path has not appeared by the bounded deadline.
  while (Clock::now() < until) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

Child::Child(const std::vector<std::string>& argv, const Options& o) {
  std::vector<char*> a;
  // execvp needs non-const char pointers; they stay valid because argv outlives the exec.
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    if (o.newSession) ::setsid();
    if (o.stdinFd >= 0) ::dup2(o.stdinFd, 0);
    if (o.stdoutFd >= 0) ::dup2(o.stdoutFd, 1);
    if (o.quietStderr) {
      const int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) ::dup2(devnull, 2);
    }
    // Follows the shell convention: 126 when the working folder cannot be entered, 127 when exec
    // fails.
    if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) ::_exit(126);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  // A failed fork leaves pid_ at -1, so started() is false and stop() and wait() do nothing.
  started_ = pid_ > 0;
}

void Child::stop(int sig) {
  if (pid_ <= 0) return;
  ::kill(pid_, sig);
  ::waitpid(pid_, nullptr, 0);
  // Clearing the pid after reaping makes a second stop() a no-op.
  pid_ = -1;
}

int Child::wait(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + WaitBound(timeout);
  while (pid_ > 0) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      // Death by a signal is reported as 128; a timeout returns -1 with pid_ kept, so wait() can
      // be called again.
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    }
    if (Clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

RbBehindSocat::RbBehindSocat(const std::string& link, const std::string& outDir)
    : socat_({"socat", "-d", "-d", "pty,raw,echo=0,link=" + link, "SYSTEM:cd '" + outDir + "' && exec rb --ymodem"}) {
  // WaitPath is called with its default timeout.
  ok_ = socat_.started() && WaitPath(link);
}

}  // namespace ztest
