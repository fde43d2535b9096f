// Parameter load and reload into the product line's master namespace, and per-command copies.
#include "tarvok_py.hpp"

namespace tarvok_py {

namespace {

using pycommon::equals_int;

py::object trans(const Context& m, py::handle digest) { return m.call("trans", digest); }

}  // namespace

// Runs with tGlobalLock held (LoadParaToArgs takes it). A Stat of 1 means at least one line is
// running, and then only the asynchronous load is allowed.
py::object load_para_locked(const Context& m, py::object args) {
  py::object pl = m.g.get("tProductLine");
  if (equals_int(pycommon::call_method(pl, "GetPLStat"), 1)) {
    if (has(args, "mului_async_load_en") && equals_int(args.attr("mului_async_load_en"), 1)) {
      py::object ret = m.call("LoadParaToArgs_MuluiAsynLoad", args);
      // After a successful asynchronous load, only the lines that are not busy have their download
      // state reset. Running lines keep theirs.
      if (equals_int(ret, 0)) pycommon::call_method(pl, "ResetDldStatIdleLines");
      return ret;
    }
    m.log_mod(Level::Error, "Can not reload para when process is not idle");
    return m.code("LineBusyError");
  }
  // In the synchronous path, the current top config file is stored on args before the load reads
  // it.
  args.attr("cfgfile") = pycommon::call_object(m.g.attr("Selvian", "GetTopCfgFile"));
  py::object ret = pycommon::call_object(m.g.attr("Selvian", "LoadParaToArgs"), args);
  if (equals_int(ret, 0)) m.log_mod(Level::Log, "Load para sync success");
  // args is stored even when the load fails. ParaLoaded records whether it succeeded, so
  // params_loaded reports false after a failed load.
  pl.attr("args") = args;
  pl.attr("ParaLoaded") = py::bool_(equals_int(ret, 0));
  pycommon::call_method(pl, "ResetDldStat");
  return ret;
}

// True only when the product line holds args and ParaLoaded is truthy, read under tGlobalLock.
bool params_loaded(const Context& m) {
  LockGuard lock(m.g.get("tGlobalLock"));
  py::object pl = m.g.get("tProductLine");
  return has(pl, "args") && has(pl, "ParaLoaded") && pycommon::truthy(pl.attr("ParaLoaded"));
}

void bind_params(py::module_& mod, const Context& m) {
  pycommon::add_function(mod, "SetTopCfgFile", [m](py::object cfgfile) {
    return pycommon::call_object(m.g.attr("Selvian", "SetTopCfgFile"), cfgfile);
  }, py::arg("cfgfile"));

  // Returns 1 only when master args exist, are not None, and their curdigest differs from the new
  // one. Every other case returns 0.
  pycommon::add_function(mod, "IsLoadedParaChange", [m](py::object args) -> py::object {
    py::object pl = m.g.get("tProductLine");
    if (!has(pl, "args")) {
      m.log_mod(Level::Log, "Load para object not change, args not exist");
      return py::int_(0);
    }
    py::object master = pl.attr("args");
    if (master.is_none()) {
      m.log_mod(Level::Log, "Load para not change,  args not init yet");
      return py::int_(0);
    }
    if (pycommon::py_equal(args.attr("curdigest"), master.attr("curdigest"))) {
      m.log_mod(Level::Log, "Load para not change, para digest same to previous");
      m.log_mod(Level::Warn, pycommon::format("Load para not change, curdigest %s", trans(m, master.attr("curdigest"))));
      return py::int_(0);
    }
    return py::int_(1);
  }, py::arg("args"));

  pycommon::add_function(mod, "LoadParaToArgs_MuluiAsynLoad", [m](py::object args) -> py::object {
    if (!has(args, "mului_async_load_en") || equals_int(args.attr("mului_async_load_en"), 0)) {
      m.log_mod(Level::Error, "Can not load para async , mului_async_load_en not valid");
      return m.code("UnknownExceptError");
    }
    args.attr("cfgfile") = pycommon::call_object(m.g.attr("Selvian", "GetTopCfgFile"));
    py::object ret = pycommon::call_object(m.g.attr("Selvian", "LoadParaToArgs"), args);
    // A failed load returns its own code and leaves the master args untouched.
    if (!equals_int(ret, 0)) return ret;
    py::object pl = m.g.get("tProductLine");
    // While lines run, a reload is committed only when its digest equals the master's. A changed
    // digest is refused with LineBusyError and the new args are dropped.
    if (equals_int(m.call("IsLoadedParaChange", args), 0)) {
      pl.attr("args") = args;
      pl.attr("ParaLoaded") = py::bool_(true);
      m.log_mod(Level::Log, "Load para async success");
      return py::int_(0);
    }
    m.log_mod(Level::Warn, pycommon::format("Load para async predigest %s", trans(m, pl.attr("args").attr("curdigest"))));
    m.log_mod(Level::Warn, pycommon::format("Load para async curdigest %s", trans(m, args.attr("curdigest"))));
    m.log_mod(Level::Error, "Load para async not allow when at least one line is busy, digest not equal");
    return m.code("LineBusyError");
  }, py::arg("args"));

  pycommon::add_function(mod, "LoadParaToArgs", [m](py::object args) {
    LockGuard lock(m.g.get("tGlobalLock"));
    return load_para_locked(m, args);
  }, py::arg("args"));

  // A deep copy, so a command's edits never reach the master args. Taking tGlobalLock keeps it
  // from being read in the middle of a reload.
  pycommon::add_function(mod, "GetCopyFromPLArgs", [m]() {
    LockGuard lock(m.g.get("tGlobalLock"));
    return pycommon::call_object(m.g.attr("copy", "deepcopy"), m.g.get("tProductLine").attr("args"));
  });

  // Copies only the listed options that cmdargs actually has. Any option it lacks keeps its value
  // from args.
  pycommon::add_function(mod, "GetCopyFromCmdArgs", [](py::object args, py::object cmdargs) {
    for (const char* name : {"reset", "cli_port", "cli_flag", "skipconnect", "erasetype", "mului_norecovery"})
      if (has(cmdargs, name)) args.attr(name) = cmdargs.attr(name);
  }, py::arg("args"), py::arg("cmdargs"));
}

}  // namespace tarvok_py
