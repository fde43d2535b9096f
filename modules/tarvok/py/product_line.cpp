// ProductLine: the one registry of lines of the process, with the master parameters (`args`,
// set by the parameter load), the line lock tPLLock and the image lock tImageLock; and
// GetProductLine, which makes it under tGlobalLock.
#include "tarvok_py.hpp"

namespace tarvok_py {

namespace {

py::object object_new(py::handle cls) {
  return py::module_::import("builtins").attr("object").attr("__new__")(cls);
}

}  // namespace

void bind_product_line(py::object cls, const Globals& g) {
  // The first construction makes and initialises the one object; every later one returns it.
  py::cpp_function make([g](py::object klass) -> py::object {
    py::object inst = klass.attr("_INSTANCE");
    if (!inst.is_none()) return inst;
    py::object self = object_new(klass);
    self.attr("FlashLineList") = py::list();
    self.attr("tImageLock") = g.attr("threading", "Lock")();
    self.attr("tPLLock") = g.attr("threading", "Lock")();
    self.attr("Stat") = 0;
    self.attr("ModName") = g.get("ModName");
    log_self(g, self, "log", "init");
    klass.attr("_INSTANCE") = self;
    return self;
  }, py::name("new_"), py::arg("cls"));
  cls.attr("__new__") = py::module_::import("builtins").attr("staticmethod")(make);

  pycommon::add_method(cls, "GetPLStat", [](py::object self) {
    LockGuard lock(self.attr("tPLLock"));
    return self.attr("Stat");
  }, py::arg("self"));

  pycommon::add_method(cls, "ResetDldStat", [g](py::object self) {
    LockGuard lock(self.attr("tPLLock"));
    if (pycommon::equals_int(self.attr("Stat"), 1)) {
      log_self(g, self, "logError", "Can not reset download statwhen process is not idle");
      return;
    }
    py::list lines(self.attr("FlashLineList"));
    for (py::handle line : lines) line.attr("ResetDldStat")();
  }, py::arg("self"));

  pycommon::add_method(cls, "ResetDldStatIdleLines", [g](py::object self) {
    LockGuard lock(self.attr("tPLLock"));
    log_self(g, self, "log", "ResetDldStat Idle Lines");
    py::list lines(self.attr("FlashLineList"));
    for (py::handle line : lines)
      if (!pycommon::py_equal(line.attr("Stat"), line.attr("StatTypeStart"))) line.attr("ResetDldStat")();
  }, py::arg("self"));

  pycommon::add_method(cls, "ImageLock", [](py::object self) { self.attr("tImageLock").attr("acquire")(); },
                       py::arg("self"));
  pycommon::add_method(cls, "ImageUnLock", [](py::object self) { self.attr("tImageLock").attr("release")(); },
                       py::arg("self"));
}

void bind_get_product_line(py::module_& m, const Globals& g) {
  pycommon::add_function(m, "GetProductLine", [g]() {
    LockGuard lock(g.get("tGlobalLock"));
    return g.get("ProductLine")();
  });
}

}  // namespace tarvok_py
