// DLDStat, SyncDetInfo and DLDManage of Download: the per-line download manager. The procedures
// (exchange, preambles, establishment, whole images) run in download_core behind its interfaces;
// this file implements them over the Python objects and binds the manager's methods.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "download_py.hpp"

namespace pc = pycommon;

namespace download_py {

namespace {

// data[from:from + length] with Python's clamping: never outside the buffer, whatever the sizes say.
py::bytes sliceOf(const pc::Bytes& buf, long long from, long long length) {
  const long long n = static_cast<long long>(buf.size());
  const long long a = std::clamp(from, 0LL, n);
  const long long b = length > n - a ? n : a + std::max(length, 0LL);
  return pc::to_pybytes(buf.data() + a, static_cast<size_t>(b - a));
}

// ---------------------------------------------------------------------------------------------
// DLDManage: the procedures, over the interfaces of download_core

class PyExchange final : public dld::ExchangeIo {
 public:
  PyExchange(const Context& m, py::handle self, py::handle ser, py::handle cmd, py::handle rsp, py::handle info)
      : m_(m), modName_(self.attr("ModName")), ser_(ser), cmd_(cmd), rsp_(rsp), info_(info) {}
  dld::Codes codes() override { return download_py::codes(m_); }
  bool traceCmd() override { return m_.sw_true("TraceCmdFlag"); }
  void log(Level l, const std::string& s) override { m_.log(modName_, l, s); }
  void sleep(double s) override { m_.sleep(s); }
  void dumpFix() override { cmd_.attr("DumpFix")(); }
  void rspReset() override { rsp_.attr("Reset")(); }
  void flushInput() override { ser_.attr("flushInput")(); }
  void setErrCount(int n) override { cmd_.attr("ErrCount") = n; }
  void updateSequence() override { cmd_.attr("UpdateSequece")(info_); }
  void send() override { cmd_.attr("Send")(ser_); }
  long long recv() override { return pc::to_i64_sat(rsp_.attr("RecvRsp")(ser_, cmd_)); }
  long long readFixLen() override { return pc::to_i64_sat(rsp_.attr("readfixlen")); }
  long long check() override { return pc::to_i64_sat(rsp_.attr("CheckRsp")(cmd_)); }
  long long checkDone() override { return pc::to_i64_sat(rsp_.attr("CheckDoneCmdRsp")(cmd_)); }
  long long portStep() override { return pc::equals_int(ser_.attr("step"), 1) ? 1 : -1; }
  long long cmdCommand() override { return pc::to_i64_sat(cmd_.attr("Command")); }
  long long rspCommand() override { return pc::to_i64_sat(rsp_.attr("Command")); }
  long long rspStatus() override { return pc::to_i64_sat(rsp_.attr("Status")); }
  void storeAnswer(long long command) override {
    if (command == dld::kGetVersionCmd) {
      info_.attr("Version") = rsp_.attr("Data");
    } else if (command == dld::kSelImageCmd || command == dld::kDataHeadCmd) {
      py::object data = rsp_.attr("Data");
      uint32_t v = 0;
      if (!data.is_none()) {
        pc::Bytes b(data);
        v = dld::getLe32(b.data(), b.size());
      }
      info_.attr(command == dld::kSelImageCmd ? "CurImageId" : "BufferLen") = py::int_(v);
    }
  }
  void advanceDownSequence() override {
    info_.attr("CurDownCmdSequence") = (py::object(info_.attr("CurDownCmdSequence")) + py::int_(1)) & py::int_(0xFF);
  }
  void advanceOtherSequence() override {
    info_.attr("CurOtherCmdSequence") = (py::object(info_.attr("CurOtherCmdSequence")) + py::int_(1)) & py::int_(0xFF);
  }

 private:
  const Context& m_;
  py::object modName_;
  py::handle ser_, cmd_, rsp_, info_;
};

class PyPreamble final : public dld::PreambleIo {
 public:
  PyPreamble(const Context& m, py::handle self, py::handle ser) : m_(m), modName_(self.attr("ModName")), port_(ser) {}
  dld::Codes codes() override { return download_py::codes(m_); }
  long long tracePreambleDisable() override { return m_.sw_eq("TracePreambleDisable", 0) ? 0 : 1; }
  long long traceSendData() override { return m_.sw_true("TraceSendData"); }
  long long traceRspData() override { return m_.sw_true("TraceRspData"); }
  void trace(const std::string& s) override { m_.trace(modName_, py::str(s)); }
  void traceTime() override { m_.trace_time(modName_); }
  void printLine(const std::string& s) override { py::print(s); }
  void log(Level l, const std::string& s) override { m_.log(modName_, l, s); }
  mcore::Port& port() override { return port_; }

