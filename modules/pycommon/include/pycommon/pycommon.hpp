#pragma once
// A small toolkit for the production-line extension modules. Every module follows one pattern:
//
//   - PyInit_<Name> is written by hand with multi-phase initialisation (PYCOMMON_MODULE): the
//     module body runs in one Py_mod_exec slot, in the order the module defines things, binding
//     each name into the module dict as it goes. A Python error raised by the body reaches the
//     importer unchanged (a missing dependency stays ModuleNotFoundError); any other C++
//     exception becomes ImportError with its text. No C++ exception crosses into Python, a failed
//     import leaves nothing behind and can be retried.
//   - Python-facing classes are ordinary classes made with type() (make_class); methods are
//     cpp_functions wrapped by PyInstanceMethod_New (add_method), so they bind self like Python
//     functions; state lives in the instance __dict__.
//   - Module globals are read at each use from the module dict (Globals), never cached, so a
//     host assigning Module.X = ... acts at the next read.
//   - Waits release the GIL (sleep through the module's own `time` global, or C++ waits under
//     without_gil, never a scoped release); a thread that the finalizing interpreter ends parks
//     (park_thread) instead of unwinding through frames of ours.
//   - Byte input comes through the buffer protocol (Bytes); ints are checked explicitly
//     (to_u64 / to_byte / to_u32 / mask_u64 / to_i64_sat), never via C long.
//   - Only CPython's public C API is called (no _Py names): the private one changes between
//     interpreter versions without notice.
//
// State lives in Python objects (the module dict, the instances). The toolkit's only C++ statics
// are the PyModuleDef and its slots that PYCOMMON_MODULE defines, which Python requires to
// outlive the module; a module that keeps process-wide state of its own (a lock, a flag) defines
// it and says why where it is defined.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "mcore/thread_end.hpp"

namespace pycommon {
namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// Threads that the interpreter ends (see mcore/thread_end.hpp)
//
// A line thread that the finalizing interpreter ends unwinds without the GIL, so it parks as soon
// as the unwind reaches a frame of ours that can stop it: every bound function and method, every
// log line and sleep, every port call, every return from a wait without the GIL. What it still
// unwinds before that touches no Python beyond dropping references.

using mcore::park_thread;

// Whether this thread holds the GIL. A thread that the interpreter is ending does not: a
// destructor or handler that would call Python then leaves it alone.
inline bool holds_gil() { return PyGILState_Check() == 1; }

// Whether this thread runs inside a catch handler. The C++ runtime cannot catch a forced unwind
// there (it terminates the process): the unwind has to leave the handler before a frame can park
// it, so a call made from a handler lets it pass.
inline bool in_handler() { return std::current_exception() != nullptr; }

// f(); a thread that the interpreter ends inside it parks here (or, called from a handler, in
// the first frame outside it that parks).
template <class F>
decltype(auto) parking(F&& f) {
  if (in_handler()) return std::forward<F>(f)();
  try {
    return std::forward<F>(f)();
  } catch (abi::__forced_unwind&) {
    park_thread();
  }
}

// Takes the GIL back after a wait without it. An interpreter that finalized meanwhile ends the
// thread in there; it parks instead of unwinding frames that hold Python objects.
inline void take_gil_back(PyThreadState* state) {
  if (in_handler()) return PyEval_RestoreThread(state);
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    park_thread();
  }
}

// f() with the GIL released, its value or its exception passed on once the GIL is back. Not a
// scoped release: a destructor must not take the GIL (the interpreter may end the thread in
// there, and nothing may leave a destructor). f must not touch Python.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
  using R = decltype(f());
  if constexpr (std::is_void_v<R>) {
    without_gil([&] {
      f();
      return true;
    });
  } else {
    std::exception_ptr failure;
    std::optional<R> value;
    PyThreadState* state = PyEval_SaveThread();
    try {
      value.emplace(f());
    } catch (abi::__forced_unwind&) {
      park_thread();
    } catch (...) {
      failure = std::current_exception();
    }
    take_gil_back(state);
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
  }
}

