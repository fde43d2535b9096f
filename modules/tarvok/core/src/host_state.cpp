/*
 * Keeps a process-wide interrupt counter and a shutdown flag that any thread can read. It can also
 * wrap an existing signal handler so that each delivery is counted before the previous handler
 * runs. note_host_shutdown sets the flag and also counts one interrupt. The previous actions are
 * saved in a table indexed by signal number.
 */
#include "tarvok/host_state.hpp"

#include <signal.h>

#include <atomic>
#include <cerrno>

namespace tarvok {

namespace {

std::atomic<unsigned long> g_interrupts{0};
std::atomic<bool> g_shutdown{false};
static_assert(std::atomic<unsigned long>::is_always_lock_free, "noted from a signal handler");

struct sigaction g_chained[NSIG];

void chained_handler(int sig, siginfo_t* info, void* ctx) {
  // errno is saved and restored, so the interrupted code never sees a value changed by the chained
  // handler.
  const int saved = errno;
  note_host_interrupt();
  const struct sigaction& prev = g_chained[sig];
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction) prev.sa_sigaction(sig, info, ctx);
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler) {
    prev.sa_handler(sig);
  }
  errno = saved;
}

}  // namespace

void note_host_interrupt() noexcept { g_interrupts.fetch_add(1, std::memory_order_relaxed); }

unsigned long host_interrupt_count() noexcept { return g_interrupts.load(std::memory_order_relaxed); }

void note_host_shutdown() noexcept {
  g_shutdown.store(true);
  note_host_interrupt();
}

bool host_shutting_down() noexcept { return g_shutdown.load(); }

bool chain_interrupt_signal(int sig) noexcept {
  if (sig <= 0 || sig >= NSIG) return false;
  struct sigaction cur {};
  if (::sigaction(sig, nullptr, &cur) != 0) return false;
  // If the handler is already wrapped, this returns true without saving again. Saving again would
  // store chained_handler as its own predecessor, and it would then call itself.
  if ((cur.sa_flags & SA_SIGINFO) && cur.sa_sigaction == chained_handler) return true;
  // A default or ignored disposition has nothing to chain to, so it is left in place and the
  // result is false.
  if (!(cur.sa_flags & SA_SIGINFO) && (cur.sa_handler == SIG_DFL || cur.sa_handler == SIG_IGN)) return false;
  // The previous action is saved before installing, so a signal that arrives just after
  // installation finds it.
  g_chained[sig] = cur;
  struct sigaction mine = cur;
  mine.sa_flags |= SA_SIGINFO;
  mine.sa_sigaction = chained_handler;
  return ::sigaction(sig, &mine, nullptr) == 0;
}

}  // namespace tarvok
