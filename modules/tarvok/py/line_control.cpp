// LineControl: one line's serial port, the board's reset (DTR) and boot (RTS) pins, the reset
// sequences, the reset decision, the external reset command, the board status and the speed.
// The procedures are tarvok_core's (tarvok/line_control.hpp, tarvok/reset.hpp); this file adapts
// the line control, the command's args and its pyserial port to their Io interfaces. Methods
// call each other through self, so each call is an attribute lookup a test can spy on.
#include "tarvok_py.hpp"

#include "tarvok/line_control.hpp"
#include "tarvok/reset.hpp"
#include "tarvok/reset_program.hpp"
#include "pycommon/files.hpp"

#include <cxxabi.h>
#include <csignal>
#include <unistd.h>

#include <exception>
#include <memory>
#include <optional>

namespace tarvok_py {

namespace {

using pycommon::equals_int;
using pycommon::format;
using tarvok::Failure;
using tarvok::PortResult;

py::object com_open_fail(const Context& m) { return m.code("ComOpenFailErr"); }

void release_pins(py::handle ser) {
  ser.attr("dtr") = 0;
  ser.attr("rts") = 0;
}

// Texts cross to the core as UTF-8 with surrogate escapes, so a port name of any bytes comes
// back to the log unchanged.
std::string text_in(py::handle text) {
  if (!PyUnicode_Check(text.ptr()))
    throw py::type_error(format("can only concatenate str (not \"%s\") to str", py::type::of(text).attr("__name__")));
  py::object b = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape"));
  if (!b) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

py::object text_out(const std::string& s) {
  py::object t = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape"));
  if (!t) throw py::error_already_set();
  return t;
}

// The line's log under its own name, read at each line.
struct LineLog {
  const Context& m;
  py::handle self;
  void log(Level l, const std::string& t) const { m.log_self(self, l, text_out(t)); }
};

// The port's package error carries its text to the log; any other Exception is an ordinary
// failure; KeyboardInterrupt, SystemExit and C++ errors pass whatever the step.
Failure classify_failure(const Context& m, std::exception_ptr e, std::string& text) {
  pycommon::NotedError err = std::move(pycommon::caught(e).python);
  if (!err) return Failure::Interrupt;
  if (err->matches(m.g.attr("serial", "SerialException"))) {
    text = text_in(pycommon::str_of(err->value()));
    return Failure::Port;
  }
  return err->matches(PyExc_Exception) ? Failure::Other : Failure::Interrupt;
}

// The command's port (args.ser, read at each step) and the line control's pin methods on the
// port object it was handed.
class PyLine : public tarvok::AgentSpeedIo {
 public:
  PyLine(const Context& m, py::handle self, py::handle args, py::handle ser)
      : m_(m), self_(self), args_(args), ser_(ser), log_{m, self} {}

  void log(Level l, const std::string& t) override { log_.log(l, t); }
  std::string portName() override { return text_in(py::str(port().attr("port"))); }
  void releasePins() override { release_pins(port()); }
  void open() override { pycommon::call_method(port(), "open"); }
  void close() override { pycommon::call_method(port(), "close"); }
  void closeQuietly() override {
    if (pycommon::NotedError e = pycommon::python_error([&] { close(); }))
      pycommon::discard_unraisable(*e, "closing a port after an interrupted reset");
  }
  void flushInput() override { pycommon::call_method(port(), "flushInput"); }
  void flush() override { pycommon::call_method(port(), "flush"); }
  void resetPin(bool high) override { pycommon::call_method(self_, high ? "SetRstPinHigh" : "SetRstPinLow", ser_); }
  void bootPin(bool high) override { pycommon::call_method(self_, high ? "SetBootPinHigh" : "SetBootPinLow", ser_); }
  void sleep(double s) override { m_.sleep(s); }
  Failure classify(std::exception_ptr e, std::string& text) override { return classify_failure(m_, e, text); }

  std::int64_t agentSpeed() override { return pycommon::to_i64_sat(args_.attr("agbaud")); }
  void replacePort() override { args_.attr("ser") = new_port(m_, args_, args_.attr("agbaud")); }

 private:
  py::object port() { return args_.attr("ser"); }
  const Context& m_;
  py::handle self_, args_, ser_;
  LineLog log_;
};

py::object port_result(const Context& m, PortResult r) {
  return r == PortResult::Ok ? py::object(py::int_(0)) : com_open_fail(m);
}

tarvok::Policy policy_of(py::handle args) {
  py::object reset = args.attr("reset");
  if (equals_int(reset, 0)) return tarvok::Policy::Zero;
  if (equals_int(reset, 1)) return tarvok::Policy::One;
  return tarvok::Policy::Other;
}

// The decision's inputs, read from args, way and the line's board status when asked.
template <class Io>
class PyResetInputs : public Io {
 public:
  PyResetInputs(const Context& m, py::handle self, py::handle args, py::handle way)
      : m_(m), self_(self), args_(args), way_(way), log_{m, self} {}
  bool externSet() override {
    return has(args_, "externreset") && !pycommon::py_equal(args_.attr("externreset"), py::str(""));
  }
  bool forced() override { return equals_int(way_, 1); }
  tarvok::Policy policy() override { return policy_of(args_); }
  bool skip() override { return has(args_, "skipconnect") && !equals_int(args_.attr("skipconnect"), 0); }
  bool boardReset() override {
    return pycommon::py_equal(pycommon::call_method(self_, "GetBoardStatus"), m_.g.get("BoardStatusReset"));
  }
  void log(Level l, const std::string& t) override { log_.log(l, t); }
  void markReset() override { pycommon::call_method(self_, "SetBoardStatus", m_.g.get("BoardStatusReset")); }

 protected:
  const Context& m_;
  py::handle self_, args_, way_;
  LineLog log_;
};

class PyResetBoard final : public PyResetInputs<tarvok::ResetBoardIo> {
 public:
  PyResetBoard(const Context& m, py::handle self, py::handle args, py::handle ser, py::handle way)
      : PyResetInputs(m, self, args, way), ser_(ser) {}
  void runExternal() override { external_result = pycommon::call_method(self_, "ResetBoardExtern", args_, ser_, way_); }
  void runPins() override { pycommon::call_method(self_, "ResetBoardForce", args_, ser_); }
  void releasePins() override { release_pins(args_.attr("ser")); }
  py::object external_result;

 private:
  py::handle ser_;
};

// The host's signal handlers run while the line waits for its reset program, so Ctrl-C (or a
// host's own handler raising, say, a time-out) ends the wait with the handler's exception. They
// run on the interpreter's main thread only: a wait on another thread learns of the interrupt
// from the core's process-wide note (watch_host_interrupts) and ends with HostInterrupted.
// A wait on another thread never takes the interpreter's lock: an interpreter that shuts down
// meanwhile must find it outside Python.
class HostSignals final : public tarvok::ProgramWaitIo {
 public:
  explicit HostSignals(bool main) : main_(main) {}
  void checkInterrupt() override {
    if (!main_) return;
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }

 private:
  bool main_;
};

using pycommon::park_thread;

} // namespace

// Every signal whose Python handler raises KeyboardInterrupt (Ctrl-C's, and the command line's
// TERM and HUP) also ends the reset waits of the other threads. Checked before each wait: a host
// that put its own handler on the signal meanwhile replaced the chain, and a handler that does
// not raise KeyboardInterrupt is the host's to interpret.
// The interpreter's own table (_signal): the signal module's getsignal only wraps what it returns
// in an enum, which a Python handler never is, and costs more than the look itself.
void watch_host_interrupts() {
  py::module_ signal = py::module_::import("_signal");
  py::object raises = signal.attr("default_int_handler");
  for (const int sig : {SIGINT, SIGTERM, SIGHUP})
    if (pycommon::call_method(signal, "getsignal", sig).is(raises)) tarvok::chain_interrupt_signal(sig);
}

namespace {

class PyExternalReset final : public PyResetInputs<tarvok::ExternalResetIo> {
 public:
  using PyResetInputs::PyResetInputs;
  std::string command() override {
    command_ = args_.attr("externreset");
    return text_in(command_);
  }
  std::string portName() override {
    port_ = args_.attr("ser").attr("port");
    return text_in(port_);
  }
  std::string configFile() override {
    cfgfile_ = pycommon::call_object(m_.g.attr("Selvian", "GetTopCfgFile"));
    if (cfgfile_.is_none() || pycommon::py_equal(cfgfile_, py::str(""))) return std::string();
    return text_in(cfgfile_);
  }
  // The port and path reach the program as literal arguments; the wait runs without the GIL
  // and ends the program's whole group on every way out.
  int runProgram() override {
    std::string path = (cfgfile_.is_none() || pycommon::py_equal(cfgfile_, py::str(""))) ? std::string()
                                                                                         : pycommon::fs_bytes(cfgfile_);
    const std::vector<std::string> argv =
        tarvok::external_reset_argv(pycommon::fs_bytes(command_), pycommon::fs_bytes(port_), path);
    for (const std::string& a : argv)
      if (a.find('\0') != std::string::npos) throw py::value_error("embedded null byte");  // would be cut short
    watch_host_interrupts();
    py::module_ threading = py::module_::import("threading");
    py::object thread = pycommon::call_method(threading, "current_thread");
    HostSignals signals(thread.is(pycommon::call_method(threading, "main_thread")));
    // Not a scoped release: an interpreter that is shutting down ends a daemon thread inside the
    // taking of the lock (a forced unwind), which must not start in a destructor.
    const bool daemon = thread.attr("daemon").cast<bool>();
    PyThreadState* state = PyEval_SaveThread();
    int status = 0;
    std::exception_ptr failure;
    try {
      status = tarvok::run_reset_program(argv, signals);
    } catch (abi::__forced_unwind&) {
      park_thread();
    } catch (...) {
      failure = std::current_exception();
    }
    // The group is stopped. A daemon thread of an interpreter that is shutting down does not
    // come back into it: the interpreter would end it by unwinding frames that hold its objects.
    if (daemon && tarvok::host_shutting_down()) park_thread();
    pycommon::take_gil_back(state);
    if (failure) std::rethrow_exception(failure);
    return status;
  }
  int breakCode() override { return static_cast<int>(m_.code_value("DownloadBreakError")); }
  void sleep(double s) override { m_.sleep(s); }

