#pragma once
// Shared pieces of the Image binding: path conversion and head serialisation. Log lines and
// Halvreth codes go through the module context.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include <pycommon/context.hpp>
#include <pycommon/files.hpp>

#include "imagecore/bytes.hpp"
#include "imagecore/head.hpp"

namespace imagepy {
namespace py = pybind11;
using Context = pycommon::ModuleContext;  // made once in the module body, captured by every bound function
using Level = mcore::Level;

// ---- paths -------------------------------------------------------------------------------

using pycommon::fs_decode;
using pycommon::fs_encode;
// os.path.exists semantics: an embedded NUL or any OS error is "absent"; a non-path raises.
bool exists(py::handle path);
bool is_dir(py::handle path);

// ---- text the core builds ----------------------------------------------------------------

// A value as the host prints it (str()) in UTF-8, and such text back as a str: lone surrogates
// (a file name that is not valid UTF-8) pass both ways unchanged, so a line the core builds around
// a path reads exactly as the host's own formatting would.
std::string shown(py::handle v);
py::str text_of(const std::string& s);

// ---- head values -------------------------------------------------------------------------

// ImageHead.to_bytes() of a head object: every field read now, checked (OverflowError for ints
// out of range, TypeError for non-ints and non-buffers, TypeError for a marked package while
// gpppkg is None). Refreshes byte0 and reserved0 of the flag-word part, as its to_bytes does.
imagecore::Bytes serialise_head(py::handle head);

// getint32: the little-endian word at the start of a buffer (IndexError when it holds fewer than
// four bytes).
py::int_ getint32(py::handle data);

// ---- plain field accessors ----------------------------------------------------------------

// A method that only stores or returns one instance field: with an argument name it is
// Set<X>(self, <arg>) storing its argument in `field`; without one (nullptr) it is Get<X>(self)
// returning the field.
struct FieldAccessor {
  const char* method;
  const char* field;
  const char* arg;
};
// Adds the rows' methods to the class in their order.
void add_accessors(py::handle cls, std::initializer_list<FieldAccessor> rows);

void bind_head_classes(py::module_& mod, const Context& m);
void bind_image_info(py::module_& mod, const Context& m);

}  // namespace imagepy
