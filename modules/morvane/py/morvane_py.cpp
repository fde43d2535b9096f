// Morvane: the LPC frame layer and operations manager as a Python extension module.
// The module body runs in the exec slot, in the order the module defines its names; classes are
// ordinary classes whose methods are C++ functions; every module global is read at its use.
#include <pycommon/pycommon.hpp>
#include <pycommon/trace.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "mcore/hex.hpp"
#include "zcommon/time_scale.hpp"
#include "morvane/frame.hpp"
#include "morvane_py.hpp"

namespace py = pybind11;
namespace pc = pycommon;
using morvane::Bytes;
using morvane::Level;

namespace morvane_py {

// Renders the n bytes at p as lowercase hex text and returns it as a Python str; bind_trans
// exposes this as the module function trans.
py::str trans(const std::uint8_t* p, std::size_t n) {
  std::string s = mcore::hex_lower(p, n);
  return py::str(s);
}


// ---------------------------------------------------------------------------------------------
// Functions of the module

namespace {

// Logs a "Data:" header and then the dump lines at Debug level, unless the TraceCfgRawData switch
// compares equal to 0, in which case nothing is logged.
void dump_data(const Context& m, py::object name, py::object addr, py::object data) {
  if (m.sw_eq("TraceCfgRawData", 0)) return;
  m.log(name, Level::Log, "Data:");
  pc::Bytes b(data);
  int ov = 0;
  py::object ai = pc::index(addr);
  // to_i64_sat sets ov when Addr does not fit in a signed 64-bit value, so negative or oversized
  // Python ints take the slow path below.
  const std::int64_t a = pc::to_i64_sat(ai, &ov);
  // The native path needs an address with room for the data plus a 32-byte margin below
  // UINT64_MAX, so that the address plus any line offset cannot wrap; for example, 100 bytes need
  // an address below UINT64_MAX minus 132.
  const bool native = ov == 0 && a >= 0 && static_cast<std::uint64_t>(a) < (UINT64_MAX - b.size() - 32);
  if (native) {
    for (const std::string& line : morvane::dump_lines(static_cast<std::uint64_t>(a), b.data(), b.size()))
      m.log(name, Level::Debug, line);
    return;
  }
  // Addresses outside 0..2^64-1 render as Python renders them.
  for (std::size_t idx = 0;; idx += 16) {
    std::string body = morvane::convert_line(b.data() + idx, b.size() - idx);
    m.log_obj(name, Level::Debug,
              pc::format_tuple("0x%08x: %s", py::make_tuple(ai + py::int_(idx), py::str(body))));
    if (b.size() - idx < 16) break;
  }
}

// Parses args.trace as a hexadecimal string and passes its low byte on as the trace switch mask;
// for example, "1ff" gives 0x1FF, which masks to 0xFF.
void set_trace_info(const Context& m, py::object args) {
  py::object value = args.attr("trace");  // a missing attribute ends the call here, nothing changed
  std::uint64_t mask = 0;
  // Any Python Exception from int(value, 16) is caught here, so bad text such as "zz" leads to the
  // error log below rather than an exception raised to the caller.
  const bool invalid = pc::python_error([&] {
    py::object intt = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type));
    mask = pc::mask_u64(intt(value, 16));
  }, PyExc_Exception).has_value();
  if (invalid) {
    mask = 0;
    // ModName is read from the globals when the error happens, so a name reassigned in Python is
    // the one that gets logged.
    m.log_obj(m.g.get("ModName"), Level::Error,
              pc::format_tuple("args.trace :%s invalid hex , trace will be set to 0", py::make_tuple(value)));
  }
  // Only bits 0 to 7 of the mask reach set_trace_switches, which also receives args itself.
  pc::set_trace_switches(m.g, mask & 0xFF, args);
}

}  // namespace

// Reads EcMemHoleList on every call, so a list replaced or edited from Python affects the next
// range check; each entry must support indexing by 0 and 1.
std::vector<morvane::Hole> holes_of(const Context& m) {
  std::vector<morvane::Hole> holes;
  for (py::handle pair : m.g.get("EcMemHoleList")) {
    py::object start = pair[py::int_(0)];
    py::object end = pair[py::int_(1)];
    // Start and end saturate to the 64-bit signed range rather than raising an error on huge
    // values.
    holes.push_back({pc::to_i64_sat(start), pc::to_i64_sat(end)});
  }
  return holes;
}

