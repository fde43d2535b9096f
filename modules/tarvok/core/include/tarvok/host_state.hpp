#pragma once
// The host's interrupt and shutdown state, as the reset waits of every line thread see it.
//
// Async-signal-safe where noted: the interrupt is noted from a signal handler chained in front
// of the host's own.

namespace tarvok {

// The host as a whole was interrupted, or is shutting down: every reset wait running now ends
// (a wait that starts later is not affected). Async-signal-safe.
void note_host_interrupt() noexcept;

// How many interrupts were noted so far: a wait keeps the count it started with and ends when
// the count moves. Async-signal-safe.
unsigned long host_interrupt_count() noexcept;

// The host is shutting down: the reset waits end as on an interrupt, and the host's daemon
// threads are not to come back into it. Whether that was noted.
void note_host_shutdown() noexcept;
bool host_shutting_down() noexcept;

// Puts a handler on `sig` that notes the host's interrupt and then runs the handler it replaced,
// unless it is there already. Only a handler is chained: a signal that is ignored or left at its
// default action is not touched. Whether it was in place (or put there).
bool chain_interrupt_signal(int sig) noexcept;

}  // namespace tarvok
