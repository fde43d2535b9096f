#include "zapp/std_streams.hpp"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <string>
#include <unistd.h>

namespace zapp {
namespace {
std::mutex gOutLock;
bool gStdoutDead = false;

// false when the descriptor no longer takes bytes.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
}  // namespace

void stdoutWrite(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(gOutLock);
  if (gStdoutDead || bytes.empty()) return;
  if (!writeAll(1, bytes.data(), bytes.size()) && errno == EPIPE) gStdoutDead = true;
}

void stderrLine(std::string_view text) {
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  line += '\n';
  std::lock_guard<std::mutex> lock(gOutLock);
  (void)writeAll(2, line.data(), line.size());
}

void ignoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace zapp
