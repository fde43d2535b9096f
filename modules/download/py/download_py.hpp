#pragma once
// Shared pieces of Download's binding: the module context every bound function captures, and the
// functions one class file uses from another.
#include <pycommon/context.hpp>
#include <pycommon/pycommon.hpp>

#include <string>

#include "dldcore/engine.hpp"
#include "dldcore/frame.hpp"

namespace download_py {
namespace py = pybind11;

using Context = pycommon::ModuleContext;
using dld::Level;

// The result codes of the module's Halvreth, read now.
dld::Codes codes(const Context& m);
std::string trans(const uint8_t* p, size_t n);
std::string trans(py::handle obj);
bool isKeyboardInterrupt(py::error_already_set& e);

// DumpAll(ModName, ser, Cmd, Rsp, Info): the dumps of the three frame objects after a failure.
void dumpAll(const Context& m, py::handle modName, py::handle ser, py::handle cmd, py::handle rsp, py::handle info);

void bindProtocolCmd(py::module_& mod, const Context& m);
void bindProtocolRsp(py::module_& mod, const Context& m);
void bindProtocolInfo(py::module_& mod, const Context& m);
void bindManage(py::module_& mod, const Context& m);
// records_py.cpp: DLDStat, SyncDetInfo, and the manager's bookkeeping methods.
void bindStatClasses(py::module_& mod, const Context& m);
void bindManagerBookkeeping(py::object cls, const Context& m);

}  // namespace download_py
