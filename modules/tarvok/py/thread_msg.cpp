// TopThreadMsg: the log tag of one piece of work, ", Thread<line>[<thread id>]".
#include <Python.h>
#include <pythread.h>

#include "tarvok_py.hpp"

namespace tarvok_py {

void bind_thread_msg(py::module_& mod, const Context& m) {
  py::object cls = pycommon::make_class(mod, "TopThreadMsg");
  pycommon::add_method(cls, "__init__", [](py::object self, py::object ModName, py::object id) {
    py::object strid;
    const bool unknown = pycommon::python_error([&] {
      // The thread identifier as threading records it (current_thread()._ident).
      py::int_ ident(static_cast<unsigned long long>(PyThread_get_thread_ident()));
      strid = py::str(", Thread") + py::str(id) + py::str("[") + py::str(ident) + py::str("]");
    }).has_value();
    if (unknown) strid = py::str(", Thread unknown");
    self.attr("ModName") = ModName;
    self.attr("strid") = strid;
  }, py::arg("self"), py::arg("ModName"), py::arg("id"));

  for (Level level : {Level::Log, Level::Error, Level::Debug, Level::Warn}) {
    pycommon::add_method(cls, mcore::ostrel_method(level), [m, level](py::object self, py::object msg) {
      py::object text = msg + self.attr("strid");  // a message that is not text raises here
      m.log_self(self, level, text);
    }, py::arg("self"), py::arg("msg"));
  }
}

}  // namespace tarvok_py
