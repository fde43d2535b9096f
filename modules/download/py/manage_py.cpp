// DLDManage of Download: the per-line download manager. The procedures (exchange, preambles,
// establishment, the download entries, whole images) run in download_core behind its interfaces;
// this file implements them over the Python objects and binds the manager's procedures. Its
// bookkeeping methods are bound by records_py.cpp.
#include <algorithm>
#include <memory>
#include <string>

#include "dldcore/download.hpp"
#include "download_py.hpp"

namespace pc = pycommon;

namespace download_py {

namespace {

// data[from:from + length] with Python's clamping: never outside the buffer, whatever the sizes say.
py::bytes sliceOf(const pc::Bytes& buf, long long from, long long length) {
  // A negative from becomes 0 rather than counting from the end. With n 10, from 8 and length 5: a
  // is 8, length exceeds the 2 bytes left so b is 10, and 2 bytes are returned. A negative length
  // gives an empty slice, and the else branch never passes n.
  const long long n = static_cast<long long>(buf.size());
  const long long a = std::clamp(from, 0LL, n);
  const long long b = length > n - a ? n : a + std::max(length, 0LL);
  return pc::to_pybytes(buf.data() + a, static_cast<size_t>(b - a));
}

// ---------------------------------------------------------------------------------------------
// DLDManage: the procedures, over the interfaces of download_core

class PyExchange final : public dld::ExchangeIo {
 public:
  // Adapts runExchange to one frame set. It holds the four objects only as handles, so it lives
  // just for the MsgProcess call that creates it.
  PyExchange(const Context& m, py::handle self, py::handle ser, py::handle cmd, py::handle rsp, py::handle info)
      : m_(m), modName_(self.attr("ModName")), ser_(ser), cmd_(cmd), rsp_(rsp), info_(info) {}
  dld::Codes codes() override { return download_py::codes(m_); }
  bool traceCmd() override { return m_.sw_true("TraceCmdFlag"); }
  void log(Level l, const std::string& s) override { m_.log(modName_, l, s); }
  void sleep(double s) override { m_.sleep(s); }
  void dumpFix() override { pycommon::call_method(cmd_, "DumpFix"); }
  void rspReset() override { pycommon::call_method(rsp_, "Reset"); }
  void flushInput() override { pycommon::call_method(ser_, "flushInput"); }
  void setErrCount(int n) override { cmd_.attr("ErrCount") = n; }
  void updateSequence() override { pycommon::call_method(cmd_, "UpdateSequece", info_); }
  void send() override { pycommon::call_method(cmd_, "Send", ser_); }
  long long recv() override { return pc::to_i64_sat(pycommon::call_method(rsp_, "RecvRsp", ser_, cmd_)); }
  long long readFixLen() override { return pc::to_i64_sat(rsp_.attr("readfixlen")); }
  long long check() override { return pc::to_i64_sat(pycommon::call_method(rsp_, "CheckRsp", cmd_)); }
  long long checkDone() override { return pc::to_i64_sat(pycommon::call_method(rsp_, "CheckDoneCmdRsp", cmd_)); }
  // Only a port step of exactly 1 reports 1. Step 0 or any other value reports -1.
  long long portStep() override { return pc::equals_int(ser_.attr("step"), 1) ? 1 : -1; }
  long long cmdCommand() override { return pc::to_i64_sat(cmd_.attr("Command")); }
  long long rspCommand() override { return pc::to_i64_sat(rsp_.attr("Command")); }
  long long rspStatus() override { return pc::to_i64_sat(rsp_.attr("Status")); }
  void storeAnswer(long long command) override {
    // GetVersion keeps the response's Data object as is. SelImage and DataHead decode its first
    // four bytes little-endian into CurImageId or BufferLen, with None giving 0. Other commands
    // store nothing.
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
    // The sequence wraps at 8 bits, so 255 advances to 0. The other-command counter below does the
    // same.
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
  // Reports 0 only when TracePreambleDisable equals 0; any other value, including other nonzero
  // numbers, reports 1.
  long long tracePreambleDisable() override { return m_.sw_eq("TracePreambleDisable", 0) ? 0 : 1; }
  long long traceSendData() override { return m_.sw_true("TraceSendData"); }
  long long traceRspData() override { return m_.sw_true("TraceRspData"); }
  void trace(const std::string& s) override { m_.trace(modName_, py::str(s)); }
  void traceTime() override { m_.trace_time(modName_); }
  // This line goes to Python's print, not to the module log, so it appears regardless of ModName.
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
    // Fresh frame objects are built from the names ProtocolCmd, ProtocolRsp and ProtocolInfo as
    // the module globals hold them, then reset. Each establishment therefore starts with both Info
    // sequence counters at 0.
    py::object pcmd = m.g.get("ProtocolCmd"), prsp = m.g.get("ProtocolRsp"), pinfo = m.g.get("ProtocolInfo");
    cmd_ = pcmd(self);
    rsp_ = prsp(self);
    info_ = pinfo(self);
    pycommon::call_method(cmd_, "Reset");
    pycommon::call_method(rsp_, "Reset");
    pycommon::call_method(info_, "Reset");
  }
  dld::Codes codes() override { return download_py::codes(m_); }
  void log(Level l, const std::string& s) override { m_.log(modName_, l, s); }
  bool traceCmd() override { return m_.sw_true("TraceCmdFlag"); }
  void flushPort() override { pycommon::call_method(ser_, "flush"); }
  // Sets both AllSize and Remain on the Info to the image size.
  void updateSize(size_t n) override { pycommon::call_method(info_, "UpdateSize", n); }
  long long exchangePlain(unsigned command) override {
    prepare(command);
    return exchange();
  }
  long long exchangeDataHead() override {
    prepare(dld::kDataHeadCmd);
    // The data head carries Remain as a 4-byte little-endian payload, so Lenth is fixed at 4.
    cmd_.attr("Lenth") = 4;
    dld::Bytes b;
    dld::putLe32(b, pc::to_u32(pycommon::call_method(info_, "GetRemain"), "Remain"));
    cmd_.attr("Data") = pc::to_pybytes(b);
    return exchange();
  }
  long long exchangeData(size_t offset, size_t length) override {
    prepare(dld::kDownloadDataCmd);
    // Lenth is the requested length even when the slice comes out shorter at the buffer's end. A
    // 10-byte buffer at offset 8 with length 4 sends Lenth 4 with 2 bytes of Data.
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
  void updateRemain() override { pycommon::call_method(info_, "UpdateRemain", cmd_); }
  size_t size() const { return buf_.size(); }

 private:
  // Command and response are reset before every exchange so no field of the last one carries over.
  // Info is not reset, so its sequence counters and Remain accumulate across exchanges.
  void prepare(unsigned command) {
    pycommon::call_method(cmd_, "Reset");
    pycommon::call_method(rsp_, "Reset");
    cmd_.attr("Command") = command;
  }
  // The exchange goes through the manager's MsgProcess by name, so the one bound on the class runs
  // with these four objects.
  long long exchange() { return pc::to_i64_sat(pycommon::call_method(self_, "MsgProcess", ser_, cmd_, rsp_, info_)); }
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
    // data_ keeps the image's data object alive while buf_ reads it. download dereferences buf_,
    // so holdData has to run before any download.
    data_ = imginfo_.attr("data");
    buf_ = std::make_unique<pc::Bytes>(data_);
  }
  bool vagueEstablishment() override {
    // The parameter is refreshed before it is read. The text form below reads it again without
    // refreshing.
    pycommon::call_method(self_, "UpdateBootVagEstPara");
    return pc::truthy(pycommon::call_method(self_, "GetBootVagEstPara"));
  }
  std::string vagueEstablishmentText() override { return py::str(pycommon::call_method(self_, "GetBootVagEstPara")); }
  long long download(long long from, long long length, dld::ImageId id, bool vague) override {
    // The TIM and OBM pieces use the identifiers from the module globals. Any other piece uses the
    // image id given to the constructor.
    py::object ident = id == dld::ImageId::Tim   ? m_.g.get("TIMIDENTIFIER")
                       : id == dld::ImageId::Obm ? m_.g.get("OBMIDENTIFIER")
                                                 : imageid_;
    return pc::to_i64_sat(pycommon::call_method(self_, vague ? "DownloadVagueEst" : "Download", ser_,
                                                sliceOf(*buf_, from, length), ident));
  }
  void setStart() override { pycommon::call_method(self_, "SetDLDStart", imginfo_); }
  void setFail(long long code) override { pycommon::call_method(self_, "SetDLDFail", imginfo_, code); }
  void setProcSize(long long done) override { pycommon::call_method(self_, "SetDLDProcSize", imginfo_, done); }
  void setSuccess() override { pycommon::call_method(self_, "SetDLDSuccess", imginfo_); }
  void showPercent(long long remain) override { pycommon::call_method(self_, "ShowDldImgPer", imginfo_, remain); }

