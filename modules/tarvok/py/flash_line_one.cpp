// FlashLineOne: one production line (a FlashOperation with its log name, run state and hooks).
#include "tarvok_py.hpp"

namespace tarvok_py {

void bind_flash_line_one(py::object /*cls*/, const Globals& /*g*/) {}

}  // namespace tarvok_py
