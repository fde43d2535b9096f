// trans and the functions that locate files: the default folder (beside the frozen host
// executable, else beside this module), names resolved against it or against the folder of the
// top configuration file, and the top configuration file itself.
#include "selvian_py.hpp"

#include "mcore/hex.hpp"

namespace selvian_py {

namespace {

// fname unchanged when absolute, "" for "", else joined (not normalised) to the base folder.
py::object resolve(const Globals& g, py::handle fname, const char* base_fn) {
  py::object path = os_path(g);
  if (pycommon::truthy(path.attr("isabs")(fname))) return py::reinterpret_borrow<py::object>(fname);
  if (eq_str(fname, "")) return py::str("");
  return path.attr("join")(call(g, base_fn), fname);
}

}  // namespace

void bind_paths(py::module_& m, const Globals& g) {
  pycommon::add_function(
      m, "trans",
      [](py::object s) {
        pycommon::Bytes b(s);
        return py::str(mcore::hex_escaped(b.data(), b.size()));
      },
      py::arg("s"));

  pycommon::add_function(m, "GetPyExeScriptDir", [g]() {
    py::object sys = g.get("sys");
    py::object where = py::hasattr(sys, "frozen") ? sys.attr("executable") : g.get("__file__");
    py::object path = os_path(g);
    return path.attr("dirname")(path.attr("abspath")(where));
  });

  pycommon::add_function(
      m, "GetPkgCfgFileAbsDir", [g]() { return os_path(g).attr("dirname")(g.get("TopCfgFile")); });

  pycommon::add_function(m, "GetTopCfgFile", [g]() { return g.get("TopCfgFile"); });

  pycommon::add_function(
      m, "SetTopCfgFile",
      [g](py::object cfgfile) -> py::object {
        if (eq_str(cfgfile, "") || cfgfile.is_none()) {
          pycommon::log_mod(g, "logError", py::str("SetTopCfgFile failed, cfgfile is empty' or None"));
          return pycommon::halvreth(g, "FileNotExistErr");
        }
        if (!exists(g, cfgfile)) {
          pycommon::log_mod(g, "logError", pycommon::format("SetTopCfgFile failed, cfgfile(%s) not exist", cfgfile));
          return pycommon::halvreth(g, "FileNotExistErr");
        }
        g.set("TopCfgFile", os_path(g).attr("abspath")(cfgfile));
        return py::int_(0);
      },
      py::arg("cfgfile"));

  pycommon::add_function(
      m, "GetImageAbsFile", [g](py::object fname) { return resolve(g, fname, "GetPkgCfgFileAbsDir"); },
      py::arg("fname"));

  pycommon::add_function(
      m, "GetDefaultAbsFile", [g](py::object fname) { return resolve(g, fname, "GetPyExeScriptDir"); },
      py::arg("fname"));

  pycommon::add_function(m, "GetDefaultCfgFile",
                         [g]() { return call(g, "GetDefaultAbsFile", py::str("config.ini")); });
}

}  // namespace selvian_py
