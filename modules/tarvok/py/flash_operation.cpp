// FlashOperation: the flash engine of one line. This file holds the engine's frame (managers,
// hooks, agent status, recovery policy) and binds its steps (agent boot download and LPC sync,
// image burning, the AT-command reset and the boot detection) to tarvok_core's procedures over
// PyFlash, each under the name kStepNames gives its step. Steps reach each other and the managers through attribute lookup on self, so a
// subclass or a test can replace any of them.
#include "flash_operation.hpp"

#include "tarvok/flash_policy.hpp"

namespace tarvok_py {

namespace flash {

// The entry of the command's line list whose line number is LineId. A line configured without a
// port has no entry, so a position in the list is not a line number.
bool PyFlash::line_entry_found() {
  py::object id = args_.attr("LineId");
  py::list lines(args_.attr("lineconfig").attr("tLineList"));
  for (py::handle entry : lines) {
    if (pycommon::py_equal(entry.attr("idx"), id)) {
      entry_ = py::reinterpret_borrow<py::object>(entry);
      return true;
    }
  }
  return false;
}

}  // namespace flash

namespace {

using namespace flash;
using tarvok::HostStep;

void bind_frame(py::object cls, const Context& m) {
  pycommon::add_method(cls, "__init__", [m](py::object self) {
    self.attr("AgDownloadStatusVar") = 0;
    self.attr("tLineControl") = pycommon::call_object(m.g.get("LineControl"), self);
    self.attr("tBootDetMgr") = pycommon::call_object(m.g.attr("Quellmar", "QuellmarMgr"), self);
    self.attr("tDLDMgr") = pycommon::call_object(m.g.attr("Download", "DLDManage"), self);
    self.attr("tLPCMgr") = pycommon::call_object(m.g.attr("Morvane", "LPCManage"), self);
    self.attr("ATResetRspStr") = py::none();
  }, py::arg("self"));
  // The preparation lock of each image record, made at the record's first preparation.
  cls.attr("_PrepLocks") = pycommon::call_method(py::module_::import("weakref"), "WeakKeyDictionary");

  struct Hook { const char* method; const char* hook; const char* fail; };
  for (Hook h : {Hook{"CallChildImageLock", "ImageLock", "CallChildImageLock fail"},
                 Hook{"CallChildImageUnLock", "ImageUnLock", "CallChildImageUnLock fail"}}) {
    pycommon::add_method(cls, h.method, [m, h](py::object self) {
      if (has(self, h.hook))
        pycommon::call_method(self, h.hook);
      else
        m.log_self(self, Level::Error, h.fail);
    }, py::arg("self"));
  }
  // Nothing calls it; it takes the snapshot of a full burn, the operation every snapshot serves.
  pycommon::add_method(cls, "CallChildOpSnap", [m](py::object self, py::object args) {
    (void)args;
    if (has(self, "LineOpSnap"))
      pycommon::call_method(self, "LineOpSnap", "burn");
    else
      m.log_self(self, Level::Error, "CallChildOpSnap fail");
  }, py::arg("self"), py::arg("args"));

  pycommon::add_method(cls, "ResetDldStat", [](py::object self) { pycommon::call_method(self.attr("tDLDMgr"),
                                                                                        "DLDStatReset"); },
                       py::arg("self"));

  pycommon::add_method(cls, "SetAgDownloadStatus", [m](py::object self, py::object stat) {
    self.attr("AgDownloadStatusVar") = stat;
    logf(m, self, Level::Debug, "SetAgDownloadStatus %d", self.attr("AgDownloadStatusVar"));
  }, py::arg("self"), py::arg("stat"));

  pycommon::add_method(cls, "GetAgDownloadStatus", [m](py::object self) {
    py::object stat = self.attr("AgDownloadStatusVar");
    logf(m, self, Level::Debug, "GetAgDownloadStatus %d", stat);
    return stat;
  }, py::arg("self"));

  pycommon::add_method(cls, "UpdateStatAfterReset", [m](py::object self) {
    PyFlash io(m, self, py::none());
    tarvok::update_after_reset(io, io);
  }, py::arg("self"));

  pycommon::add_method(cls, "FlashOpResetBoard", [m](py::object self, py::object args, py::object ser, py::object way) {
    (void)ser;
    PyFlash io(m, self, args);
    return tarvok::flash_reset_board(io, io, is_one(way) ? 1 : static_cast<int>(pycommon::to_i64_sat(way)));
  }, py::arg("self"), py::arg("args"), py::arg("ser"), py::arg("way"));

  pycommon::add_method(cls, "GetLPCTryRecover", [m](py::object self, py::object args) {
    auto opt = [&](const char* name) -> std::optional<bool> {
      if (!has(args, name)) return std::nullopt;
      return is_one(args.attr(name));
    };
    tarvok::RecoverInputs in;
    in.norecovery_is_1 = opt("mului_norecovery");
    in.cli_flag_is_1 = opt("cli_flag");
    in.recover_en_is_1 = opt("lpc_recover_en");
    tarvok::RecoverDecision d = tarvok::decide_recover(in);
    m.log_self(self, Level::Log, d.text);
    return d.allowed ? 1 : 0;
  }, py::arg("self"), py::arg("args"));

  pycommon::add_method(cls, "GetCliFlag", [](py::object, py::object args) { return field_is_1(args, "cli_flag") ? 1 : 0; },
                       py::arg("self"), py::arg("args"));
  pycommon::add_method(cls, "GetCliSkipConnect", [](py::object, py::object args) {
    return has(args, "skipconnect") && !is_zero(args.attr("skipconnect")) ? 1 : 0;
  }, py::arg("self"), py::arg("args"));

  bind_step(cls, m, HostStep::DetectTrySync, tarvok::detect_try_sync);
}

void bind_agent_stage(py::object cls, const Context& m) {
  bind_step(cls, m, HostStep::DownloadAgent, tarvok::download_agent);
  bind_step(cls, m, HostStep::LPCSyncDetect, tarvok::lpc_sync_detect);
}

void bind_image_burning(py::object cls, const Context& m) {
  bind_step(cls, m, HostStep::DownloadBurn, tarvok::download_burn);
  bind_step(cls, m, HostStep::DownloadBurnOne, tarvok::download_burn_one);
}

void bind_at_reset(py::object cls, const Context& m) {
  bind_step(cls, m, HostStep::BootDetATResetSel, tarvok::at_reset_select);
  bind_step(cls, m, HostStep::BootATResetCfgBaudOpen, tarvok::at_open);
  bind_step(cls, m, HostStep::BootATResetResponseCheck, tarvok::at_response_check);  // gives None
  bind_step(cls, m, HostStep::BootATResetCfgBaudClose, tarvok::at_close);
}

void bind_detection(py::object cls, const Context& m) {
  bind_step(cls, m, HostStep::BootSyncDetSelProc, tarvok::boot_sync_select);

  pycommon::add_method(cls, "BootSyncDetLoop", [m](py::object self, py::object args, py::object LoopCnt) {
    PyFlash io(m, self, args);
    io.set_loop_count(LoopCnt);
    return tarvok::boot_det_loop(io, io, io);
  }, py::arg("self"), py::arg("args"), py::arg("LoopCnt"));
}

}  // namespace

void bind_flash_operation(py::object cls, const Context& m) {
  bind_frame(cls, m);
  bind_agent_stage(cls, m);
  bind_image_burning(cls, m);
  bind_at_reset(cls, m);
  bind_detection(cls, m);
  flash::bind_line_operations(cls, m);
}

}  // namespace tarvok_py
