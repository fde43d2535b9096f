// Shared helpers of the Tarvok binding. Every global the module uses (the log manager, the locks,
// the tables, the bound modules such as `serial`, `time` and `Selvian`) lives in the module dict
// and is read at each use, so a host or a test that reassigns one changes the next call.
#pragma once

#include <pycommon/context.hpp>

#include <string>
#include <utility>

namespace tarvok_py {

namespace py = pybind11;
using Context = pycommon::ModuleContext;  // made once in the module body, captured by every bound function
using Level = mcore::Level;

// hasattr(obj, name)
inline bool has(py::handle obj, const char* name) { return PyObject_HasAttrString(obj.ptr(), name) == 1; }

// Holds a threading.Lock for a scope: acquire() waits with the GIL released (the lock's own
// acquire does so); release on every exit, a failing release reported as unraisable (none in a
// thread that the interpreter ends: pycommon::release_quietly).
class LockGuard {
 public:
  explicit LockGuard(py::object lock) : lock_(std::move(lock)) { pycommon::call_method(lock_, "acquire"); }
  ~LockGuard() {
    pycommon::release_quietly([&] { pycommon::call_method(lock_, "release"); }, "releasing a Tarvok lock");
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  py::object lock_;
};

// The parameter load with tGlobalLock already held by the caller: LoadParaToArgs wraps it in its
// own hold, and the load command holds the lock across it and the image-table build, so no
// per-command copy sees new parameters with old image records.
py::object load_para_locked(const Context& m, py::object args);

// Whether the product line's parameters come from a load that succeeded (ParaLoaded, which the
// load sets beside args): a refused load leaves an incomplete namespace that no command can use.
bool params_loaded(const Context& m);

// The port's exclusive hold of a line command (line_control.cpp), kept in the command's args from
// before the board is reset until the command ends. hold_line_port takes it on args.ser's port
// (None, or ComOpenFailErr after the port opening's failure lines under self's log name);
// release_port_hold lets it go (also when none is held). While it is held the command's ports
// open without a lock of their own: new_serial makes them (closed, 8N1, read time-out
// msg_waittime), exclusive unless the command holds its port.
py::object hold_line_port(const Context& m, py::handle self, py::handle args);
void release_port_hold(py::handle args);
bool holds_port(py::handle args);
py::object new_serial(const Context& m, py::handle args, py::handle baud);
// new_serial given the command's port name (args.port), both pins released.
py::object new_port(const Context& m, py::handle args, py::handle baud);

// Lets every signal that raises KeyboardInterrupt in the host also end the reset waits of the
// line threads (the interpreter's main thread alone runs the host's handlers).
void watch_host_interrupts();

// Module body pieces, in import order. Each binds its names into the module as it goes.
void bind_utilities(py::module_& mod, const Context& m);         // trans, FatalError, version, conversions
void bind_test_helpers(py::module_& mod, const Context& m);      // TestLog, TestArgClass
void bind_params(py::module_& mod, const Context& m);            // parameter load, reload and copies
void bind_images(py::module_& mod, const Context& m);            // image tables
void bind_tools(py::module_& mod, const Context& m);             // tool commands
void bind_line_control(py::module_& mod, const Context& m);      // LineControl
void bind_thread_msg(py::module_& mod, const Context& m);        // TopThreadMsg

// The line classes: each binder adds its methods to a class made by the module body, so the
// engine, the line and the product line each live in their own source file.
void bind_flash_operation(py::object cls, const Context& m);     // FlashOperation
void bind_flash_line_one(py::object cls, const Context& m);      // FlashLineOne (base FlashOperation)
void bind_product_line(py::object cls, const Context& m);        // ProductLine
void bind_line_status(py::module_& mod, const Context& m);       // GetLine*/GetDLD* accessors
void bind_get_product_line(py::module_& mod, const Context& m);  // GetProductLine
void bind_front_end(py::module_& mod, const Context& m);         // do_main, then the command line
void bind_command_line(py::module_& mod, const Context& m);      // main, _main

}  // namespace tarvok_py
