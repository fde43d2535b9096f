// Shared helpers of the Selvian binding. Everything the module keeps lives in its dict and is
// read at each use, so a host (or a test) that reassigns a global changes the next call.
#pragma once

#include <pycommon/pycommon.hpp>

#include <string>
#include <utility>

namespace selvian_py {

namespace py = pybind11;
using pycommon::Globals;

// Python's `fmt % (args...)`: the log texts take the host's own formatting (None prints "None").
template <class... Args>
py::str pct(const char* fmt, Args&&... args) {
  py::tuple t = py::make_tuple(std::forward<Args>(args)...);
  PyObject* r = PyUnicode_Format(py::str(fmt).ptr(), t.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(r);
}

// One line through tLogMgr.ModLog(ModName).<method>(text); the logger is fetched for every line.
inline void say(const Globals& g, const char* method, py::handle text) {
  py::object lg = g.get("tLogMgr").attr("ModLog")(g.get("ModName"));
  lg.attr(method)(text);
}

inline py::object para_logger(const Globals& g) {
  return g.get("tLogMgr").attr("ModLog")(g.get("ModName"));
}

// Calls a module function through the module dict (a host may have replaced it).
template <class... Args>
py::object call(const Globals& g, const char* fn, Args&&... args) {
  return g.get(fn)(std::forward<Args>(args)...);
}

inline py::object halvreth(const Globals& g, const char* name) { return g.attr("Halvreth", name); }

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
