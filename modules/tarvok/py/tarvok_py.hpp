// Shared helpers of the Tarvok binding. Every global the module uses (the log manager, the locks,
// the tables, the bound modules such as `serial`, `time` and `Selvian`) lives in the module dict
// and is read at each use, so a host or a test that reassigns one changes the next call.
#pragma once

#include <pycommon/pycommon.hpp>

#include <string>
#include <utility>

namespace tarvok_py {

namespace py = pybind11;
using pycommon::Globals;

// Calls a module function through the module dict (a host or a test may have replaced it).
template <class... Args>
py::object call(const Globals& g, const char* fn, Args&&... args) {
  return g.get(fn)(std::forward<Args>(args)...);
}

// hasattr(obj, name)
inline bool has(py::handle obj, const char* name) { return PyObject_HasAttrString(obj.ptr(), name) == 1; }

// The logger of a line object's (or of any object's) log name, fetched anew.
inline void log_self(const Globals& g, py::handle self, const char* method, py::handle text) {
  pycommon::log_line(g, self.attr("ModName"), method, text);
}
inline void log_self(const Globals& g, py::handle self, const char* method, const char* text) {
  log_self(g, self, method, py::str(text));
}

// Holds a threading.Lock for a scope: acquire() waits with the GIL released (the lock's own
// acquire does so); release on every exit, a failing release reported as unraisable.
class LockGuard {
 public:
  explicit LockGuard(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
  ~LockGuard() {
    try {
      lock_.attr("release")();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("releasing a Tarvok lock");
    }
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  py::object lock_;
};

// The parameter load with tGlobalLock already held by the caller: LoadParaToArgs wraps it in its
// own hold, and the load command holds the lock across it and the image-table build, so no
// per-command copy sees new parameters with old image records.
py::object load_para_locked(const Globals& g, py::object args);

// Module body pieces, in import order. Each binds its names into the module as it goes.
void bind_utilities(py::module_& m, const Globals& g);     // trans, FatalError, version, conversions
void bind_test_helpers(py::module_& m, const Globals& g);  // TestLog, TestArgClass
void bind_params(py::module_& m, const Globals& g);        // parameter load, reload and copies
void bind_images(py::module_& m, const Globals& g);        // image tables
void bind_tools(py::module_& m, const Globals& g);         // tool commands
void bind_line_control(py::module_& m, const Globals& g);  // LineControl
void bind_thread_msg(py::module_& m, const Globals& g);    // TopThreadMsg

// The line classes: each binder adds its methods to a class made by the module body, so the
// engine, the line and the product line each live in their own source file.
void bind_flash_operation(py::object cls, const Globals& g);  // FlashOperation
void bind_flash_line_one(py::object cls, const Globals& g);   // FlashLineOne (base FlashOperation)
void bind_product_line(py::object cls, const Globals& g);     // ProductLine
void bind_line_status(py::module_& m, const Globals& g);      // GetLine*/GetDLD* accessors
void bind_get_product_line(py::module_& m, const Globals& g); // GetProductLine
void bind_front_end(py::module_& m, const Globals& g);        // do_main, then the command line
void bind_command_line(py::module_& m, const Globals& g);     // main, _main

}  // namespace tarvok_py
