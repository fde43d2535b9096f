#pragma once
// The serial port as the module cores use it, and the guard that puts its read time-out back.
// A binding implements Port over the host's port object (pycommon::PyPort over pyserial); the
// core tests implement it with scripts.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "mcore/thread_end.hpp"

namespace mcore {

// The bytes one read returned. `held` is the host's own object holding them, so that the host can
// hand that very object on (a response's Data is the object the port returned).
struct Chunk {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::shared_ptr<const void> held;
};

class Port {
 public:
  virtual ~Port() = default;
  virtual void write(const std::uint8_t* p, std::size_t n) = 0;
  virtual Chunk read(std::size_t n) = 0;  // at most n bytes; fewer when the read time-out ends it
  virtual std::uint64_t inWaiting() = 0;
  virtual void flush() = 0;       // wait until the output is sent
  virtual void flushInput() = 0;  // drop what is waiting to be read

  // The read time-out in seconds; none for "wait for ever".
  virtual std::optional<double> timeout() = 0;
  virtual void setTimeout(double seconds) = 0;

  // The host's value as it was, whatever its type, to be put back by TimeoutGuard.
  class SavedTimeout {
   public:
    virtual ~SavedTimeout() = default;
    virtual void restore() = 0;
  };
  virtual std::unique_ptr<SavedTimeout> saveTimeout() = 0;
};

// Saves the port's read time-out on construction and puts it back on every way out. On the normal
// path restore() lets a failing restore raise; while an exception is in flight the destructor
// restores quietly, so that the first error is the one reported.
class TimeoutGuard {
 public:
  explicit TimeoutGuard(Port& port) : saved_(port.saveTimeout()) {}
  TimeoutGuard(const TimeoutGuard&) = delete;
  TimeoutGuard& operator=(const TimeoutGuard&) = delete;
  void restore() {
    if (!saved_) return;
    auto s = std::move(saved_);
    s->restore();
  }
  ~TimeoutGuard() {
    if (!saved_) return;
    try {
      saved_->restore();
    } catch (abi::__forced_unwind&) {
      park_thread();  // nothing may leave a destructor, and the host is ending this thread
    } catch (...) {
    }
  }

 private:
  std::unique_ptr<Port::SavedTimeout> saved_;
};

}  // namespace mcore
