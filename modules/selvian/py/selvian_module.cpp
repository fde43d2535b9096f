// Selvian: the production configuration loader. The import binds, in order: the host
// facilities and the outside modules, the logger, the file-name globals, the file-location
// functions and the classes, the parameter objects, then the load functions. It reads no file
// and logs nothing.
#include "selvian_py.hpp"

namespace {

namespace py = pybind11;
using selvian_py::Context;

void selvian_body(py::module_& mod) {
  const Context m{pycommon::Globals(mod)};

  // 1. Host facilities and the outside modules; a missing one fails the import with its own error.
  mod.attr("os") = py::module_::import("os");
  mod.attr("sys") = py::module_::import("sys");
  mod.attr("configparser") = py::module_::import("configparser");
  mod.attr("copy") = py::module_::import("copy");
  mod.attr("Halvreth") = py::module_::import("Halvreth");
  mod.attr("LogMgr") = pycommon::import_from("Ostrel", "LogMgr");

  // 2. Logger and log name.
  mod.attr("tLogMgr") = pycommon::call_object(m.g.get("LogMgr"));
  mod.attr("ModName") = py::str("Para");

  // 3. Fingerprint and top configuration file.
  mod.attr("hisdigesetval") = py::none();
  mod.attr("hisdigestname") = py::str("cfg.digest");
  mod.attr("TopCfgFile") = py::none();

  // 4. File-location functions, then the parameter classes.
  selvian_py::bind_paths(mod, m);
  selvian_py::bind_classes(mod, m);

  // 5. The parameter objects.
  mod.attr("config") = pycommon::call_object(m.g.get("Tconfig"));
  mod.attr("security") = pycommon::call_object(m.g.get("TSecurity"));
  mod.attr("agimg") = pycommon::call_object(m.g.get("TAgimg"));
  mod.attr("blimg") = pycommon::call_object(m.g.get("TBlimg"));
  mod.attr("sysimg") = pycommon::call_object(m.g.get("TSysimg"));
  mod.attr("control") = pycommon::call_object(m.g.get("TControl"));
  mod.attr("flexflist") = py::list();
  mod.attr("lineconfig") = pycommon::call_object(m.g.get("LineConfig"));

  // 6. Dump, fingerprint, option reading, load and copy.
  selvian_py::bind_load(mod, m);
}

}  // namespace

PYCOMMON_MODULE(Selvian, selvian_body)
