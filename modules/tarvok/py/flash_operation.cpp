// FlashOperation: the flash engine of one line. This file holds the engine's frame (managers,
// hooks, agent status, recovery policy) and its steps: agent boot download and LPC sync, image
// burning, the AT-command reset and the boot detection. Steps call each other and the managers
// through attribute lookup on self, so a subclass or a test can replace any of them.
#include "flash_operation.hpp"

#include "tarvok/flash_policy.hpp"

namespace tarvok_py {

namespace flash {

py::object make_port(const Context& m, py::handle args, py::handle baud) { return new_serial(m, args, baud); }

py::object new_port(const Context& m, py::handle args, py::handle baud) {
  py::object ser = make_port(m, args, baud);
  ser.attr("port") = args.attr("port");
  ser.attr("dtr") = 0;
  ser.attr("rts") = 0;
  return ser;
}

py::object missing_record(const Context& m, py::handle self, const char* fmt) {
  py::object err = m.code("FileNotExistErr");
  logf(m, self, Level::Error, fmt, err);
  return err;
}

void mark_skipped(const Context& m, py::handle self, py::handle rec) {
  logf(m, self, Level::Log, "TryDownload skip:headpath=%s, bodypath=%s", rec.attr("headpath"), rec.attr("bodypath"));
  py::object dld = self.attr("tDLDMgr");
  dld.attr("DLDStatInit")(rec);
  dld.attr("SetDLDSkip")(rec);
}

void set_trace_info(const Context& m, py::handle args) {
  m.g.attr("Morvane", "SetTraceInfo")(args);
  m.g.attr("Download", "SetTraceInfo")(args);
}

}  // namespace flash

namespace {

using namespace flash;

// Holds the product line's image lock (through the line's hooks) around the preparation of a
// shared image record; released on every way out, before any port traffic.
class ImageLockHold {
 public:
  explicit ImageLockHold(py::object self) : self_(std::move(self)) {
    self_.attr("CallChildImageLock")();
    held_ = true;
  }
  void release() {
    if (!held_) return;
    held_ = false;
    self_.attr("CallChildImageUnLock")();
  }
  ~ImageLockHold() {
    if (!held_) return;
    held_ = false;
    try {
      self_.attr("CallChildImageUnLock")();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("releasing the image lock");
    }
  }
  ImageLockHold(const ImageLockHold&) = delete;
  ImageLockHold& operator=(const ImageLockHold&) = delete;