 private:
  const Context& m_;
  py::handle self_;
  py::object modName_;
  py::handle ser_, imginfo_;
  py::object imageid_, data_;
  std::unique_ptr<pc::Bytes> buf_;
};

// The steps of one piece's download: the manager's own methods, whose values are kept as they
// returned them for the procedure's answer.
class PyDownload final : public dld::DownloadIo {
 public:
  PyDownload(const Context& m, py::handle self, py::handle ser, py::handle data, py::handle imageId)
      : m_(m), modName_(self.attr("ModName")), self_(self), ser_(ser), data_(data), imageId_(imageId) {}
  void log(Level l, const std::string& s) override { m_.log(modName_, l, s); }
  bool interrupted() override {
    // Rethrows the exception being handled, so this may only be called from inside a catch
    // handler. Outside one, the bare throw ends the program.
    try {
      throw;
    } catch (abi::__forced_unwind&) {
      // A forced unwind cancels the thread and has to keep propagating. Swallowing it would abort
      // the process.
      throw;  // the host ends this thread: no question to answer
    } catch (py::error_already_set& e) {
      return isKeyboardInterrupt(e);
    } catch (...) {
      // Only a Python KeyboardInterrupt counts as an interruption. Any other exception reports
      // false.
      return false;
    }
  }
  bool idle() override {
    // Each step's result is kept as the Python object returned, so value() hands the caller
    // exactly what the step answered.
    idle_ = pycommon::call_method(self_, "DLDIdleProcess", ser_);
    return pc::truthy(idle_);
  }
  bool establish() override {
    establish_ = pycommon::call_method(self_, "DLDEstablishProcess", ser_, data_, imageId_);
    return pc::truthy(establish_);
  }
  void establishExcept() override { except_ = pycommon::call_method(self_, "DLDEstablishExceptProcess", ser_, data_, imageId_); }
  std::string imageIdHex() override { return hexId(imageId_); }
  std::string valueHex(dld::Answer a) override { return hexId(value(a)); }
  py::object value(dld::Answer a) const {
    switch (a) {
      case dld::Answer::Idle: return idle_;
      case dld::Answer::Establish: return establish_;
      case dld::Answer::Except: return except_;
      // Any answer without its own stored result maps to the module's DownloadBreakError code.
      default: return m_.code("DownloadBreakError");
    }
  }

