// Module utilities: trans, FatalError, version, the number conversions, TestLog, TestArgClass.
#include "tarvok_py.hpp"

#include "mcore/hex.hpp"

namespace tarvok_py {

void bind_utilities(py::module_& m, const Globals& g) {
  // b'\x..' text of a byte string for the log; a str is refused (TypeError).
  pycommon::add_function(m, "trans", [](py::object s) {
    pycommon::Bytes b(s);
    return py::str(mcore::hex_escaped(b.data(), b.size()));
  }, py::arg("s"));

  // The command line's fatal error: RuntimeError with one message argument.
  py::object runtime_error = py::reinterpret_borrow<py::object>(PyExc_RuntimeError);
  py::object fatal = pycommon::make_class(m, "FatalError", py::make_tuple(runtime_error));
  pycommon::add_method(fatal, "__init__", [runtime_error](py::object self, py::object message) {
    runtime_error.attr("__init__")(self, message);
  }, py::arg("self"), py::arg("message"));
  pycommon::add_method(fatal, "WithResult", [g](py::object message, py::object result) {
    // hex() first: a result that is not an int raises before anything is made.
    py::object hexed = py::module_::import("builtins").attr("hex")(result);
    py::object text = message + pycommon::format(" (result was %s)", hexed);
    return g.get("FatalError")(text);
  }, py::arg("message"), py::arg("result"));
  pycommon::make_static(fatal, "WithResult");

  pycommon::add_function(m, "version", [g](py::object /*args*/) {
    pycommon::log_mod(g, "log", g.get("__version__"));
  }, py::arg("args"));

  py::object int_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type));
  pycommon::add_function(m, "arg_auto_int", [int_type](py::object x) { return int_type(x, 0); }, py::arg("x"));

  pycommon::add_function(m, "StringToInt", [int_type](py::object strVar) {
    py::object ret = int_type(strVar, 16);
    if (pycommon::py_compare(ret, py::int_(0xFFFFFFFFull), Py_GT))
      throw py::value_error(pycommon::format("%s large than int32", strVar).cast<std::string>());
    return ret;
  }, py::arg("strVar"));
}

void bind_test_helpers(py::module_& m, const Globals& g) {
  pycommon::add_function(m, "TestLog", [g](py::object ModName, py::object lineno) {
    pycommon::log_line(g, ModName, "log", pycommon::format(" lineno: %s ", lineno));
  }, py::arg("ModName"), py::arg("lineno"));
  pycommon::make_class(m, "TestArgClass");
}

}  // namespace tarvok_py
