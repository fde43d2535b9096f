// Shared helpers of the Selvian binding. Everything the module keeps lives in its dict and is
// read at each use, so a host (or a test) that reassigns a global changes the next call. Text
// formatting, log lines and Halvreth codes come from pycommon (format, log_mod, halvreth).
#pragma once

#include <pycommon/pycommon.hpp>

#include <string>
#include <utility>

namespace selvian_py {

namespace py = pybind11;
using pycommon::Globals;

inline py::object para_logger(const Globals& g) {
  return g.get("tLogMgr").attr("ModLog")(g.get("ModName"));
}

// Calls a module function through the module dict (a host may have replaced it).
template <class... Args>
py::object call(const Globals& g, const char* fn, Args&&... args) {
  return g.get(fn)(std::forward<Args>(args)...);
}

inline py::object os_path(const Globals& g) { return g.attr("os", "path"); }

inline bool exists(const Globals& g, py::handle path) {
  return pycommon::truthy(os_path(g).attr("exists")(path));
}

// The file-system bytes of a path (os.fsencode): non-UTF-8 names survive the trip to C++.
inline std::string fs_bytes(const Globals& g, py::handle path) {
  py::object b = g.attr("os", "fsencode")(path);
  return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

inline bool is_none(py::handle h) { return h.is_none(); }

inline bool eq_str(py::handle h, const char* s) { return pycommon::py_equal(h, py::str(s)); }

// Module bodies, in import order.
void bind_paths(py::module_& m, const Globals& g);     // trans and the file-location functions
void bind_classes(py::module_& m, const Globals& g);   // the nine parameter classes
void bind_load(py::module_& m, const Globals& g);      // dump, fingerprint, CfgGetOpt, load, copy

}  // namespace selvian_py