 private:
  py::object self_;
  bool held_ = false;
};

// Head generation and loading of a shared record, each once per table build. None when the
// record is ready, else the failing step's code. `agent`: the agent boot's head, whose errors
// become UnknownExceptError.
py::object prepare_image(const Context& m, py::object self, py::object imginfo, py::object args, bool agent) {
  ImageLockHold hold(self);
  if (is_zero(imginfo.attr("GetGenImgHdFlag")())) {
    py::object ret;
    if (agent) {
      try {
        ret = imginfo.attr("GenAgImghd")(args);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // KeyboardInterrupt, SystemExit: after the unlock
        hold.release();
        m.log_self(self, Level::Error, "TryDownload GenAgImghd except");
        return m.code("UnknownExceptError");
      }
    } else {
      ret = imginfo.attr("GenImghd")(args);
    }
    if (!is_zero(ret)) return ret;
  }
  if (is_zero(imginfo.attr("GetLoadImgFlag")())) {
    py::object ret = imginfo.attr("LoadImage")(args);
    if (!is_zero(ret)) return ret;
  }
  hold.release();
  return py::none();
}

// Burn-one trigger, download preamble, CRC-mode transfer and burn status of one prepared image.
// None on success, else the code. `one`: the burn-one flavour (it marks a failed transfer
// itself and words a failed status like a failed transfer).
py::object transfer_image(const Context& m, py::object self, py::object imginfo, py::object args, py::object imageid,
                          bool one) {
  py::object dld = self.attr("tDLDMgr");
  py::object lpc = self.attr("tLPCMgr");
  py::object ret = lpc.attr("LPCBurnOneTrig")(args);
  if (!is_zero(ret)) {
    logf(m, self, Level::Error, "LPCBurnOneTrig failed(0x%x)", ret);
    dld.attr("SetDLDFail")(imginfo, ret);
    return ret;
  }
  m.log_self(self, Level::Log, "LPCBurnOneTrig success");
  ret = dld.attr("DLDPreSync")(args.attr("ser"));
  if (!is_zero(ret)) {
    logf(m, self, Level::Error, "DLDPreSync failed(0x%x)", ret);
    dld.attr("SetDLDFail")(imginfo, ret);
    return ret;
  }
  ret = dld.attr("TryDownloadForm")(args.attr("ser"), imginfo, imageid);
  if (!is_zero(ret)) {
    logf(m, self, Level::Error, "TryDownload failed(0x%x)", ret);
    // The full burn leaves the marking to the transfer, which records its own failures.
    if (one) dld.attr("SetDLDFail")(imginfo, ret);
    return ret;
  }
  if (!one) m.log_self(self, Level::Log, "TryDownload finish");
  ret = lpc.attr("LPCGetBurnStat")(args);
  if (!is_zero(ret)) {
    dld.attr("SetDLDFail")(imginfo, ret);
    logf(m, self, Level::Error, one ? "TryDownload failed(0x%x)" : "TryDownload LPCGetBurnStat failed(0x%x)", ret);
    return ret;
  }
  return py::none();
}

void bind_frame(py::object cls, const Context& m) {
  pycommon::add_method(cls, "__init__", [m](py::object self) {
    self.attr("AgDownloadStatusVar") = 0;
    self.attr("tLineControl") = m.g.get("LineControl")(self);
    self.attr("tBootDetMgr") = m.g.attr("Quellmar", "QuellmarMgr")(self);
    self.attr("tDLDMgr") = m.g.attr("Download", "DLDManage")(self);
    self.attr("tLPCMgr") = m.g.attr("Morvane", "LPCManage")(self);
    self.attr("ATResetRspStr") = py::none();
  }, py::arg("self"));

  struct Hook { const char* method; const char* hook; const char* fail; };
  for (Hook h : {Hook{"CallChildImageLock", "ImageLock", "CallChildImageLock fail"},
                 Hook{"CallChildImageUnLock", "ImageUnLock", "CallChildImageUnLock fail"}}) {
    pycommon::add_method(cls, h.method, [m, h](py::object self) {
      if (has(self, h.hook))
        self.attr(h.hook)();
      else
        m.log_self(self, Level::Error, h.fail);
    }, py::arg("self"));
  }
  // Nothing calls it; it takes the snapshot of a full burn, the operation every snapshot serves.
  pycommon::add_method(cls, "CallChildOpSnap", [m](py::object self, py::object args) {
    (void)args;
    if (has(self, "LineOpSnap"))
      self.attr("LineOpSnap")("burn");
    else
      m.log_self(self, Level::Error, "CallChildOpSnap fail");
  }, py::arg("self"), py::arg("args"));

  pycommon::add_method(cls, "ResetDldStat", [](py::object self) { self.attr("tDLDMgr").attr("DLDStatReset")(); },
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
    if (pycommon::py_equal(self.attr("AgDownloadStatusVar"), m.g.get("AgDownloadStatus")))
      self.attr("SetAgDownloadStatus")(m.g.get("AgNotDownloadStatus"));
    py::object lpc = self.attr("tLPCMgr");
    if (!is_zero(lpc.attr("GetSyncStat")())) lpc.attr("ResetSyncStat")();
  }, py::arg("self"));