// ---------------------------------------------------------------------------------------------
// Handlers
//
// A forced unwind cannot leave a catch handler (the runtime terminates the host: leaving it drops
// the caught Python error, and pybind11 takes the GIL for that, inside a destructor), so a handler
// that a line thread runs makes no call that may run Python code or wait for the GIL: no
// conversion (py::str, py::cast), no attribute, no log line, no what() or discard_as_unraisable()
// of a Python error. It notes what it caught (the error_already_set itself, an exception_ptr, a
// C++ text) and the calls follow the handler. What stays in a handler is C that runs no Python:
// matches() against an exception class or a tuple of them, restore(), PyErr_SetString.

// A Python error noted by a handler, for a look after it; used like a std::optional. Dropping an
// error takes the GIL (pybind11's own), which a thread that the interpreter ends must not do: it
// unwinds without the GIL, and taking it again ends the thread a second time, inside that
// destructor (the runtime terminates the host). Dropped without the GIL, the error is left to
// the process's end.
class NotedError {
 public:
  NotedError() = default;
  NotedError(py::error_already_set&& e) : e_(new py::error_already_set(std::move(e))) {}
  NotedError(const py::error_already_set& e) : e_(new py::error_already_set(e)) {}  // shares the error
  NotedError(NotedError&&) noexcept = default;
  NotedError& operator=(NotedError&& o) noexcept {
    if (this != &o) {
      reset();
      e_ = std::move(o.e_);
    }
    return *this;
  }
  ~NotedError() { reset(); }

  explicit operator bool() const { return e_ != nullptr; }
  bool has_value() const { return e_ != nullptr; }
  py::error_already_set& operator*() { return *e_; }
  py::error_already_set* operator->() { return e_.get(); }
  void reset() noexcept {
    if (e_ && !holds_gil())
      (void)e_.release();  // never dropped
    else
      e_.reset();
  }

 private:
  std::unique_ptr<py::error_already_set> e_;
};

// f(); a Python error it raises that matches `kind` (any by default) is returned instead of
// thrown, for the caller to look into once the handler has ended; none when f returned. Any
// other exception passes on. Rethrow a returned error with `throw *error;`.
template <class F>
NotedError python_error(F&& f, py::handle kind = PyExc_BaseException) {
  try {
    std::forward<F>(f)();
  } catch (py::error_already_set& e) {
    if (!e.matches(kind)) throw;
    return NotedError(std::move(e));
  }
  return {};
}

// An exception held by an exception_ptr, taken apart without leaving anything to do in the
// handler: its Python error (a copy sharing the error, so `e` stays whole), or the text of a C++
// exception ("unknown error" for anything else).
struct Caught {
  NotedError python;
  std::string text;
};
inline Caught caught(std::exception_ptr e) {
  Caught c;
  try {
    std::rethrow_exception(e);
  } catch (py::error_already_set& p) {
    c.python = NotedError(p);
  } catch (const std::exception& x) {
    c.text = x.what();
  } catch (abi::__forced_unwind&) {
    throw;  // never held by a caller that follows the rule, but passed on all the same
  } catch (...) {
    c.text = "unknown error";
  }
  return c;
}

// py::str(o): o itself when it is a str, else str(o), whose __str__ may be the host's Python (a
// caught error's text): a thread that the interpreter ends in there parks.
inline py::str str_of(py::handle o) {
  PyObject* s = o.ptr();
  if (PyUnicode_Check(s))
    Py_INCREF(s);
  else
    s = parking([&] { return PyObject_Str(o.ptr()); });
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// A Python error as one line, "<type name>: <str(value)>", as Python names them. It runs Python
// (the value's __str__, the type's __name__): call it after the handler.
inline std::string error_line(const py::error_already_set& e) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(e.value().ptr()));
  PyObject* name = parking([&] { return PyObject_GetAttrString(type, "__name__"); });
  if (!name) throw py::error_already_set();
  std::string line = str_of(py::reinterpret_steal<py::object>(name));
  return line + ": " + std::string(str_of(e.value()));
}

