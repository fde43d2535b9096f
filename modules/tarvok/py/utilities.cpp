// Module utilities: trans, FatalError, version, the number conversions, TestLog, TestArgClass.
#include "tarvok_py.hpp"

#include "mcore/hex.hpp"

namespace tarvok_py {

void bind_utilities(py::module_& mod, const Context& m) {
  // b'\x..' text of a byte string for the log; a str is refused (TypeError).
  pycommon::add_function(mod, "trans", [](py::object s) {
    pycommon::Bytes b(s);
    return py::str(mcore::hex_escaped(b.data(), b.size()));
  }, py::arg("s"));

  // The command line's fatal error: RuntimeError with one message argument.
  py::object runtime_error = py::reinterpret_borrow<py::object>(PyExc_RuntimeError);
  py::object fatal = pycommon::make_class(mod, "FatalError", py::make_tuple(runtime_error));
  pycommon::add_method(fatal, "__init__", [runtime_error](py::object self, py::object message) {
    pycommon::call_method(runtime_error, "__init__", self, message);
  }, py::arg("self"), py::arg("message"));
  pycommon::add_method(fatal, "WithResult", [m](py::object message, py::object result) {
    // hex() first: a result that is not an int raises before anything is made.
    py::object hexed = pycommon::call_method(py::module_::import("builtins"), "hex", result);
    py::object text = message + pycommon::format(" (result was %s)", hexed);
    return pycommon::call_object(m.g.get("FatalError"), text);
  }, py::arg("message"), py::arg("result"));
  pycommon::make_static(fatal, "WithResult");

  pycommon::add_function(mod, "version", [m](py::object /*args*/) {
    m.log_mod(Level::Log, m.g.get("__version__"));
  }, py::arg("args"));

  py::object int_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type));
  pycommon::add_function(mod, "arg_auto_int", [int_type](py::object x) { return int_type(x, 0); }, py::arg("x"));

  pycommon::add_function(mod, "StringToInt", [int_type](py::object strVar) {
    py::object ret = int_type(strVar, 16);
    if (pycommon::py_compare(ret, py::int_(0xFFFFFFFFull), Py_GT))
      throw py::value_error(pycommon::format("%s large than int32", strVar).cast<std::string>());
    return ret;
  }, py::arg("strVar"));
}

void bind_test_helpers(py::module_& mod, const Context& m) {
  pycommon::add_function(mod, "TestLog", [m](py::object ModName, py::object lineno) {
    m.log_obj(ModName, Level::Log, pycommon::format(" lineno: %s ", lineno));
  }, py::arg("ModName"), py::arg("lineno"));
  pycommon::make_class(mod, "TestArgClass");
}

}  // namespace tarvok_py
