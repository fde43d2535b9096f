#pragma once
// Scratch folders and helper processes (the simulated board, socat with lrzsz) for tests and
// benchmarks.
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

namespace ztest {

// A fresh folder under $TMPDIR (else /tmp), removed with its contents at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "zentor-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Waits until path exists (a link is followed); false after the time-out (times the shared
// factor of wait_bound.hpp).
bool WaitPath(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A child process; argv[0] is looked up on PATH. Ended with SIGTERM (and reaped) at the end.
class Child {
 public:
  struct Options {
    int stdinFd = -1;    // duplicated onto the child's standard input when >= 0
    int stdoutFd = -1;   // ... and standard output
    bool quietStderr = true;  // standard error to /dev/null (socat -d -d and rb talk there)
    bool newSession = false;  // setsid, so a pseudo-terminal can be the controlling one
    std::string cwd;          // working folder, when not empty
  };
  explicit Child(const std::vector<std::string>& argv) : Child(argv, Options{}) {}
  Child(const std::vector<std::string>& argv, const Options& options);
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return started_; }
  // SIGTERM (or sig) unless already reaped, then wait for the end.
  void stop(int sig = SIGTERM);
  // Waits for the child to end by itself: its exit status (128 for a signal), or -1 on time-out
  // (times the shared factor of wait_bound.hpp).
  int wait(std::chrono::milliseconds timeout);

 private:
  int pid_ = -1;
  bool started_ = false;
};

// lrzsz's rb --ymodem behind socat's pseudo-terminal, which socat links at `link`; received
// files land in outDir. ok(): socat started and the link exists.
class RbBehindSocat {
 public:
  RbBehindSocat(const std::string& link, const std::string& outDir);
  bool ok() const { return ok_; }
  // rb's (socat's) exit status once the batch ended, or -1 on time-out.
  int exitCode(std::chrono::milliseconds timeout) { return socat_.wait(timeout); }

 private:
  Child socat_;
  bool ok_ = false;
};

}  // namespace ztest