// Reports an error that cannot be raised (on the way out of another, in a release) through
// sys.unraisablehook, which may be the host's Python: after the handler. A thread that the
// interpreter ends in the hook parks there.
inline void discard_unraisable(py::error_already_set& e, const char* what) {
  PyObject* context = PyUnicode_FromString(what);  // NULL: the hook is told no context
  if (!context) PyErr_Clear();
  e.restore();
  parking([&] { PyErr_WriteUnraisable(context); });
  Py_XDECREF(context);
}

// A release made by a destructor (a lock, the image lock): Python is left alone in a thread that
// the interpreter ends (its locks stay held, as Python's own would), a thread ended inside the
// release parks, and a failing release is reported as unraisable.
template <class F>
void release_quietly(F&& f, const char* what) {
  if (!holds_gil()) return;
  parking([&] {
    if (NotedError e = python_error(f)) discard_unraisable(*e, what);
  });
}

namespace detail {
template <class T>
constexpr bool is_keyword_v = std::is_same_v<std::decay_t<T>, py::arg_v>;

// A new reference for one of call_object's arguments (nullptr with the error set); a keyword
// argument's value.
template <class T>
PyObject* owned_arg(T&& v) {
  static_assert(!std::is_base_of_v<py::arg, std::decay_t<T>> || is_keyword_v<T>, "a keyword argument needs its value");
  if constexpr (is_keyword_v<T>) {
    PyObject* p = v.value.ptr();
    if (!p) PyErr_Format(PyExc_TypeError, "the value of keyword argument '%s' could not be converted", v.name);
    Py_XINCREF(p);
    return p;
  } else if constexpr (std::is_convertible_v<T, py::handle>) {
    PyObject* p = py::handle(v).ptr();
    Py_XINCREF(p);
    return p;
  } else if constexpr (std::is_convertible_v<T, py::object>) {  // an attribute or item accessor
    try {
      return py::object(std::forward<T>(v)).release().ptr();
    } catch (py::error_already_set& e) {
      e.restore();
      return nullptr;
    }
  } else {
    try {
      return py::cast(std::forward<T>(v)).release().ptr();
    } catch (py::error_already_set& e) {
      e.restore();
      return nullptr;
    }
  }
}

// The names of the keyword arguments among args (a new tuple), nullptr when there are none or
// with the error set.
template <class... A>
PyObject* keyword_names(const A&... args) {
  constexpr std::size_t n = (std::size_t{0} + ... + (is_keyword_v<A> ? 1 : 0));
  if constexpr (n == 0) {
    return nullptr;
  } else {
    PyObject* names = PyTuple_New(static_cast<Py_ssize_t>(n));
    Py_ssize_t i = 0;
    auto add = [&](const auto& a) {
      if constexpr (is_keyword_v<decltype(a)>) {
        PyObject* name = names ? PyUnicode_FromString(a.name) : nullptr;
        if (!name) Py_CLEAR(names);
        if (names) PyTuple_SET_ITEM(names, i++, name);
      }
    };
    (add(args), ...);
    return names;
  }
}

// callable(*argv), the last of them keyword arguments when `names` is a tuple: a new reference,
// or nullptr with the error set. No object with a destructor lives in this frame while Python runs.
inline PyObject* call_raw(PyObject* callable, PyObject* const* argv, std::size_t n, PyObject* names = nullptr) {
  for (std::size_t i = 0; i < n; ++i)
    if (!argv[i]) return nullptr;  // an argument could not be made
  const std::size_t keywords = names ? static_cast<std::size_t>(PyTuple_GET_SIZE(names)) : 0;
  return PyObject_Vectorcall(callable, argv, n - keywords, names);
}

// Whether every keyword argument comes after the positional ones.
template <class... A>
constexpr bool keywords_last() {
  bool keyword = false, ok = true;
  ((ok = ok && (is_keyword_v<A> || !keyword), keyword = keyword || is_keyword_v<A>), ...);
  return ok;
}
}  // namespace detail

