/*
 * Serialises writes to stdout and stderr under one lock. Once stdout fails with EPIPE, later
 * stdout writes are dropped, and each stderr line ends in exactly one newline.
 */
#include "zapp/std_streams.hpp"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <string>

#include "zcommon/fd_write.hpp"

namespace zapp {
namespace {
std::mutex gOutLock;
bool gStdoutDead = false;
}  // namespace

void stdoutWrite(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(gOutLock);
  if (gStdoutDead || bytes.empty()) return;
  // A failure other than EPIPE leaves stdout open for later writes.
  if (!zcommon::write_all(1, bytes.data(), bytes.size()) && errno == EPIPE) gStdoutDead = true;
}

void stderrLine(std::string_view text) {
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  line += '\n';
  std::lock_guard<std::mutex> lock(gOutLock);
  (void)zcommon::write_all(2, line.data(), line.size());
}

void ignoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace zapp