 private:
  static std::string hexId(py::handle id) {
    // Lower-case hexadecimal without prefix or padding: an id of 255 gives "ff".
    return dld::format("%llx", static_cast<unsigned long long>(pc::mask_u64(id)));
  }
  const Context& m_;
  py::object modName_;
  py::handle self_, ser_, data_, imageId_;
  py::object idle_, establish_, except_;
};

// The establishment exception's disconnect, on fresh frame objects.
class PyExcept final : public dld::ExceptIo {
 public:
  PyExcept(const Context& m, py::handle self, py::handle ser) : m_(m), modName_(self.attr("ModName")), self_(self), ser_(ser) {
    // Builds its own reset frame set, so the disconnect does not reuse the command, response or
    // info of the failed establishment.
    cmd_ = pycommon::call_object(m.g.get("ProtocolCmd"), self);
    rsp_ = pycommon::call_object(m.g.get("ProtocolRsp"), self);
    info_ = pycommon::call_object(m.g.get("ProtocolInfo"), self);
    pycommon::call_method(cmd_, "Reset");
    pycommon::call_method(rsp_, "Reset");
    pycommon::call_method(info_, "Reset");
  }
  void log(Level l, const std::string& s) override { m_.log(modName_, l, s); }
  void sleep(double s) override { m_.sleep(s); }
  void flushInput() override { pycommon::call_method(ser_, "flushInput"); }
  void flush() override { pycommon::call_method(ser_, "flush"); }
  bool exchangeDisconnect() override {
    // Only Command is set after Reset. The remaining fields are those Reset left, including CID
    // and NCID from the globals.
    cmd_.attr("Command") = m_.g.get("DisconnectCmd");
    ret_ = pycommon::call_method(self_, "MsgProcess", ser_, cmd_, rsp_, info_);
    return pc::truthy(ret_);
  }
  void dumpAll() override { download_py::dumpAll(m_, modName_, ser_, cmd_, rsp_, info_); }
  // Only the Exchange answer returns the disconnect's result. Every other answer is
  // DownloadBreakError.
  py::object value(dld::Answer a) const { return a == dld::Answer::Exchange ? ret_ : m_.code("DownloadBreakError"); }