 private:
  const Context& m_;
  py::object modName_;
  pc::PyPort port_;
};

class PyEstablish final : public dld::EstablishIo {
 public:
  PyEstablish(const Context& m, py::handle self, py::handle ser, py::handle data)
      : m_(m), self_(self), modName_(self.attr("ModName")), ser_(ser), buf_(data) {
    py::object pcmd = m.g.get("ProtocolCmd"), prsp = m.g.get("ProtocolRsp"), pinfo = m.g.get("ProtocolInfo");
    cmd_ = pcmd(self);
    rsp_ = prsp(self);
    info_ = pinfo(self);
    cmd_.attr("Reset")();
    rsp_.attr("Reset")();
    info_.attr("Reset")();
  }
  dld::Codes codes() override { return download_py::codes(m_); }
  void log(Level l, const std::string& s) override { m_.log(modName_, l, s); }
  bool traceCmd() override { return m_.sw_true("TraceCmdFlag"); }
  void flushPort() override { ser_.attr("flush")(); }
  void updateSize(size_t n) override { info_.attr("UpdateSize")(n); }
  long long exchangePlain(unsigned command) override {
    prepare(command);
    return exchange();
  }
  long long exchangeDataHead() override {
    prepare(dld::kDataHeadCmd);
    cmd_.attr("Lenth") = 4;
    dld::Bytes b;
    dld::putLe32(b, pc::to_u32(info_.attr("GetRemain")(), "Remain"));
    cmd_.attr("Data") = pc::to_pybytes(b);
    return exchange();
  }
  long long exchangeData(size_t offset, size_t length) override {
    prepare(dld::kDownloadDataCmd);
    cmd_.attr("Lenth") = length;
    cmd_.attr("Data") = sliceOf(buf_, static_cast<long long>(offset), static_cast<long long>(length));
    return exchange();
  }
  void dumpAll() override { download_py::dumpAll(m_, modName_, ser_, cmd_, rsp_, info_); }
  unsigned long long curImageId() override { return pc::mask_u64(info_.attr("CurImageId")); }
  unsigned long long bufferLen() override { return pc::mask_u64(info_.attr("BufferLen")); }
  void setBufferLen(unsigned long long v) override { info_.attr("BufferLen") = v; }
  unsigned long long curLen() override { return pc::mask_u64(info_.attr("CurLen")); }
  void setCurLen(unsigned long long v) override { info_.attr("CurLen") = v; }
  void updateRemain() override { info_.attr("UpdateRemain")(cmd_); }
  size_t size() const { return buf_.size(); }

 private:
  void prepare(unsigned command) {
    cmd_.attr("Reset")();
    rsp_.attr("Reset")();
    cmd_.attr("Command") = command;
  }
  long long exchange() { return pc::to_i64_sat(self_.attr("MsgProcess")(ser_, cmd_, rsp_, info_)); }
  const Context& m_;
  py::handle self_;
  py::object modName_;
  py::handle ser_;
  pc::Bytes buf_;
  py::object cmd_, rsp_, info_;
};

// One image's download: the manager's own methods for each part and for the image's record.
class PyImage final : public dld::ImageIo {
 public:
  PyImage(const Context& m, py::handle self, py::handle ser, py::handle imginfo, py::handle imageid)
      : m_(m), self_(self), modName_(self.attr("ModName")), ser_(ser), imginfo_(imginfo), imageid_(py::reinterpret_borrow<py::object>(imageid)) {}
  void log(Level l, const std::string& s) override { m_.log(modName_, l, s); }
  void sleep(double s) override { m_.sleep(s); }
  long long imageSizeErr() override { return m_.code_value("ImageSizeErr"); }
  void holdData() override {
    data_ = imginfo_.attr("data");
    buf_ = std::make_unique<pc::Bytes>(data_);
  }
  bool vagueEstablishment() override {
    self_.attr("UpdateBootVagEstPara")();
    return pc::truthy(self_.attr("GetBootVagEstPara")());
  }
  std::string vagueEstablishmentText() override { return py::str(self_.attr("GetBootVagEstPara")()); }
  long long download(long long from, long long length, dld::ImageId id, bool vague) override {
    py::object ident = id == dld::ImageId::Tim   ? m_.g.get("TIMIDENTIFIER")
                       : id == dld::ImageId::Obm ? m_.g.get("OBMIDENTIFIER")
                                                 : imageid_;
    return pc::to_i64_sat(self_.attr(vague ? "DownloadVagueEst" : "Download")(ser_, sliceOf(*buf_, from, length), ident));
  }
  void setStart() override { self_.attr("SetDLDStart")(imginfo_); }
  void setFail(long long code) override { self_.attr("SetDLDFail")(imginfo_, code); }
  void setProcSize(long long done) override { self_.attr("SetDLDProcSize")(imginfo_, done); }
  void setSuccess() override { self_.attr("SetDLDSuccess")(imginfo_); }
  void showPercent(long long remain) override { self_.attr("ShowDldImgPer")(imginfo_, remain); }

