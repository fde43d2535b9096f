#pragma once
// Trace and protocol-test helpers of the frame modules (Morvane, Download), acting on the calling
// module's own globals, each read at its use: TraceFlag, TraceTimeFlag, TraceDeltaTimeFlag,
// StartTimeRecord, datetime, tLogMgr, TestProtocol and Halvreth.
#include "pycommon/pycommon.hpp"

namespace pycommon {

// trace(name, msg): msg logged through the name's logger while TraceFlag == 1.
inline void trace(const Globals& g, py::handle name, py::handle msg) {
  if (equals_int(g.get("TraceFlag"), 1)) log_line(g, name, "log", msg);
}

// TraceTime(name): with TraceDeltaTimeFlag the first call records StartTimeRecord; with
// TraceTimeFlag it logs "Time:<s>.<us>", the time since StartTimeRecord (seconds within the
// day of the delta) or the wall clock's seconds within the minute.
inline void trace_time(const Globals& g, py::handle name) {
  if (truthy(g.get("TraceDeltaTimeFlag")) && g.get("StartTimeRecord").is_none())
    g.set("StartTimeRecord", g.attr("datetime", "datetime").attr("now")());
  if (!truthy(g.get("TraceTimeFlag"))) return;
  py::object now = g.attr("datetime", "datetime").attr("now")();
  if (truthy(g.get("TraceDeltaTimeFlag"))) {
    py::object delta = now - g.get("StartTimeRecord");
    log_line(g, name, "log", format("Time:%d.%06d", delta.attr("seconds"), delta.attr("microseconds")));
  } else {
    log_line(g, name, "log", format("Time:%d.%06d", now.attr("second"), now.attr("microsecond")));
  }
}

// The protocol test mode is on: TestProtocol == Halvreth.TestProtocolMagic.
inline bool test_protocol_on(const Globals& g) {
  return py_equal(g.get("TestProtocol"), halvreth(g, "TestProtocolMagic"));
}

}  // namespace pycommon