 private:
  const Context& m_;
  py::object modName_;
  py::handle self_, ser_;
  py::object cmd_, rsp_, info_, ret_;
};

// ---------------------------------------------------------------------------------------------
// DLDManage: exchange, preambles, establishment, entry points

void bindManagerProcedures(py::object cls, const Context& m) {
  pc::add_method(cls, "MsgProcess", [m](py::object self, py::object ser, py::object cmd, py::object rsp, py::object info) {
    PyExchange io(m, self, ser, cmd, rsp, info);
    // The Python-visible exchange. Each call builds a new adapter over the caller's objects, and
    // the return value is runExchange's code.
    return dld::runExchange(io);
  }, py::arg("self"), py::arg("Ser"), py::arg("Cmd"), py::arg("Rsp"), py::arg("Info"));
  pc::add_method(cls, "DLDPreSync", [m](py::object self, py::object ser) {
    PyPreamble io(m, self, ser);
    return dld::runPreSync(io);
  }, py::arg("self"), py::arg("ser"));
  pc::add_method(cls, "DLDIdleProcess", [m](py::object self, py::object ser) {
    PyPreamble io(m, self, ser);
    // The idle procedure is told whether the port is in the first stage (step 0), along with the
    // preamble retry limit from max_preamble_cnt.
    const long long maxErr = pc::to_i64_sat(self.attr("max_preamble_cnt"));
    return dld::runIdleProcess(io, pc::equals_int(ser.attr("step"), 0), maxErr);
  }, py::arg("self"), py::arg("ser"));
  pc::add_method(cls, "DetectTrySync", [m](py::object self, py::object ser) {
    // Detection forces the first stage. The piece's data and image id are None because only the
    // sync steps run.
    ser.attr("step") = 0;  // the first-stage preamble
    PyDownload io(m, self, ser, py::none(), py::none());
    return io.value(dld::detectTrySync(io));
  }, py::arg("self"), py::arg("ser"));
  pc::add_method(cls, "DLDEstablishProcess", [m](py::object self, py::object ser, py::object data, py::object imageId) {
    PyEstablish io(m, self, ser, data);
    // The establishment gets the data's byte size and the image id masked to an unsigned 64-bit
    // value.
    return dld::runEstablishment(io, io.size(), pc::mask_u64(imageId));
  }, py::arg("self"), py::arg("ser"), py::arg("Data"), py::arg("ImageId"));
  // Data and ImageId are accepted for the same signature as DLDEstablishProcess but not used; the
  // disconnect needs only the port.
  pc::add_method(cls, "DLDEstablishExceptProcess", [m](py::object self, py::object ser, py::object, py::object) {
    PyExcept io(m, self, ser);
    return io.value(dld::establishExcept(io));
  }, py::arg("self"), py::arg("ser"), py::arg("Data"), py::arg("ImageId"));
  pc::add_method(cls, "Download", [m](py::object self, py::object ser, py::object data, py::object imageId) {
    PyDownload io(m, self, ser, data, imageId);
    return io.value(dld::download(io));
  }, py::arg("self"), py::arg("ser"), py::arg("Data"), py::arg("ImageId"));
  pc::add_method(cls, "DownloadVagueEst", [m](py::object self, py::object ser, py::object data, py::object imageId) {
    PyDownload io(m, self, ser, data, imageId);
    return io.value(dld::downloadVagueEst(io));
  }, py::arg("self"), py::arg("ser"), py::arg("Data"), py::arg("ImageId"));

  // Entry points: whole images, in first-stage and in CRC mode.
  pc::add_method(cls, "TryDownload", [m](py::object self, py::object ser, py::object imginfo, py::object) {
    // TryDownload forces the first stage, and its image id argument is ignored. Pieces other than
    // TIM and OBM then get None as their identifier.
    ser.attr("step") = 0;
    // The header size comes from calling the image header's lenth method, not from an attribute.
    const long long hdsize = pc::to_i64_sat(pycommon::call_method(imginfo.attr("imghd"), "lenth"));
    const long long size = pc::to_i64_sat(imginfo.attr("size"));
    PyImage io(m, self, ser, imginfo, py::none());
    return dld::tryDownload(io, size, hdsize);
  }, py::arg("self"), py::arg("ser"), py::arg("imginfo"), py::arg("imageid"));
  pc::add_method(cls, "TryDownloadForm", [m](py::object self, py::object ser, py::object imginfo, py::object imageid) {
    const long long hdsize = pc::to_i64_sat(pycommon::call_method(imginfo.attr("imghd"), "lenth"));
    // TryDownloadForm switches the port to step 1 after reading the header size, and passes the
    // caller's image id through.
    ser.attr("step") = 1;
    const long long size = pc::to_i64_sat(imginfo.attr("size"));
    PyImage io(m, self, ser, imginfo, imageid);
    return dld::tryDownloadForm(io, size, hdsize);
  }, py::arg("self"), py::arg("ser"), py::arg("imginfo"), py::arg("imageid"));
}

}  // namespace

void bindManage(py::module_& mod, const Context& m) {
  // Binds the record classes first, then builds DLDManage and puts the bookkeeping and the
  // procedures on the same class object.
  bindStatClasses(mod, m);
  py::object mgr = pc::make_class(mod, "DLDManage");
  bindManagerBookkeeping(mgr, m);
  bindManagerProcedures(mgr, m);
}

}  // namespace download_py
