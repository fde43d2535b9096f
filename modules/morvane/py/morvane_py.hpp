#pragma once
// Shared pieces of Morvane's binding.
#include <pycommon/pycommon.hpp>

#include <cstdint>
#include <string>

#include "morvane/frame.hpp"

namespace morvane_py {
namespace py = pybind11;

// What every bound function captures: the module's globals, read at each use.
struct M {
  pycommon::Globals g;

  void log(py::handle name, morvane::Level l, const std::string& text) const;
  void log_obj(py::handle name, morvane::Level l, py::handle text) const;
  bool sw_true(const char* name) const;            // truthy switch
  bool sw_eq(const char* name, long value) const;  // switch == value
  std::int64_t konst(const char* name) const;      // an int constant (saturated)
  std::uint8_t kbyte(const char* name) const;      // a byte constant (OverflowError outside)
  std::size_t ksize(const char* name) const;       // a length constant
  py::object code(const char* name) const;         // Halvreth.<name>
  void sleep(double seconds) const;                // module's time.sleep, scaled
  bool test_mode() const;                          // TestProtocol == TestProtocolMagic
  void trace_time(py::handle name) const;          // TraceTime(name)
};

py::str trans(const std::uint8_t* p, std::size_t n);

py::object rw_mem_addr_check(const M& m, py::handle addr, py::handle len);
py::object rw_mem_test_magic_check(const M& m, py::handle addr, py::handle len);

void bind_cells(py::module_& mod, const M& m);
void bind_cmd(py::module_& mod, const M& m);
void bind_rsp(py::module_& mod, const M& m);
void bind_info(py::module_& mod, const M& m);
void bind_manage(py::module_& mod, const M& m);

// Frame operations used by the operations manager directly.
morvane::Bytes cmd_bytes(const M& m, py::handle self);
void cmd_send(const M& m, py::handle self, py::handle ser);
void cmd_dump(const M& m, py::handle self);
void cmd_dump_fix(const M& m, py::handle self);
py::object rsp_recv(const M& m, py::handle self, py::handle ser, py::handle cmd);
py::object rsp_check(const M& m, py::handle self, py::handle cmd);
void rsp_reset(py::handle self);
void rsp_dump(const M& m, py::handle self);

}  // namespace morvane_py
