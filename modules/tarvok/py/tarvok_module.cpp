// Tarvok: the front-end module of the production-line library. The import runs, in order: the
// runtime check, the standard and serial modules, the sibling and outside modules, the
// constants, the log set-up, the global lock, the port list, the definitions, and the product
// line. Nothing else runs until the host calls in; the command line is started by the launcher.
#include <Python.h>

#include "tarvok_py.hpp"
#include "tarvok/reset_program.hpp"

namespace {

namespace py = pybind11;
using tarvok_py::Context;

// The one process-wide state of the module: whether an initialisation has completed. It is set
// only at the end, so a failed import can be retried.
bool g_initialised = false;

void import_as(py::module_& mod, const char* name) { mod.attr(name) = py::module_::import(name); }

void tarvok_body(py::module_& mod) {
  if (g_initialised) {
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'Tarvok' has already been imported. Re-initialisation is not supported.");
    throw py::error_already_set();
  }
  const Context m{pycommon::Globals(mod)};

  // 1. Runtime check: a warning only.
  {
    py::object sys = py::module_::import("sys");
    py::tuple vi = sys.attr("version_info");
    int major = vi[0].cast<int>(), minor = vi[1].cast<int>();
    if (major != PY_MAJOR_VERSION || minor != PY_MINOR_VERSION) {
      std::string built = std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
      std::string running = std::to_string(major) + "." + std::to_string(minor);
      if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                           "compiletime version %s of module '%.100s' does not match runtime version %s",
                           built.c_str(), "Tarvok", running.c_str()) != 0)
        throw py::error_already_set();
    }
  }

  // 2. Standard modules; importing the port listing binds `serial`.
  for (const char* name : {"argparse", "os", "sys", "copy", "inspect", "threading"}) import_as(mod, name);
  py::module_::import("serial.tools.list_ports");
  mod.attr("serial") = py::module_::import("serial");

  // 3. Sibling and outside modules, in order.
  for (const char* name : {"Image", "Quellmar", "Download", "time", "Dornvik", "Morvane", "Selvian", "Halvreth"})
    import_as(mod, name);
  mod.attr("LogMgr") = pycommon::import_from("Ostrel", "LogMgr");
  mod.attr("EFuseGen") = pycommon::import_from("Pyrnask", "EFuseGen");

  // 4. Constants.
  mod.attr("__version__") = py::str("1.0");
  mod.attr("PYTHON2") = py::bool_(pycommon::py_compare(m.g.attr("sys", "version_info")[py::int_(0)], py::int_(3), Py_LT));
  mod.attr("DEFAULT_BAUD") = py::str("115200");
  mod.attr("DEFAULT_PORT") = py::str("COM1");
  mod.attr("TopCfgFile") = py::none();

  // 5. Logging: the configuration, the module's log manager, the siblings' log names.
  pycommon::call_object(m.g.attr("LogMgr", "loadconfig"));
  mod.attr("tLogMgr") = pycommon::call_object(m.g.get("LogMgr"));
  for (const char* name : {"Board0", "Para", "Image", ""}) pycommon::call_object(m.g.attr("tLogMgr", "AddMod"), py::str(name));

  // 6. The module-wide lock.
  mod.attr("tGlobalLock") = pycommon::call_object(m.g.attr("threading", "Lock"));

  // 7. Tarvok's own log name.
  mod.attr("ModName") = py::str("RadivUva");
  pycommon::call_object(m.g.attr("tLogMgr", "AddMod"), m.g.get("ModName"));

  // 8. The ports present now; never taken again for this list.
  mod.attr("plist") = py::list(pycommon::call_method(m.g.get("serial").attr("tools").attr("list_ports"), "comports"));

  // 9.
  mod.attr("tProductLine") = py::none();

  // 10. trans, FatalError, version, arg_auto_int, StringToInt.
  tarvok_py::bind_utilities(mod, m);

  // 11. Image table globals and status values.
  mod.attr("agimginfo") = py::none();
  mod.attr("imgidx_ag") = 0;
  mod.attr("imgidx_bl") = 1;
  mod.attr("imgidx_sys") = 2;
  mod.attr("imglist") = py::list();
  mod.attr("fleximglist") = py::list();
  mod.attr("BoardStatusNotReset") = 0;
  mod.attr("BoardStatusReset") = 1;
  mod.attr("AgNotDownloadStatus") = 0;
  mod.attr("AgDownloadStatus") = 1;

  // 12. Definitions in namespace order.
  tarvok_py::bind_test_helpers(mod, m);
  tarvok_py::bind_params(mod, m);
  tarvok_py::bind_images(mod, m);
  tarvok_py::bind_tools(mod, m);
  tarvok_py::bind_line_control(mod, m);
  tarvok_py::bind_thread_msg(mod, m);
  py::object engine = pycommon::make_class(mod, "FlashOperation");
  tarvok_py::bind_flash_operation(engine, m);
  py::object line = pycommon::make_class(mod, "FlashLineOne", py::make_tuple(engine));
  tarvok_py::bind_flash_line_one(line, m);
  py::object pl = pycommon::make_class(mod, "ProductLine");
  pl.attr("_INSTANCE") = py::none();
  tarvok_py::bind_product_line(pl, m);
  tarvok_py::bind_line_status(mod, m);
  tarvok_py::bind_get_product_line(mod, m);

  // 13. The product line of the process.
  mod.attr("tProductLine") = pycommon::call_object(m.g.get("GetProductLine"));

  // 14. The command entries.
  tarvok_py::bind_front_end(mod, m);

  // The reset waits of line threads end when the host is interrupted (watch_host_interrupts)
  // and when the interpreter finalizes, which stops its daemon threads: at the exit callbacks,
  // which run once every thread the interpreter waits for has ended, whatever was imported
  // first (a host whose main thread returns is no interrupted host: its lines run to their end).
  tarvok_py::watch_host_interrupts();
  pycommon::call_method(py::module_::import("atexit"), "register",
                        py::cpp_function([] { tarvok::note_host_shutdown(); }));

  // 15. An extension module is never run as __main__: the `tarvok` launcher calls _main().
  g_initialised = true;
}

}  // namespace

PYCOMMON_MODULE(Tarvok, tarvok_body)
