// The host's line status accessors and command entries.
#include "tarvok_py.hpp"

namespace tarvok_py {

void bind_line_status(py::module_& /*m*/, const Globals& /*g*/) {}

void bind_front_end(py::module_& /*m*/, const Globals& /*g*/) {}

}  // namespace tarvok_py
