// FlashLineOne: one production line (a FlashOperation with its number, log name, run state, size
// snapshot and the hooks through which the engine reaches the product line).
#include <Python.h>
#include <pythread.h>

#include "tarvok_py.hpp"

namespace tarvok_py {

namespace {

// The calling thread's identifier as threading.get_ident() gives it.
py::int_ thread_ident() { return py::int_(static_cast<unsigned long long>(PyThread_get_thread_ident())); }

bool type_is(py::handle rec, const char* type) { return pycommon::py_equal(rec.attr("imgtype"), py::str(type)); }

// The fixed images a burn counts: the boot loader and the system image, each unless the
// master parameters skip it; the agent boot never counts.
bool counted(py::handle rec, py::handle master) {
  if (rec.is_none() || type_is(rec, "agentboot")) return false;
  if (type_is(rec, "bootloader") && pycommon::equals_int(master.attr("blskip"), 1)) return false;
  if (type_is(rec, "system") && pycommon::equals_int(master.attr("sysskip"), 1)) return false;
  return true;
}

}  // namespace

void bind_flash_line_one(py::object cls, const Context& m) {
  // The log name is set and registered before the engine part makes the managers that copy it.
  pycommon::add_method(cls, "__init__", [m](py::object self, py::object tProductLine, py::object LineId) {
    self.attr("tProductLine") = tProductLine;
    self.attr("LineId") = LineId;
    self.attr("ModName") = pycommon::format("Thread%d", LineId);
    self.attr("StatTypeEnd") = 0;
    self.attr("StatTypeStart") = 1;
    self.attr("Stat") = self.attr("StatTypeEnd");
    self.attr("TotalSize") = 0;
    self.attr("BatchTotalSize") = 0;
    self.attr("ProcessSize") = 0;
    self.attr("BatchProcessSize") = 0;
    // The real path of the port a running command has open (list_com leaves it alone).
    self.attr("CurPort") = py::none();
    pycommon::call_object(m.g.attr("tLogMgr", "AddMod"), self.attr("ModName"));
    pycommon::call_object(m.g.attr("FlashOperation", "__init__"), self);
  }, py::arg("self"), py::arg("tProductLine"), py::arg("LineId"));

  pycommon::add_method(cls, "SetStatStart", [m](py::object self) {
    m.log_self(self, Level::Log, pycommon::format("ProcessStart[%d]", thread_ident()));
    self.attr("Stat") = self.attr("StatTypeStart");
  }, py::arg("self"));
  pycommon::add_method(cls, "SetStatEnd", [m](py::object self) {
    m.log_self(self, Level::Log, pycommon::format("ProcessEnd[%d]", thread_ident()));
    self.attr("Stat") = self.attr("StatTypeEnd");
  }, py::arg("self"));
  pycommon::add_method(cls, "GetStat", [](py::object self) { return self.attr("Stat"); }, py::arg("self"));
  pycommon::add_method(cls, "IsBusy", [](py::object self) {
    return pycommon::py_equal(self.attr("Stat"), self.attr("StatTypeStart"));
  }, py::arg("self"));

  pycommon::add_method(cls, "GetDetectPara", [](py::object self) {
    return self.attr("tProductLine").attr("args").attr("detect");
  }, py::arg("self"));
  pycommon::add_method(cls, "ImageLock", [](py::object self) { pycommon::call_method(self.attr("tProductLine"),
                                                                                     "ImageLock"); },
                       py::arg("self"));
  pycommon::add_method(cls, "ImageUnLock", [](py::object self) { pycommon::call_method(self.attr("tProductLine"),
                                                                                       "ImageUnLock"); },
                       py::arg("self"));
  pycommon::add_method(cls, "LineOpSnap", [](py::object self, py::object op) { pycommon::call_method(self, "UpdateDldSnap", op); },
                       py::arg("self"), py::arg("op"));

  // Both totals come from one reference to each table and to the master parameters, taken at
  // the start: a reload meanwhile swaps whole tables and never mixes into this sum. Each total
  // is stored whole (one attribute write), so a poller sees the old or the new value.
  pycommon::add_method(cls, "UpdateDldSnap", [m](py::object self, py::object cmd) -> py::object {
    py::object pl = self.attr("tProductLine");
    if (!has(pl, "args")) {
      self.attr("TotalSize") = 0;
      m.log_self(self, Level::Error, "UpdateDLDSnap fail, config para not exist");
      return py::none();
    }
    py::object master = pl.attr("args");
    py::list fixed(m.g.get("imglist"));
    py::list flex(m.g.get("fleximglist"));
    py::object total = py::int_(0);
    for (py::handle rec : fixed)
      if (counted(rec, master)) total = total + pycommon::call_method(rec, "GetTotalSize");
    py::object flex_total = py::int_(0);
    for (py::handle rec : flex)
      if (!rec.is_none()) flex_total = flex_total + pycommon::call_method(rec, "GetTotalSize");
    self.attr("BatchTotalSize") = total + flex_total;
    if (pycommon::py_equal(cmd, py::str("burnone"))) total = total + flex_total;
    self.attr("TotalSize") = total;
    return total;
  }, py::arg("self"), py::arg("cmd"));
}

}  // namespace tarvok_py
