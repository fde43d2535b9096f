#pragma once
// Files named by Python values: a path's file-system bytes, input files read without blocking
// (regular files only), output files that replace their name atomically.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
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

// An input file's content as bytes, or None with `why` telling what refused it. `size` is the
// file's size when it was opened (0 when it was not).
struct InputBytes {
  py::object data = py::none();
  mcore::InputRefusal why = mcore::InputRefusal::Missing;
  std::uint64_t size = 0;
};

// Reads an input file whole, when it is a regular file of at most `limit` bytes. The open never
// blocks and only a regular file is read (a FIFO without a writer would hang the caller, a
// device might never end); a larger file is refused by its size before anything is read
// (TooLarge), as is one that grows past the limit while it is read. The bytes go straight into
// the bytes object, so the content is held once; the reads run with the GIL released. A read
// error raises OSError.
inline InputBytes read_input_up_to(py::handle path, std::uint64_t limit) {
  InputBytes out;
  std::string p;
  if (!detail::encode_path(path, p)) return out;
  mcore::InputFile in;
  {
    py::gil_scoped_release nogil;
    in = mcore::open_input(p);
  }
  out.why = in.refusal;
  if (!in.file.is_open()) return out;
  out.size = in.file.size();
  if (out.size > limit) {
    out.why = mcore::InputRefusal::TooLarge;
    return out;
  }
  constexpr std::uint64_t kMaxBytes = static_cast<std::uint64_t>(PY_SSIZE_T_MAX) - 1;
  const std::uint64_t cap_limit = limit < kMaxBytes ? limit : kMaxBytes;
  // One byte more than the size at open: a short read at that size shows the end of the file.
  std::uint64_t cap = std::min(out.size, cap_limit) + 1;
  PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(cap));
  if (!raw) throw py::error_already_set();
  std::uint64_t got = 0;
  for (;;) {
    int err = 0;
    std::size_t n = 0;
    {
      py::gil_scoped_release nogil;
      try {
        n = in.file.read_into(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(raw)) + got,
                              static_cast<std::size_t>(cap - got));
      } catch (const std::system_error& e) {
        err = e.code().value();
      }
    }
    if (err) {
      Py_DECREF(raw);
      errno = err;
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
      throw py::error_already_set();
    }
    const bool at_end = n < cap - got;
    got += n;
    if (at_end) break;
    if (got > limit || cap >= cap_limit + 1) {  // grew past what the caller takes
      Py_DECREF(raw);
      out.why = mcore::InputRefusal::TooLarge;
      return out;
    }
    // The file grew while it was read: room for more, up to one byte past the limit.
    cap = std::min(cap * 2, cap_limit + 1);
    if (_PyBytes_Resize(&raw, static_cast<Py_ssize_t>(cap)) != 0) throw py::error_already_set();
  }
  if (_PyBytes_Resize(&raw, static_cast<Py_ssize_t>(got)) != 0) throw py::error_already_set();
  out.data = py::reinterpret_steal<py::object>(raw);
  return out;
}

// read_input_up_to without a limit: the whole content, or None with *why set.
inline py::object read_input(py::handle path, mcore::InputRefusal* why) {
  InputBytes in = read_input_up_to(path, UINT64_MAX);
  *why = in.why;
  return in.data;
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
