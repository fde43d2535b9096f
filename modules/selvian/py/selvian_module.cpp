// Selvian: the production configuration loader. The import binds, in order: the host
// facilities and the outside modules, the logger, the file-name globals, the file-location
// functions and the classes, the parameter objects, then the load functions. It reads no file
// and logs nothing.
#include "selvian_py.hpp"

namespace {

namespace py = pybind11;
using selvian_py::Globals;

void selvian_body(py::module_& m) {
  Globals g(m);

  // 1. Host facilities and the outside modules; a missing one fails the import with its own error.
  m.attr("os") = py::module_::import("os");
  m.attr("sys") = py::module_::import("sys");
  m.attr("configparser") = py::module_::import("configparser");
  m.attr("copy") = py::module_::import("copy");
  m.attr("Halvreth") = py::module_::import("Halvreth");
  m.attr("LogMgr") = pycommon::import_from("Ostrel", "LogMgr");

  // 2. Logger and log name.
  m.attr("tLogMgr") = g.get("LogMgr")();
  m.attr("ModName") = py::str("Para");

  // 3. Fingerprint and top configuration file.
  m.attr("hisdigesetval") = py::none();
  m.attr("hisdigestname") = py::str("cfg.digest");
  m.attr("TopCfgFile") = py::none();

  // 4. File-location functions, then the parameter classes.
  selvian_py::bind_paths(m, g);
  selvian_py::bind_classes(m, g);

  // 5. The parameter objects.
  m.attr("config") = g.get("Tconfig")();
  m.attr("security") = g.get("TSecurity")();
  m.attr("agimg") = g.get("TAgimg")();
  m.attr("blimg") = g.get("TBlimg")();
  m.attr("sysimg") = g.get("TSysimg")();
  m.attr("control") = g.get("TControl")();
  m.attr("flexflist") = py::list();
  m.attr("lineconfig") = g.get("LineConfig")();

  // 6. Dump, fingerprint, option reading, load and copy.
  selvian_py::bind_load(m, g);
}

}  // namespace

PYCOMMON_MODULE(Selvian, selvian_body)
