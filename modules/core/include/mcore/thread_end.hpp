#pragma once
// A thread that its host ends.
//
// A Python host that is finalizing ends each of its other threads when it asks for the
// interpreter's lock (the GIL) again, by unwinding it: a forced unwind (abi::__forced_unwind), with
// the lock not held. A handler that swallows that unwind makes the C++ runtime abort the process,
// and a handler or destructor that touches the host on the way has no lock to do it with. So every
// `catch (...)` that a host's thread may run catches abi::__forced_unwind first and passes it on
// (or parks the thread), and what the host's threads do while they unwind stays out of Python.
//
// A thread that must not go on parks: it blocks for good and the process ends around it, as if it
// had stopped where it asked for the lock (it holds no lock of ours while it parks).
//
// The C++ runtime cannot catch a forced unwind inside a catch handler (it terminates instead), so
// a handler that may call into the host only notes what it caught, and the calls follow it.
#include <cxxabi.h>
#include <unistd.h>

namespace mcore {

[[noreturn]] inline void park_thread() {
  for (;;) ::pause();
}

}  // namespace mcore
