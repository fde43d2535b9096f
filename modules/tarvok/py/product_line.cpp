// ProductLine: the one registry of lines of the process, with the master parameters (`args`,
// set by the parameter load), the line lock tPLLock and the image lock tImageLock; the line
// grant and release; the status queries that other host threads poll while lines run; and
// GetProductLine, which makes it under tGlobalLock.
//
// tPLLock is held for bookkeeping only (a lookup, a grant, a release, one status read), never
// across a line operation, and no other lock is taken while it is held.
#include "tarvok_py.hpp"

namespace tarvok_py {

namespace {

using pycommon::equals_int;

py::object object_new(py::handle cls) {
  return pycommon::call_method(py::module_::import("builtins").attr("object"), "__new__", cls);
}

py::object find_line(py::handle self, py::handle LineId) {
  py::list lines(self.attr("FlashLineList"));
  for (py::handle line : lines)
    if (pycommon::py_equal(line.attr("LineId"), LineId)) return py::reinterpret_borrow<py::object>(line);
  return py::none();
}

bool line_busy(py::handle self, py::handle line) { return pycommon::truthy(pycommon::call_method(self, "IsLineBusy", line)); }

// The thread tag of the grant and the release: "RadivUva" with a line number, made on the
// calling thread.
py::object tag(const Context& m, py::handle LineId) { return pycommon::call_object(m.g.get("TopThreadMsg"), m.g.get("ModName"), LineId); }

// A line query: the line's value read under tPLLock, or `missing` for a line never made.
template <class Read>
py::object line_query(py::object self, py::handle lineid, py::object missing, Read read) {
  LockGuard lock(self.attr("tPLLock"));
  py::object line = find_line(self, lineid);
  if (line.is_none()) return missing;
  return read(line);
}

// The download state of image idx of imglist on a line, or None: idx must be an int with
// 0 <= idx < len(imglist), the length and the entry taken from one reference to the table.
py::object image_state(const Context& m, py::object self, py::handle lineid, py::handle idx) {
  LockGuard lock(self.attr("tPLLock"));
  py::object line = find_line(self, lineid);
  if (line.is_none() || !PyLong_Check(idx.ptr())) return py::none();
  py::list table(m.g.get("imglist"));
  if (pycommon::py_compare(idx, py::int_(0), Py_LT) || !pycommon::py_compare(idx, py::int_(py::len(table)), Py_LT))
    return py::none();
  py::object rec = table[py::reinterpret_borrow<py::object>(idx)];
  if (rec.is_none()) return py::none();
  return pycommon::call_method(line.attr("tDLDMgr"), "GetDLDStat", rec);
}

void bind_registry(py::object cls, const Context& m) {
  pycommon::add_method(cls, "IsLineExist", [](py::object self, py::object LineId) {
    return find_line(self, LineId).is_none() ? 0 : 1;
  }, py::arg("self"), py::arg("LineId"));

  pycommon::add_method(cls, "CreateOneLine", [m](py::object self, py::object LineId) -> py::object {
    if (equals_int(pycommon::call_method(self, "IsLineExist", LineId), 1)) return m.code("CreateLineFailError");
    py::object line = pycommon::call_object(m.g.get("FlashLineOne"), self, LineId);  // appended only once complete
    pycommon::call_method(self.attr("FlashLineList"), "append", line);
    return py::int_(0);
  }, py::arg("self"), py::arg("LineId"));

  pycommon::add_method(cls, "FindLineById", [](py::object self, py::object LineId) { return find_line(self, LineId); },
                       py::arg("self"), py::arg("LineId"));

  // A negative number is no line: it makes nothing.
  pycommon::add_method(cls, "GetLineById", [](py::object self, py::object LineId) -> py::object {
    if (pycommon::py_compare(LineId, py::int_(0), Py_LT)) return py::none();
    LockGuard lock(self.attr("tPLLock"));
    if (equals_int(pycommon::call_method(self, "IsLineExist", LineId), 0) && !equals_int(pycommon::call_method(self, "CreateOneLine", LineId), 0))
      return py::none();
    return pycommon::call_method(self, "FindLineById", LineId);
  }, py::arg("self"), py::arg("LineId"));

  pycommon::add_method(cls, "SetLineStart", [](py::object, py::object line) { pycommon::call_method(line, "SetStatStart"); },
                       py::arg("self"), py::arg("tLine"));
  pycommon::add_method(cls, "SetLineEnd", [](py::object, py::object line) { pycommon::call_method(line, "SetStatEnd"); },
                       py::arg("self"), py::arg("tLine"));
  pycommon::add_method(cls, "GetLineStat", [](py::object, py::object line) { return pycommon::call_method(line, "GetStat"); },
                       py::arg("self"), py::arg("tLine"));
  pycommon::add_method(cls, "IsLineBusy", [](py::object, py::object line) { return pycommon::call_method(line, "IsBusy"); },
                       py::arg("self"), py::arg("tLine"));

  pycommon::add_method(cls, "ImageLock", [](py::object self) { pycommon::call_method(self.attr("tImageLock"),
                                                                                     "acquire"); },
                       py::arg("self"));
  pycommon::add_method(cls, "ImageUnLock", [](py::object self) { pycommon::call_method(self.attr("tImageLock"),
                                                                                       "release"); },
                       py::arg("self"));
  pycommon::add_method(cls, "PLLock", [](py::object self) { pycommon::call_method(self.attr("tPLLock"), "acquire"); },
                       py::arg("self"));
  pycommon::add_method(cls, "PLUnLock", [](py::object self) { pycommon::call_method(self.attr("tPLLock"), "release"); },
                       py::arg("self"));
}

void bind_locking(py::object cls, const Context& m) {
  // The busy test and the change to running happen under one hold of tPLLock.
  pycommon::add_method(cls, "TryLockLineFunc", [m](py::object self, py::object line) -> py::object {
    py::object mine = tag(m, line.attr("LineId"));
    LockGuard lock(self.attr("tPLLock"));
    if (equals_int(self.attr("Stat"), 0)) {
      bool unsynced = false;
      py::list lines(self.attr("FlashLineList"));
      for (py::handle other : lines) {
        if (!line_busy(self, other)) continue;
        pycommon::call_method(tag(m, other.attr("LineId")), "logError", "TryLockLine, thread stat not sync");
        unsynced = true;
      }
      if (unsynced) return m.code("LineBusyError");
    }
    if (line_busy(self, line)) {
      pycommon::call_method(mine, "logError", "TryLockLine, thread stat busy");
      return m.code("LineBusyError");
    }
    if (equals_int(self.attr("Stat"), 0)) self.attr("Stat") = 1;
    pycommon::call_method(self, "SetLineStart", line);
    return py::int_(0);
  }, py::arg("self"), py::arg("tLine"));

  pycommon::add_method(cls, "UnLockLineFunc", [m](py::object self, py::object line) {
    py::object mine = tag(m, line.attr("LineId"));
    LockGuard lock(self.attr("tPLLock"));
    if (equals_int(self.attr("Stat"), 0)) pycommon::call_method(mine, "logError", "UnLockLine, thread stat not sync");
    pycommon::call_method(self, "SetLineEnd", line);
    py::list lines(self.attr("FlashLineList"));
    for (py::handle other : lines)
      if (line_busy(self, other)) return;
    self.attr("Stat") = 0;
  }, py::arg("self"), py::arg("tLine"));

  // A failure inside the grant or the release (Exception subclasses; an interrupt reaches the
  // host) is logged and refused; tPLLock was released by its guard.
  struct Guarded { const char* name; const char* func; const char* text; bool result; };
  for (Guarded gd : {Guarded{"TryLockLine", "TryLockLineFunc", "TryLockLine except %d", true},
                     Guarded{"UnLockLine", "UnLockLineFunc", "UnLockLine except %d", false}}) {
    pycommon::add_method(cls, gd.name, [m, gd](py::object self, py::object line) -> py::object {
      try {
        py::object ret = pycommon::call_method(self, gd.func, line);
        return gd.result ? ret : py::none();
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
      }
      m.log_self(self, Level::Error, pycommon::format(gd.text, line.attr("LineId")));
      return m.code("LineBusyError");
    }, py::arg("self"), py::arg("tLine"));
  }

  pycommon::add_method(cls, "GetPLStat", [](py::object self) {
    LockGuard lock(self.attr("tPLLock"));
    return self.attr("Stat");
  }, py::arg("self"));
}

void bind_queries(py::object cls, const Context& m) {
  pycommon::add_method(cls, "GetLineDldStat", [m](py::object self, py::object lineid, py::object idx) -> py::object {
    py::object st = image_state(m, self, lineid, idx);
    return st.is_none() ? st : st.attr("dldstate");
  }, py::arg("self"), py::arg("lineid"), py::arg("idx"));
  pycommon::add_method(cls, "GetLineDldErrV", [m](py::object self, py::object lineid, py::object idx) -> py::object {
    py::object st = image_state(m, self, lineid, idx);
    return st.is_none() ? st : st.attr("dlderrval");
  }, py::arg("self"), py::arg("lineid"), py::arg("idx"));

  pycommon::add_method(cls, "GetLineDldProcSize", [](py::object self, py::object lineid) {
    return line_query(self, lineid, py::int_(0), [](py::object l) { return pycommon::call_method(l.attr("tDLDMgr"),
                                                                                                 "GetDLDProcSize"); });
  }, py::arg("self"), py::arg("lineid"));
  pycommon::add_method(cls, "GetLineDldTotalSize", [](py::object self, py::object lineid) {
    return line_query(self, lineid, py::int_(0), [](py::object l) { return l.attr("TotalSize"); });
  }, py::arg("self"), py::arg("lineid"));
  pycommon::add_method(cls, "GetLineBatchDldTotalSize", [](py::object self, py::object lineid) {
    return line_query(self, lineid, py::int_(0), [](py::object l) { return l.attr("BatchTotalSize"); });
  }, py::arg("self"), py::arg("lineid"));
  pycommon::add_method(cls, "GetLineDetStat", [](py::object self, py::object lineid) {
    return line_query(self, lineid, py::int_(-1), [](py::object l) { return pycommon::call_method(l.attr("tBootDetMgr"),
                                                                                                  "BootDetGetStat"); });
  }, py::arg("self"), py::arg("lineid"));
  // The unknown line's message goes to the host's stdout after tPLLock is released.
  pycommon::add_method(cls, "GetLineATResetRsp", [](py::object self, py::object lineid) -> py::object {
    py::object line;
    {
      LockGuard lock(self.attr("tPLLock"));
      line = find_line(self, lineid);
      if (!line.is_none()) return line.attr("ATResetRspStr");
    }
    pycommon::call_method(py::module_::import("builtins"), "print", "GetLineATResetRsp fail");
    return py::none();
  }, py::arg("self"), py::arg("lineid"));

  pycommon::add_method(cls, "ResetDldStat", [m](py::object self) {
    LockGuard lock(self.attr("tPLLock"));
    if (equals_int(self.attr("Stat"), 1)) {
      m.log_self(self, Level::Error, "Can not reset download statwhen process is not idle");
      return;
    }
    py::list lines(self.attr("FlashLineList"));
    for (py::handle line : lines) pycommon::call_method(line, "ResetDldStat");
  }, py::arg("self"));

  pycommon::add_method(cls, "ResetDldStatIdleLines", [m](py::object self) {
    LockGuard lock(self.attr("tPLLock"));
    m.log_self(self, Level::Log, "ResetDldStat Idle Lines");
    py::list lines(self.attr("FlashLineList"));
    for (py::handle line : lines)
      if (!line_busy(self, line)) pycommon::call_method(line, "ResetDldStat");
  }, py::arg("self"));
}

}  // namespace

void bind_product_line(py::object cls, const Context& m) {
  // The first construction makes and initialises the one object; every later one returns it
  // unchanged (same lines, same locks), so a running line always finds its own registry.
  py::cpp_function make([m](py::object klass) -> py::object {
    py::object inst = klass.attr("_INSTANCE");
    if (!inst.is_none()) return inst;
    py::object self = object_new(klass);
    self.attr("FlashLineList") = py::list();
    self.attr("tImageLock") = pycommon::call_object(m.g.attr("threading", "Lock"));
    self.attr("tPLLock") = pycommon::call_object(m.g.attr("threading", "Lock"));
    self.attr("Stat") = 0;
    self.attr("ModName") = m.g.get("ModName");
    m.log_self(self, Level::Log, "init");
    klass.attr("_INSTANCE") = self;
    return self;
  }, py::name("new_"), py::arg("cls"));
  cls.attr("__new__") = pycommon::call_method(py::module_::import("builtins"), "staticmethod", make);

  bind_registry(cls, m);
  bind_locking(cls, m);
  bind_queries(cls, m);
}

void bind_get_product_line(py::module_& mod, const Context& m) {
  pycommon::add_function(mod, "GetProductLine", [m]() {
    LockGuard lock(m.g.get("tGlobalLock"));
    return pycommon::call_object(m.g.get("ProductLine"));
  });
}

}  // namespace tarvok_py
