// Parameter load and reload into the product line's master namespace, and per-command copies.
#include "tarvok_py.hpp"

namespace tarvok_py {

namespace {

using pycommon::equals_int;

void mlog(const Globals& g, const char* method, py::handle text) { pycommon::log_mod(g, method, text); }
void mlog(const Globals& g, const char* method, const char* text) { pycommon::log_mod(g, method, py::str(text)); }

py::object trans(const Globals& g, py::handle digest) { return call(g, "trans", digest); }

}  // namespace

py::object load_para_locked(const Globals& g, py::object args) {
  py::object pl = g.get("tProductLine");
  if (equals_int(pl.attr("GetPLStat")(), 1)) {
    if (has(args, "mului_async_load_en") && equals_int(args.attr("mului_async_load_en"), 1)) {
      py::object ret = call(g, "LoadParaToArgs_MuluiAsynLoad", args);
      if (equals_int(ret, 0)) pl.attr("ResetDldStatIdleLines")();
      return ret;
    }
    mlog(g, "logError", "Can not reload para when process is not idle");
    return pycommon::halvreth(g, "LineBusyError");
  }
  args.attr("cfgfile") = g.attr("Selvian", "GetTopCfgFile")();
  py::object ret = g.attr("Selvian", "LoadParaToArgs")(args);
  if (equals_int(ret, 0)) mlog(g, "log", "Load para sync success");
  pl.attr("args") = args;
  pl.attr("ResetDldStat")();
  return ret;
}

void bind_params(py::module_& m, const Globals& g) {
  pycommon::add_function(m, "SetTopCfgFile", [g](py::object cfgfile) {
    return g.attr("Selvian", "SetTopCfgFile")(cfgfile);
  }, py::arg("cfgfile"));

  pycommon::add_function(m, "IsLoadedParaChange", [g](py::object args) -> py::object {
    py::object pl = g.get("tProductLine");
    if (!has(pl, "args")) {
      mlog(g, "log", "Load para object not change, args not exist");
      return py::int_(0);
    }
    py::object master = pl.attr("args");
    if (master.is_none()) {
      mlog(g, "log", "Load para not change,  args not init yet");
      return py::int_(0);
    }
    if (pycommon::py_equal(args.attr("curdigest"), master.attr("curdigest"))) {
      mlog(g, "log", "Load para not change, para digest same to previous");
      mlog(g, "logWarn", pycommon::format("Load para not change, curdigest %s", trans(g, master.attr("curdigest"))));
      return py::int_(0);
    }
    return py::int_(1);
  }, py::arg("args"));

  pycommon::add_function(m, "LoadParaToArgs_MuluiAsynLoad", [g](py::object args) -> py::object {
    if (!has(args, "mului_async_load_en") || equals_int(args.attr("mului_async_load_en"), 0)) {
      mlog(g, "logError", "Can not load para async , mului_async_load_en not valid");
      return pycommon::halvreth(g, "UnknownExceptError");
    }
    args.attr("cfgfile") = g.attr("Selvian", "GetTopCfgFile")();
    py::object ret = g.attr("Selvian", "LoadParaToArgs")(args);
    if (!equals_int(ret, 0)) return ret;
    py::object pl = g.get("tProductLine");
    if (equals_int(call(g, "IsLoadedParaChange", args), 0)) {
      pl.attr("args") = args;
      mlog(g, "log", "Load para async success");
      return py::int_(0);
    }
    mlog(g, "logWarn", pycommon::format("Load para async predigest %s", trans(g, pl.attr("args").attr("curdigest"))));
    mlog(g, "logWarn", pycommon::format("Load para async curdigest %s", trans(g, args.attr("curdigest"))));
    mlog(g, "logError", "Load para async not allow when at least one line is busy, digest not equal");
    return pycommon::halvreth(g, "LineBusyError");
  }, py::arg("args"));

  pycommon::add_function(m, "LoadParaToArgs", [g](py::object args) {
    LockGuard lock(g.get("tGlobalLock"));
    return load_para_locked(g, args);
  }, py::arg("args"));

  pycommon::add_function(m, "GetCopyFromPLArgs", [g]() {
    LockGuard lock(g.get("tGlobalLock"));
    return g.attr("copy", "deepcopy")(g.get("tProductLine").attr("args"));
  });

  pycommon::add_function(m, "GetCopyFromCmdArgs", [](py::object args, py::object cmdargs) {
    for (const char* name : {"reset", "cli_port", "cli_flag", "skipconnect", "erasetype", "mului_norecovery"})
      if (has(cmdargs, name)) args.attr(name) = cmdargs.attr(name);
  }, py::arg("args"), py::arg("cmdargs"));
}

}  // namespace tarvok_py