// callable(args...) from a line's path: it may be Python (the host's own, a stand-in module's,
// pyserial's, the logger's), where the finalizing interpreter can end the thread. Its references
// are raw pointers, so such a thread unwinds nothing that would drop one without the GIL, and
// parks here.
// Keyword arguments (py::arg("name") = value) come last.
template <class... A>
py::object call_object(py::handle callable, A&&... args) {
  static_assert(detail::keywords_last<A...>(), "keyword arguments come after the positional ones");
  PyObject* names = detail::keyword_names(args...);
  const bool names_ok = names || !PyErr_Occurred();
  PyObject* argv[] = {detail::owned_arg(std::forward<A>(args))..., nullptr};
  PyObject* result =
      names_ok ? parking([&] { return detail::call_raw(callable.ptr(), argv, sizeof...(A), names); }) : nullptr;
  for (std::size_t i = 0; i < sizeof...(A); ++i) Py_XDECREF(argv[i]);
  Py_XDECREF(names);
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// obj.<name>(args...), as call_object.
template <class... A>
py::object call_method(py::handle obj, const char* name, A&&... args) {
  PyObject* meth = PyObject_GetAttrString(obj.ptr(), name);
  if (!meth) throw py::error_already_set();
  return call_object(py::reinterpret_steal<py::object>(meth), std::forward<A>(args)...);
}

namespace detail {
// A bound function's callable whose frame parks a thread that the interpreter ends inside it.
template <class Func, class Return, class... Args>
auto parking_function(Func&& f, Return (*)(Args...)) {
  return [f = std::forward<Func>(f)](Args... args) mutable -> Return {
    if (in_handler()) return f(std::forward<Args>(args)...);
    try {
      return f(std::forward<Args>(args)...);
    } catch (abi::__forced_unwind&) {
      park_thread();
    }
  };
}
template <class Func>
auto parking_function(Func&& f) {
  using Sig = py::detail::function_signature_t<std::remove_reference_t<Func>>;
  return parking_function(std::forward<Func>(f), static_cast<std::add_pointer_t<Sig>>(nullptr));
}
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Module frame

// Runs a module body; returns 0, or -1 with a Python error set.
template <class Body>
int run_exec(PyObject* module, Body&& body) noexcept {
  try {
    py::detail::get_internals();
    py::module_ m = py::reinterpret_borrow<py::module_>(module);
    body(m);
    return 0;
  } catch (abi::__forced_unwind&) {
    park_thread();  // an import on a thread that the interpreter ends
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_ImportError, "unknown C++ exception during module initialisation");
  }
  return -1;
}

}  // namespace pycommon