// Returns the CmdParaError code when mem_range_refused rejects the range against the current
// holes, and 0 otherwise.
py::object rw_mem_addr_check(const Context& m, py::handle addr, py::handle len) {
  const bool refused = morvane::mem_range_refused(pc::to_i64_sat(addr), pc::to_i64_sat(len), holes_of(m));
  return refused ? m.code("CmdParaError") : py::int_(0);
}

// Same contract as rw_mem_addr_check, but it checks against test_window_refused and ignores the
// hole list.
py::object rw_mem_test_magic_check(const Context& m, py::handle addr, py::handle len) {
  const bool refused = morvane::test_window_refused(pc::to_i64_sat(addr), pc::to_i64_sat(len));
  return refused ? m.code("CmdParaError") : py::int_(0);
}

void bind_functions_a(py::module_& mod, const Context& m) {
  pc::add_function(mod, "TestLog", [m](py::object name, py::object lineno) {
    m.log_obj(name, Level::Log, pc::format_tuple("Morvane lineno: %s ", py::make_tuple(lineno)));
  }, py::arg("ModName"), py::arg("lineno"));
  pc::add_function(mod, "SetTraceInfo", [m](py::object args) { set_trace_info(m, args); },
                   py::arg("args"), py::pos_only());
  pc::add_function(mod, "TraceTime", [m](py::object name) { m.trace_time(name); },
                   py::arg("ModName"), py::pos_only());
}

void bind_trans(py::module_& mod) {
  // The plain hex form (trace switches set at import keep TraceCfgRawData 1 here).
  pc::add_function(mod, "trans", [](py::object s) {
    pc::Bytes b(s);
    return trans(b.data(), b.size());
  }, py::arg("s"), py::pos_only());
}

void bind_functions_b(py::module_& mod, const Context& m) {
  pc::add_function(mod, "crc8", [](py::object data) {
    pc::Bytes b(data);
    return py::int_(morvane::crc8(b.data(), b.size()));
  }, py::arg("data"), py::pos_only());
  pc::add_function(mod, "CalLenWithCrc8", [](py::object len) {
    // Len is masked to 64 bits before len_word, so negative or oversized Python ints become
    // unsigned values instead of raising an error.
    return py::int_(morvane::len_word(pc::mask_u64(len)));
  }, py::arg("Len"), py::pos_only());
  pc::add_function(mod, "ConvertWord", [](py::object data) {
    pc::Bytes b(data);
    return py::str(morvane::convert_word(b.data(), b.size()));
  }, py::arg("Data"), py::pos_only());
  pc::add_function(mod, "ConvertLine", [](py::object data) {
    pc::Bytes b(data);
    return py::str(morvane::convert_line(b.data(), b.size()));
  }, py::arg("Data"), py::pos_only());
  pc::add_function(mod, "DumpData", [m](py::object name, py::object addr, py::object data) {
    dump_data(m, name, addr, data);
  }, py::arg("ModName"), py::arg("Addr"), py::arg("Data"));
  pc::add_function(mod, "trace", [m](py::object name, py::object msg) {
    pc::trace(m.g, name, msg);
  }, py::arg("ModName"), py::arg("msg"));
  pc::add_function(mod, "RwMemAddrCheck", [m](py::object addr, py::object len) {
    return rw_mem_addr_check(m, addr, len);
  }, py::arg("Addr"), py::arg("Len"));
  pc::add_function(mod, "RwMemAddrTestMagicCheck", [m](py::object addr, py::object len) {
    return rw_mem_test_magic_check(m, addr, len);
  }, py::arg("Addr"), py::arg("Len"));
}

void bind_dump_all(py::module_& mod, const Context& m) {
  // Calls Dump on Cmd, Rsp and Info in that order after the header line; each object only needs a
  // Dump method.
  pc::add_function(mod, "DumpAll", [m](py::object name, py::object cmd, py::object rsp, py::object info) {
    m.log(name, Level::Log, "DumpAll:");
    pycommon::call_method(cmd, "Dump");
    pycommon::call_method(rsp, "Dump");
    pycommon::call_method(info, "Dump");
  }, py::arg("ModName"), py::arg("Cmd"), py::arg("Rsp"), py::arg("Info"));
}

