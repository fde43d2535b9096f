// FlashOperation: the flash engine of one line.
#include "tarvok_py.hpp"

namespace tarvok_py {

void bind_flash_operation(py::object /*cls*/, const Globals& /*g*/) {}

}  // namespace tarvok_py
