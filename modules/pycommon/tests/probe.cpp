// Exercises the binding toolkit: module frame, import errors, classes, globals, values and the
// bounded input reader.
#include <pycommon/context.hpp>
#include <pycommon/files.hpp>
#include <pycommon/pycommon.hpp>

namespace py = pybind11;
namespace pc = pycommon;

static void probe_body(py::module_& m) {
  pc::Globals g(m);
  // A dependency named by the environment, to test that its import error reaches the importer.
  py::object dep = py::module_::import("os").attr("environ").attr("get")("PROBE_DEP");
  if (!dep.is_none()) m.attr("dep") = py::module_::import(dep.cast<std::string>().c_str());
  if (!py::module_::import("os").attr("environ").attr("get")("PROBE_CXX_FAIL").is_none())
    throw std::runtime_error("probe body failed");
  m.attr("time") = py::module_::import("time");
  m.attr("Factor") = 2;

  py::object cls = pc::make_class(m, "Thing");
  pc::add_method(cls, "__init__", [](py::object self, py::object v) {
    self.attr("Init") = v;
  }, py::arg("self"), py::arg("v") = py::none());
  pc::add_method(cls, "Reset", [](py::object self) {
    self.attr("Value") = 0;
  });
  pc::add_method(cls, "Scaled", [g](py::object self, py::object x) {
    return pc::index(x) * g.get("Factor") + self.attr("Value");
  }, py::arg("self"), py::arg("x"), py::pos_only());
  pc::add_method(cls, "Sleep", [g](py::object, double s) { pc::sleep_via_time(g, s); });
  pc::add_method(cls, "NativeSleep", [](py::object, double s) {
    pc::without_gil([&] {
      struct timespec ts{static_cast<time_t>(s), static_cast<long>((s - static_cast<time_t>(s)) * 1e9)};
      nanosleep(&ts, nullptr);
    });
  });
  pc::add_function(m, "log_error", [g](py::object name, py::object text) { pc::log_line(g, name, "logError", text); });
  pc::add_function(m, "port_read", [](py::object ser, std::size_t n) { return pc::PyPort(ser).read(n).size; });
  pc::add_function(m, "length", [](py::object b) { return pc::Bytes(b).size(); });
  pc::add_function(m, "byte", [](py::object v) { return pc::to_byte(v, "byte"); });
  pc::add_function(m, "u32", [](py::object v) { return pc::to_u32(v, "u32"); });
  pc::add_function(m, "mask24", [](py::object v) { return pc::mask_u64(v) & 0xFFFFFF; });
  pc::add_function(m, "sat", [](py::object v) {
    int ov = 0;
    long long r = pc::to_i64_sat(v, &ov);
    return py::make_tuple(r, ov);
  });
  // Logs fmt % (value, 7) under the module's ModName; both globals are set by the test.
  pc::add_function(m, "say", [g](py::object value) {
    pc::log_mod(g, "logError", pc::format("value %s / %d", value, 7));
  });
  pc::add_function(m, "code", [g](const char* name) { return pc::halvreth(g, name); });
  pc::add_function(m, "from_import", [](const char* mod, const char* name) {
    return pc::import_from(mod, name);
  });
  // (content or None, refusal as an int, size at open)
  pc::add_function(m, "call_with_keywords", [](py::object f, py::object a, py::object b) {
    return pc::call_object(f, a, py::arg("key") = b, py::arg("other") = 3);
  });
  // What f() raised, looked at after the handler: "Type: text", the text of a C++ error, None.
  pc::add_function(m, "failure_line", [](py::object f) -> py::object {
    std::exception_ptr failure;
    try {
      if (f.is_none()) throw std::runtime_error("no callable");
      pc::call_object(f);
    } catch (abi::__forced_unwind&) {
      throw;  // the host ends this thread
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) return py::none();
    pc::Caught c = pc::caught(failure);
    return py::str(c.python ? pc::error_line(*c.python) : c.text);
  });
  // f(); a Python error it raises is noted, its line logged, then raised again.
  pc::add_function(m, "note_and_raise", [g](py::object f) {
    if (pc::NotedError e = pc::python_error([&] { pc::call_object(f); })) {
      pc::log_mod(g, "logError", pc::error_line(*e));
      throw *e;
    }
  });
  // str(v) while a Python error that f() raised is held (v's __str__ may be the host's).
  pc::add_function(m, "str_while_noted", [](py::object f, py::object v) {
    pc::NotedError e = pc::python_error([&] { pc::call_object(f); });
    return py::str(v);
  });
  // f() as a destructor's release: a failure goes to sys.unraisablehook.
  pc::add_function(m, "release_quietly", [](py::object f) {
    pc::release_quietly([&] { pc::call_object(f); }, "probe release");
  });
  pc::add_function(m, "read_up_to", [](py::object path, std::uint64_t limit) {
    pc::InputBytes in = pc::read_input_up_to(path, limit);
    return py::make_tuple(in.data, static_cast<int>(in.why), in.size);
  });
}

PYCOMMON_MODULE(pycommon_probe, probe_body)
