// The host's entries: the line status accessors, do_main(cmd, cmdargs) with its commands, and
// the command line (main, _main).
//
// A line command runs one frame: its own deep copy of the master parameters completed with the
// command's fields, the line-number check, the line lookup, the line grant, the line's operation,
// the port's close and the release. The tool commands run without a line grant.
#include <Python.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarvok_py.hpp"

namespace tarvok_py {

namespace {

using pycommon::equals_int;

constexpr unsigned long long kNoLine = 0xFFFFFFFFull;

void mlog(const Globals& g, const char* method, py::handle text) { pycommon::log_mod(g, method, text); }

py::object code(const Globals& g, const char* name) { return pycommon::halvreth(g, name); }

void host_print(py::handle text) { py::module_::import("builtins").attr("print")(text); }

py::object new_namespace(const Globals& g) { return g.attr("argparse", "Namespace")(); }

void copy_field(py::handle to, py::handle from, const char* name) { to.attr(name) = from.attr(name); }

// A line command as the frame runs it.
struct LineCommand {
  const char* name;                   // the command text
  const char* op;                     // the line's operation
  std::vector<const char*> required;  // copied first, in order; a missing one raises
  std::vector<const char*> optional;  // copied when cmdargs has them
  const char* fail;                   // "... failed, ret=0x%08x"
  const char* except;                 // "... except, ret=0x%08x"
  const char* success;                // or nullptr
  bool value_error_to_stdout;         // burnag, detect: a ValueError only prints its text
};

const std::vector<LineCommand>& line_commands() {
  static const std::vector<LineCommand> table = {
      {"burn", "Burn", {}, {}, "burn failed, ret=0x%08x", "burn except, ret=0x%08x", nullptr, false},
      {"burnone", "BurnOne", {"imgtype"}, {}, "burn failed, ret=0x%08x", "burn except, ret=0x%08x", nullptr, false},
      {"burnag", "BurnAg", {}, {}, "burn failed, ret=0x%08x", "burn except, ret=0x%08x", nullptr, true},
      {"detect", "IdleSyncDetect", {}, {}, "detect failed, ret=0x%08x", "detect except, ret=0x%08x", nullptr, true},
      {"efuseread", "EfuseRead", {"efuserbf"}, {}, "efuseread failed, ret=0x%08x", "efuseread except, ret=0x%08x",
       nullptr, false},
      {"efuseburn", "EfuseBurn", {"efusebin"}, {}, "efuseburn failed, ret=0x%08x", "efuseburn except, ret=0x%08x",
       nullptr, false},
      {"memread", "MemRead", {"memaddr", "memlen", "memrbf"}, {"flhstep64k"}, "memread failed, ret=0x%08x",
       "memread except, ret=0x%08x", "memread finish", false},
      {"memwrite", "MemWrite", {"memaddr", "wrdata", "memwrf"}, {}, "memwrite failed, ret=0x%08x",
       "memwrite except, ret=0x%08x", "memwrite finish", false},
      {"flasherase", "FlashErase", {"memaddr", "memlen"}, {}, "flasherase failed, ret=0x%08x",
       "flasherase except, ret=0x%08x", "flasherase finish", false},
      {"sysreset", "SysReset", {}, {}, "sysreset failed, ret=0x%08x", "sysreset except, ret=0x%08x", "sysreset finish",
       false},
  };
  return table;
}

// The frame's last step, on every path past the grant: the command's port is closed (a port
// left open would outlive the command until the copy is collected, and the next command on the
// line could not open it), the line's port record is cleared, and the line is released.
void finish_line_command(const Globals& g, py::handle tag, py::handle args, py::handle line) {
  std::optional<py::error_already_set> interrupted;
  try {
    if (has(args, "ser")) {
      py::object ser = args.attr("ser");
      if (!ser.is_none() && pycommon::truthy(ser.attr("is_open"))) ser.attr("close")();
    }
  } catch (py::error_already_set& e) {
    try {
      tag.attr("logError")(pycommon::format("close port failed: %s", py::str(e.value())));
    } catch (py::error_already_set& e2) {
      e2.discard_as_unraisable("logging a failed port close");
    }
    if (!e.matches(PyExc_Exception)) interrupted = std::move(e);
  }
  try {
    line.attr("CurPort") = py::none();
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("clearing the line's port");
  }
  g.attr("tProductLine", "UnLockLine")(line);
  if (interrupted) throw *interrupted;
}

py::object run_line_command(const Globals& g, const LineCommand& c, py::handle tag, py::object cmdargs) {
  tag.attr("log")(pycommon::format("do_main: cmd %s", c.name));
  py::object args = call(g, "GetCopyFromPLArgs");
  for (const char* f : c.required) copy_field(args, cmdargs, f);
  py::object lineid = pycommon::index(cmdargs.attr("lineid"));  // TypeError for a non-integer
  args.attr("LineId") = lineid;
  for (const char* f : c.optional)
    if (has(cmdargs, f)) copy_field(args, cmdargs, f);
  call(g, "GetCopyFromCmdArgs", args, cmdargs);

  auto refuse = [&](const char* name) {
    py::object err = code(g, name);
    tag.attr("logError")(pycommon::format(c.fail, err));
    return err;
  };
  // Negative numbers are refused like numbers past the configured lines.
  if (pycommon::py_compare(lineid, py::int_(0), Py_LT) ||
      pycommon::py_compare(lineid, args.attr("lineconfig").attr("linenum"), Py_GE))
    return refuse("LineNoNumError");
  py::object pl = g.get("tProductLine");
  py::object line = pl.attr("GetLineById")(args.attr("LineId"));
  if (line.is_none()) return refuse("LineNotExistError");
  if (!equals_int(pl.attr("TryLockLine")(line), 0)) return refuse("LineBusyError");

  py::object ret = py::int_(0);
  try {
    ret = line.attr(c.op)(args);
    if (!equals_int(ret, 0))
      tag.attr("logError")(pycommon::format(c.fail, ret));
    else if (c.success)
      tag.attr("log")(py::str(c.success));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) {
      // KeyboardInterrupt, SystemExit: the host gets it after the port is closed and the line freed.
      finish_line_command(g, tag, args, line);
      throw;
    }
    if (c.value_error_to_stdout && e.matches(PyExc_ValueError)) {
      host_print(py::str(e.value()));
    } else {
      ret = code(g, "LineExceptError");
      tag.attr("logError")(pycommon::format(c.except, ret));
    }
  }
  finish_line_command(g, tag, args, line);
  return ret;
}

// The parameter load: the reload and the table build in one hold of tGlobalLock, so no
// command's copy sees the new parameters with the old image records.
py::object cmd_loadpara(const Globals& g, py::object cmdargs) {
  mlog(g, "log", py::str("do_main: cmd loadpara"));
  py::object args = new_namespace(g);
  if (has(cmdargs, "mului_async_load_en") && equals_int(cmdargs.attr("mului_async_load_en"), 1)) {
    mlog(g, "log", py::str("Async para load enable"));
    args.attr("mului_async_load_en") = 1;
  }
  LockGuard lock(g.get("tGlobalLock"));
  py::object ret = load_para_locked(g, args);
  if (!equals_int(ret, 0)) return ret;
  call(g, "InitLoadImgInfo", args);
  cmdargs.attr("lineconfig") = g.attr("copy", "deepcopy")(args.attr("lineconfig"));
  cmdargs.attr("detect") = args.attr("detect");
  return ret;
}

py::object cmd_efusedump(const Globals& g, py::handle tag, py::object cmdargs) {
  mlog(g, "log", py::str("do_main: cmd efusedump"));
  py::object args = call(g, "GetCopyFromPLArgs");
  copy_field(args, cmdargs, "efusebin");
  args.attr("LineId") = pycommon::index(cmdargs.attr("lineid"));
  py::object line = g.attr("tProductLine", "GetLineById")(args.attr("LineId"));
  if (line.is_none()) {
    py::object err = code(g, "LineNotExistError");
    tag.attr("logError")(pycommon::format("efusedump failed, ret=0x%08x", err));
    return err;
  }
  py::object ret = line.attr("EfuseDump")(args);
  if (!equals_int(ret, 0)) mlog(g, "logError", pycommon::format("efusedump failed, ret=0x%08x", ret));
  return ret;
}

py::object cmd_genkey(const Globals& g, py::object cmdargs) {
  mlog(g, "log", py::str("do_main: cmd genkey"));
  py::object args = call(g, "GetCopyFromPLArgs");
  if (equals_int(args.attr("use_key_union"), 1)) {
    args.attr("gkeyfile") = cmdargs.attr("privkeyfile");
  } else {
    args.attr("gpubkeyfile") = cmdargs.attr("pubkeyfile");
    args.attr("gprivkeyfile") = cmdargs.attr("privkeyfile");
  }
  py::object ret = call(g, "genkey", args);
  if (!equals_int(ret, 0)) mlog(g, "logError", pycommon::format("genkey failed, ret=0x%08x", ret));
  return ret;
}

// The copy of the key-source and XML tools: the line number, the command-line fields, then
// the tool's two file names.
py::object line_tool_args(const Globals& g, py::object cmdargs, const char* first, const char* second) {
  py::object args = call(g, "GetCopyFromPLArgs");
  args.attr("LineId") = cmdargs.attr("lineid");
  call(g, "GetCopyFromCmdArgs", args, cmdargs);
  copy_field(args, cmdargs, first);
  copy_field(args, cmdargs, second);
  return args;
}

py::object cmd_genkeycsrc(const Globals& g, py::object cmdargs) {
  mlog(g, "log", py::str("do_main: cmd genkeycsrc"));
  py::object args = line_tool_args(g, cmdargs, "input", "output");
  py::object ret = call(g, "genkeycsrc", args);
  if (!equals_int(ret, 0)) host_print(pycommon::format("genkeycsrc failed, ret=0x%08x", ret));
  return ret;
}

// The image-type commands: a copy with imgtype and the command-line fields.
py::object image_args(const Globals& g, py::object cmdargs) {
  py::object args = call(g, "GetCopyFromPLArgs");
  copy_field(args, cmdargs, "imgtype");
  call(g, "GetCopyFromCmdArgs", args, cmdargs);
  return args;
}

py::object cmd_genimghd(const Globals& g, py::object cmdargs) {
  mlog(g, "log", py::str("do_main: cmd genimghd"));
  py::object args = image_args(g, cmdargs);
  py::object ret = call(g, "genimghd", args);  // takes the image lock itself
  if (!equals_int(ret, 0)) mlog(g, "logError", pycommon::format("genimghd failed, ret=0x%08x", ret));
  return ret;
}

py::object cmd_getimginfo(const Globals& g, py::object cmdargs) {
  mlog(g, "log", py::str("do_main: cmd getimginfo"));
  py::object args = image_args(g, cmdargs);
  py::object imginfo = call(g, "GetGLImgInfoByType", args.attr("imgtype"));
  if (imginfo.is_none()) {
    mlog(g, "logError", pycommon::format("genimghd: GetGLImgInfoByType fail, args.imgtype=%s", args.attr("imgtype")));
    return code(g, "UnknownImageError");
  }
  mlog(g, "log", pycommon::format("imginfo.imghd.burnaddr %x", imginfo.attr("imghd").attr("imgbody").attr("burnaddr")));
  mlog(g, "log", pycommon::format("imginfo.burnaddr %x", imginfo.attr("burnaddr")));
  cmdargs.attr("imginfo") = imginfo;
  return py::int_(0);
}

py::object cmd_efusegen(const Globals& g, py::object cmdargs) {
  mlog(g, "log", py::str("do_main: cmd efusegen"));
  py::object args = new_namespace(g);
  for (const char* f : {"xsdfile", "xmlfile", "outfile"}) copy_field(args, cmdargs, f);
  py::object ret = call(g, "efusegen", args);
  if (!equals_int(ret, 0)) mlog(g, "logError", pycommon::format("efusegen failed, ret=0x%08x", ret));
  return ret;
}

py::object cmd_setcfgfile(const Globals& g, py::object cmdargs) {
  mlog(g, "log", py::str("do_main: cmd setcfgfile"));
  py::object ret = call(g, "SetTopCfgFile", cmdargs.attr("cfgfile"));
  return equals_int(ret, 0) ? py::object(py::int_(0)) : ret;
}

// The conversion's result is returned and a failure logged: a failed conversion is no success.
py::object cmd_cfgtoxml(const Globals& g, py::handle tag, py::object cmdargs) {
  tag.attr("log")(py::str("do_main: cmd cfgtoxml"));
  py::object args = line_tool_args(g, cmdargs, "xsdfile", "xmlfile");
  py::object ret = call(g, "cfgtoxml", args);
  if (!equals_int(ret, 0)) tag.attr("logError")(pycommon::format("cfgtoxml failed, ret=0x%08x", ret));
  return ret;
}

py::object do_main(const Globals& g, py::object cmd, py::object cmdargs) {
  if (!has(cmdargs, "lineid")) cmdargs.attr("lineid") = py::int_(kNoLine);
  py::object tag = g.get("TopThreadMsg")(g.get("ModName"), cmdargs.attr("lineid"));
  auto is = [&](const char* name) { return pycommon::py_equal(cmd, py::str(name)); };
  const auto& lines = line_commands();
  auto line = [&](const char* name) -> const LineCommand& {
    for (const LineCommand& c : lines)
      if (std::string(c.name) == name) return c;
    throw std::logic_error("no line command");
  };
  // In the order the commands are compared.
  if (is("loadpara")) return cmd_loadpara(g, cmdargs);
  for (const char* name : {"burn", "burnone", "burnag", "detect", "efuseread", "efuseburn"})
    if (is(name)) return run_line_command(g, line(name), tag, cmdargs);
  if (is("efusedump")) return cmd_efusedump(g, tag, cmdargs);
  if (is("genkey")) return cmd_genkey(g, cmdargs);
  if (is("genkeycsrc")) return cmd_genkeycsrc(g, cmdargs);
  if (is("genimghd")) return cmd_genimghd(g, cmdargs);
  if (is("efusegen")) return cmd_efusegen(g, cmdargs);
  for (const char* name : {"memread", "memwrite", "flasherase"})
    if (is(name)) return run_line_command(g, line(name), tag, cmdargs);
  if (is("getimginfo")) return cmd_getimginfo(g, cmdargs);
  if (is("setcfgfile")) return cmd_setcfgfile(g, cmdargs);
  if (is("sysreset")) return run_line_command(g, line("sysreset"), tag, cmdargs);
  if (is("cfgtoxml")) return cmd_cfgtoxml(g, tag, cmdargs);
  // An unknown command is an error, never a silent success.
  mlog(g, "logError", pycommon::format("do_main: unknown cmd %s", cmd));
  return code(g, "CmdParaError");
}

}  // namespace

