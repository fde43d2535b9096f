// Shared helpers of the Selvian binding. Everything the module keeps lives in its dict and is
// read at each use, so a host (or a test) that reassigns a global changes the next call. Log
// lines, Halvreth codes and calls of the module's functions go through the module context.
#pragma once

#include <pycommon/context.hpp>
#include <pycommon/files.hpp>

#include <string>
#include <utility>

namespace selvian_py {

namespace py = pybind11;
using Context = pycommon::ModuleContext;  // made once in the module body, captured by every bound function
using Level = mcore::Level;

inline py::object para_logger(const Context& m) {
  return pycommon::call_method(m.g.get("tLogMgr"), "ModLog", m.g.get("ModName"));
}

inline py::object os_path(const Context& m) { return m.g.attr("os", "path"); }

inline bool exists(const Context& m, py::handle path) {
  return pycommon::truthy(pycommon::call_method(os_path(m), "exists", path));
}

inline bool is_none(py::handle h) { return h.is_none(); }

inline bool eq_str(py::handle h, const char* s) { return pycommon::py_equal(h, py::str(s)); }

// Module bodies, in import order.
void bind_paths(py::module_& mod, const Context& m);     // trans and the file-location functions
void bind_classes(py::module_& mod, const Context& m);   // the nine parameter classes
void bind_load(py::module_& mod, const Context& m);      // dump, fingerprint, CfgGetOpt, load, copy

}  // namespace selvian_py
