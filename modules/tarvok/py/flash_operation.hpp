// Helpers shared by the two halves of FlashOperation: the steps (flash_operation.cpp) and the
// line operations built from them (flash_operation_lines.cpp).
#pragma once

#include "tarvok_py.hpp"

namespace tarvok_py::flash {

// One line under the line object's log name, built as `fmt % (args...)`.
template <class... Args>
void logf(const Context& m, py::handle self, Level level, const char* fmt, Args&&... args) {
  m.log_self(self, level, pycommon::format(fmt, std::forward<Args>(args)...));
}

inline bool is_zero(py::handle v) { return pycommon::equals_int(v, 0); }
inline bool is_one(py::handle v) { return pycommon::equals_int(v, 1); }
// `hasattr(args, name) and args.name == 1`
inline bool field_is_1(py::handle args, const char* name) { return has(args, name) && is_one(args.attr(name)); }

// A closed port object with no port name at `baud`, 8N1, the line's read time-out. Exclusive,
// so another program cannot share the board.
py::object make_port(const Context& m, py::handle args, py::handle baud);

// A closed port object at `baud` with the line's framing and read time-out, given the line's
// port name and both pins released.
py::object new_port(const Context& m, py::handle args, py::handle baud);

// FileNotExistErr for a fixed image the table does not hold, after its error line `fmt`.
py::object missing_record(const Context& m, py::handle self, const char* fmt);

// A fixed image left out: its line and a fresh download state that reads skipped.
void mark_skipped(const Context& m, py::handle self, py::handle rec);

// Module functions of the sibling modules that the line operations call.
void set_trace_info(const Context& m, py::handle args);

// The line operations (TryConnect, TryAgDldOrSync, Burn, BurnOne, BurnAg, IdleSyncDetect and the
// single LPC operations) bound onto the class.
void bind_line_operations(py::object cls, const Context& m);

}  // namespace tarvok_py::flash