 private:
  py::object command_, port_, cfgfile_;
};

class PyCliPort final : public tarvok::CliPortIo {
 public:
  PyCliPort(const Context& m, py::handle self, py::handle args) : args_(args), log_{m, self} {}
  void log(Level l, const std::string& t) override { log_.log(l, t); }
  bool cliMode() override { return has(args_, "cli_flag") && equals_int(args_.attr("cli_flag"), 1); }
  bool hasPortFields() override { return has(args_, "ser") && has(args_, "cli_port"); }
  bool cliPortEmpty() override { return pycommon::py_equal(args_.attr("cli_port"), py::str("")); }
  bool cliPortIsPort() override { return pycommon::py_equal(args_.attr("cli_port"), args_.attr("port")); }
  std::string movePort() override {
    py::object cli_port = args_.attr("cli_port");
    args_.attr("ser").attr("port") = cli_port;
    args_.attr("port") = cli_port;
    return text_in(py::str(args_.attr("ser").attr("port")));
  }

 private:
  py::handle args_;
  LineLog log_;
};

// ---- the hold, kept in the command's args ----------------------------------------------------

constexpr const char* kHoldAttr = "_PortHold";

struct HoldBox {
  std::string path;
  std::unique_ptr<tarvok::PortHold> hold;
};

HoldBox* hold_box(py::handle args) {
  if (!has(args, kHoldAttr)) return nullptr;
  py::object cap = args.attr(kHoldAttr);
  if (!PyCapsule_IsValid(cap.ptr(), kHoldAttr)) return nullptr;
  return static_cast<HoldBox*>(PyCapsule_GetPointer(cap.ptr(), kHoldAttr));
}

class PyHold final : public tarvok::HoldIo {
 public:
  PyHold(const Context& m, py::handle self, py::handle args) : args_(args), log_{m, self} {}
  void log(Level l, const std::string& t) override { log_.log(l, t); }
  std::string portName() override { return text_in(py::str(args_.attr("ser").attr("port"))); }
  bool takeHold(std::string& error) override {
    std::string path = pycommon::fs_bytes(args_.attr("ser").attr("port"));
    HoldBox* box = hold_box(args_);
    if (box && box->hold && box->path == path) return true;  // this command holds it already
    release_port_hold(args_);
    // opening a device may take a moment
    std::unique_ptr<tarvok::PortHold> hold = pycommon::without_gil([&] { return tarvok::PortHold::take(path, error); });
    if (!hold) return false;
    auto* made = new HoldBox{path, std::move(hold)};
    py::capsule cap(made, kHoldAttr, [](PyObject* o) {
      delete static_cast<HoldBox*>(PyCapsule_GetPointer(o, kHoldAttr));
    });
    args_.attr(kHoldAttr) = cap;
    return true;
  }

