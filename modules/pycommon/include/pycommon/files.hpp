#pragma once
// Files named by Python values: a path's file-system bytes, input files read without blocking
// (regular files only), output files that replace their name atomically.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "mcore/files.hpp"
#include "pycommon/pycommon.hpp"
#include "zcommon/fd_write.hpp"
#include "zcommon/replace_file.hpp"

namespace pycommon {

namespace py = pybind11;

// os.fsencode(path): str, bytes or a path-like object; TypeError for anything else, ValueError
// for an embedded NUL.
inline std::string fs_encode(py::handle path) {
  PyObject* out = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &out)) throw py::error_already_set();
  py::bytes b = py::reinterpret_steal<py::bytes>(out);
  return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

// os.fsdecode of file-system bytes.
inline py::object fs_decode(const std::string& s) {
  PyObject* o = PyUnicode_DecodeFSDefaultAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

namespace detail {
// fs_encode, with a path that holds a NUL (no file can have that name) as false.
inline bool encode_path(py::handle path, std::string& out) {
  try {
    out = fs_encode(path);
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return false;
  }
}
}  // namespace detail

// The whole content of an input file as bytes, or None with *why telling what refused it. The
// open never blocks and only a regular file is read (a FIFO without a writer would hang the
// caller, a device might never end); the read runs with the GIL released. A read error raises
// OSError.
inline py::object read_input(py::handle path, mcore::InputRefusal* why) {
  std::string p;
  if (!detail::encode_path(path, p)) {
    *why = mcore::InputRefusal::Missing;
    return py::none();
  }
  std::vector<std::uint8_t> data;
  int err = 0;
  {
    py::gil_scoped_release nogil;
    mcore::InputFile in = mcore::open_input(p);
    *why = in.refusal;
    if (in.file.is_open()) {
      try {
        data = mcore::read_rest(in.file);
      } catch (const std::system_error& e) {
        err = e.code().value();
      }
    }
  }
  if (err) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
  }
  if (*why != mcore::InputRefusal::None) return py::none();
  return to_pybytes(data);
}

// Writes the bytes of a buffer object to a descriptor; OSError when that fails.
inline void write_fd(int fd, py::handle data) {
  Bytes b(data);
  if (!zcommon::write_all(fd, b.data(), b.size())) {
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
  }
}

// Writes an output file through a temporary file in its folder that replaces the name once
// `fill` has returned: a reader sees the old file or the whole new one, and a link planted at
// the name is replaced, never written through (nor a file created where a dangling link points).
// An exception from `fill` removes the temporary file and leaves the old one. false when the file
// cannot be written: a folder at the name, a missing or read-only folder, a name with a NUL, or a
// replacement that failed after `fill` ran.
inline bool write_output(py::handle path, const std::function<void(int fd)>& fill) {
  std::string p;
  if (!detail::encode_path(path, p) || mcore::is_folder_entry(p)) return false;
  return zcommon::replace_file_atomically(p, [&fill](int fd) {
    fill(fd);
    return 0;
  });
}

}  // namespace pycommon
