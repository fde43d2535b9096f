#pragma once
// Shared pieces of Morvane's binding.
#include <pycommon/context.hpp>
#include <pycommon/pycommon.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "morvane/frame.hpp"

namespace morvane_py {
namespace py = pybind11;

// What every bound function captures: the module's globals, read at each use.
using Context = pycommon::ModuleContext;

py::str trans(const std::uint8_t* p, std::size_t n);

// The configured memory holes (EcMemHoleList), read at each call.
std::vector<morvane::Hole> holes_of(const Context& m);
py::object rw_mem_addr_check(const Context& m, py::handle addr, py::handle len);
py::object rw_mem_test_magic_check(const Context& m, py::handle addr, py::handle len);

void bind_cells(py::module_& mod, const Context& m);
void bind_cmd(py::module_& mod, const Context& m);
void bind_rsp(py::module_& mod, const Context& m);
void bind_info(py::module_& mod, const Context& m);
void bind_manage(py::module_& mod, const Context& m);

// Frame operations used by the operations manager directly.
morvane::Bytes cmd_bytes(const Context& m, py::handle self);
void cmd_send(const Context& m, py::handle self, py::handle ser);
void cmd_dump(const Context& m, py::handle self);
void cmd_dump_fix(const Context& m, py::handle self);
py::object rsp_recv(const Context& m, py::handle self, py::handle ser, py::handle cmd);
py::object rsp_check(const Context& m, py::handle self, py::handle cmd);
void rsp_reset(py::handle self);
void rsp_dump(const Context& m, py::handle self);

}  // namespace morvane_py
