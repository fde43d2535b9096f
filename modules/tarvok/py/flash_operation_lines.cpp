// The line operations of FlashOperation: connecting a line (TryConnect), the agent stage
// (TryAgDldOrSync), the full burn, the burn of one image, the agent-only burn, the idle boot
// detection and the single LPC operations. Each begins with the same line opening, which
// differs only in the parameters of tarvok::opening_of.
#include "flash_operation.hpp"

#include "tarvok/flash_policy.hpp"

namespace tarvok_py::flash {

namespace {

using tarvok::Opening;
using tarvok::OpeningOp;

// The entry of the command's line list whose line number is LineId, or None. A line configured
// without a port has no entry, so a position in the list is not a line number.
py::object line_entry(py::handle args) {
  py::object id = args.attr("LineId");
  py::list lines(args.attr("lineconfig").attr("tLineList"));
  for (py::handle entry : lines)
    if (pycommon::py_equal(entry.attr("idx"), id)) return py::reinterpret_borrow<py::object>(entry);
  return py::none();
}

// Opening steps 1-5: port object, line check, port name, command-line port, snapshot. None to
// go on, else the operation's result.
py::object open_first(const Context& m, py::object self, py::object args, const Opening& op) {
  args.attr("ser") = make_port(m, args, args.attr("baud"));
  py::object entry = line_entry(args);
  if (entry.is_none()) {
    py::object err = m.code("ComOpenFailErr");
    logf(m, self, Level::Error, op.fail_text, err);
    return err;
  }
  args.attr("port") = entry.attr("port");
  args.attr("ser").attr("port") = entry.attr("port");
  self.attr("tLineControl").attr("ReCfgPortByCli")(args);
  // The port is held from here to the command's end: a port held elsewhere ends the operation
  // before the board is reset or its pins are driven.
  py::object held = hold_line_port(m, self, args);
  if (!held.is_none()) {
    logf(m, self, Level::Error, op.fail_text, held);
    return held;
  }
  // The port this command drives, for list_com to leave alone; the command frame clears it.
  self.attr("CurPort") = m.g.attr("os", "path").attr("realpath")(args.attr("port"));
  if (op.snapshot) self.attr("LineOpSnap")(op.snapshot);
  return py::none();
}

// Opening steps 6-9: reset, port opening, boot detection, trace switches. None to go on (with
// the detection's result in *detected), else the operation's result.
py::object open_second(const Context& m, py::object self, py::object args, const Opening& op, py::object* detected) {
  py::object lc = self.attr("tLineControl");
  if (op.kept_open_by_reset) args.attr("reset_detect_mod_stay_opened") = 1;
  py::object ret = self.attr("FlashOpResetBoard")(args, args.attr("ser"), op.way);
  if (!is_zero(ret)) {
    logf(m, self, Level::Error, op.fail_text, ret);
    if (op.close_after_failed_reset) lc.attr("CloseSer")(args);
    return ret;
  }
  // An external reset, or a pulse that failed, leaves the port closed even when the pulse was
  // to keep it open: open it, so that the detection has a port.
  if (!op.kept_open_by_reset || !pycommon::truthy(args.attr("ser").attr("is_open"))) {
    ret = lc.attr("OpenSer")(args);
    if (!is_zero(ret)) return ret;
  }
  *detected = op.detection ? self.attr("BootSyncDetSelProc")(args) : py::object(py::int_(0));
  set_trace_info(m, args);
  return py::none();
}

py::object open_line(const Context& m, py::object self, py::object args, const Opening& op, py::object* detected) {
  py::object done = open_first(m, self, args, op);
  if (!done.is_none()) return done;
  return open_second(m, self, args, op, detected);
}

// Records the outcome of the recovery sync on the agent image under sync detection.
void record_recovery(const Context& m, py::object self, py::object lpc_ret) {
  py::object agimg = m.g.get("agimginfo");
  if (agimg.is_none()) return;
  py::object dld = self.attr("tDLDMgr");
  if (is_zero(lpc_ret))
    dld.attr("SetDLDSynDetSuc")(agimg);
  else
    dld.attr("SetDLDSynDetFail")(agimg, lpc_ret);
}

// Selector 0 of the agent stage: download the agent, with the LPC sync as recovery.
py::object agent_download_stage(const Context& m, py::object self, py::object args) {
  py::object lc = self.attr("tLineControl");
  self.attr("tDLDMgr").attr("SetDLDSynDetStepStart")();
  py::object ret = self.attr("DownloadAgent")(args);
  if (is_zero(ret)) return py::int_(0);
  logf(m, self, Level::Error, "DownloadAgent failed(0x%x)", ret);
  if (is_zero(self.attr("GetLPCTryRecover")(args))) {
    lc.attr("CloseSer")(args);
    return ret;
  }
  py::object lpc_ret = self.attr("LPCSyncDetect")(args);
  record_recovery(m, self, lpc_ret);
  if (!is_zero(lpc_ret)) {
    lc.attr("CloseSer")(args);
    return ret;
  }
  return py::int_(0);
}

// The agent stage of the burns: download then sync when the detection found the boot code (or
// none was needed), the sync alone otherwise. None to go on, else the stage's result.
py::object burn_agent_stage(py::object self, py::object args, py::handle detected) {
  if (is_zero(detected)) {
    py::object ret = self.attr("TryAgDldOrSync")(args, 0);
    if (!is_zero(ret)) return ret;
  }
  py::object ret = self.attr("TryAgDldOrSync")(args, 1);
  if (!is_zero(ret)) return ret;
  return py::none();
}

// The image step of the burns: None to go on, else its code after the failure line, port closed.
py::object image_step(const Context& m, py::object self, py::object args, const char* method) {
  py::object ret = self.attr(method)(args);
  if (is_zero(ret)) return py::none();
  logf(m, self, Level::Error, "Burn Failed(0x%x)", ret);
  self.attr("tLineControl").attr("CloseSer")(args);
  return ret;
}

// The end of a successful burn.
py::object burn_ok(const Context& m, py::object self, py::object args) {
  self.attr("tLineControl").attr("CloseSer")(args);
  m.log_self(self, Level::Log, "Burn OK!");
  return py::int_(0);
}

// Connect first, then one LPC operation; both results pass unchanged.
void bind_connected_op(py::object cls, const char* name, const char* lpc_op) {
  pycommon::add_method(cls, name, [lpc_op](py::object self, py::object args) -> py::object {
    py::object ret = self.attr("TryConnect")(args);
    if (!is_zero(ret)) return ret;
    return self.attr("tLPCMgr").attr(lpc_op)(args);
  }, py::arg("self"), py::arg("args"));
}

}  // namespace

void bind_line_operations(py::object cls, const Context& m) {
  pycommon::add_method(cls, "TryAgDldOrSync", [m](py::object self, py::object args, py::object dld_sync_mux_sel) -> py::object {
    if (is_zero(dld_sync_mux_sel)) return agent_download_stage(m, self, args);
    self.attr("tDLDMgr").attr("SetDLDSynDetStepStart")();
    py::object ret = self.attr("LPCSyncDetect")(args);
    if (!is_zero(ret)) {
      self.attr("tLineControl").attr("CloseSer")(args);
      return ret;
    }
    return py::int_(0);
  }, py::arg("self"), py::arg("args"), py::arg("dld_sync_mux_sel"));

  pycommon::add_method(cls, "TryConnect", [m](py::object self, py::object args) -> py::object {
    py::object detected;
    py::object done = open_line(m, self, args, tarvok::opening_of(OpeningOp::TryConnect), &detected);
    if (!done.is_none()) return done;
    py::object lc = self.attr("tLineControl");
    if (is_zero(detected)) {
      py::object ret = agent_download_stage(m, self, args);
      if (!is_zero(ret)) return ret;
    }
    lc.attr("ConfigAgentBaud")(args);
    py::object ret = self.attr("tLPCMgr").attr("LPCSyncProcess")(args);
    if (is_zero(ret)) return py::int_(0);
    logf(m, self, Level::Error, "LPCSyncProcess failed(0x%x)", ret);
    if (pycommon::py_equal(self.attr("GetAgDownloadStatus")(), m.g.get("AgDownloadStatus"))) {
      m.log_self(self, Level::Warn, "Agentboot connection break");
      ret = m.code("AgentBootSyncErr");
    }
    logf(m, self, Level::Error, "LPCSyncProcess failed(0x%x)", ret);
    self.attr("SetAgDownloadStatus")(m.g.get("AgNotDownloadStatus"));
    lc.attr("SetBoardStatus")(m.g.get("BoardStatusNotReset"));
    lc.attr("CloseSer")(args);
    return ret;
  }, py::arg("self"), py::arg("args"));

  pycommon::add_method(cls, "Burn", [m](py::object self, py::object args) -> py::object {
    py::object detected;
    py::object done = open_line(m, self, args, tarvok::opening_of(OpeningOp::Burn), &detected);
    if (!done.is_none()) return done;
    done = burn_agent_stage(self, args, detected);
    if (!done.is_none()) return done;
    done = image_step(m, self, args, "DownloadBurn");
    if (!done.is_none()) return done;
    self.attr("GetAgDownloadStatus")();
    return burn_ok(m, self, args);
  }, py::arg("self"), py::arg("args"));

  pycommon::add_method(cls, "BurnOne", [m](py::object self, py::object args) -> py::object {
    const Opening& op = tarvok::opening_of(OpeningOp::BurnOne);
    py::object done = open_first(m, self, args, op);
    if (!done.is_none()) return done;
    struct Fixed { const char* type; const char* skip; const char* index; const char* missing; };
    for (Fixed f : {Fixed{"bootloader", "blskip", "imgidx_bl", "TryDownload bl failed(0x%x)"},
                    Fixed{"system", "sysskip", "imgidx_sys", "TryDownload sys failed(0x%x)"}}) {
      if (!pycommon::py_equal(args.attr("imgtype"), py::str(f.type)) || is_zero(args.attr(f.skip))) continue;
      py::object rec = m.g.get("GetImgInfoByIdx")(m.g.get(f.index));
      if (rec.is_none()) return missing_record(m, self, f.missing);
      mark_skipped(m, self, rec);
      m.log_self(self, Level::Log, "TryDownload skip");
      return py::int_(0);
    }
    py::object detected;
    done = open_second(m, self, args, op, &detected);
    if (!done.is_none()) return done;
    done = burn_agent_stage(self, args, detected);
    if (!done.is_none()) return done;
    done = image_step(m, self, args, "DownloadBurnOne");
    if (!done.is_none()) return done;
    // A boot loader's head may have grown by the patch package: take the sizes again.
    if (pycommon::py_equal(args.attr("imgtype"), py::str("bootloader")) && is_zero(args.attr("blskip")) &&
        is_one(args.attr("gpppkg")))
      self.attr("LineOpSnap")("burnone");
    return burn_ok(m, self, args);
  }, py::arg("self"), py::arg("args"));

  pycommon::add_method(cls, "BurnAg", [m](py::object self, py::object args) -> py::object {
    OpeningOp which = is_zero(args.attr("detect")) ? OpeningOp::BurnAgNoDetect : OpeningOp::BurnAgDetect;
    py::object detected;
    py::object done = open_line(m, self, args, tarvok::opening_of(which), &detected);
    if (!done.is_none()) return done;
    py::object lc = self.attr("tLineControl");
    py::object ret;
    if (is_zero(detected)) {
      ret = self.attr("TryAgDldOrSync")(args, 0);
    } else {
      if (is_zero(self.attr("GetLPCTryRecover")(args))) {
        lc.attr("CloseSer")(args);
        return detected;
      }
      ret = self.attr("TryAgDldOrSync")(args, 1);
    }
    if (!is_zero(ret)) return ret;
    return burn_ok(m, self, args);
  }, py::arg("self"), py::arg("args"));

  pycommon::add_method(cls, "IdleSyncDetect", [m](py::object self, py::object args) -> py::object {
    py::object detected;
    py::object done = open_line(m, self, args, tarvok::opening_of(OpeningOp::IdleSyncDetect), &detected);
    if (!done.is_none()) return done;
    self.attr("SetAgDownloadStatus")(m.g.get("AgNotDownloadStatus"));
    py::object ret = self.attr("DetectTrySync")(args);
    if (!is_zero(ret))
      logf(m, self, Level::Error, "IdleSyncDetect failed(0x%x)", ret);
    else
      m.log_self(self, Level::Log, "IdleSyncDetect success");
    self.attr("tLineControl").attr("CloseSer")(args);
    return ret;
  }, py::arg("self"), py::arg("args"));

  bind_connected_op(cls, "EfuseRead", "LPCEFuseRead");
  bind_connected_op(cls, "EfuseBurn", "LPCEFuseBurn");
  bind_connected_op(cls, "MemRead", "LPCMemRd");
  bind_connected_op(cls, "MemWrite", "LPCMemWr");
  bind_connected_op(cls, "FlashErase", "LPCFlashErase");

  pycommon::add_method(cls, "EfuseDump", [](py::object self, py::object args) {
    return self.attr("tLPCMgr").attr("LPCEFuseDumpFile")(args);
  }, py::arg("self"), py::arg("args"));

  pycommon::add_method(cls, "SysReset", [m](py::object self, py::object args) -> py::object {
    if (is_zero(self.attr("GetCliFlag")(args)) &&
        !pycommon::py_equal(self.attr("GetAgDownloadStatus")(), m.g.get("AgDownloadStatus"))) {
      m.log_self(self, Level::Error, "sysreset does need when not sync yet ");
      return m.code("AgNotSyncInvRstErr");
    }
    py::object ret = self.attr("TryConnect")(args);
    if (!is_zero(ret)) return ret;
    ret = self.attr("tLPCMgr").attr("LPCSysReset")(args);
    self.attr("tLineControl").attr("SetBoardStatus")(m.g.get("BoardStatusNotReset"));
    self.attr("UpdateStatAfterReset")();
    return ret;
  }, py::arg("self"), py::arg("args"));
}

}  // namespace tarvok_py::flash