  // The agent and the LPC link are forgotten whenever this call really reset the board: a forced
  // reset, a board that went from not reset to reset, and also a reset of a board already marked
  // reset (policy 1), which the line control reports in _ResetRan.
  pycommon::add_method(cls, "FlashOpResetBoard", [m](py::object self, py::object args, py::object ser, py::object way) {
    (void)ser;
    py::object lc = self.attr("tLineControl");
    py::object old_stat = lc.attr("BoardStatusVar");
    py::object ret = lc.attr("ResetBoard")(args, args.attr("ser"), way);
    py::object new_stat = lc.attr("BoardStatusVar");
    bool went_reset = pycommon::py_equal(old_stat, m.g.get("BoardStatusNotReset")) &&
                      pycommon::py_equal(new_stat, m.g.get("BoardStatusReset"));
    bool ran = has(lc, "_ResetRan") && pycommon::truthy(lc.attr("_ResetRan"));
    if (is_one(way) || went_reset || ran) self.attr("UpdateStatAfterReset")();
    return ret;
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

  pycommon::add_method(cls, "DetectTrySync", [m](py::object self, py::object args) {
    py::object port = args.attr("ser").attr("port");
    logf(m, self, Level::Log, "DetectTrySync %s start", port);
    py::object ret = self.attr("tDLDMgr").attr("DetectTrySync")(args.attr("ser"));
    if (!is_zero(ret))
      logf(m, self, Level::Error, "DetectTrySync %s failed(0x%x)", args.attr("ser").attr("port"), ret);
    else
      logf(m, self, Level::Log, "DetectTrySync %s success", args.attr("ser").attr("port"));
    return ret;
  }, py::arg("self"), py::arg("args"));
}

void bind_agent_stage(py::object cls, const Context& m) {
  pycommon::add_method(cls, "DownloadAgent", [m](py::object self, py::object args) -> py::object {
    py::object dld = self.attr("tDLDMgr");
    dld.attr("SetDLDPara")(args);
    if (pycommon::py_equal(self.attr("GetAgDownloadStatus")(), m.g.get("AgDownloadStatus"))) {
      m.log_self(self, Level::Log, "agentboot is downloaded already");
      args.attr("agskip") = 1;
    } else {
      args.attr("agskip") = 0;
      if (is_one(self.attr("GetCliSkipConnect")(args))) args.attr("agskip") = 1;
    }
    auto missing = [&]() -> py::object {
      py::object err = m.code("FileNotExistErr");
      logf(m, self, Level::Error, "TryDownload agentboot failed(0x%x)", err);
      return err;
    };
    if (!is_zero(args.attr("agskip"))) {
      py::object imginfo = m.g.get("GetImgInfoByIdx")(m.g.get("imgidx_ag"));
      if (imginfo.is_none()) return missing();
      dld.attr("DLDStatInit")(imginfo);
      dld.attr("SetDLDSkip")(imginfo);
      m.g.set("agimginfo", imginfo);
      m.log_self(self, Level::Log, "TryDownload agentboot skip");
      return py::int_(0);
    }
    self.attr("SetAgDownloadStatus")(m.g.get("AgNotDownloadStatus"));
    py::object imginfo = m.g.get("GetImgInfoByIdx")(m.g.get("imgidx_ag"));
    if (imginfo.is_none()) return missing();
    args.attr("imgid") = m.g.attr("Image", "OBMIDENTIFIER");
    // The agent head is built on every download (GenAgImghd leaves the head flag clear) while the
    // bytes are loaded once; both use the same agbaud, which changes only with a new table.
    py::object failed = prepare_image(m, self, imginfo, args, true);
    if (!failed.is_none()) return failed;
    m.g.set("agimginfo", imginfo);
    dld.attr("DLDStatInit")(imginfo);
    logf(m, self, Level::Log, "TryDownload %s start", imginfo.attr("bodypath"));
    py::object ret = dld.attr("TryDownload")(args.attr("ser"), imginfo, m.g.attr("Image", "OBMIDENTIFIER"));
    if (!is_zero(ret)) {
      logf(m, self, Level::Error, "TryDownload failed(0x%x)", ret);
      return ret;
    }
    m.log_self(self, Level::Log, "TryDownload agentboot success");
    self.attr("SetAgDownloadStatus")(m.g.get("AgDownloadStatus"));
    self.attr("tLineControl").attr("ConfigAgentBaud")(args);
    return py::int_(0);
  }, py::arg("self"), py::arg("args"));

  pycommon::add_method(cls, "LPCSyncDetect", [m](py::object self, py::object args) -> py::object {
    self.attr("tLineControl").attr("ConfigAgentBaud")(args);
    if (!is_one(args.attr("detect")) &&
        !pycommon::py_equal(self.attr("GetAgDownloadStatus")(), m.g.get("AgDownloadStatus"))) {
      pycommon::sleep_via_time(m.g, 2.0);
      m.log_self(self, Level::Log, "LPCSyncDetect try recovery");
    }
    py::object ret = self.attr("tLPCMgr").attr("LPCSyncProcess")(args);
    if (!is_zero(ret)) {
      logf(m, self, Level::Error, "LPCSyncDetect failed(0x%x)", ret);
      if (pycommon::py_equal(self.attr("GetAgDownloadStatus")(), m.g.get("AgDownloadStatus"))) {
        m.log_self(self, Level::Warn, "Agentboot connection break");
        ret = m.code("AgentBootSyncErr");
      }
      self.attr("SetAgDownloadStatus")(m.g.get("AgNotDownloadStatus"));
      self.attr("tLineControl").attr("SetBoardStatus")(m.g.get("BoardStatusNotReset"));
      return ret;
    }
    m.log_self(self, Level::Log, "LPCSyncDetect: success");
    self.attr("SetAgDownloadStatus")(m.g.get("AgDownloadStatus"));
    return py::int_(0);
  }, py::arg("self"), py::arg("args"));
}

void bind_image_burning(py::object cls, const Context& m) {
  pycommon::add_method(cls, "DownloadBurn", [m](py::object self, py::object args) -> py::object {
    struct Stage { const char* skip; const char* index; const char* ident; const char* missing; };
    for (Stage s : {Stage{"blskip", "imgidx_bl", "OBMIDENTIFIER", "TryDownload bl failed(0x%x)"},
                    Stage{"sysskip", "imgidx_sys", "DKBIDENTIFIER", "TryDownload sys failed(0x%x)"}}) {
      py::object dld = self.attr("tDLDMgr");
      bool burn = is_zero(args.attr(s.skip));
      py::object imginfo = m.g.get("GetImgInfoByIdx")(m.g.get(s.index));
      if (imginfo.is_none()) return missing_record(m, self, s.missing);
      if (!burn) {
        mark_skipped(m, self, imginfo);
        continue;
      }
      args.attr("imgid") = m.g.attr("Image", s.ident);
      py::object failed = prepare_image(m, self, imginfo, args, false);
      if (!failed.is_none()) return failed;
      dld.attr("DLDStatInit")(imginfo);
      logf(m, self, Level::Log, "TryDownload:headpath=%s, bodypath=%s", imginfo.attr("headpath"), imginfo.attr("bodypath"));
      failed = transfer_image(m, self, imginfo, args, m.g.attr("Image", s.ident), false);
      if (!failed.is_none()) return failed;
      logf(m, self, Level::Log, "TryDownload success:headpath=%s, bodypath=%s", imginfo.attr("headpath"),
           imginfo.attr("bodypath"));
    }
    return py::int_(0);
  }, py::arg("self"), py::arg("args"));

  pycommon::add_method(cls, "DownloadBurnOne", [m](py::object self, py::object args) -> py::object {
    logf(m, self, Level::Log, "DownloadBurnOne imgtype(%s)", args.attr("imgtype"));
    py::object imginfo = m.g.get("GetGLImgInfoByType")(args.attr("imgtype"));
    if (imginfo.is_none()) {
      logf(m, self, Level::Error, "DownloadBurnOne: GetGLImgInfoByType fail, args.imgtype=%s", args.attr("imgtype"));
      return m.code("UnknownImageError");
    }
    args.attr("burnaddr") = imginfo.attr("burnaddr");
    args.attr("imgid") = imginfo.attr("imgid");
    logf(m, self, Level::Log, "DownloadBurnOne imgtype(%s), burnaddr(0x%x), imgid(0x%x)", args.attr("imgtype"),
         args.attr("burnaddr"), args.attr("imgid"));
    logf(m, self, Level::Log, "DownloadBurnOne file %s ", imginfo.attr("bodypath"));
    py::object failed = prepare_image(m, self, imginfo, args, false);
    if (!failed.is_none()) return failed;
    logf(m, self, Level::Log, "TryDownload %s start", imginfo.attr("bodypath"));
    self.attr("tDLDMgr").attr("DLDStatInit")(imginfo);
    args.attr("imgid") = imginfo.attr("imghd").attr("imgbody").attr("GetIdentifier")();
    failed = transfer_image(m, self, imginfo, args, args.attr("imgid"), true);
    if (!failed.is_none()) return failed;
    m.log_self(self, Level::Log, "TryDownload success");
    return py::int_(0);
  }, py::arg("self"), py::arg("args"));
}

// Opens or closes args.ser at the AT speed: 0, or ComOpenFailErr after the two failure lines
// when the port package refuses. Other errors pass.
py::object at_port_step(const Context& m, py::handle self, py::handle args, const char* op, const char* critical) {
  try {
    args.attr("ser").attr(op)();
    return py::int_(0);
  } catch (py::error_already_set& e) {
    if (!e.matches(m.g.attr("serial", "SerialException"))) throw;
    logf(m, self, Level::Debug, "args.ser.port :%s", args.attr("ser").attr("port"));
    logf(m, self, Level::Critical, critical, py::str(e.value()));
    return m.code("ComOpenFailErr");
  }
}

void bind_at_reset(py::object cls, const Context& m) {
  pycommon::add_method(cls, "BootDetATResetSel", [m](py::object self, py::object args) -> py::object {
    self.attr("ATResetRspStr") = py::none();
    py::object detect = args.attr("detect");
    if (!is_one(detect) && !pycommon::equals_int(detect, 2)) return py::int_(0);
    if (pycommon::py_equal(args.attr("atreset"), py::str(""))) {
      m.log_self(self, Level::Log, "BootSyncDetATReset args.atreset empty, cancel atreset");
      return py::int_(0);
    }
    py::object lc = self.attr("tLineControl");
    lc.attr("CloseSer")(args);
    py::object ret = self.attr("BootATResetCfgBaudOpen")(args);
    if (!is_zero(ret)) {
      args.attr("ser") = new_port(m, args, args.attr("baud"));
      return lc.attr("OpenSer")(args);
    }
    py::object ser = args.attr("ser");
    ser.attr("flush")();
    ser.attr("flushInput")();
    py::object cmd = args.attr("atreset").attr("encode")("utf-8");
    logf(m, self, Level::Log, "%s", cmd);
    ser.attr("write")(cmd);
    pycommon::sleep_via_time(m.g, 0.5);
    self.attr("BootATResetResponseCheck")(args);
    args.attr("ser").attr("flush")();
    ret = self.attr("BootATResetCfgBaudClose")(args);
    if (!is_zero(ret)) return ret;
    args.attr("ser") = new_port(m, args, args.attr("baud"));
    ret = lc.attr("OpenSer")(args);
    m.log_self(self, Level::Log, "ATReset finish");
    return ret;
  }, py::arg("self"), py::arg("args"));

  pycommon::add_method(cls, "BootATResetCfgBaudOpen", [m](py::object self, py::object args) -> py::object {
    args.attr("ser") = new_port(m, args, args.attr("atbaud"));
    logf(m, self, Level::Log, "ATResetOpen:baud  %d", args.attr("atbaud"));
    return at_port_step(m, self, args, "open", "\n ATResetOpen:A fatal error occurred: %s");
  }, py::arg("self"), py::arg("args"));

  pycommon::add_method(cls, "BootATResetResponseCheck", [m](py::object self, py::object args) {
    self.attr("ATResetRspStr") = py::bytes("");
    m.log_self(self, Level::Log, "AT Reset Response check");
    py::object ser = args.attr("ser");
    if (pycommon::py_compare(ser.attr("in_waiting"), py::int_(0), Py_GT)) {
      logf(m, self, Level::Log, "AT Reset Response %d bytes ", ser.attr("in_waiting"));
      // One assignment of the whole answer: a host polling from its thread sees b'' or all of it.
      self.attr("ATResetRspStr") = ser.attr("read")(ser.attr("in_waiting"));
      logf(m, self, Level::Log, "AT Reset Response  str %s ", self.attr("ATResetRspStr"));
    }
  }, py::arg("self"), py::arg("args"));

  pycommon::add_method(cls, "BootATResetCfgBaudClose", [m](py::object self, py::object args) {
    return at_port_step(m, self, args, "close", "\n ATResetClose:A fatal error occurred: %s");
  }, py::arg("self"), py::arg("args"));
}

void bind_detection(py::object cls, const Context& m) {
  pycommon::add_method(cls, "BootSyncDetSelProc", [m](py::object self, py::object args) -> py::object {
    if (field_is_1(args, "skipconnect")) return py::int_(0);
    if (pycommon::py_equal(self.attr("GetAgDownloadStatus")(), m.g.get("AgDownloadStatus"))) return py::int_(0);
    py::object detect = args.attr("detect");
    if (is_zero(detect)) return py::int_(0);
    if (is_one(detect)) return self.attr("BootSyncDetLoop")(args, args.attr("detcnt"));
    return self.attr("BootSyncDetLoop")(args, 1);
  }, py::arg("self"), py::arg("args"));

  pycommon::add_method(cls, "BootSyncDetLoop", [m](py::object self, py::object args, py::object LoopCnt) -> py::object {
    py::object ret = py::int_(0);
    py::object mgr = self.attr("tBootDetMgr");
    mgr.attr("BootDetClearStat")();
    // range() counts the attempts out as the host would, and refuses a count that is no int.
    py::object attempts = py::module_::import("builtins").attr("range")(LoopCnt);
    for (py::handle idx : attempts) {
      logf(m, self, Level::Log, "BootSyncDetLoop %d", idx);
      ret = self.attr("BootDetATResetSel")(args);
      if (!is_zero(ret)) {
        m.log_self(self, Level::Log, "BootDetATResetSel fail");
        mgr.attr("BootDetMarkStat")(mgr.attr("tDetFailStat"));
        return ret;
      }
      mgr.attr("BootDetMarkStat")(idx);
      ret = mgr.attr("BootDetMgrMain")(args);
      if (is_zero(ret)) {
        mgr.attr("BootDetMarkStat")(mgr.attr("tDetSuccessStat"));
        return py::int_(0);
      }
    }
    if (!is_zero(ret)) mgr.attr("BootDetMarkStat")(mgr.attr("tDetFailStat"));
    return ret;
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
