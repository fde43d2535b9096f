#pragma once
// Shared pieces of the Image binding: path conversion, log helpers, head serialisation.
#include <pybind11/pybind11.h>

#include <string>

#include <pycommon/pycommon.hpp>

#include "imagecore/bytes.hpp"
#include "imagecore/head.hpp"

namespace imagepy {
namespace py = pybind11;
using pycommon::Globals;

// ---- paths -------------------------------------------------------------------------------

// os.fsencode(obj) as a std::string (str, bytes or os.PathLike; TypeError otherwise, ValueError
// for an embedded NUL).
std::string fs_encode(py::handle obj);
// os.fsdecode of a file-system string.
py::object fs_decode(const std::string& s);
// os.path.exists semantics: an embedded NUL or any OS error is "absent"; a non-path raises.
bool exists(py::handle path);
bool is_dir(py::handle path);

// ---- logging -----------------------------------------------------------------------------

// tLogMgr.ModLog(ModName).<method>(fmt % args), formatted with Python's % so any value prints
// as the host would print it. The logger is fetched at every message.
void log_fmt(const Globals& g, const char* method, const char* fmt, const py::tuple& args);
void log_text(const Globals& g, const char* method, const char* text);

// Halvreth.<name>, read at the time of use.
py::object halvreth(const Globals& g, const char* name);

// ---- head values -------------------------------------------------------------------------

// ImageHead.to_bytes() of a head object: every field read now, checked (OverflowError for ints
// out of range, TypeError for non-ints and non-buffers, TypeError for a marked package while
// gpppkg is None). Refreshes byte0 and reserved0 of the flag-word part, as its to_bytes does.
imagecore::Bytes serialise_head(py::handle head);

// Sets cls.__init__ to f (which takes self). pybind11 treats a cpp_function named "__init__" as
// a constructor of a pybind11 class, so the function is made under another name.
template <class Func>
void add_init(py::handle cls, Func&& f) {
  py::cpp_function cf(std::forward<Func>(f), py::name("init"), py::arg("self"));
  PyObject* im = PyInstanceMethod_New(cf.ptr());
  if (!im) throw py::error_already_set();
  py::object meth = py::reinterpret_steal<py::object>(im);
  if (PyObject_SetAttrString(cls.ptr(), "__init__", meth.ptr()) != 0) throw py::error_already_set();
}

void bind_head_classes(py::module_& m, const Globals& g);
void bind_image_info(py::module_& m, const Globals& g);

}  // namespace imagepy
