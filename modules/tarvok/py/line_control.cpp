// LineControl: one line's serial port, the board's reset (DTR) and boot (RTS) pins, the reset
// sequences, the reset decision, the external reset command, the board status and the speed.
// Methods call each other through self, so each call is an attribute lookup a test can spy on.
#include "tarvok_py.hpp"

#include "tarvok/reset.hpp"

namespace tarvok_py {

namespace {

using pycommon::equals_int;
using pycommon::format;

py::object com_open_fail(const Context& m) { return m.code("ComOpenFailErr"); }

void release_pins(py::handle ser) {
  ser.attr("dtr") = 0;
  ser.attr("rts") = 0;
}

bool is_serial_error(const Context& m, py::error_already_set& e) {
  return e.matches(m.g.attr("serial", "SerialException"));
}

// The two lines every failed open writes; with an error, the critical line carries its text.
void log_open_failure(const Context& m, py::handle self, py::handle args, py::error_already_set* e) {
  m.log_self(self, Level::Debug, format("args.ser.port :%s", args.attr("ser").attr("port")));
  if (e)
    m.log_self(self, Level::Critical, format("\n A fatal error occurred: %s", py::str(e->value())));
  else
    m.log_self(self, Level::Critical, "\n A fatal error occurred");
}

// Opens args.ser with both pins released: None on success, else ComOpenFailErr after the two
// failure lines. Only the port package's error is caught.
py::object open_released(const Context& m, py::handle self, py::handle args) {
  try {
    py::object ser = args.attr("ser");
    release_pins(ser);
    ser.attr("open")();
  } catch (py::error_already_set& e) {
    if (!is_serial_error(m, e)) throw;
    log_open_failure(m, self, args, &e);
    return com_open_fail(m);
  }
  return py::none();
}

// Runs a pulse block. An Exception gives the fail line, the port closed and ComOpenFailErr;
// KeyboardInterrupt and SystemExit close the port and propagate.
template <class Pulse>
py::object pulse_block(const Context& m, py::handle self, py::handle args, const char* fail_text, Pulse&& pulse) {
  try {
    pulse();
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_Exception)) {
      m.log_self(self, Level::Log, fail_text);
      args.attr("ser").attr("close")();
      return com_open_fail(m);
    }
    try {
      args.attr("ser").attr("close")();
    } catch (py::error_already_set& e2) {
      e2.discard_as_unraisable("closing a port after an interrupted reset");
    }
    throw;
  }
  return py::none();
}

tarvok::Policy policy_of(py::handle args) {
  py::object reset = args.attr("reset");
  if (equals_int(reset, 0)) return tarvok::Policy::Zero;
  if (equals_int(reset, 1)) return tarvok::Policy::One;
  return tarvok::Policy::Other;
}

bool skip_of(py::handle args) { return has(args, "skipconnect") && !equals_int(args.attr("skipconnect"), 0); }

tarvok::ResetInputs inputs(const Context& m, py::handle self, py::handle args, py::handle way) {
  tarvok::ResetInputs in;
  in.extern_set = [args] {
    return has(args, "externreset") && !pycommon::py_equal(args.attr("externreset"), py::str(""));
  };
  in.forced = [way] { return equals_int(way, 1); };
  in.policy = [args] { return policy_of(args); };
  in.skip = [args] { return skip_of(args); };
  in.board_reset = [m, self] { return pycommon::py_equal(self.attr("GetBoardStatus")(), m.g.get("BoardStatusReset")); };
  return in;
}

