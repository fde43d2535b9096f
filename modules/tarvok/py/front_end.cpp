// The host's entries: the line status accessors, do_main(cmd, cmdargs) with its commands, and
// the command line (main, _main).
//
// A line command runs one frame: its own deep copy of the master parameters completed with the
// command's fields, the line-number check, the line lookup, the line grant, the line's operation,
// the port's close and the release. The tool commands run without a line grant.
#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "tarvok/front_limits.hpp"
#include "tarvok_py.hpp"

namespace tarvok_py {

namespace {

using pycommon::equals_int;

constexpr unsigned long long kNoLine = 0xFFFFFFFFull;

void host_print(py::handle text) { pycommon::call_method(py::module_::import("builtins"), "print", text); }

py::object new_namespace(const Context& m) { return pycommon::call_object(m.g.attr("argparse", "Namespace")); }

void copy_field(py::handle to, py::handle from, const char* name) { to.attr(name) = from.attr(name); }

// The parameters of the line-command frame.
struct LineFrame {
  const char* op;                     // the line's operation
  std::vector<const char*> required;  // copied first, in order; a missing one raises
  std::vector<const char*> optional;  // copied when cmdargs has them
  const char* fail;                   // "... failed, ret=0x%08x"
  const char* except;                 // "... except, ret=0x%08x"
  const char* success;                // or nullptr
  bool value_error_to_stdout;         // burnag, detect: a ValueError only prints its text
};

// Where a command's first line, "do_main: cmd <name>", goes: the module's log, or the call's
// tag (the line commands and cfgtoxml).
enum class EntryLog { Module, Tag };

struct Command;
// A command's work after its first line.
using Handler = py::object (*)(const Context& m, const Command& c, py::handle tag, py::object cmdargs);

// A command of do_main: a line command runs the line-command frame with `frame`; the others run
// their own handler, without a line grant, and leave `frame` empty.
struct Command {
  const char* name;
  EntryLog entry;
  Handler run;
  LineFrame frame;
};

// The frame's last step, on every path past the grant: the command's port is closed (a port
// left open would outlive the command until the copy is collected, and the next command on the
// line could not open it) and its hold let go, the line's port record is cleared, and the line is
// released.
void finish_line_command(const Context& m, py::handle tag, py::handle args, py::handle line) {
  pycommon::NotedError interrupted;
  pycommon::NotedError failed = pycommon::python_error([&] {
    if (has(args, "ser")) {
      py::object ser = args.attr("ser");
      if (!ser.is_none() && pycommon::truthy(ser.attr("is_open"))) pycommon::call_method(ser, "close");
    }
  });
  if (failed) {
    pycommon::NotedError unlogged = pycommon::python_error([&] {
      pycommon::call_method(tag, "logError", pycommon::format("close port failed: %s", pycommon::str_of(failed->value())));
    });
    if (unlogged) pycommon::discard_unraisable(*unlogged, "logging a failed port close");
    if (!failed->matches(PyExc_Exception)) interrupted = std::move(failed);
  }
  release_port_hold(args);  // after the close: the port is the next command's
  if (pycommon::NotedError e = pycommon::python_error([&] { line.attr("CurPort") = py::none(); }))
    pycommon::discard_unraisable(*e, "clearing the line's port");
  pycommon::call_object(m.g.attr("tProductLine", "UnLockLine"), line);
  if (interrupted) throw *interrupted;
}

py::object run_line_command(const Context& m, const Command& c, py::handle tag, py::object cmdargs) {
  const LineFrame& f = c.frame;
  // Before a successful load (none yet, or the last one refused) there is nothing to run with:
  // a result for the host, never an error raised into it.
  if (!params_loaded(m)) {
    py::object err = m.code("FileNotExistErr");
    pycommon::call_method(tag, "logError", pycommon::format("%s failed, parameters not loaded, ret=0x%08x", c.name, err));
    return err;
  }
  py::object args = m.call("GetCopyFromPLArgs");
  for (const char* name : f.required) copy_field(args, cmdargs, name);
  py::object lineid = pycommon::index(cmdargs.attr("lineid"));  // TypeError for a non-integer
  args.attr("LineId") = lineid;
  for (const char* name : f.optional)
    if (has(cmdargs, name)) copy_field(args, cmdargs, name);
  m.call("GetCopyFromCmdArgs", args, cmdargs);

  auto refuse = [&](const char* name) {
    py::object err = m.code(name);
    pycommon::call_method(tag, "logError", pycommon::format(f.fail, err));
    return err;
  };
  // Negative numbers are refused like numbers past the configured lines.
  if (pycommon::py_compare(lineid, py::int_(0), Py_LT) ||
      pycommon::py_compare(lineid, args.attr("lineconfig").attr("linenum"), Py_GE))
    return refuse("LineNoNumError");
  py::object pl = m.g.get("tProductLine");
  py::object line = pycommon::call_method(pl, "GetLineById", args.attr("LineId"));
  if (line.is_none()) return refuse("LineNotExistError");
  if (!equals_int(pycommon::call_method(pl, "TryLockLine", line), 0)) return refuse("LineBusyError");

  py::object ret = py::int_(0);
  pycommon::NotedError e = pycommon::python_error([&] {
    ret = pycommon::call_method(line, f.op, args);
    if (!equals_int(ret, 0))
      pycommon::call_method(tag, "logError", pycommon::format(f.fail, ret));
    else if (f.success)
      pycommon::call_method(tag, "log", py::str(f.success));
  });
  if (e && !e->matches(PyExc_Exception)) {
    // KeyboardInterrupt, SystemExit: the host gets it after the port is closed and the line freed.
    finish_line_command(m, tag, args, line);
    throw *e;
  }
  if (e && f.value_error_to_stdout && e->matches(PyExc_ValueError)) {
    host_print(pycommon::str_of(e->value()));
  } else if (e) {
    ret = m.code("LineExceptError");
    pycommon::call_method(tag, "logError", pycommon::format(f.except, ret));
  }
  finish_line_command(m, tag, args, line);
  return ret;
}

// The parameter load: the reload and the table build in one hold of tGlobalLock, so no
// command's copy sees the new parameters with the old image records.
py::object cmd_loadpara(const Context& m, const Command&, py::handle, py::object cmdargs) {
  py::object args = new_namespace(m);
  if (has(cmdargs, "mului_async_load_en") && equals_int(cmdargs.attr("mului_async_load_en"), 1)) {
    m.log_mod(Level::Log, py::str("Async para load enable"));
    args.attr("mului_async_load_en") = 1;
  }
  LockGuard lock(m.g.get("tGlobalLock"));
  py::object ret = load_para_locked(m, args);
  if (!equals_int(ret, 0)) return ret;
  m.call("InitLoadImgInfo", args);
  cmdargs.attr("lineconfig") = pycommon::call_object(m.g.attr("copy", "deepcopy"), args.attr("lineconfig"));
  cmdargs.attr("detect") = args.attr("detect");
  return ret;
}

py::object cmd_efusedump(const Context& m, const Command&, py::handle tag, py::object cmdargs) {
  py::object args = m.call("GetCopyFromPLArgs");
  copy_field(args, cmdargs, "efusebin");
  args.attr("LineId") = pycommon::index(cmdargs.attr("lineid"));
  py::object line = pycommon::call_object(m.g.attr("tProductLine", "GetLineById"), args.attr("LineId"));
  if (line.is_none()) {
    py::object err = m.code("LineNotExistError");
    pycommon::call_method(tag, "logError", pycommon::format("efusedump failed, ret=0x%08x", err));
    return err;
  }
  py::object ret = pycommon::call_method(line, "EfuseDump", args);
  if (!equals_int(ret, 0)) m.log_mod(Level::Error, pycommon::format("efusedump failed, ret=0x%08x", ret));
  return ret;
}

py::object cmd_genkey(const Context& m, const Command&, py::handle, py::object cmdargs) {
  py::object args = m.call("GetCopyFromPLArgs");
  if (equals_int(args.attr("use_key_union"), 1)) {
    args.attr("gkeyfile") = cmdargs.attr("privkeyfile");
  } else {
    args.attr("gpubkeyfile") = cmdargs.attr("pubkeyfile");
    args.attr("gprivkeyfile") = cmdargs.attr("privkeyfile");
  }
  py::object ret = m.call("genkey", args);
  if (!equals_int(ret, 0)) m.log_mod(Level::Error, pycommon::format("genkey failed, ret=0x%08x", ret));
  return ret;
}

// The copy of the key-source and XML tools: the line number, the command-line fields, then
// the tool's two file names.
py::object line_tool_args(const Context& m, py::object cmdargs, const char* first, const char* second) {
  py::object args = m.call("GetCopyFromPLArgs");
  args.attr("LineId") = cmdargs.attr("lineid");
  m.call("GetCopyFromCmdArgs", args, cmdargs);
  copy_field(args, cmdargs, first);
  copy_field(args, cmdargs, second);
  return args;
}

py::object cmd_genkeycsrc(const Context& m, const Command&, py::handle, py::object cmdargs) {
  py::object args = line_tool_args(m, cmdargs, "input", "output");
  py::object ret = m.call("genkeycsrc", args);
  if (!equals_int(ret, 0)) host_print(pycommon::format("genkeycsrc failed, ret=0x%08x", ret));
  return ret;
}

// The image-type commands: a copy with imgtype and the command-line fields.
py::object image_args(const Context& m, py::object cmdargs) {
  py::object args = m.call("GetCopyFromPLArgs");
  copy_field(args, cmdargs, "imgtype");
  m.call("GetCopyFromCmdArgs", args, cmdargs);
  return args;
}

py::object cmd_genimghd(const Context& m, const Command&, py::handle, py::object cmdargs) {
  py::object args = image_args(m, cmdargs);
  py::object ret = m.call("genimghd", args);  // takes the image lock itself
  if (!equals_int(ret, 0)) m.log_mod(Level::Error, pycommon::format("genimghd failed, ret=0x%08x", ret));
  return ret;
}

py::object cmd_getimginfo(const Context& m, const Command&, py::handle, py::object cmdargs) {
  py::object args = image_args(m, cmdargs);
  py::object imginfo = m.call("GetGLImgInfoByType", args.attr("imgtype"));
  if (imginfo.is_none()) {
    m.log_mod(Level::Error, pycommon::format("genimghd: GetGLImgInfoByType fail, args.imgtype=%s", args.attr("imgtype")));
    return m.code("UnknownImageError");
  }
  m.log_mod(Level::Log, pycommon::format("imginfo.imghd.burnaddr %x", imginfo.attr("imghd").attr("imgbody").attr("burnaddr")));
  m.log_mod(Level::Log, pycommon::format("imginfo.burnaddr %x", imginfo.attr("burnaddr")));
  cmdargs.attr("imginfo") = imginfo;
  return py::int_(0);
}

py::object cmd_efusegen(const Context& m, const Command&, py::handle, py::object cmdargs) {
  py::object args = new_namespace(m);
  for (const char* f : {"xsdfile", "xmlfile", "outfile"}) copy_field(args, cmdargs, f);
  py::object ret = m.call("efusegen", args);
  if (!equals_int(ret, 0)) m.log_mod(Level::Error, pycommon::format("efusegen failed, ret=0x%08x", ret));
  return ret;
}

py::object cmd_setcfgfile(const Context& m, const Command&, py::handle, py::object cmdargs) {
  py::object ret = m.call("SetTopCfgFile", cmdargs.attr("cfgfile"));
  return equals_int(ret, 0) ? py::object(py::int_(0)) : ret;
}

// The conversion's result is returned and a failure logged: a failed conversion is no success.
py::object cmd_cfgtoxml(const Context& m, const Command&, py::handle tag, py::object cmdargs) {
  py::object args = line_tool_args(m, cmdargs, "xsdfile", "xmlfile");
  py::object ret = m.call("cfgtoxml", args);
  if (!equals_int(ret, 0)) pycommon::call_method(tag, "logError", pycommon::format("cfgtoxml failed, ret=0x%08x", ret));
  return ret;
}

// str(name), cut to kLoggedCommandNameMax characters with the full length noted.
py::object logged_name(py::handle name) {
  py::str text(name);
  const std::size_t n = py::len(text);
  if (n <= tarvok::kLoggedCommandNameMax) return std::move(text);
  PyObject* head = PySequence_GetSlice(text.ptr(), 0, static_cast<Py_ssize_t>(tarvok::kLoggedCommandNameMax));
  if (!head) throw py::error_already_set();
  return pycommon::format("%s... (%d characters)", py::reinterpret_steal<py::object>(head), n);
}

// The commands in the order cmd is compared with them.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"loadpara", EntryLog::Module, cmd_loadpara, {}},
      {"burn", EntryLog::Tag, run_line_command,
       {"Burn", {}, {}, "burn failed, ret=0x%08x", "burn except, ret=0x%08x", nullptr, false}},
      {"burnone", EntryLog::Tag, run_line_command,
       {"BurnOne", {"imgtype"}, {}, "burn failed, ret=0x%08x", "burn except, ret=0x%08x", nullptr, false}},
      {"burnag", EntryLog::Tag, run_line_command,
       {"BurnAg", {}, {}, "burn failed, ret=0x%08x", "burn except, ret=0x%08x", nullptr, true}},
      {"detect", EntryLog::Tag, run_line_command,
       {"IdleSyncDetect", {}, {}, "detect failed, ret=0x%08x", "detect except, ret=0x%08x", nullptr, true}},
      {"efuseread", EntryLog::Tag, run_line_command,
       {"EfuseRead", {"efuserbf"}, {}, "efuseread failed, ret=0x%08x", "efuseread except, ret=0x%08x", nullptr,
        false}},
      {"efuseburn", EntryLog::Tag, run_line_command,
       {"EfuseBurn", {"efusebin"}, {}, "efuseburn failed, ret=0x%08x", "efuseburn except, ret=0x%08x", nullptr,
        false}},
      {"efusedump", EntryLog::Module, cmd_efusedump, {}},
      {"genkey", EntryLog::Module, cmd_genkey, {}},
      {"genkeycsrc", EntryLog::Module, cmd_genkeycsrc, {}},
      {"genimghd", EntryLog::Module, cmd_genimghd, {}},
      {"efusegen", EntryLog::Module, cmd_efusegen, {}},
      {"memread", EntryLog::Tag, run_line_command,
       {"MemRead", {"memaddr", "memlen", "memrbf"}, {"flhstep64k"}, "memread failed, ret=0x%08x",
        "memread except, ret=0x%08x", "memread finish", false}},
      {"memwrite", EntryLog::Tag, run_line_command,
       {"MemWrite", {"memaddr", "wrdata", "memwrf"}, {}, "memwrite failed, ret=0x%08x", "memwrite except, ret=0x%08x",
        "memwrite finish", false}},
      {"flasherase", EntryLog::Tag, run_line_command,
       {"FlashErase", {"memaddr", "memlen"}, {}, "flasherase failed, ret=0x%08x", "flasherase except, ret=0x%08x",
        "flasherase finish", false}},
      {"getimginfo", EntryLog::Module, cmd_getimginfo, {}},
      {"setcfgfile", EntryLog::Module, cmd_setcfgfile, {}},
      {"sysreset", EntryLog::Tag, run_line_command,
       {"SysReset", {}, {}, "sysreset failed, ret=0x%08x", "sysreset except, ret=0x%08x", "sysreset finish", false}},
      {"cfgtoxml", EntryLog::Tag, cmd_cfgtoxml, {}},
  };
  return table;
}