void bind_line_status(py::module_& m, const Globals& g) {
  struct Forward { const char* name; const char* method; };
  for (Forward f : {Forward{"GetLineATResetRsp", "GetLineATResetRsp"}, Forward{"GetLineDetStat", "GetLineDetStat"},
                    Forward{"GetDLDProcSize", "GetLineDldProcSize"}, Forward{"GetDLDTotalSize", "GetLineDldTotalSize"},
                    Forward{"GetBatchDLDTotalSize", "GetLineBatchDldTotalSize"}}) {
    pycommon::add_function(m, f.name, [g, f](py::object lineid) { return g.attr("tProductLine", f.method)(lineid); },
                           py::arg("lineid"));
  }
  for (const char* name : {"GetLineDldStat", "GetLineDldErrV"}) {
    pycommon::add_function(m, name, [g, name](py::object lineid, py::object idx) {
      return g.attr("tProductLine", name)(lineid, idx);
    }, py::arg("lineid"), py::arg("idx"));
  }
}

void bind_front_end(py::module_& m, const Globals& g) {
  pycommon::add_function(m, "do_main", [g](py::object cmd, py::object cmdargs) { return do_main(g, cmd, cmdargs); },
                         py::arg("cmd"), py::arg("cmdargs"));
  bind_command_line(m, g);
}

}  // namespace tarvok_py
