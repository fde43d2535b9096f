#pragma once
// What a frame module's binding hands to its Python-free core: the module context (log, trace
// switches, result codes, constants and sleep, all through the module's globals read at each use)
// and PyPort, the core's mcore::Port over the host's pyserial object.
#include "mcore/log_level.hpp"
#include "mcore/port.hpp"
#include "zcommon/time_scale.hpp"
#include "pycommon/pycommon.hpp"
#include "pycommon/trace.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace pycommon {

// One per module, made in the module body and captured by value in every bound function.
struct ModuleContext {
  Globals g;

  // tLogMgr.ModLog(name).<level's method>(text).
  void log(py::handle name, mcore::Level l, const std::string& text) const {
    log_line(g, name, mcore::ostrel_method(l), text);
  }
  void log_obj(py::handle name, mcore::Level l, py::handle text) const {
    log_line(g, name, mcore::ostrel_method(l), text);
  }
  // Under an object's log name (obj.ModName, read now) and under the module's (the global ModName).
  void log_self(py::handle obj, mcore::Level l, py::handle text) const { log_obj(obj.attr("ModName"), l, text); }
  void log_self(py::handle obj, mcore::Level l, const std::string& text) const { log(obj.attr("ModName"), l, text); }
  void log_mod(mcore::Level l, py::handle text) const { log_obj(g.get("ModName"), l, text); }
  void log_mod(mcore::Level l, const std::string& text) const { log(g.get("ModName"), l, text); }
  // Trace switches: truthy, or equal to a value (the two tests the modules make).
  bool sw_true(const char* name) const { return truthy(g.get(name)); }
  bool sw_eq(const char* name, long value) const { return equals_int(g.get(name), value); }
  // Module constants read now: an int (saturated), a byte (OverflowError outside), a length.
  std::int64_t konst(const char* name) const { return to_i64_sat(g.get(name)); }
  std::uint8_t kbyte(const char* name) const { return to_byte(g.get(name), name); }
  std::size_t ksize(const char* name) const { return static_cast<std::size_t>(to_u64(g.get(name), SIZE_MAX, name)); }
  // A result code, Halvreth.<name>, as the host's object and as a number.
  py::object code(const char* name) const { return halvreth(g, name); }
  std::int64_t code_value(const char* name) const { return to_i64_sat(code(name)); }
  // A module function called through the module dict, so a host's or a test's replacement acts.
  template <class... Args>
  py::object call(const char* fn, Args&&... args) const {
    return call_object(g.get(fn), std::forward<Args>(args)...);
  }
  // Pauses scale with ZENTOR_TIME_SCALE; the module's time.sleep releases the GIL and sees Ctrl-C.
  void sleep(double seconds) const { sleep_via_time(g, zcommon::scaledSeconds(seconds)); }
  void trace_time(py::handle name) const { pycommon::trace_time(g, name); }
  void trace(py::handle name, py::handle msg) const { pycommon::trace(g, name, msg); }
  bool test_mode() const { return test_protocol_on(g); }
};

// mcore::Port over a pyserial-like object: read(n), write(b), in_waiting, flush(), flushInput()
// and the `timeout` attribute. A read's Chunk holds the object the port returned. Each call is a
// place where a line thread waits, so one that the interpreter ends there parks there.
class PyPort final : public mcore::Port {
 public:
  explicit PyPort(py::handle ser) : ser_(py::reinterpret_borrow<py::object>(ser)) {}
  void write(const std::uint8_t* p, std::size_t n) override { call_method(ser_, "write", to_pybytes(p, n)); }
  mcore::Chunk read(std::size_t n) override {
    auto held = std::make_shared<Held>(call_method(ser_, "read", n));
    return mcore::Chunk{held->view.data(), held->view.size(), held};
  }
  std::uint64_t inWaiting() override {
    return to_u64(parking([&] { return ser_.attr("in_waiting"); }), UINT64_MAX, "in_waiting");
  }
  void flush() override { call_method(ser_, "flush"); }
  void flushInput() override { call_method(ser_, "flushInput"); }
  std::optional<double> timeout() override {
    py::object t = ser_.attr("timeout");
    if (t.is_none()) return std::nullopt;
    return py::float_(t).cast<double>();
  }
  void setTimeout(double seconds) override { ser_.attr("timeout") = py::float_(seconds); }
  std::unique_ptr<SavedTimeout> saveTimeout() override {
    return std::make_unique<Saved>(ser_, ser_.attr("timeout"));
  }
  py::handle object() const { return ser_; }

  // The object a read returned (a response keeps it as its Data).
  static py::object object_of(const mcore::Chunk& c) { return static_cast<const Held*>(c.held.get())->obj; }

 private:
  struct Held {
    explicit Held(py::object o) : obj(std::move(o)), view(obj) {}
    py::object obj;
    Bytes view;
  };
  class Saved final : public SavedTimeout {
   public:
    Saved(py::object ser, py::object value) : ser_(std::move(ser)), value_(std::move(value)) {}
    // Also run by the guard's destructor: nothing in a thread that the interpreter ends.
    void restore() override {
      if (holds_gil()) parking([&] { ser_.attr("timeout") = value_; });
    }

   private:
    py::object ser_, value_;
  };
  py::object ser_;
};

}  // namespace pycommon