std::string fs_bytes(const Context& m, py::handle text) {
  py::object b = m.g.attr("os", "fsencode")(text);
  return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

// Runs the external reset program with the port and path as literal arguments and returns its
// status as a shell reports it. The wait happens inside subprocess, without the GIL.
int run_external(const Context& m, py::handle command, py::handle port, py::handle cfgfile) {
  std::string path = cfgfile.is_none() ? std::string() : fs_bytes(m, cfgfile);
  std::vector<std::string> argv = tarvok::external_reset_argv(fs_bytes(m, command), fs_bytes(m, port), path);
  py::list pyargv;
  for (const std::string& a : argv) pyargv.append(py::bytes(a));
  py::object subprocess = py::module_::import("subprocess");
  try {
    py::object done = subprocess.attr("run")(pyargv);
    return tarvok::external_reset_status(done.attr("returncode").cast<int>());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    return tarvok::kShellNotStarted;
  }
}

}  // namespace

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
    pycommon::add_method(cls, p.name, [p](py::object self, py::object ser) { self.attr(p.signal)(ser, p.val); },
                         py::arg("self"), py::arg("ser"));
  }

  // ---- reset sequences -----------------------------------------------------------------------
  pycommon::add_method(cls, "ResetBoardExcuteNormalMod", [m](py::object self, py::object args, py::object ser) -> py::object {
    py::object failed = open_released(m, self, args);
    if (!failed.is_none()) return failed;
    failed = pulse_block(m, self, args, "ResetBoard(Normal Mod) fail", [&] {
      self.attr("SetRstPinLow")(ser);
      self.attr("SetBootPinLow")(ser);
      pycommon::sleep_via_time(m.g, 0.5);
      self.attr("SetRstPinHigh")(ser);
      pycommon::sleep_via_time(m.g, 0.5);
      self.attr("SetBootPinHigh")(ser);
      args.attr("ser").attr("flushInput")();
      args.attr("ser").attr("flush")();
      m.log_self(self, Level::Log, "ResetBoard(Normal Mod) finish");
    });
    if (!failed.is_none()) return failed;
    args.attr("ser").attr("close")();
    release_pins(args.attr("ser"));
    return py::int_(0);
  }, py::arg("self"), py::arg("args"), py::arg("ser"));

  pycommon::add_method(cls, "ResetBoardExcuteDetectMod", [m](py::object self, py::object args, py::object ser) -> py::object {
    py::object stay = has(args, "reset_detect_mod_stay_opened") ? args.attr("reset_detect_mod_stay_opened")
                                                                : py::object(py::int_(0));
    py::object failed = open_released(m, self, args);
    if (!failed.is_none()) return failed;
    failed = pulse_block(m, self, args, "ResetBoard(Reset Pin) fail", [&] {
      self.attr("SetRstPinLow")(ser);
      pycommon::sleep_via_time(m.g, 0.1);
      self.attr("SetRstPinHigh")(ser);
      args.attr("ser").attr("flushInput")();
      args.attr("ser").attr("flush")();
      m.log_self(self, Level::Log, "ResetBoard(Reset Pin) finish");
    });
    if (!failed.is_none()) return failed;
    if (pycommon::truthy(stay))
      m.log_self(self, Level::Log, "ResetBoard(Reset Pin) ser stay open");
    else
      args.attr("ser").attr("close")();
    release_pins(args.attr("ser"));
    return py::int_(0);
  }, py::arg("self"), py::arg("args"), py::arg("ser"));

  pycommon::add_method(cls, "ResetBoardForce", [](py::object self, py::object args, py::object ser) {
    if (!equals_int(args.attr("detect"), 0)) return self.attr("ResetBoardExcuteDetectMod")(args, ser);
    return self.attr("ResetBoardExcuteNormalMod")(args, ser);
  }, py::arg("self"), py::arg("args"), py::arg("ser"));

  // ---- reset decision ------------------------------------------------------------------------
  // _ResetRan tells the flash engine whether this call really reset the board, so it can drop
  // its agent state even when the board status was already "reset" (policy 1).
  pycommon::add_method(cls, "ResetBoard", [m](py::object self, py::object args, py::object ser, py::object way) -> py::object {
    self.attr("_ResetRan") = false;
    using tarvok::ResetRow;
    ResetRow row = tarvok::decide_reset(inputs(m, self, args, way));
    switch (row) {
      case ResetRow::External: {
        py::object ret = self.attr("ResetBoardExtern")(args, ser, way);
        release_pins(args.attr("ser"));
        return ret;
      }
      case ResetRow::SkipStraight:
        m.log_self(self, Level::Log, "ResetBoard skip for straight download");
        return py::int_(0);
      case ResetRow::AlreadyReset:
        return py::int_(0);
      case ResetRow::NoReset:
        m.log_self(self, Level::Log, "ResetBoard skip for straight download");
        release_pins(args.attr("ser"));
        return py::int_(0);
      case ResetRow::Forced:
      case ResetRow::ResetOnce:
      case ResetRow::ResetAlways:
        break;
    }
    self.attr("ResetBoardForce")(args, ser);  // a failed sequence shows only in its own log lines
    self.attr("SetBoardStatus")(m.g.get("BoardStatusReset"));
    self.attr("_ResetRan") = true;
    return py::int_(0);
  }, py::arg("self"), py::arg("args"), py::arg("ser"), py::arg("way"));

  pycommon::add_method(cls, "ResetBoardExtern", [m](py::object self, py::object args, py::object ser, py::object way) -> py::object {
    (void)ser;
    py::object command = args.attr("externreset");
    py::object port = args.attr("ser").attr("port");
    py::object cfgfile = m.g.attr("Selvian", "GetTopCfgFile")();
    bool with_cfg = !cfgfile.is_none() && !pycommon::py_equal(cfgfile, py::str(""));
    // The logged command line; joining also refuses a port or command that is not text.
    py::object execmd = command + py::str(" --portnum ") + port;
    if (with_cfg) execmd = execmd + py::str(" --cfgfile ") + cfgfile;

    using tarvok::ExternAction;
    ExternAction action = tarvok::decide_external(inputs(m, self, args, way));
    switch (action) {
      case ExternAction::SkipStraight:
        m.log_self(self, Level::Log, "ResetBoard skip for straight download");
        return py::int_(0);
      case ExternAction::AlreadyReset:
        return py::int_(0);
      case ExternAction::SkipPolicy:
        m.log_self(self, Level::Log, "ResetBoardExtern skip for straight download");
        return py::int_(0);
      case ExternAction::RunForced:
        m.log_self(self, Level::Log, "ResetBoardExtern start");
        m.log_self(self, Level::Log, format("ResetBoardExtern:%s ", execmd));
        break;
      case ExternAction::RunPolicy:
        m.log_self(self, Level::Log, "ResetBoardExtern start");
        m.log_self(self, Level::Debug, format("%s ", execmd));
        break;
    }
    int ret = run_external(m, command, port, with_cfg ? cfgfile : py::none());
    pycommon::sleep_via_time(m.g, 0.5);
    if (ret != 0) {
      m.log_self(self, Level::Error, format("ResetBoardExtern failed, ret = %d", ret));
      return py::int_(ret);
    }
    m.log_self(self, Level::Log, "ResetBoardExtern finish");
    self.attr("SetBoardStatus")(m.g.get("BoardStatusReset"));
    self.attr("_ResetRan") = true;
    return py::int_(0);
  }, py::arg("self"), py::arg("args"), py::arg("ser"), py::arg("way"));

  // ---- port, status, speed -------------------------------------------------------------------
  pycommon::add_method(cls, "OpenSer", [m](py::object self, py::object args) -> py::object {
    try {
      py::object ser = args.attr("ser");
      release_pins(ser);
      m.log_self(self, Level::Log, format("args.ser.port :%s", ser.attr("port")));
      ser.attr("open")();
      ser.attr("flushInput")();
      ser.attr("flush")();
      return py::int_(0);
    } catch (py::error_already_set& e) {
      if (is_serial_error(m, e)) {
        log_open_failure(m, self, args, &e);
      } else if (e.matches(PyExc_Exception)) {
        log_open_failure(m, self, args, nullptr);
      } else {
        throw;
      }
      return com_open_fail(m);
    }
  }, py::arg("self"), py::arg("args"));

  pycommon::add_method(cls, "CloseSer", [](py::object, py::object args) { args.attr("ser").attr("close")(); },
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
    if (equals_int(args.attr("agbaud"), 0)) return py::none();
    args.attr("ser").attr("close")();
    // Exclusive: no second command (a command-line port, a listing) can share the device.
    args.attr("ser") = m.g.attr("serial", "Serial")(py::arg("port") = py::none(), py::arg("baudrate") = args.attr("agbaud"),
                                                   py::arg("bytesize") = 8, py::arg("parity") = "N",
                                                   py::arg("stopbits") = 1, py::arg("timeout") = args.attr("msg_waittime"),
                                                   py::arg("exclusive") = true);
    py::object ser = args.attr("ser");
    ser.attr("port") = args.attr("port");
    release_pins(ser);
    m.log_self(self, Level::Log, format("agbaud: %d", args.attr("agbaud")));
    try {
      ser.attr("open")();
      return py::int_(0);
    } catch (py::error_already_set& e) {
      if (!is_serial_error(m, e)) throw;
      log_open_failure(m, self, args, &e);
      return com_open_fail(m);
    }
  }, py::arg("self"), py::arg("args"));

  pycommon::add_method(cls, "ReCfgPortByCli", [m](py::object self, py::object args) {
    if (!has(args, "cli_flag") || !equals_int(args.attr("cli_flag"), 1)) return;
    if (has(args, "ser") && has(args, "cli_port")) {
      py::object cli_port = args.attr("cli_port");
      if (pycommon::py_equal(cli_port, py::str(""))) return;
      if (!pycommon::py_equal(cli_port, args.attr("port"))) {
        args.attr("ser").attr("port") = cli_port;
        args.attr("port") = cli_port;
        m.log_self(self, Level::Debug, format("ReCfgPortByCli args.ser.port :%s", args.attr("ser").attr("port")));
      }
      return;
    }
    m.log_self(self, Level::Error, "ReCfgPortByCli error, ser not valid ");
  }, py::arg("self"), py::arg("args"));
}

}  // namespace tarvok_py