py::object do_main(const Context& m, py::object cmd, py::object cmdargs) {
  if (!has(cmdargs, "lineid")) cmdargs.attr("lineid") = py::int_(kNoLine);
  py::object tag = pycommon::call_object(m.g.get("TopThreadMsg"), m.g.get("ModName"), cmdargs.attr("lineid"));
  for (const Command& c : commands()) {
    if (!pycommon::py_equal(cmd, py::str(c.name))) continue;
    py::str entry(std::string("do_main: cmd ") + c.name);
    if (c.entry == EntryLog::Tag)
      pycommon::call_method(tag, "log", entry);
    else
      m.log_mod(Level::Log, entry);
    return c.run(m, c, tag, cmdargs);
  }
  // An unknown command is an error, never a silent success; its name is quoted cut short.
  m.log_mod(Level::Error, pycommon::format("do_main: unknown cmd %s", logged_name(cmd)));
  return m.code("CmdParaError");
}

}  // namespace

void bind_line_status(py::module_& mod, const Context& m) {
  // In the order of the module's namespace; each forwards to the product line's method.
  struct Forward {
    const char* name;
    const char* method;
    bool image;  // takes the image index too
  };
  for (Forward f : {Forward{"GetLineATResetRsp", "GetLineATResetRsp", false},
                    Forward{"GetLineDetStat", "GetLineDetStat", false}, Forward{"GetLineDldStat", "GetLineDldStat", true},
                    Forward{"GetLineDldErrV", "GetLineDldErrV", true}, Forward{"GetDLDProcSize", "GetLineDldProcSize", false},
                    Forward{"GetDLDTotalSize", "GetLineDldTotalSize", false},
                    Forward{"GetBatchDLDTotalSize", "GetLineBatchDldTotalSize", false}}) {
    if (f.image)
      pycommon::add_function(mod, f.name, [m, f](py::object lineid, py::object idx) {
        return pycommon::call_object(m.g.attr("tProductLine", f.method), lineid, idx);
      }, py::arg("lineid"), py::arg("idx"));
    else
      pycommon::add_function(mod, f.name, [m, f](py::object lineid) { return pycommon::call_object(m.g.attr("tProductLine", f.method), lineid); },
                             py::arg("lineid"));
  }
}

void bind_front_end(py::module_& mod, const Context& m) {
  pycommon::add_function(mod, "do_main", [m](py::object cmd, py::object cmdargs) { return do_main(m, cmd, cmdargs); },
                         py::arg("cmd"), py::arg("cmdargs"));
  bind_command_line(mod, m);
}

}  // namespace tarvok_py
