// The Image extension module: identifiers, helper functions, the head classes and ImageInfo.
#include <pybind11/pybind11.h>

#include "image_py.hpp"
#include "imagecore/files.hpp"
#include "imagecore/paths.hpp"
#include "mcore/hex.hpp"
#include "zcommon/regular_file.hpp"

namespace py = pybind11;
using namespace imagepy;

namespace imagepy {

namespace {
// fs_encode, with an embedded NUL reported as "no such path".
bool fs_path_or_absent(py::handle obj, std::string& out) { return pycommon::detail::encode_path(obj, out); }
}  // namespace

// The && short-circuits, so a path the encoder reports as absent (an embedded NUL) is never looked
// up on disk and gives False.
bool exists(py::handle path) {
  std::string p;
  return fs_path_or_absent(path, p) && imagecore::path_exists(p);
}

// Same shape as exists: an absent encoding gives False before any folder test.
bool is_dir(py::handle path) {
  std::string p;
  return fs_path_or_absent(path, p) && imagecore::is_folder(p);
}

// The str() result is encoded with surrogatepass, so lone surrogates become bytes instead of
// raising. Each C-API step that returns null rethrows the pending Python error. reinterpret_steal
// takes ownership of the new references, so nothing leaks on either path.
std::string shown(py::handle v) {
  py::object s = py::reinterpret_steal<py::object>(PyObject_Str(v.ptr()));
  if (!s) throw py::error_already_set();
  py::object b = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
  if (!b) throw py::error_already_set();
  // Built from the pointer and the explicit size, so embedded NUL bytes survive in the returned
  // string.
  return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

py::str text_of(const std::string& s) {
  // This is the inverse of shown: surrogatepass turns the bytes that shown produced from lone
  // surrogates back into them, so the round trip is exact.
  PyObject* t = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
  if (!t) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(t);
}

py::int_ getint32(py::handle data) {
  pycommon::Bytes b(data);
  // Reads the 32-bit word at offset 0 of the buffer's bytes, and the result is widened into a
  // Python int.
  return py::int_(imagecore::read_u32(imagecore::ByteView(b.data(), b.size()), 0));
}

// Each lambda captures only the field's pointer, so the strings in the rows must stay valid for as
// long as the class's methods exist.
void add_accessors(py::handle cls, std::initializer_list<FieldAccessor> rows) {
  for (const FieldAccessor& r : rows) {
    const char* field = r.field;
    if (r.arg) {
      pycommon::add_method(cls, r.method, [field](py::object self, py::object value) { self.attr(field) = value; },
                           py::arg("self"), py::arg(r.arg));
    } else {
      pycommon::add_method(cls, r.method, [field](py::object self) { return self.attr(field); }, py::arg("self"));
    }
  }
}

}  // namespace imagepy


namespace {

// Order matters here: the imports and constants are set on the module before the Context is built
// from its globals and the classes are bound.
void module_body(py::module_& mod) {
  // Outside modules by name; a missing one fails the import with its own error. The host's
  // file, path and digest functions are not needed: the C++ core does that work.
  mod.attr("Dornvik") = py::module_::import("Dornvik");
  mod.attr("Quorvath") = py::module_::import("Quorvath");
  mod.attr("Halvreth") = py::module_::import("Halvreth");
  mod.attr("LogMgr") = pycommon::import_from("Ostrel", "LogMgr");
  // The call goes through the module's own LogMgr attribute, so it depends on the line above
  // having set it.
  mod.attr("tLogMgr") = pycommon::call_method(mod, "LogMgr");
  mod.attr("ModName") = py::str("Image");

  mod.attr("TIMIDENTIFIER") = py::int_(imagecore::TIMIDENTIFIER);
  mod.attr("OBMIDENTIFIER") = py::int_(imagecore::OBMIDENTIFIER);
  mod.attr("DKBIDENTIFIER") = py::int_(imagecore::DKBIDENTIFIER);
  mod.attr("WTPRESERVEDAREAID") = py::int_(imagecore::WTPRESERVEDAREAID);
  mod.attr("FLEXIDENTIFIER") = py::int_(imagecore::FLEXIDENTIFIER);

  pycommon::add_function(mod, "trans", [](py::object s) {
    pycommon::Bytes b(s);
    return py::str(mcore::hex_escaped(b.data(), b.size()));
  }, py::arg("s"));
  pycommon::add_function(mod, "getint32", [](py::object data) { return getint32(data); }, py::arg("data"));
  // The two functions change only the extension: GetImgName gives the name with ".img", and
  // GetImgPath gives it with ".bin".
  pycommon::add_function(mod, "GetImgName", [](py::object biname) {
    return fs_decode(imagecore::replace_extension(fs_encode(biname), ".img"));
  }, py::arg("biname"));
  pycommon::add_function(mod, "GetImgPath", [](py::object imgname) {
    return fs_decode(imagecore::replace_extension(fs_encode(imgname), ".bin"));
  }, py::arg("imgname"));

  // The Context is built after every attribute above is in place and is passed by reference to
  // both binders.
  const Context m{pycommon::Globals(mod)};
  bind_head_classes(mod, m);
  bind_image_info(mod, m);
}

}  // namespace

PYCOMMON_MODULE(Image, module_body)