 private:
  const Context& m_;
  py::handle self_;
  py::object modName_;
  py::handle ser_, imginfo_;
  py::object imageid_, data_;
  std::unique_ptr<pc::Bytes> buf_;
};

// ---------------------------------------------------------------------------------------------
// DLDManage: bookkeeping

py::object findRecord(py::handle self, py::handle imginfo) {
  py::dict d = self.attr("DLDStatDict");
  PyObject* r = PyDict_GetItemWithError(d.ptr(), imginfo.attr("imgtype").ptr());
  if (!r) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
  }
  return py::reinterpret_borrow<py::object>(r);
}

// The record of the image, or none after logging the mismatch line of `op`.
py::object recordFor(const Context& m, py::handle self, py::handle imginfo, const char* op) {
  py::object rec = findRecord(self, imginfo);
  if (rec.is_none())
    m.log(self.attr("ModName"), Level::Error,
          "ImageInfo " + std::string(py::str(imginfo.attr("imgtype"))) + " mismatch when " + op + " ");
  return rec;
}

bool syncMatch(py::handle self, const char* step, py::handle imginfo) {
  py::object s = self.attr("tReSyncInfo");
  return pc::truthy(s.attr("IsSyncDetMatch")(s.attr(step), imginfo));
}

std::string typeOf(py::handle imginfo) { return py::str(imginfo.attr("imgtype")); }

void bindStatClasses(py::module_& mod, const Context& m) {
  py::object stat = pc::make_class(mod, "DLDStat");
  pc::add_method(stat, "__init__", [m](py::object self, py::object imginfo) {
    self.attr("imginfo") = imginfo;
    self.attr("dldstate") = m.code("gdldidle");
    self.attr("dlderrval") = 0;
    self.attr("processize") = 0;
    self.attr("bodysize") = imginfo.attr("imghd").attr("imgbody").attr("imagesize");
    self.attr("size") = imginfo.attr("size");
  }, py::arg("self"), py::arg("imginfo"));

  py::object sync = pc::make_class(mod, "SyncDetInfo");
  pc::add_method(sync, "__init__", [](py::object self) {
    self.attr("step_sync_none") = 0;
    self.attr("step_sync_idle") = 1;
    self.attr("step_sync_doing") = 2;
    self.attr("step_sync_finish") = 3;
    self.attr("SyncDetImg") = py::none();
    self.attr("SynDetEn") = 0;
    self.attr("SynDetStep") = self.attr("step_sync_idle");
  });
  pc::add_method(sync, "SetSyncDetImg", [](py::object self, py::object img) { self.attr("SyncDetImg") = img; },
                 py::arg("self"), py::arg("imginfo"));
  pc::add_method(sync, "SetSyncDetStep", [](py::object self, py::object step) {
    self.attr("SynDetStep") = step;
    return 0;
  }, py::arg("self"), py::arg("step"));
  pc::add_method(sync, "SetSyncDetEn", [](py::object self) {
    self.attr("SynDetEn") = 1;
    return 0;
  });
  pc::add_method(sync, "SetSyncDetDis", [](py::object self) {
    self.attr("SynDetEn") = 0;
    return 0;
  });
  pc::add_method(sync, "IsSyncDetMatch", [](py::object self, py::object step, py::object img) {
    bool imgOk = img.is_none() || img.is(self.attr("SyncDetImg"));
    return (imgOk && pc::equals_int(self.attr("SynDetEn"), 1) && pc::py_equal(self.attr("SynDetStep"), step)) ? 1 : 0;
  }, py::arg("self"), py::arg("step"), py::arg("imginfo"));
}

// Sets the record's state and clears its error value (nothing without a record, logged).
void setState(const Context& m, py::handle self, py::handle imginfo, const char* op, const char* state) {
  py::object rec = recordFor(m, self, imginfo, op);
  if (rec.is_none()) return;
  rec.attr("dldstate") = m.code(state);
  rec.attr("dlderrval") = 0;
}

void bindManagerBookkeeping(py::object cls, const Context& m) {
  pc::add_method(cls, "__init__", [m](py::object self, py::object parent) {
    self.attr("tLineParent") = parent;
    self.attr("ModName") = parent.attr("ModName");
    self.attr("DLDStatDict") = py::dict();
    self.attr("tReSyncInfo") = m.g.get("SyncDetInfo")();
    self.attr("BootVagEst") = 0;
    self.attr("max_preamble_cnt") = 16;
  }, py::arg("self"), py::arg("parent"));
  pc::add_method(cls, "SetDLDPara", [](py::object self, py::object args) {
    if (py::hasattr(args, "max_preamble_cnt")) self.attr("max_preamble_cnt") = args.attr("max_preamble_cnt");
  }, py::arg("self"), py::arg("args"));
  pc::add_method(cls, "DLDStatReset", [](py::object self) { self.attr("DLDStatDict") = py::dict(); });
  pc::add_method(cls, "DLDStatInit", [m](py::object self, py::object imginfo) {
    py::object rec = m.g.get("DLDStat")(imginfo);
    py::dict d = self.attr("DLDStatDict");
    d[imginfo.attr("imgtype")] = rec;
    py::object s = self.attr("tReSyncInfo");
    if (pc::truthy(s.attr("IsSyncDetMatch")(s.attr("step_sync_idle"), py::none()))) {
      s.attr("SetSyncDetImg")(imginfo);
      s.attr("SetSyncDetStep")(s.attr("step_sync_doing"));
    }
  }, py::arg("self"), py::arg("imginfo"));
  pc::add_method(cls, "GetDLDStat", [](py::object self, py::object imginfo) { return findRecord(self, imginfo); },
                 py::arg("self"), py::arg("imginfo"));
  pc::add_method(cls, "SetDLDState", [m](py::object self, py::object imginfo, py::object stat) {
    py::object rec = recordFor(m, self, imginfo, "SetDLDState");
    if (!rec.is_none()) rec.attr("dldstate") = stat;
  }, py::arg("self"), py::arg("imginfo"), py::arg("stat"));
  pc::add_method(cls, "SetDLDStart", [m](py::object self, py::object img) { setState(m, self, img, "SetDLDStart", "gdldstart"); },
                 py::arg("self"), py::arg("imginfo"));
  pc::add_method(cls, "SetDLDSuccess", [m](py::object self, py::object img) { setState(m, self, img, "SetDLDSuccess", "gdldsuccess"); },
                 py::arg("self"), py::arg("imginfo"));
  pc::add_method(cls, "SetDLDIdle", [m](py::object self, py::object img) { setState(m, self, img, "SetDLDIdle", "gdldidle"); },
                 py::arg("self"), py::arg("imginfo"));
  pc::add_method(cls, "SetDLDSkip", [m](py::object self, py::object img) { setState(m, self, img, "SetDLDSkip", "gdldskip"); },
                 py::arg("self"), py::arg("imginfo"));
  pc::add_method(cls, "SetDLDFail", [m](py::object self, py::object imginfo, py::object err) {
    py::object rec = recordFor(m, self, imginfo, "SetDLDFail");
    if (rec.is_none()) return;
    if (syncMatch(self, "step_sync_doing", imginfo)) {
      self.attr("SetDLDSynDeting")(imginfo);
      // Held as pending, but the cause stays visible to the line's error accessor.
      rec.attr("dlderrval") = err;
      return;
    }
    rec.attr("dldstate") = m.code("gdldfail");
    rec.attr("dlderrval") = err;
    m.log(self.attr("ModName"), Level::Debug, "ImageInfo " + typeOf(imginfo) + " SetDLDFail");
  }, py::arg("self"), py::arg("imginfo"), py::arg("err"));
  pc::add_method(cls, "SetDLDSynDeting", [m](py::object self, py::object imginfo) {
    py::object rec = recordFor(m, self, imginfo, "SetDLDSynDetingl");
    if (rec.is_none()) return;
    rec.attr("dldstate") = m.code("gdldfailsyning");
    rec.attr("dlderrval") = 0;
    m.log(self.attr("ModName"), Level::Debug, "ImageInfo " + typeOf(imginfo) + " SetDLDSynDeting");
    py::object s = self.attr("tReSyncInfo");
    s.attr("SetSyncDetStep")(s.attr("step_sync_doing"));
  }, py::arg("self"), py::arg("imginfo"));
  auto outcome = [m](const char* op, const char* state) {
    return [m, op, state](py::object self, py::object imginfo, py::object err, bool storeErr) {
      py::object rec = recordFor(m, self, imginfo, op);
      if (rec.is_none()) return;
      if (!syncMatch(self, "step_sync_doing", imginfo)) {
        m.log(self.attr("ModName"), Level::Warn, "ImageInfo " + typeOf(imginfo) + " " + op + " sync step not match");
        return;
      }
      rec.attr("dldstate") = m.code(state);
      if (storeErr) rec.attr("dlderrval") = err;  // success keeps the recorded cause
      py::object s = self.attr("tReSyncInfo");
      s.attr("SetSyncDetStep")(s.attr("step_sync_finish"));
      m.log(self.attr("ModName"), Level::Debug, "ImageInfo " + typeOf(imginfo) + " " + op);
    };
  };
  auto suc = outcome("SetDLDSynDetSuc", "gdldfailsynsuc");
  auto fail = outcome("SetDLDSynDetFail", "gdldfailsynfail");
  pc::add_method(cls, "SetDLDSynDetSuc", [suc](py::object self, py::object imginfo) { suc(self, imginfo, py::none(), false); },
                 py::arg("self"), py::arg("imginfo"));
  pc::add_method(cls, "SetDLDSynDetFail", [fail](py::object self, py::object imginfo, py::object err) {
    fail(self, imginfo, err, true);
  }, py::arg("self"), py::arg("imginfo"), py::arg("err"));
  pc::add_method(cls, "SetDLDSynDetStepStart", [](py::object self) {
    py::object s = self.attr("tReSyncInfo");
    s.attr("SetSyncDetStep")(s.attr("step_sync_idle"));
    s.attr("SetSyncDetEn")();
  });
  pc::add_method(cls, "SetDLDSynDetStepEnd", [](py::object self) {
    py::object s = self.attr("tReSyncInfo");
    s.attr("SetSyncDetStep")(s.attr("step_sync_none"));
    s.attr("SetSyncDetDis")();
  });
  pc::add_method(cls, "SetDLDProcSize", [m](py::object self, py::object imginfo, py::object size) {
    py::object rec = recordFor(m, self, imginfo, "SetDLDProcSize");
    if (!rec.is_none()) rec.attr("processize") = size;
  }, py::arg("self"), py::arg("imginfo"), py::arg("processize"));
  pc::add_method(cls, "GetDLDProcSize", [m](py::object self) {
    // One snapshot of the records, taken while no Python code can run: the line's thread may
    // add or drop records meanwhile, and the sum must cover the records of one moment.
    py::dict d = self.attr("DLDStatDict");
    py::list items = py::reinterpret_steal<py::list>(PyDict_Items(d.ptr()));
    if (!items) throw py::error_already_set();
    py::object sum = py::int_(0);
    py::object modName = self.attr("ModName");
    for (py::handle it : items) {
      py::tuple kv = py::reinterpret_borrow<py::tuple>(it);
      if (pc::py_equal(kv[0], py::str("agentboot"))) continue;
      py::object ps = kv[1].attr("processize");
      sum = sum + ps;
      m.log(modName, Level::Log, "imgtype " + std::string(py::str(kv[0])) + " processize " + std::string(py::str(ps)) + " ");
    }
    return sum;
  });
  pc::add_method(cls, "UpdateBootVagEstPara", [](py::object self) {
    py::object mode = self.attr("tLineParent").attr("GetDetectPara")();
    self.attr("BootVagEst") = (pc::equals_int(mode, 1) || pc::equals_int(mode, 2)) ? 1 : 0;
  });
  pc::add_method(cls, "GetBootVagEstPara", [](py::object self) { return self.attr("BootVagEst"); });
  pc::add_method(cls, "ShowDldImgPer", [m](py::object self, py::object imginfo, py::object remainLen) {
    try {
      py::object total = imginfo.attr("GetTotalSize")();
      py::object prog = total - remainLen;
      py::list parts = imginfo.attr("bodypath").attr("split")("/");
      py::object name = parts[py::len(parts) - 1];
      if (prog < py::int_(0)) prog = py::int_(0);
      if (total > py::int_(0)) {
        double pct = 100.0 * py::float_(prog).cast<double>() / py::float_(total).cast<double>();
        py::object modName = self.attr("ModName");
        m.log(modName, Level::Log,
              dld::format("{%s-percent files transferred   %lld%%}", std::string(py::str(name)).c_str(),
                          static_cast<long long>(std::trunc(pct))));
        m.log(modName, Level::Log, "");
      }
    } catch (py::error_already_set& e) {
      // Progress is cosmetic: drop ordinary failures, but never swallow Ctrl-C or an exit.
      if (!e.matches(PyExc_Exception)) throw;
    }
  }, py::arg("self"), py::arg("imginfo"), py::arg("RemainLen"));
}


// ---------------------------------------------------------------------------------------------
// DLDManage: exchange, preambles, establishment, entry points

long long preamble(const Context& m, py::handle self, py::handle ser, bool preSync) {
  PyPreamble io(m, self, ser);
  if (preSync) return dld::runPreamble(io, dld::kIdleWordCrc, 6, dld::kPreSyncTexts);
  const long long maxErr = pc::to_i64_sat(self.attr("max_preamble_cnt"));
  const uint32_t word = pc::equals_int(ser.attr("step"), 0) ? dld::kIdleWordFirstStage : dld::kIdleWordCrc;
  return dld::runPreamble(io, word, maxErr, dld::kIdleTexts);
}

std::string hexId(py::handle id) { return dld::format("%llx", static_cast<unsigned long long>(pc::mask_u64(id))); }

void bindManagerProcedures(py::object cls, const Context& m) {
  pc::add_method(cls, "MsgProcess", [m](py::object self, py::object ser, py::object cmd, py::object rsp, py::object info) {
    PyExchange io(m, self, ser, cmd, rsp, info);
    return dld::runExchange(io);
  }, py::arg("self"), py::arg("Ser"), py::arg("Cmd"), py::arg("Rsp"), py::arg("Info"));
  pc::add_method(cls, "DLDPreSync", [m](py::object self, py::object ser) { return preamble(m, self, ser, true); },
                 py::arg("self"), py::arg("ser"));
  pc::add_method(cls, "DLDIdleProcess", [m](py::object self, py::object ser) { return preamble(m, self, ser, false); },
                 py::arg("self"), py::arg("ser"));
  pc::add_method(cls, "DetectTrySync", [m](py::object self, py::object ser) -> py::object {
    ser.attr("step") = 0;
    py::object modName = self.attr("ModName");
    try {
      py::object ret = self.attr("DLDIdleProcess")(ser);
      if (pc::truthy(ret)) m.log(modName, Level::Error, "Download->DetectSync failed");
      return ret;
    } catch (py::error_already_set& e) {
      if (!isKeyboardInterrupt(e)) throw;
    }
    m.log(modName, Level::Error, "Download->DetectSync DownloadBreak");
    return m.code("DownloadBreakError");
  }, py::arg("self"), py::arg("ser"));
  pc::add_method(cls, "DLDEstablishProcess", [m](py::object self, py::object ser, py::object data, py::object imageId) {
    PyEstablish io(m, self, ser, data);
    return dld::runEstablishment(io, io.size(), pc::mask_u64(imageId));
  }, py::arg("self"), py::arg("ser"), py::arg("Data"), py::arg("ImageId"));
  pc::add_method(cls, "DLDEstablishExceptProcess", [m](py::object self, py::object ser, py::object, py::object) -> py::object {
    py::object modName = self.attr("ModName");
    py::object cmd = m.g.get("ProtocolCmd")(self), rsp = m.g.get("ProtocolRsp")(self), info = m.g.get("ProtocolInfo")(self);
    cmd.attr("Reset")();
    rsp.attr("Reset")();
    info.attr("Reset")();
    m.sleep(dld::kExceptProcessPause);
    ser.attr("flushInput")();
    ser.attr("flush")();
    m.log(modName, Level::Log, "DLDEstablishProcess:Sending disconnect for test start");
    cmd.attr("Command") = m.g.get("DisconnectCmd");
    py::object ret = self.attr("MsgProcess")(ser, cmd, rsp, info);
    if (pc::truthy(ret)) {
      dumpAll(m, modName, ser, cmd, rsp, info);
      return ret;
    }
    m.log(modName, Level::Log, "DLDEstablishProcess:Sending disconnect for test end");
    return m.code("DownloadBreakError");
  }, py::arg("self"), py::arg("ser"), py::arg("Data"), py::arg("ImageId"));
  pc::add_method(cls, "Download", [m](py::object self, py::object ser, py::object data, py::object imageId) -> py::object {
    py::object modName = self.attr("ModName");
    py::object ret;
    try {
      ret = self.attr("DLDIdleProcess")(ser);
    } catch (py::error_already_set& e) {
      if (!isKeyboardInterrupt(e)) throw;
      m.log(modName, Level::Error, "Download->DLDIdleProcess DownloadBreak, ImageId=0x" + hexId(imageId));
      return m.code("DownloadBreakError");
    }
    if (pc::truthy(ret)) {
      m.log(modName, Level::Error,
            "Download->DLDIdleProcess failed, ImageId=0x" + hexId(imageId) + ", ret=0x" + hexId(ret));
      return ret;
    }
    try {
      ret = self.attr("DLDEstablishProcess")(ser, data, imageId);
      if (pc::truthy(ret))
        m.log(modName, Level::Error,
              "Download->DLDEstablishProcsss failed, ImageId=0x" + hexId(imageId) + ", ret=0x" + hexId(ret));
      return ret;
    } catch (py::error_already_set& e) {
      if (!isKeyboardInterrupt(e)) throw;
    }
    return self.attr("DLDEstablishExceptProcess")(ser, data, imageId);
  }, py::arg("self"), py::arg("ser"), py::arg("Data"), py::arg("ImageId"));
  pc::add_method(cls, "DownloadVagueEst", [m](py::object self, py::object ser, py::object data, py::object imageId) -> py::object {
    py::object modName = self.attr("ModName");
    try {
      m.log(modName, Level::Log, "Download->DownloadVagueEst start");
      py::object ret = self.attr("DLDEstablishProcess")(ser, data, imageId);
      if (pc::truthy(ret))
        m.log(modName, Level::Error,
              "Download->DownloadVagueEst failed, ImageId=0x" + hexId(imageId) + ", ret=0x" + hexId(ret));
      m.log(modName, Level::Log, "Download->DownloadVagueEst end");
      return ret;
    } catch (py::error_already_set& e) {
      if (!isKeyboardInterrupt(e)) throw;
    }
    return self.attr("DLDEstablishExceptProcess")(ser, data, imageId);
  }, py::arg("self"), py::arg("ser"), py::arg("Data"), py::arg("ImageId"));

  // Entry points: whole images, in first-stage and in CRC mode.
  pc::add_method(cls, "TryDownload", [m](py::object self, py::object ser, py::object imginfo, py::object) {
    ser.attr("step") = 0;
    const long long hdsize = pc::to_i64_sat(imginfo.attr("imghd").attr("lenth")());
    const long long size = pc::to_i64_sat(imginfo.attr("size"));
    PyImage io(m, self, ser, imginfo, py::none());
    return dld::tryDownload(io, size, hdsize);
  }, py::arg("self"), py::arg("ser"), py::arg("imginfo"), py::arg("imageid"));
  pc::add_method(cls, "TryDownloadForm", [m](py::object self, py::object ser, py::object imginfo, py::object imageid) {
    const long long hdsize = pc::to_i64_sat(imginfo.attr("imghd").attr("lenth")());
    ser.attr("step") = 1;
    const long long size = pc::to_i64_sat(imginfo.attr("size"));
    PyImage io(m, self, ser, imginfo, imageid);
    return dld::tryDownloadForm(io, size, hdsize);
  }, py::arg("self"), py::arg("ser"), py::arg("imginfo"), py::arg("imageid"));
}

}  // namespace

void bindManage(py::module_& mod, const Context& m) {
  bindStatClasses(mod, m);
  py::object mgr = pc::make_class(mod, "DLDManage");
  bindManagerBookkeeping(mgr, m);
  bindManagerProcedures(mgr, m);
}

}  // namespace download_py
