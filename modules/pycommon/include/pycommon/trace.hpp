#pragma once
// Trace and protocol-test helpers of the frame modules (Morvane, Download), acting on the calling
// module's own globals, each read at its use: TraceFlag, TraceTimeFlag, TraceDeltaTimeFlag,
// StartTimeRecord, datetime, tLogMgr, TestProtocol and Halvreth.
#include "pycommon/pycommon.hpp"

#include <cstdint>
#include <string>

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
    g.set("StartTimeRecord", pycommon::call_method(g.attr("datetime", "datetime"), "now"));
  if (!truthy(g.get("TraceTimeFlag"))) return;
  py::object now = pycommon::call_method(g.attr("datetime", "datetime"), "now");
  if (truthy(g.get("TraceDeltaTimeFlag"))) {
    py::object delta = now - g.get("StartTimeRecord");
    log_line(g, name, "log", format("Time:%d.%06d", delta.attr("seconds"), delta.attr("microseconds")));
  } else {
    log_line(g, name, "log", format("Time:%d.%06d", now.attr("second"), now.attr("microsecond")));
  }
}

// The trace switches of the frame modules, bit i of a trace mask setting kTraceSwitches[i].
inline constexpr const char* kTraceSwitches[8] = {"TraceCmdFlag",    "TraceRspData",       "TraceSendData",
                                                  "TraceTimeFlag",   "TraceCfgRawData",    "TraceDeltaTimeFlag",
                                                  "TraceMsgEnable",  "TracePreambleDisable"};

// The module's trace globals as a fresh import has them: TraceFlag 1, the switches all 0 but
// TraceCfgRawData and TraceDeltaTimeFlag.
inline void add_trace_switches(py::module_& mod) {
  mod.attr("TraceFlag") = 1;
  for (const char* name : kTraceSwitches)
    mod.attr(name) = std::string(name) == "TraceCfgRawData" || std::string(name) == "TraceDeltaTimeFlag" ? 1 : 0;
}

// SetTraceInfo's effect once the mask is known: each switch from its bit of `mask`, TestProtocol
// from args.test_protocol (0 without it).
inline void set_trace_switches(const Globals& g, std::uint64_t mask, py::handle args) {
  for (int i = 0; i < 8; ++i) g.set(kTraceSwitches[i], py::int_((mask >> i) & 1));
  g.set("TestProtocol", py::hasattr(args, "test_protocol") ? py::object(args.attr("test_protocol")) : py::object(py::int_(0)));
}

// The protocol test mode is on: TestProtocol == Halvreth.TestProtocolMagic.
inline bool test_protocol_on(const Globals& g) {
  return py_equal(g.get("TestProtocol"), halvreth(g, "TestProtocolMagic"));
}

}  // namespace pycommon
