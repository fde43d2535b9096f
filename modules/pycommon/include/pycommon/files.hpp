#pragma once
// Files named by Python values: a path's file-system bytes, input files read without blocking
// (regular files only), output files that replace their name atomically.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "mcore/files.hpp"
#include "pycommon/pycommon.hpp"
#include "zcommon/fd_write.hpp"
#include "zcommon/regular_file.hpp"
#include "zcommon/replace_file.hpp"

namespace pycommon {

namespace py = pybind11;

// os.fsencode(path): a str as UTF-8 with surrogate escapes, bytes as they are, or a path-like
// object's; TypeError for anything else. A NUL stays in.
inline std::string fs_bytes(py::handle path) {
  py::object p = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
  if (!p) throw py::error_already_set();
  py::object b = PyUnicode_Check(p.ptr()) ? py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(p.ptr())) : p;
  if (!b) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

// fs_bytes, with ValueError for an embedded NUL (no file can have that name).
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

namespace detail {
// read_into with the GIL released; the errno of a read error (0 when none), the count in `got`.
inline int read_released(mcore::ReadFile& f, std::uint8_t* buf, std::size_t cap, std::size_t& got) {
  return without_gil([&] {
    try {
      got = f.read_into(buf, cap);
      return 0;
    } catch (const std::system_error& e) {
      return e.code().value();
    }
  });
}

[[noreturn]] inline void raise_read_error(int err, py::handle path) {
  errno = err;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw py::error_already_set();
}

inline py::object new_bytes(std::uint64_t size) {
  PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (!raw) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(raw);
}

inline std::uint8_t* bytes_data(py::handle b) {
  return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(b.ptr()));
}
}  // namespace detail

// Reads an input file whole, when it is a regular file of at most `limit` bytes. The open never
// blocks and only a regular file is read (a FIFO without a writer would hang the caller, a
// device might never end); a larger file is refused by its size before anything is read
// (TooLarge), as is one that grows past the limit while it is read. The size at open is read
// straight into the bytes object, so a file that does not change meanwhile is held once; one
// that shrinks or grows is copied once into bytes of its length. The reads run with the GIL
// released. A read error raises OSError.
inline InputBytes read_input_up_to(py::handle path, std::uint64_t limit) {
  InputBytes out;
  std::string p;
  if (!detail::encode_path(path, p)) return out;
  mcore::InputFile in = without_gil([&] { return mcore::open_input(p); });
  out.why = in.refusal;
  if (!in.file.is_open()) return out;
  out.size = in.file.size();
  if (out.size > limit) {
    out.why = mcore::InputRefusal::TooLarge;
    return out;
  }
  constexpr std::uint64_t kMaxBytes = static_cast<std::uint64_t>(PY_SSIZE_T_MAX) - 1;
  const std::uint64_t cap_limit = limit < kMaxBytes ? limit : kMaxBytes;
  const std::uint64_t first = std::min(out.size, cap_limit);
  py::object head = detail::new_bytes(first);
  std::size_t n = 0;
  if (int err = detail::read_released(in.file, detail::bytes_data(head), static_cast<std::size_t>(first), n))
    detail::raise_read_error(err, path);
  if (n < first) {  // the file shrank since it was opened
    py::object whole = detail::new_bytes(n);
    std::memcpy(detail::bytes_data(whole), detail::bytes_data(head), n);
    out.data = std::move(whole);
    return out;
  }
  // One byte past the size at open shows whether the file grew while it was read.
  std::uint8_t probe = 0;
  if (int err = detail::read_released(in.file, &probe, 1, n)) detail::raise_read_error(err, path);
  if (n == 0) {
    out.data = std::move(head);
    return out;
  }
  // It grew: the rest in chunks up to one byte past the limit, then everything once into bytes
  // of its length (each part freed as soon as it is copied).
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  std::vector<std::vector<std::uint8_t>> rest;
  rest.push_back({probe});
  std::uint64_t got = first + 1;
  for (;;) {
    if (got > cap_limit) {
      out.why = mcore::InputRefusal::TooLarge;
      return out;
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, cap_limit + 1 - got));
    std::vector<std::uint8_t> chunk(want);
    if (int err = detail::read_released(in.file, chunk.data(), want, n)) detail::raise_read_error(err, path);
    chunk.resize(n);
    got += n;
    if (n > 0) rest.push_back(std::move(chunk));
    if (n < want) break;
  }
  py::object whole = detail::new_bytes(got);
  std::uint8_t* to = detail::bytes_data(whole);
  std::memcpy(to, detail::bytes_data(head), static_cast<std::size_t>(first));
  head = py::object();
  to += first;
  for (auto& part : rest) {
    std::memcpy(to, part.data(), part.size());
    to += part.size();
    std::vector<std::uint8_t>().swap(part);
  }
  out.data = std::move(whole);
  return out;
}

// Whether path names a regular file larger than any key file may be. The key package reads the
// whole file, so the size is checked before the path is handed over; anything else (missing, a
// folder, a name with a NUL) is for the caller's other checks.
inline bool key_file_over_bound(py::handle path) {
  std::string p;
  std::uint64_t size = 0;
  return detail::encode_path(path, p) && zcommon::stat_regular_file(p, &size) == zcommon::FileRefusal::None &&
         size > mcore::kMaxKeyFileBytes;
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
