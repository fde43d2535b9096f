// trans and the functions that locate files: the default folder (beside the frozen host
// executable, else beside this module), names resolved against it or against the folder of the
// top configuration file, and the top configuration file itself.
#include "selvian_py.hpp"

#include "mcore/hex.hpp"

namespace selvian_py {

namespace {

// fname unchanged when absolute, "" for "", else joined (not normalised) to the base folder.
py::object resolve(const Context& m, py::handle fname, const char* base_fn) {
  py::object path = os_path(m);
  if (pycommon::truthy(pycommon::call_method(path, "isabs", fname))) return py::reinterpret_borrow<py::object>(fname);
  if (eq_str(fname, "")) return py::str("");
  return pycommon::call_method(path, "join", m.call(base_fn), fname);
}

}  // namespace

void bind_paths(py::module_& mod, const Context& m) {
  pycommon::add_function(
      mod, "trans",
      [](py::object s) {
        pycommon::Bytes b(s);
        return py::str(mcore::hex_escaped(b.data(), b.size()));
      },
      py::arg("s"));

  pycommon::add_function(mod, "GetPyExeScriptDir", [m]() {
    py::object sys = m.g.get("sys");
    py::object where = py::hasattr(sys, "frozen") ? sys.attr("executable") : m.g.get("__file__");
    py::object path = os_path(m);
    return pycommon::call_method(path, "dirname", pycommon::call_method(path, "abspath", where));
  });

  pycommon::add_function(
      mod, "GetPkgCfgFileAbsDir", [m]() { return pycommon::call_method(os_path(m), "dirname",
                                                                       m.g.get("TopCfgFile")); });

  pycommon::add_function(mod, "GetTopCfgFile", [m]() { return m.g.get("TopCfgFile"); });

  pycommon::add_function(
      mod, "SetTopCfgFile",
      [m](py::object cfgfile) -> py::object {
        if (eq_str(cfgfile, "") || cfgfile.is_none()) {
          m.log_mod(Level::Error, py::str("SetTopCfgFile failed, cfgfile is empty' or None"));
          return m.code("FileNotExistErr");
        }
        if (!exists(m, cfgfile)) {
          m.log_mod(Level::Error, pycommon::format("SetTopCfgFile failed, cfgfile(%s) not exist", cfgfile));
          return m.code("FileNotExistErr");
        }
        m.g.set("TopCfgFile", pycommon::call_method(os_path(m), "abspath", cfgfile));
        return py::int_(0);
      },
      py::arg("cfgfile"));

  pycommon::add_function(
      mod, "GetImageAbsFile", [m](py::object fname) { return resolve(m, fname, "GetPkgCfgFileAbsDir"); },
      py::arg("fname"));

  pycommon::add_function(
      mod, "GetDefaultAbsFile", [m](py::object fname) { return resolve(m, fname, "GetPyExeScriptDir"); },
      py::arg("fname"));

  pycommon::add_function(mod, "GetDefaultCfgFile",
                         [m]() { return m.call("GetDefaultAbsFile", py::str("config.ini")); });
}

}  // namespace selvian_py
