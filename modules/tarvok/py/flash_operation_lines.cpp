// The line operations of FlashOperation: connecting a line (TryConnect), the agent stage
// (TryAgDldOrSync), the full burn, the burn of one image, the agent-only burn, the idle boot
// detection, the system reset and the single LPC operations. The sequences and the recovery
// policy are tarvok_core's; this file binds them over PyFlash.
#include "flash_operation.hpp"

namespace tarvok_py::flash {

namespace {

// Connect first, then one LPC operation; both results pass unchanged.
void bind_connected_op(py::object cls, const char* name, const char* lpc_op) {
  pycommon::add_method(cls, name, [lpc_op](py::object self, py::object args) -> py::object {
    py::object ret = pycommon::call_method(self, step_name(tarvok::HostStep::TryConnect), args);
    if (!is_zero(ret)) return ret;
    return pycommon::call_method(self.attr("tLPCMgr"), lpc_op, args);
  }, py::arg("self"), py::arg("args"));
}

}  // namespace

void bind_line_operations(py::object cls, const Context& m) {
  pycommon::add_method(cls, step_name(tarvok::HostStep::TryAgDldOrSync), [m](py::object self, py::object args, py::object dld_sync_mux_sel) {
    PyFlash io(m, self, args);
    return tarvok::try_ag_dld_or_sync(io, io, io, io, io, io, is_zero(dld_sync_mux_sel) ? 0 : 1);
  }, py::arg("self"), py::arg("args"), py::arg("dld_sync_mux_sel"));

  bind_step(cls, m, tarvok::HostStep::TryConnect, tarvok::try_connect);
  bind_step(cls, m, "Burn", tarvok::burn);
  bind_step(cls, m, "BurnOne", tarvok::burn_one);
  bind_step(cls, m, "BurnAg", tarvok::burn_agent_only);
  bind_step(cls, m, "IdleSyncDetect", tarvok::idle_sync_detect);

  bind_connected_op(cls, "EfuseRead", "LPCEFuseRead");
  bind_connected_op(cls, "EfuseBurn", "LPCEFuseBurn");
  bind_connected_op(cls, "MemRead", "LPCMemRd");
  bind_connected_op(cls, "MemWrite", "LPCMemWr");
  bind_connected_op(cls, "FlashErase", "LPCFlashErase");

  pycommon::add_method(cls, "EfuseDump", [](py::object self, py::object args) {
    return pycommon::call_method(self.attr("tLPCMgr"), "LPCEFuseDumpFile", args);
  }, py::arg("self"), py::arg("args"));

  bind_step(cls, m, "SysReset", tarvok::sys_reset);
}

}  // namespace tarvok_py::flash