// ---------------------------------------------------------------------------------------------
// Module body

namespace {

// Globals are bound in a fixed order because the functions and classes bound later read them by
// name when they are called.
void body(py::module_& mod) {
  // 1. Imports, bound as module globals in this order.
  for (const char* name : {"argparse", "os", "sys", "struct", "time"})
    mod.attr(name) = py::module_::import(name);
  // Importing the submodule loads serial.tools.list_ports into the serial package; only the
  // top-level serial module becomes a global.
  py::module_::import("serial.tools.list_ports");
  mod.attr("serial") = py::module_::import("serial");
  for (const char* name : {"datetime", "binascii", "Halvreth", "Veskor", "Dornvik"})
    mod.attr(name) = py::module_::import(name);
  mod.attr("LogMgr") = pc::import_from("Ostrel", "LogMgr");

  // 2. The logger manager; no log name of its own is registered.
  mod.attr("tLogMgr") = pycommon::call_method(mod, "LogMgr");

  // 3. Log name, trace switches, test selector, time base.
  mod.attr("ModName") = "Board0";
  // Trace switches are added at import; bind_trans relies on the TraceCfgRawData value they set.
  pc::add_trace_switches(mod);
  mod.attr("TestProtocol") = "";
  mod.attr("StartTimeRecord") = py::none();

  // 4. Constants, image identifiers, command codes, then the rest.
  mod.attr("RspFixLen") = 6;
  mod.attr("RspCrcLen") = 4;
  mod.attr("FlhBlkRdRspFakeLen") = 0xFA;
  mod.attr("MaxRspFlhBlkRdDataLen") = 0x10000;
  mod.attr("MaxRspDataLen") = 256;
  mod.attr("NACK") = 1;
  mod.attr("CIDV") = morvane::k::kCIDV;
  mod.attr("NCIDV") = morvane::k::kNCIDV;
  mod.attr("TIMIDENTIFIER") = 0x54494D48;
  mod.attr("OBMIDENTIFIER") = 0x4F424D49;
  mod.attr("DKBIDENTIFIER") = 0x444B4249;
  mod.attr("LpcFlashErase") = morvane::k::kLpcFlashErase;
  mod.attr("LpcMemRead") = morvane::k::kLpcMemRead;
  mod.attr("LpcMemWrite") = morvane::k::kLpcMemWrite;
  mod.attr("LpcFlhBlkRead") = morvane::k::kLpcFlhBlkRead;
  mod.attr("LpcEFuseRead") = morvane::k::kLpcEFuseRead;
  mod.attr("LpcEFuseBurn") = morvane::k::kLpcEFuseBurn;
  mod.attr("LpcBurnAll") = morvane::k::kLpcBurnAll;
  mod.attr("LpcBurnOne") = morvane::k::kLpcBurnOne;
  mod.attr("LpcGetBurnStatus") = morvane::k::kLpcGetBurnStatus;
  mod.attr("LpcKeepAlive") = morvane::k::kLpcKeepAlive;
  mod.attr("LpcSysReset") = morvane::k::kLpcSysReset;
  mod.attr("LPCStatus") = 0;
  // The default holes become a list of (start, end) int tuples, the same shape holes_of reads
  // back.
  py::list holes;
  for (const morvane::Hole& h : morvane::default_holes())
    holes.append(py::make_tuple(py::int_(h.start), py::int_(h.end)));
  mod.attr("EcMemHoleList") = holes;
  mod.attr("LpcSysResetAckRspCellLen") = 8;
  mod.attr("LpcSysResetNackRspDataLen") = 4;

  // The Context is built only after the constants exist, and every function bound below shares it.
  Context m{pc::Globals(mod)};
  // 5.-7. Functions.
  bind_functions_a(mod, m);
  bind_trans(mod);
  bind_functions_b(mod, m);
  // 8. Classes, DumpAll, the operations manager.
  bind_cells(mod, m);
  bind_cmd(mod, m);
  bind_rsp(mod, m);
  bind_info(mod, m);
  bind_dump_all(mod, m);
  bind_manage(mod, m);
}

}  // namespace
}  // namespace morvane_py

PYCOMMON_MODULE(Morvane, morvane_py::body)