// PYCOMMON_MODULE(Name, body): defines PyInit_<Name> with one Py_mod_exec slot that calls
// `void body(pybind11::module_&)` under run_exec. Use once per module, at namespace scope.
#define PYCOMMON_MODULE(Name, body)                                                              \
  static int pycommon_exec_##Name(PyObject* m) { return ::pycommon::run_exec(m, body); }         \
  static PyModuleDef_Slot pycommon_slots_##Name[] = {                                            \
      {Py_mod_exec, reinterpret_cast<void*>(&pycommon_exec_##Name)}, {0, nullptr}};              \
  static PyModuleDef pycommon_def_##Name = {PyModuleDef_HEAD_INIT, #Name, nullptr, 0, nullptr,  \
                                            pycommon_slots_##Name, nullptr, nullptr, nullptr};   \
  extern "C" PYBIND11_EXPORT PyObject* PyInit_##Name(void) {                                    \
    return PyModuleDef_Init(&pycommon_def_##Name);                                               \
  }

namespace pycommon {

// import_from(mod, "name") as `from mod import name`: a missing name raises
// "ImportError: cannot import name 'name' from 'mod'" like Python's own statement.
inline py::object import_from(const char* module, const char* name) {
  py::object mod = py::module_::import(module);
  PyObject* v = PyObject_GetAttrString(mod.ptr(), name);
  if (!v) {
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(v);
}

// ---------------------------------------------------------------------------------------------
// Classes and methods

// An ordinary class: type(name, bases, {"__module__": <module name>, "__qualname__": name}),
// bound into the module under `name`; no bases means (object,).
inline py::object make_class(py::module_& m, const char* name, const py::tuple& bases = py::tuple()) {
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = py::str(name);
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  py::object cls = type(py::str(name), bases, ns);
  m.attr(name) = cls;
  return cls;
}

// Adds a method to a class made by make_class. `f` takes self as its first parameter
// (py::object self); `extra` are pybind11 attributes such as py::arg("self"), py::arg("x"),
// py::pos_only() (every argument before pos_only() is positional-only), py::arg("y") = default.
// When giving py::arg names, name self too. The cpp_function gets py::name(name).
// pybind11 treats a function named "__init__" or "__setstate__" as a constructor of its own
// classes, so those get the internal name "init"/"setstate"; the class attribute keeps its name.
template <class Func, class... Extra>
py::object add_method(py::handle cls, const char* name, Func&& f, const Extra&... extra) {
  const char* fname = name;
  if (std::string(name) == "__init__") fname = "init";
  if (std::string(name) == "__setstate__") fname = "setstate";
  py::cpp_function cf(detail::parking_function(std::forward<Func>(f)), py::name(fname), extra...);
  PyObject* im = PyInstanceMethod_New(cf.ptr());
  if (!im) throw py::error_already_set();
  py::object meth = py::reinterpret_steal<py::object>(im);
  if (PyObject_SetAttrString(cls.ptr(), name, meth.ptr()) != 0) throw py::error_already_set();
  return meth;
}

// Turns a method added by add_method into a staticmethod: the plain function inside the
// instance method, wrapped by builtins.staticmethod.
inline void make_static(py::handle cls, const char* name) {
  py::object meth = cls.attr("__dict__")[name];
  PyObject* fn = PyInstanceMethod_Function(meth.ptr());
  py::object sm = pycommon::call_method(py::module_::import("builtins"), "staticmethod",
                                        py::reinterpret_borrow<py::object>(fn));
  if (PyObject_SetAttrString(cls.ptr(), name, sm.ptr()) != 0) throw py::error_already_set();
}

// A module-level function bound into the module dict.
template <class Func, class... Extra>
py::object add_function(py::module_& m, const char* name, Func&& f, const Extra&... extra) {
  py::cpp_function cf(detail::parking_function(std::forward<Func>(f)), py::name(name), py::scope(m), extra...);
  m.attr(name) = cf;
  return std::move(cf);
}

// ---------------------------------------------------------------------------------------------
// Module globals, read at each use

class Globals {
 public:
  Globals() = default;
  explicit Globals(py::module_& m) : dict_(py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {}

  // The global's current value; NameError when it is missing (as Python code would raise).
  py::object get(const char* name) const {
    PyObject* v = PyDict_GetItemString(dict_.ptr(), name);  // borrowed
    if (!v) {
      PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
      throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
  }
  // The current value's attribute, e.g. attr("Halvreth", "CrcCheckError").
  py::object attr(const char* name, const char* attribute) const {
    return get(name).attr(attribute);
  }
  void set(const char* name, py::handle value) const {
    if (PyDict_SetItemString(dict_.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
  }

 private:
  py::dict dict_;
};

// Python truth and equality of objects (a host may assign 2, "", 0, ...).
inline bool truthy(py::handle h) {
  int r = PyObject_IsTrue(h.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}
// Python's `a <op> b` for op Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT or Py_GE; an error the comparison
// raises (None < 1, say) propagates as that Python error.
inline bool py_compare(py::handle a, py::handle b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}
inline bool py_equal(py::handle a, py::handle b) { return py_compare(a, b, Py_EQ); }
// `h == value` with Python semantics for an int on the right.
inline bool equals_int(py::handle h, long long value) {
  return py_equal(h, py::int_(value));
}

// ---------------------------------------------------------------------------------------------
// Values

// Contiguous read-only bytes of any buffer-protocol object (bytes, bytearray, memoryview, ...).
// A str raises TypeError ("a bytes-like object is required, not 'str'").
class Bytes {
 public:
  explicit Bytes(py::handle obj) {
    if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    held_ = true;
  }
  ~Bytes() {
    if (held_ && holds_gil()) PyBuffer_Release(&view_);  // not in a thread the interpreter ends
  }
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(view_.buf); }
  std::size_t size() const { return static_cast<std::size_t>(view_.len); }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

inline py::bytes to_pybytes(const std::uint8_t* p, std::size_t n) {
  return py::bytes(reinterpret_cast<const char*>(p), n);
}
template <class Container>
py::bytes to_pybytes(const Container& c) {
  return py::bytes(reinterpret_cast<const char*>(c.data()), c.size());
}

// operator.index(h) as an owned int object (TypeError for non-integers).
inline py::object index(py::handle h) {
  PyObject* i = PyNumber_Index(h.ptr());
  if (!i) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(i);
}

// The sign (-1, 0 or 1) of an int object of any size: an int beyond long long tells its sign as
// the overflow.
inline int int_sign(py::handle i) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0) return overflow;
  return (v > 0) - (v < 0);
}

// An int in 0..max; OverflowError outside, TypeError for a non-integer.
inline std::uint64_t to_u64(py::handle h, std::uint64_t max, const char* what) {
  py::object i = index(h);
  int sign = int_sign(i);
  unsigned long long v = 0;
  if (sign >= 0) {
    v = PyLong_AsUnsignedLongLong(i.ptr());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      sign = 2;
    }
  }
  if (sign < 0 || sign == 2 || v > max) {
    PyErr_Format(PyExc_OverflowError, "%s out of range 0..%llu", what,
                 static_cast<unsigned long long>(max));
    throw py::error_already_set();
  }
  return v;
}
inline std::uint8_t to_byte(py::handle h, const char* what) {
  return static_cast<std::uint8_t>(to_u64(h, 0xFF, what));
}
inline std::uint32_t to_u32(py::handle h, const char* what) {
  return static_cast<std::uint32_t>(to_u64(h, 0xFFFFFFFFull, what));
}

// `x & mask` as Python computes it for any int (negative ints in two's complement).
inline std::uint64_t mask_u64(py::handle h) {
  py::object i = index(h);
  unsigned long long v = PyLong_AsUnsignedLongLongMask(i.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// An int saturated to int64 range; `overflow` is -1/+1 when the value lay outside (0 inside).
inline std::int64_t to_i64_sat(py::handle h, int* overflow = nullptr) {
  py::object i = index(h);
  int ov = 0;
  long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &ov);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow) *overflow = ov;
  if (ov > 0) return INT64_MAX;
  if (ov < 0) return INT64_MIN;
  return v;
}

// ---------------------------------------------------------------------------------------------
// Text and logging through Ostrel

// Python's `fmt % args` (a str): every value prints as the host would print it (None as "None",
// a big int in full). format(fmt, a, b) is fmt % (a, b); a single tuple argument is one value.
inline py::str format_tuple(const char* fmt, const py::tuple& args) {
  PyObject* r = PyUnicode_Format(py::str(fmt).ptr(), args.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(r);
}
template <class... Args>
py::str format(const char* fmt, Args&&... args) {
  return format_tuple(fmt, py::make_tuple(std::forward<Args>(args)...));
}

// tLogMgr.ModLog(name).<method>(text), the logger fetched for every line. The text is passed as
// data (never a format string).
inline void log_line(const Globals& g, py::handle name, const char* method, py::handle text) {
  py::object lg = call_method(g.get("tLogMgr"), "ModLog", name);
  call_method(lg, method, text);
}
inline void log_line(const Globals& g, py::handle name, const char* method, const std::string& text) {
  log_line(g, name, method, py::str(text));
}
// The same under the module's own log name, the global ModName read now.
inline void log_mod(const Globals& g, const char* method, py::handle text) {
  log_line(g, g.get("ModName"), method, text);
}
inline void log_mod(const Globals& g, const char* method, const std::string& text) {
  log_mod(g, method, py::str(text));
}

// Halvreth.<name> (a result code, a download state, a limit) through the module's Halvreth
// global, read at the time of use.
inline py::object halvreth(const Globals& g, const char* name) { return g.attr("Halvreth", name); }

// Sleeps through the module's `time` global (time.sleep releases the GIL; a test may replace
// the global with a fake clock).
inline void sleep_via_time(const Globals& g, double seconds) {
  call_method(g.get("time"), "sleep", seconds);
}

}  // namespace pycommon