 private:
  py::handle args_;
  LineLog log_;
};

}  // namespace

bool holds_port(py::handle args) {
  HoldBox* box = hold_box(args);
  return box && box->hold;
}

void release_port_hold(py::handle args) {
  pycommon::NotedError e = pycommon::python_error([&] {
    if (HoldBox* box = hold_box(args)) box->hold.reset();
    if (has(args, kHoldAttr)) py::delattr(args, kHoldAttr);
  });
  if (e) pycommon::discard_unraisable(*e, "releasing a line's port");
}

py::object hold_line_port(const Context& m, py::handle self, py::handle args) {
  PyHold io(m, self, args);
  if (tarvok::hold_port(io) != PortResult::Ok) return com_open_fail(m);
  args.attr("ser").attr("exclusive") = false;  // the hold keeps others out; no second lock
  return py::none();
}

py::object new_serial(const Context& m, py::handle args, py::handle baud) {
  return pycommon::call_object(m.g.attr("serial", "Serial"), py::arg("port") = py::none(), py::arg("baudrate") = baud,
                               py::arg("bytesize") = 8, 
                                     py::arg("parity") = "N", py::arg("stopbits") = 1,
                                     py::arg("timeout") = args.attr("msg_waittime"),
                                     py::arg("exclusive") = !holds_port(args));
}

py::object new_port(const Context& m, py::handle args, py::handle baud) {
  py::object ser = new_serial(m, args, baud);
  ser.attr("port") = args.attr("port");
  release_pins(ser);
  return ser;
}

void bind_line_control(py::module_& mod, const Context& m) {
  py::object cls = pycommon::make_class(mod, "LineControl");

  pycommon::add_method(cls, "__init__", [](py::object self, py::object parent) {
    self.attr("BoardStatusVar") = 0;
    self.attr("ModName") = parent.attr("ModName");
  }, py::arg("self"), py::arg("parent"));

  // ---- pins: reset on DTR, boot on RTS, both inverted ----------------------------------------
  pycommon::add_method(cls, "SetDTRSignal", [](py::object, py::object ser, py::object val) {
    ser.attr("dtr") = py::bool_(!pycommon::truthy(val));
  }, py::arg("self"), py::arg("ser"), py::arg("val"));
  pycommon::add_method(cls, "SetRTSSignal", [](py::object, py::object ser, py::object val) {
    ser.attr("rts") = py::bool_(!pycommon::truthy(val));
  }, py::arg("self"), py::arg("ser"), py::arg("val"));
  struct Pin { const char* name; const char* signal; int val; };
  for (Pin p : {Pin{"SetRstPinLow", "SetDTRSignal", 0}, Pin{"SetRstPinHigh", "SetDTRSignal", 1},
                Pin{"SetBootPinLow", "SetRTSSignal", 0}, Pin{"SetBootPinHigh", "SetRTSSignal", 1}}) {
    pycommon::add_method(cls, p.name, [p](py::object self, py::object ser) { pycommon::call_method(self, p.signal, ser,
                                                                                                   p.val); },
                         py::arg("self"), py::arg("ser"));
  }

  // ---- reset sequences -----------------------------------------------------------------------
  pycommon::add_method(cls, "ResetBoardExcuteNormalMod", [m](py::object self, py::object args, py::object ser) {
    PyLine io(m, self, args, ser);
    return port_result(m, tarvok::reset_normal_mode(io));
  }, py::arg("self"), py::arg("args"), py::arg("ser"));

  pycommon::add_method(cls, "ResetBoardExcuteDetectMod", [m](py::object self, py::object args, py::object ser) {
    bool stay = has(args, "reset_detect_mod_stay_opened") && pycommon::truthy(args.attr("reset_detect_mod_stay_opened"));
    PyLine io(m, self, args, ser);
    return port_result(m, tarvok::reset_detect_mode(io, stay));
  }, py::arg("self"), py::arg("args"), py::arg("ser"));

  pycommon::add_method(cls, "ResetBoardForce", [](py::object self, py::object args, py::object ser) {
    if (!equals_int(args.attr("detect"), 0)) return pycommon::call_method(self, "ResetBoardExcuteDetectMod", args, ser);
    return pycommon::call_method(self, "ResetBoardExcuteNormalMod", args, ser);
  }, py::arg("self"), py::arg("args"), py::arg("ser"));

  // ---- reset decision ------------------------------------------------------------------------
  // _ResetRan tells the flash engine whether this call really reset the board, so it can drop
  // its agent state even when the board status was already "reset" (policy 1).
  pycommon::add_method(cls, "ResetBoard", [m](py::object self, py::object args, py::object ser, py::object way) -> py::object {
    self.attr("_ResetRan") = false;
    PyResetBoard io(m, self, args, ser, way);
    tarvok::ResetRow row = tarvok::reset_board(io);
    if (row == tarvok::ResetRow::External) return io.external_result;
    if (tarvok::row_resets_pins(row)) self.attr("_ResetRan") = true;
    return py::int_(0);
  }, py::arg("self"), py::arg("args"), py::arg("ser"), py::arg("way"));

  pycommon::add_method(cls, "ResetBoardExtern", [m](py::object self, py::object args, py::object, py::object way) {
    PyExternalReset io(m, self, args, way);
    tarvok::ExternalResult r = tarvok::reset_board_external(io);
    if (r.reset) self.attr("_ResetRan") = true;
    return r.status;
  }, py::arg("self"), py::arg("args"), py::arg("ser"), py::arg("way"));

  // ---- port, status, speed -------------------------------------------------------------------
  pycommon::add_method(cls, "OpenSer", [m](py::object self, py::object args) {
    PyLine io(m, self, args, py::none());
    return port_result(m, tarvok::open_port(io));
  }, py::arg("self"), py::arg("args"));

  pycommon::add_method(cls, "CloseSer", [](py::object, py::object args) { pycommon::call_method(args.attr("ser"),
                                                                                                "close"); },
                       py::arg("self"), py::arg("args"));

  pycommon::add_method(cls, "GetBoardStatus", [m](py::object self) {
    py::object stat = self.attr("BoardStatusVar");
    m.log_self(self, Level::Debug, format("GetBoardStatus %d", stat));
    return stat;
  }, py::arg("self"));

  pycommon::add_method(cls, "SetBoardStatus", [m](py::object self, py::object stat) {
    self.attr("BoardStatusVar") = stat;
    m.log_self(self, Level::Debug, format("SetBoardStatus %d", self.attr("BoardStatusVar")));
  }, py::arg("self"), py::arg("stat"));

  pycommon::add_method(cls, "ConfigAgentBaud", [m](py::object self, py::object args) -> py::object {
    PyLine io(m, self, args, py::none());
    std::optional<PortResult> r = tarvok::config_agent_speed(io);
    return r ? port_result(m, *r) : py::none();
  }, py::arg("self"), py::arg("args"));

  pycommon::add_method(cls, "ReCfgPortByCli", [m](py::object self, py::object args) {
    PyCliPort io(m, self, args);
    tarvok::reconfigure_cli_port(io);
  }, py::arg("self"), py::arg("args"));
}

}  // namespace tarvok_py
