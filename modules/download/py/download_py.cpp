// The Download extension module: download frames, exchange, preambles, establishment and the
// per-line download manager. Byte logic and the procedures live in download_core; this file
// binds them to ordinary Python classes whose state is in the instance __dict__, and reads
// every module global and every Halvreth name at the moment of use.
#include <pycommon/pycommon.hpp>
#include <pycommon/trace.hpp>

#include <cmath>

#include "dldcore/engine.hpp"
#include "dldcore/frame.hpp"
#include "mcore/crc.hpp"
#include "mcore/hex.hpp"
#include "mcore/time_scale.hpp"

namespace py = pybind11;
namespace pc = pycommon;

namespace {

using dld::Level;

// ---------------------------------------------------------------------------------------------
// Module-level helpers over the globals

void logTo(const pc::Globals& g, py::handle name, Level l, const std::string& text) {
  pc::log_line(g, name, mcore::ostrel_method(l), text);
}

bool sw(const pc::Globals& g, const char* name) { return pc::truthy(g.get(name)); }
bool swIsOne(const pc::Globals& g, const char* name) { return pc::equals_int(g.get(name), 1); }

long long toLL(py::handle h) {
  return pc::to_i64_sat(h);
}

dld::Codes codes(const pc::Globals& g) {
  py::object h = g.get("Halvreth");
  auto c = [&](const char* n) { return toLL(h.attr(n)); };
  dld::Codes k;
  k.UartReadWriteTimeOutErr = c("UartReadWriteTimeOutErr");
  k.CrcCheckError = c("CrcCheckError");
  k.CommandMissMatchErr = c("CommandMissMatchErr");
  k.SequenceCheckError = c("SequenceCheckError");
  k.CommandIDError = c("CommandIDError");
  k.RspDataLenErr = c("RspDataLenErr");
  k.MsgMaxCntErr = c("MsgMaxCntErr");
  k.DownloadBreakError = c("DownloadBreakError");
  k.ImageSizeErr = c("ImageSizeErr");
  k.UnknownImageError = c("UnknownImageError");
  return k;
}

// Pauses scale with ZENTOR_TIME_SCALE; the module's time.sleep releases the GIL and sees Ctrl-C.
void pause(const pc::Globals& g, double seconds) { pc::sleep_via_time(g, mcore::scaledSeconds(seconds)); }

bool isKeyboardInterrupt(py::error_already_set& e) { return e.matches(PyExc_KeyboardInterrupt); }

void traceTime(const pc::Globals& g, py::handle modName) { pc::trace_time(g, modName); }

std::string trans(const uint8_t* p, size_t n) { return mcore::hex_lower(p, n); }
std::string trans(py::handle obj) {
  pc::Bytes b(obj);
  return mcore::hex_lower(b.data(), b.size());
}

void setTraceInfo(const pc::Globals& g, py::handle args) {
  py::object mask = py::int_(0);
  // Without a trace attribute the mask is 0 as for any unreadable value.
  py::object value = py::getattr(args, "trace", py::none());
  try {
    if (!py::hasattr(args, "trace")) throw std::invalid_argument("no trace");
    py::object builtins = py::module_::import("builtins");
    mask = builtins.attr("int")(value, 16) & py::int_(0xFF);
  } catch (const std::invalid_argument&) {
    mask = py::none();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    mask = py::none();
  }
  if (mask.is_none()) {
    logTo(g, g.get("ModName"), Level::Error,
          "args.trace :" + std::string(py::str(value)) + " invalid hex , trace will be set to 0");
    mask = py::int_(0);
  }
  const long long m = toLL(mask);
  static const char* const names[] = {"TraceCmdFlag",    "TraceRspData",       "TraceSendData",  "TraceTimeFlag",
                                      "TraceCfgRawData", "TraceDeltaTimeFlag", "TraceMsgEnable", "TracePreambleDisable"};
  for (int i = 0; i < 8; ++i) g.set(names[i], py::int_((m >> i) & 1));
  g.set("TestProtocol", py::hasattr(args, "test_protocol") ? py::object(args.attr("test_protocol")) : py::object(py::int_(0)));
}

// ---------------------------------------------------------------------------------------------
// ProtocolCmd

dld::CmdFields cmdFields(py::handle self, long long modeStep, std::unique_ptr<pc::Bytes>& hold) {
  dld::CmdFields f;
  f.command = pc::to_byte(self.attr("Command"), "Command");
  f.sequence = pc::to_byte(self.attr("Sequence"), "Sequence");
  f.cid = pc::to_byte(self.attr("CID"), "CID");
  f.ncid = pc::to_byte(self.attr("NCID"), "NCID");
  py::object lenth = self.attr("Lenth");
  f.lenth = modeStep == 0 ? pc::to_u32(lenth, "Lenth") : (pc::mask_u64(lenth) & 0xFFFFFF);
  py::object data = self.attr("Data");
  if (!data.is_none()) {
    hold = std::make_unique<pc::Bytes>(data);
    f.hasData = true;
    f.data = hold->data();
    f.dataLen = hold->size();
  } else if (modeStep == 0 && f.command == dld::kDownloadDataCmd) {
    throw py::type_error("a first-stage data frame needs Data");
  }
  return f;
}

bool testGate(const pc::Globals& g, py::handle self) {
  if (!pc::test_protocol_on(g)) return false;
  return !pc::equals_int(self.attr("step"), 0);
}

py::bytes cmdBytes(const pc::Globals& g, py::handle self, py::handle ser) {
  const long long modeStep = toLL(ser.attr("step"));
  std::unique_ptr<pc::Bytes> hold;
  dld::CmdFields f = cmdFields(self, modeStep, hold);
  bool gate = modeStep != 0 && testGate(g, self);
  long long errCount = gate ? toLL(self.attr("ErrCount")) : 0;
  dld::EncodedCmd e = dld::encodeCommand(f, modeStep, gate, errCount);
  py::object modName = self.attr("ModName");
  for (auto& line : e.hookLogs) logTo(g, modName, Level::Error, line);
  self.attr("FCS") = py::int_(e.fcs);
  return pc::to_pybytes(e.bytes);
}

void cmdDump(const pc::Globals& g, py::handle self, py::handle ser) {
  py::object modName = self.attr("ModName");
  if (swIsOne(g, "TraceMsgEnable"))
    logTo(g, modName, Level::Log, "CmdDump:Len=" + std::string(py::str(self.attr("Lenth"))));
  if (sw(g, "TraceSendData")) logTo(g, modName, Level::Log, trans(cmdBytes(g, self, ser)));
}

py::bytes cmdBytesFix(py::handle self) {
  dld::Bytes b{pc::to_byte(self.attr("Command"), "Command"), pc::to_byte(self.attr("Sequence"), "Sequence"),
               pc::to_byte(self.attr("CID"), "CID"), pc::to_byte(self.attr("NCID"), "NCID")};
  dld::putLe32(b, static_cast<uint32_t>(pc::mask_u64(self.attr("Lenth"))));
  return pc::to_pybytes(b);
}

void cmdSend(const pc::Globals& g, py::handle self, py::handle ser) {
  self.attr("step") = ser.attr("step");
  py::object modName = self.attr("ModName");
  traceTime(g, modName);
  ser.attr("write")(cmdBytes(g, self, ser));
  if (sw(g, "TraceCmdFlag")) {
    const size_t n = py::len(cmdBytes(g, self, ser));
    py::object data = self.attr("Data");
    if (data.is_none())
      logTo(g, modName, Level::Log, dld::format("Cmd.Send:len=0x%zx, Data=None", n));
    else
      logTo(g, modName, Level::Log, dld::format("Cmd.Send:len=0x%zx, Data=0x%zx", n, py::len(data)));
  }
  cmdDump(g, self, ser);
}

void cmdReset(const pc::Globals& g, py::handle self) {
  self.attr("Command") = 0;
  self.attr("Sequence") = 0;
  self.attr("CID") = g.get("CIDV");
  self.attr("NCID") = g.get("NCIDV");
  self.attr("Lenth") = 0;
  self.attr("Data") = py::none();
  self.attr("FCS") = 0;
  self.attr("step") = 0;
}

void bindProtocolCmd(py::module_& m, const pc::Globals& g) {
  py::object cls = pc::make_class(m, "ProtocolCmd");
  pc::add_method(cls, "__init__", [](py::object self, py::object parent) { self.attr("ModName") = parent.attr("ModName"); },
                 py::arg("self"), py::arg("parent"));
  pc::add_method(cls, "Reset", [g](py::object self) { cmdReset(g, self); });
  pc::add_method(cls, "UpdateSequece", [g](py::object self, py::object info) {
    if (pc::py_equal(self.attr("Command"), g.get("DownloadDataCmd"))) self.attr("Sequence") = info.attr("CurDownCmdSequence");
  }, py::arg("self"), py::arg("Info"));
  pc::add_method(cls, "CmdBytes", [g](py::object self, py::object ser) { return cmdBytes(g, self, ser); },
                 py::arg("self"), py::arg("ser"));
  pc::add_method(cls, "Send", [g](py::object self, py::object ser) { cmdSend(g, self, ser); }, py::arg("self"), py::arg("ser"));
  pc::add_method(cls, "Dump", [g](py::object self, py::object ser) { cmdDump(g, self, ser); }, py::arg("self"), py::arg("ser"));
  pc::add_method(cls, "SendCmdDelay", [g](py::object self, py::object ser) {
    self.attr("step") = ser.attr("step");
    py::object modName = self.attr("ModName");
    const size_t len = py::len(cmdBytes(g, self, ser));
    py::bytes buf = cmdBytes(g, self, ser);
    pc::Bytes b(buf);
    for (size_t off = 0; off < len; off += 8) {
      logTo(g, modName, Level::Log, dld::format("Cmd.SendCmdDelay remain now  = 0x%zx:", len - off));
      size_t end = off + 8 < len ? off + 8 : len;
      logTo(g, modName, Level::Log, dld::format("Cmd.SendCmdDelay remain = 0x%zx:0x%zx", off, end));
      ser.attr("write")(pc::to_pybytes(b.data() + off, std::min(end, b.size()) - std::min(off, b.size())));
      pause(g, 0.1);
    }
  }, py::arg("self"), py::arg("ser"));
  pc::add_method(cls, "TestAbnormalCase", [g](py::object self, py::object msgbytes) -> py::object {
    if (!testGate(g, self)) return msgbytes;
    pc::Bytes in(msgbytes);
    dld::Bytes b(in.data(), in.data() + in.size());
    std::string line = dld::applyCaseHook(b, true, toLL(self.attr("ErrCount")));
    if (line.empty()) return msgbytes;
    logTo(g, self.attr("ModName"), Level::Error, line);
    return pc::to_pybytes(b);
  }, py::arg("self"), py::arg("msgbytes"));
  pc::add_method(cls, "TestAbnormalFCS", [g](py::object self, py::object fcs) -> py::object {
    if (!testGate(g, self)) return fcs;
    uint32_t v = pc::to_u32(fcs, "FCS");
    std::string line = dld::applyFcsHook(v, pc::to_byte(self.attr("Command"), "Command"), true, toLL(self.attr("ErrCount")));
    if (line.empty()) return fcs;
    logTo(g, self.attr("ModName"), Level::Error, line);
    return py::int_(v);
  }, py::arg("self"), py::arg("FCS"));
  pc::add_method(cls, "TestAbnormalDirtyData", [](py::object, py::object msgbytes) { return msgbytes; },
                 py::arg("self"), py::arg("msgbytes"));
  pc::add_method(cls, "CalCrcWithOutCrc8", [](py::object, py::object msgbytes) {
    pc::Bytes b(msgbytes);
    return mcore::crc32_len_crc_as_zero(b.data(), b.size());
  }, py::arg("self"), py::arg("msgbytes"));
  pc::add_method(cls, "CmdBytesFix", [](py::object self) { return cmdBytesFix(self); });
  pc::add_method(cls, "DumpFix", [g](py::object self) {
    py::object modName = self.attr("ModName");
    traceTime(g, modName);
    if (swIsOne(g, "TraceMsgEnable")) logTo(g, modName, Level::Log, "CmdDumpFix:");
    if (sw(g, "TraceSendData")) logTo(g, modName, Level::Log, trans(cmdBytesFix(self)));
    if (swIsOne(g, "TraceMsgEnable"))
      logTo(g, modName, Level::Log, dld::format("Crc:0x%llx", static_cast<unsigned long long>(pc::mask_u64(self.attr("FCS")))));
  });
}

// ---------------------------------------------------------------------------------------------
// ProtocolRsp

dld::RspFields rspFields(py::handle self) {
  dld::RspFields r;
  r.command = pc::to_byte(self.attr("Command"), "Command");
  r.sequence = pc::to_byte(self.attr("Sequence"), "Sequence");
  r.cid = pc::to_byte(self.attr("CID"), "CID");
  r.ncid = pc::to_byte(self.attr("NCID"), "NCID");
  r.status = pc::to_byte(self.attr("Status"), "Status");
  r.lenth = pc::to_byte(self.attr("Lenth"), "Lenth");
  py::object data = self.attr("Data");
  if (!data.is_none()) {
    pc::Bytes b(data);
    r.hasData = true;
    r.data.assign(b.data(), b.data() + b.size());
  }
  r.fcs = pc::to_u32(self.attr("FCS"), "FCS");
  r.step = pc::equals_int(self.attr("step"), 0) ? 0 : 1;
  return r;
}

void rspDump(const pc::Globals& g, py::handle self) {
  py::object modName = self.attr("ModName");
  if (swIsOne(g, "TraceMsgEnable"))
    logTo(g, modName, Level::Log, "RspDump:Len=" + std::string(py::str(self.attr("Lenth"))));
  if (sw(g, "TraceRspData")) {
    traceTime(g, modName);
    dld::Bytes b = dld::rspBytes(rspFields(self));
    logTo(g, modName, Level::Log, trans(b.data(), b.size()));
  }
}

void rspUnpackFix(py::handle self, py::handle msgFix) {
  pc::Bytes b(msgFix);
  static const char* const names[] = {"Command", "Sequence", "CID", "NCID", "Status", "Lenth"};
  for (size_t i = 0; i < 6; ++i) self.attr(names[i]) = py::int_(i < b.size() ? b.data()[i] : 0);
}

long long rspRecv(const pc::Globals& g, py::handle self, py::handle ser) {
  const dld::Codes c = codes(g);
  py::object step = ser.attr("step");
  self.attr("step") = step;
  py::object modName = self.attr("ModName");
  py::object fix = ser.attr("read")(6);
  const size_t got = py::len(fix);
  self.attr("readfixlen") = got;
  if (got < 6) {
    pc::Bytes b(fix);
    if (dld::isGlobalReset(b.data(), b.size())) {
      logTo(g, modName, Level::Log, "GlobalReset");
      return c.DownloadBreakError;
    }
    logTo(g, modName, Level::Error, "Rsp.RecvRsp:");
    logTo(g, modName, Level::Error, dld::format("MsgFix.__len__()=%zu", got));
    return c.UartReadWriteTimeOutErr;
  }
  rspUnpackFix(self, fix);
  const bool traceCmd = sw(g, "TraceCmdFlag");
  if (traceCmd) {
    logTo(g, modName, Level::Log, "Rsp.RecvRsp:MsgFix");
    dld::Bytes b = dld::rspBytes(rspFields(self));
    logTo(g, modName, Level::Log, trans(b.data(), b.size()));
  }
  size_t n;
  {
    pc::Bytes b(fix);
    n = b.data()[5];
  }
  py::object data = ser.attr("read")(n);
  if (py::len(data) < n) {
    logTo(g, modName, Level::Error, "Rsp.RecvRsp:");
    logTo(g, modName, Level::Error, dld::format("MsgData.__len__()=%zu", py::len(data)));
    return c.UartReadWriteTimeOutErr;
  }
  if (pc::equals_int(step, 0)) {
    self.attr("FCS") = 0;
  } else {
    py::object fcs = ser.attr("read")(4);
    if (py::len(fcs) < 4) {
      logTo(g, modName, Level::Error, "Rsp.RecvRsp:");
      logTo(g, modName, Level::Error, dld::format("FCSData.__len__()=%zu", py::len(fcs)));
      return c.UartReadWriteTimeOutErr;
    }
    pc::Bytes f(fcs);
    self.attr("FCS") = py::int_(dld::getLe32(f.data(), 4));
  }
  self.attr("Data") = data;
  if (traceCmd) {
    logTo(g, modName, Level::Log, "Rsp.RecvRsp:Msg");
    dld::Bytes b = dld::rspBytes(rspFields(self));
    logTo(g, modName, Level::Log, trans(b.data(), b.size()));
  }
  return 0;
}

long long rspCheck(const pc::Globals& g, py::handle self, py::handle cmd) {
  dld::CheckOutcome o = dld::checkResponse(rspFields(self), pc::to_byte(cmd.attr("Command"), "Command"),
                                           pc::to_byte(cmd.attr("Sequence"), "Sequence"), codes(g));
  py::object modName = self.attr("ModName");
  for (auto& a : o.actions) {
    if (a.kind == dld::CheckAction::LogError)
      logTo(g, modName, Level::Error, a.text);
    else
      self.attr("Dump")();
  }
  return o.code;
}

void rspReset(py::handle self) {
  for (const char* n : {"Command", "Sequence", "CID", "NCID", "Status", "Lenth"}) self.attr(n) = 0;
  self.attr("Data") = py::none();
  self.attr("FCS") = 0;
  self.attr("step") = 0;
  self.attr("readfixlen") = 0;
}

void bindProtocolRsp(py::module_& m, const pc::Globals& g) {
  py::object cls = pc::make_class(m, "ProtocolRsp");
  pc::add_method(cls, "__init__", [](py::object self, py::object parent) { self.attr("ModName") = parent.attr("ModName"); },
                 py::arg("self"), py::arg("parent"));
  pc::add_method(cls, "Reset", [](py::object self) { rspReset(self); });
  pc::add_method(cls, "RecvRsp", [g](py::object self, py::object ser, py::object) { return rspRecv(g, self, ser); },
                 py::arg("self"), py::arg("ser"), py::arg("Cmd"));
  pc::add_method(cls, "RspBytes", [](py::object self) { return pc::to_pybytes(dld::rspBytes(rspFields(self))); });
  pc::add_method(cls, "CheckCrc", [g](py::object self, py::object) {
    dld::RspFields r = rspFields(self);
    if (auto bad = dld::crcFailure(r)) {
      logTo(g, self.attr("ModName"), Level::Error, dld::format("FCS:0x%x, self.FCS:0x%x", *bad, r.fcs));
      return 0;
    }
    return 1;
  }, py::arg("self"), py::arg("Cmd"));
  pc::add_method(cls, "CheckRsp", [g](py::object self, py::object cmd) { return rspCheck(g, self, cmd); },
                 py::arg("self"), py::arg("Cmd"));
  pc::add_method(cls, "CheckDoneCmdRsp", [g](py::object self, py::object) {
    return dld::checkDoneResponse(rspFields(self), codes(g));
  }, py::arg("self"), py::arg("Cmd"));
  pc::add_method(cls, "UnpackFix", [](py::object self, py::object fix) { rspUnpackFix(self, fix); },
                 py::arg("self"), py::arg("MsgFix"));
  pc::add_method(cls, "UnpackData", [](py::object self, py::object data) { self.attr("Data") = data; },
                 py::arg("self"), py::arg("MsgData"));
  pc::add_method(cls, "UnpackFCS", [](py::object self, py::object fcs) {
    pc::Bytes b(fcs);
    self.attr("FCS") = py::int_(dld::getLe32(b.data(), b.size()));
  }, py::arg("self"), py::arg("FCSData"));
  pc::add_method(cls, "Dump", [g](py::object self) { rspDump(g, self); });
}

// ---------------------------------------------------------------------------------------------
// ProtocolInfo and DumpAll

void bindProtocolInfo(py::module_& m, const pc::Globals& g) {
  py::object cls = pc::make_class(m, "ProtocolInfo");
  pc::add_method(cls, "__init__", [](py::object self, py::object parent) {
    self.attr("ModName") = parent.attr("ModName");
    for (const char* n : {"Stat", "CurOtherCmdSequence", "CurDownCmdSequence", "AllSize", "Remain"}) self.attr(n) = 0;
  }, py::arg("self"), py::arg("parent"));
  pc::add_method(cls, "Reset", [](py::object self) {
    for (const char* n : {"Stat", "BufferLen", "CurImageId", "CurLen", "CurOtherCmdSequence", "CurDownCmdSequence",
                          "AllSize", "Remain"})
      self.attr(n) = 0;
  });
  pc::add_method(cls, "UpdateSize", [](py::object self, py::object size) {
    self.attr("AllSize") = size;
    self.attr("Remain") = size;
  }, py::arg("self"), py::arg("Size"));
  pc::add_method(cls, "UpdateRemain", [](py::object self, py::object cmd) {
    self.attr("Remain") = py::object(self.attr("Remain")) - py::object(cmd.attr("Lenth"));
  }, py::arg("self"), py::arg("Cmd"));
  pc::add_method(cls, "GetRemain", [](py::object self) { return self.attr("Remain"); });
  pc::add_method(cls, "Dump", [g](py::object self) { logTo(g, self.attr("ModName"), Level::Log, "ProtocolInfo Dump:"); });
}

void dumpAll(const pc::Globals& g, py::handle modName, py::handle ser, py::handle cmd, py::handle rsp, py::handle info) {
  logTo(g, modName, Level::Log, "DumpAll:");
  cmd.attr("Dump")(ser);
  rsp.attr("Dump")();
  info.attr("Dump")();
}

// ---------------------------------------------------------------------------------------------
// DLDManage: the procedures, over the interfaces of download_core

class PyExchange final : public dld::ExchangeIo {
 public:
  PyExchange(const pc::Globals& g, py::handle self, py::handle ser, py::handle cmd, py::handle rsp, py::handle info)
      : g_(g), modName_(self.attr("ModName")), ser_(ser), cmd_(cmd), rsp_(rsp), info_(info) {}
  dld::Codes codes() override { return ::codes(g_); }
  bool traceCmd() override { return sw(g_, "TraceCmdFlag"); }
  void log(Level l, const std::string& s) override { logTo(g_, modName_, l, s); }
  void sleep(double s) override { pause(g_, s); }
  void dumpFix() override { cmd_.attr("DumpFix")(); }
  void rspReset() override { rsp_.attr("Reset")(); }
  void flushInput() override { ser_.attr("flushInput")(); }
  void setErrCount(int n) override { cmd_.attr("ErrCount") = n; }
  void updateSequence() override { cmd_.attr("UpdateSequece")(info_); }
  void send() override { cmd_.attr("Send")(ser_); }
  long long recv() override { return toLL(rsp_.attr("RecvRsp")(ser_, cmd_)); }
  long long readFixLen() override { return toLL(rsp_.attr("readfixlen")); }
  long long check() override { return toLL(rsp_.attr("CheckRsp")(cmd_)); }
  long long checkDone() override { return toLL(rsp_.attr("CheckDoneCmdRsp")(cmd_)); }
  long long portStep() override { return pc::equals_int(ser_.attr("step"), 1) ? 1 : -1; }
  long long cmdCommand() override { return toLL(cmd_.attr("Command")); }
  long long rspCommand() override { return toLL(rsp_.attr("Command")); }
  long long rspStatus() override { return toLL(rsp_.attr("Status")); }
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
  const pc::Globals& g_;
  py::object modName_;
  py::handle ser_, cmd_, rsp_, info_;
};

class PyPreamble final : public dld::PreambleIo {
 public:
  PyPreamble(const pc::Globals& g, py::handle self, py::handle ser) : g_(g), modName_(self.attr("ModName")), ser_(ser) {}
  dld::Codes codes() override { return ::codes(g_); }
  long long tracePreambleDisable() override { return pc::equals_int(g_.get("TracePreambleDisable"), 0) ? 0 : 1; }
  long long traceSendData() override { return sw(g_, "TraceSendData"); }
  long long traceRspData() override { return sw(g_, "TraceRspData"); }
  void trace(const std::string& s) override { pc::trace(g_, modName_, py::str(s)); }
  void traceTime() override { ::traceTime(g_, modName_); }
  void printLine(const std::string& s) override { py::print(s); }
  void log(Level l, const std::string& s) override { logTo(g_, modName_, l, s); }
  void write(const uint8_t* p, size_t n) override { ser_.attr("write")(pc::to_pybytes(p, n)); }
  dld::Bytes read(size_t n) override {
    py::object got = ser_.attr("read")(n);
    pc::Bytes b(got);
    return dld::Bytes(b.data(), b.data() + b.size());
  }
  void flush() override { ser_.attr("flush")(); }
  void flushInput() override { ser_.attr("flushInput")(); }
  void saveTimeout() override { saved_ = ser_.attr("timeout"); }
  // The procedure's own read time-outs scale with the test time base; a floor keeps a loaded
  // machine's echo inside the window.
  void setTimeout(double s) override { ser_.attr("timeout") = std::max(mcore::scaledSeconds(s), std::min(s, 0.15)); }
  void restoreTimeout() override { ser_.attr("timeout") = saved_; }
  void restoreTimeoutQuietly() noexcept override {
    try {
      ser_.attr("timeout") = saved_;
    } catch (...) {
      PyErr_Clear();
    }
  }

 private:
  const pc::Globals& g_;
  py::object modName_;
  py::handle ser_;
  py::object saved_;
};

class PyEstablish final : public dld::EstablishIo {
 public:
  PyEstablish(const pc::Globals& g, py::handle self, py::handle ser, py::handle data)
      : g_(g), self_(self), modName_(self.attr("ModName")), ser_(ser), buf_(data) {
    py::object pcmd = g.get("ProtocolCmd"), prsp = g.get("ProtocolRsp"), pinfo = g.get("ProtocolInfo");
    cmd_ = pcmd(self);
    rsp_ = prsp(self);
    info_ = pinfo(self);
    cmd_.attr("Reset")();
    rsp_.attr("Reset")();
    info_.attr("Reset")();
  }
  dld::Codes codes() override { return ::codes(g_); }
  void log(Level l, const std::string& s) override { logTo(g_, modName_, l, s); }
  bool traceCmd() override { return sw(g_, "TraceCmdFlag"); }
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
    // Python slice semantics: never past the buffer, whatever the sizes say.
    const size_t start = std::min(offset, buf_.size()), end = std::min(offset + length, buf_.size());
    cmd_.attr("Data") = pc::to_pybytes(buf_.data() + start, end - start);
    return exchange();
  }
  void dumpAll() override { ::dumpAll(g_, modName_, ser_, cmd_, rsp_, info_); }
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
  long long exchange() { return toLL(self_.attr("MsgProcess")(ser_, cmd_, rsp_, info_)); }
  const pc::Globals& g_;
  py::handle self_;
  py::object modName_;
  py::handle ser_;
  pc::Bytes buf_;
  py::object cmd_, rsp_, info_;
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
py::object recordFor(const pc::Globals& g, py::handle self, py::handle imginfo, const char* op) {
  py::object rec = findRecord(self, imginfo);
  if (rec.is_none())
    logTo(g, self.attr("ModName"), Level::Error,
          "ImageInfo " + std::string(py::str(imginfo.attr("imgtype"))) + " mismatch when " + op + " ");
  return rec;
}

bool syncMatch(py::handle self, const char* step, py::handle imginfo) {
  py::object s = self.attr("tReSyncInfo");
  return pc::truthy(s.attr("IsSyncDetMatch")(s.attr(step), imginfo));
}

std::string typeOf(py::handle imginfo) { return py::str(imginfo.attr("imgtype")); }

void bindStatClasses(py::module_& m, const pc::Globals& g) {
  py::object stat = pc::make_class(m, "DLDStat");
  pc::add_method(stat, "__init__", [g](py::object self, py::object imginfo) {
    self.attr("imginfo") = imginfo;
    self.attr("dldstate") = pc::halvreth(g, "gdldidle");
    self.attr("dlderrval") = 0;
    self.attr("processize") = 0;
    self.attr("bodysize") = imginfo.attr("imghd").attr("imgbody").attr("imagesize");
    self.attr("size") = imginfo.attr("size");
  }, py::arg("self"), py::arg("imginfo"));

  py::object sync = pc::make_class(m, "SyncDetInfo");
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
void setState(const pc::Globals& g, py::handle self, py::handle imginfo, const char* op, const char* state) {
  py::object rec = recordFor(g, self, imginfo, op);
  if (rec.is_none()) return;
  rec.attr("dldstate") = pc::halvreth(g, state);
  rec.attr("dlderrval") = 0;
}

void bindManagerBookkeeping(py::object cls, const pc::Globals& g) {
  pc::add_method(cls, "__init__", [g](py::object self, py::object parent) {
    self.attr("tLineParent") = parent;
    self.attr("ModName") = parent.attr("ModName");
    self.attr("DLDStatDict") = py::dict();
    self.attr("tReSyncInfo") = g.get("SyncDetInfo")();
    self.attr("BootVagEst") = 0;
    self.attr("max_preamble_cnt") = 16;
  }, py::arg("self"), py::arg("parent"));
  pc::add_method(cls, "SetDLDPara", [](py::object self, py::object args) {
    if (py::hasattr(args, "max_preamble_cnt")) self.attr("max_preamble_cnt") = args.attr("max_preamble_cnt");
  }, py::arg("self"), py::arg("args"));
  pc::add_method(cls, "DLDStatReset", [](py::object self) { self.attr("DLDStatDict") = py::dict(); });
  pc::add_method(cls, "DLDStatInit", [g](py::object self, py::object imginfo) {
    py::object rec = g.get("DLDStat")(imginfo);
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
  pc::add_method(cls, "SetDLDState", [g](py::object self, py::object imginfo, py::object stat) {
    py::object rec = recordFor(g, self, imginfo, "SetDLDState");
    if (!rec.is_none()) rec.attr("dldstate") = stat;
  }, py::arg("self"), py::arg("imginfo"), py::arg("stat"));
  pc::add_method(cls, "SetDLDStart", [g](py::object self, py::object img) { setState(g, self, img, "SetDLDStart", "gdldstart"); },
                 py::arg("self"), py::arg("imginfo"));
  pc::add_method(cls, "SetDLDSuccess", [g](py::object self, py::object img) { setState(g, self, img, "SetDLDSuccess", "gdldsuccess"); },
                 py::arg("self"), py::arg("imginfo"));
  pc::add_method(cls, "SetDLDIdle", [g](py::object self, py::object img) { setState(g, self, img, "SetDLDIdle", "gdldidle"); },
                 py::arg("self"), py::arg("imginfo"));
  pc::add_method(cls, "SetDLDSkip", [g](py::object self, py::object img) { setState(g, self, img, "SetDLDSkip", "gdldskip"); },
                 py::arg("self"), py::arg("imginfo"));
  pc::add_method(cls, "SetDLDFail", [g](py::object self, py::object imginfo, py::object err) {
    py::object rec = recordFor(g, self, imginfo, "SetDLDFail");
    if (rec.is_none()) return;
    if (syncMatch(self, "step_sync_doing", imginfo)) {
      self.attr("SetDLDSynDeting")(imginfo);
      // Held as pending, but the cause stays visible to the line's error accessor.
      rec.attr("dlderrval") = err;
      return;
    }
    rec.attr("dldstate") = pc::halvreth(g, "gdldfail");
    rec.attr("dlderrval") = err;
    logTo(g, self.attr("ModName"), Level::Debug, "ImageInfo " + typeOf(imginfo) + " SetDLDFail");
  }, py::arg("self"), py::arg("imginfo"), py::arg("err"));
  pc::add_method(cls, "SetDLDSynDeting", [g](py::object self, py::object imginfo) {
    py::object rec = recordFor(g, self, imginfo, "SetDLDSynDetingl");
    if (rec.is_none()) return;
    rec.attr("dldstate") = pc::halvreth(g, "gdldfailsyning");
    rec.attr("dlderrval") = 0;
    logTo(g, self.attr("ModName"), Level::Debug, "ImageInfo " + typeOf(imginfo) + " SetDLDSynDeting");
    py::object s = self.attr("tReSyncInfo");
    s.attr("SetSyncDetStep")(s.attr("step_sync_doing"));
  }, py::arg("self"), py::arg("imginfo"));
  auto outcome = [g](const char* op, const char* state) {
    return [g, op, state](py::object self, py::object imginfo, py::object err, bool storeErr) {
      py::object rec = recordFor(g, self, imginfo, op);
      if (rec.is_none()) return;
      if (!syncMatch(self, "step_sync_doing", imginfo)) {
        logTo(g, self.attr("ModName"), Level::Warn, "ImageInfo " + typeOf(imginfo) + " " + op + " sync step not match");
        return;
      }
      rec.attr("dldstate") = pc::halvreth(g, state);
      if (storeErr) rec.attr("dlderrval") = err;  // success keeps the recorded cause
      py::object s = self.attr("tReSyncInfo");
      s.attr("SetSyncDetStep")(s.attr("step_sync_finish"));
      logTo(g, self.attr("ModName"), Level::Debug, "ImageInfo " + typeOf(imginfo) + " " + op);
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
  pc::add_method(cls, "SetDLDProcSize", [g](py::object self, py::object imginfo, py::object size) {
    py::object rec = recordFor(g, self, imginfo, "SetDLDProcSize");
    if (!rec.is_none()) rec.attr("processize") = size;
  }, py::arg("self"), py::arg("imginfo"), py::arg("processize"));
  pc::add_method(cls, "GetDLDProcSize", [g](py::object self) {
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
      logTo(g, modName, Level::Log, "imgtype " + std::string(py::str(kv[0])) + " processize " + std::string(py::str(ps)) + " ");
    }
    return sum;
  });
  pc::add_method(cls, "UpdateBootVagEstPara", [](py::object self) {
    py::object mode = self.attr("tLineParent").attr("GetDetectPara")();
    self.attr("BootVagEst") = (pc::equals_int(mode, 1) || pc::equals_int(mode, 2)) ? 1 : 0;
  });
  pc::add_method(cls, "GetBootVagEstPara", [](py::object self) { return self.attr("BootVagEst"); });
  pc::add_method(cls, "ShowDldImgPer", [g](py::object self, py::object imginfo, py::object remainLen) {
    try {
      py::object total = imginfo.attr("GetTotalSize")();
      py::object prog = total - remainLen;
      py::list parts = imginfo.attr("bodypath").attr("split")("/");
      py::object name = parts[py::len(parts) - 1];
      if (prog < py::int_(0)) prog = py::int_(0);
      if (total > py::int_(0)) {
        double pct = 100.0 * py::float_(prog).cast<double>() / py::float_(total).cast<double>();
        py::object modName = self.attr("ModName");
        logTo(g, modName, Level::Log,
              dld::format("{%s-percent files transferred   %lld%%}", std::string(py::str(name)).c_str(),
                          static_cast<long long>(std::trunc(pct))));
        logTo(g, modName, Level::Log, "");
      }
    } catch (py::error_already_set& e) {
      // Progress is cosmetic: drop ordinary failures, but never swallow Ctrl-C or an exit.
      if (!e.matches(PyExc_Exception)) throw;
    }
  }, py::arg("self"), py::arg("imginfo"), py::arg("RemainLen"));
}

// ---------------------------------------------------------------------------------------------
// DLDManage: exchange, preambles, establishment, entry points

long long preamble(const pc::Globals& g, py::handle self, py::handle ser, bool preSync) {
  PyPreamble io(g, self, ser);
  if (preSync) return dld::runPreamble(io, dld::kIdleWordCrc, 6, dld::kPreSyncTexts);
  const long long maxErr = toLL(self.attr("max_preamble_cnt"));
  const uint32_t word = pc::equals_int(ser.attr("step"), 0) ? dld::kIdleWordFirstStage : dld::kIdleWordCrc;
  return dld::runPreamble(io, word, maxErr, dld::kIdleTexts);
}

std::string hexId(py::handle id) { return dld::format("%llx", static_cast<unsigned long long>(pc::mask_u64(id))); }

void bindManagerProcedures(py::object cls, const pc::Globals& g) {
  pc::add_method(cls, "MsgProcess", [g](py::object self, py::object ser, py::object cmd, py::object rsp, py::object info) {
    PyExchange io(g, self, ser, cmd, rsp, info);
    return dld::runExchange(io);
  }, py::arg("self"), py::arg("Ser"), py::arg("Cmd"), py::arg("Rsp"), py::arg("Info"));
  pc::add_method(cls, "DLDPreSync", [g](py::object self, py::object ser) { return preamble(g, self, ser, true); },
                 py::arg("self"), py::arg("ser"));
  pc::add_method(cls, "DLDIdleProcess", [g](py::object self, py::object ser) { return preamble(g, self, ser, false); },
                 py::arg("self"), py::arg("ser"));
  pc::add_method(cls, "DetectTrySync", [g](py::object self, py::object ser) -> py::object {
    ser.attr("step") = 0;
    py::object modName = self.attr("ModName");
    try {
      py::object ret = self.attr("DLDIdleProcess")(ser);
      if (pc::truthy(ret)) logTo(g, modName, Level::Error, "Download->DetectSync failed");
      return ret;
    } catch (py::error_already_set& e) {
      if (!isKeyboardInterrupt(e)) throw;
    }
    logTo(g, modName, Level::Error, "Download->DetectSync DownloadBreak");
    return pc::halvreth(g, "DownloadBreakError");
  }, py::arg("self"), py::arg("ser"));
  pc::add_method(cls, "DLDEstablishProcess", [g](py::object self, py::object ser, py::object data, py::object imageId) {
    PyEstablish io(g, self, ser, data);
    return dld::runEstablishment(io, io.size(), pc::mask_u64(imageId));
  }, py::arg("self"), py::arg("ser"), py::arg("Data"), py::arg("ImageId"));
  pc::add_method(cls, "DLDEstablishExceptProcess", [g](py::object self, py::object ser, py::object, py::object) -> py::object {
    py::object modName = self.attr("ModName");
    py::object cmd = g.get("ProtocolCmd")(self), rsp = g.get("ProtocolRsp")(self), info = g.get("ProtocolInfo")(self);
    cmd.attr("Reset")();
    rsp.attr("Reset")();
    info.attr("Reset")();
    pause(g, 0.1);
    ser.attr("flushInput")();
    ser.attr("flush")();
    logTo(g, modName, Level::Log, "DLDEstablishProcess:Sending disconnect for test start");
    cmd.attr("Command") = g.get("DisconnectCmd");
    py::object ret = self.attr("MsgProcess")(ser, cmd, rsp, info);
    if (pc::truthy(ret)) {
      dumpAll(g, modName, ser, cmd, rsp, info);
      return ret;
    }
    logTo(g, modName, Level::Log, "DLDEstablishProcess:Sending disconnect for test end");
    return pc::halvreth(g, "DownloadBreakError");
  }, py::arg("self"), py::arg("ser"), py::arg("Data"), py::arg("ImageId"));
  pc::add_method(cls, "Download", [g](py::object self, py::object ser, py::object data, py::object imageId) -> py::object {
    py::object modName = self.attr("ModName");
    py::object ret;
    try {
      ret = self.attr("DLDIdleProcess")(ser);
    } catch (py::error_already_set& e) {
      if (!isKeyboardInterrupt(e)) throw;
      logTo(g, modName, Level::Error, "Download->DLDIdleProcess DownloadBreak, ImageId=0x" + hexId(imageId));
      return pc::halvreth(g, "DownloadBreakError");
    }
    if (pc::truthy(ret)) {
      logTo(g, modName, Level::Error,
            "Download->DLDIdleProcess failed, ImageId=0x" + hexId(imageId) + ", ret=0x" + hexId(ret));
      return ret;
    }
    try {
      ret = self.attr("DLDEstablishProcess")(ser, data, imageId);
      if (pc::truthy(ret))
        logTo(g, modName, Level::Error,
              "Download->DLDEstablishProcsss failed, ImageId=0x" + hexId(imageId) + ", ret=0x" + hexId(ret));
      return ret;
    } catch (py::error_already_set& e) {
      if (!isKeyboardInterrupt(e)) throw;
    }
    return self.attr("DLDEstablishExceptProcess")(ser, data, imageId);
  }, py::arg("self"), py::arg("ser"), py::arg("Data"), py::arg("ImageId"));
  pc::add_method(cls, "DownloadVagueEst", [g](py::object self, py::object ser, py::object data, py::object imageId) -> py::object {
    py::object modName = self.attr("ModName");
    try {
      logTo(g, modName, Level::Log, "Download->DownloadVagueEst start");
      py::object ret = self.attr("DLDEstablishProcess")(ser, data, imageId);
      if (pc::truthy(ret))
        logTo(g, modName, Level::Error,
              "Download->DownloadVagueEst failed, ImageId=0x" + hexId(imageId) + ", ret=0x" + hexId(ret));
      logTo(g, modName, Level::Log, "Download->DownloadVagueEst end");
      return ret;
    } catch (py::error_already_set& e) {
      if (!isKeyboardInterrupt(e)) throw;
    }
    return self.attr("DLDEstablishExceptProcess")(ser, data, imageId);
  }, py::arg("self"), py::arg("ser"), py::arg("Data"), py::arg("ImageId"));

  // Entry points. The image bytes are read once per call; slices follow Python's rules.
  pc::add_method(cls, "TryDownload", [g](py::object self, py::object ser, py::object imginfo, py::object) -> py::object {
    py::object modName = self.attr("ModName");
    ser.attr("step") = 0;
    const long long hdsize = toLL(imginfo.attr("imghd").attr("lenth")());
    py::object sizeObj = imginfo.attr("size");
    const long long size = toLL(sizeObj);
    logTo(g, modName, Level::Log, dld::format("image size=%lld, hdsize=%lld", size, hdsize));
    if (size <= hdsize) {
      logTo(g, modName, Level::Error, dld::format("imginfo.size=%lld too small", size));
      py::object err = pc::halvreth(g, "ImageSizeErr");
      self.attr("SetDLDFail")(imginfo, err);
      return err;
    }
    py::object dataObj = imginfo.attr("data");
    pc::Bytes buf(dataObj);
    auto slice = [&](long long from, long long to) {
      const size_t n = buf.size();
      size_t a = std::min<size_t>(static_cast<size_t>(std::max(0LL, from)), n);
      size_t b = std::min<size_t>(static_cast<size_t>(std::max(0LL, to)), n);
      return pc::to_pybytes(buf.data() + a, b > a ? b - a : 0);
    };
    self.attr("UpdateBootVagEstPara")();
    py::object ret;
    py::object tim = g.get("TIMIDENTIFIER");
    if (pc::truthy(self.attr("GetBootVagEstPara")())) {
      self.attr("SetDLDStart")(imginfo);
      logTo(g, modName, Level::Log, "GetBootVagEstPara " + std::string(py::str(self.attr("GetBootVagEstPara")())));
      ret = self.attr("DownloadVagueEst")(ser, slice(0, hdsize), tim);
    } else {
      self.attr("SetDLDStart")(imginfo);
      ret = self.attr("Download")(ser, slice(0, hdsize), tim);
    }
    if (pc::truthy(ret)) {
      self.attr("SetDLDFail")(imginfo, ret);
      return ret;
    }
    self.attr("SetDLDProcSize")(imginfo, hdsize);
    ret = self.attr("Download")(ser, slice(hdsize, size), g.get("OBMIDENTIFIER"));
    if (pc::truthy(ret)) {
      self.attr("SetDLDFail")(imginfo, ret);
      return ret;
    }
    self.attr("SetDLDProcSize")(imginfo, sizeObj);
    self.attr("SetDLDSuccess")(imginfo);
    return py::int_(0);
  }, py::arg("self"), py::arg("ser"), py::arg("imginfo"), py::arg("imageid"));

  pc::add_method(cls, "TryDownloadForm", [g](py::object self, py::object ser, py::object imginfo, py::object imageid) -> py::object {
    py::object modName = self.attr("ModName");
    const long long hdsize = toLL(imginfo.attr("imghd").attr("lenth")());
    ser.attr("step") = 1;
    py::object sizeObj = imginfo.attr("size");
    const long long size = toLL(sizeObj);
    auto progressLine = [&](long long remain, long long offset) {
      logTo(g, modName, Level::Log, dld::format("imginfo.size=%lld, RemainLen=%lld, Offset=%lld", size, remain, offset));
    };
    logTo(g, modName, Level::Log, dld::format("image size=%lld, hdsize=%lld", size, hdsize));
    logTo(g, modName, Level::Log, "");
    progressLine(size, 0);
    self.attr("ShowDldImgPer")(imginfo, sizeObj);
    self.attr("SetDLDStart")(imginfo);
    if (size <= hdsize) {
      logTo(g, modName, Level::Error, dld::format("imginfo.size=%lld too small", size));
      py::object err = pc::halvreth(g, "ImageSizeErr");
      self.attr("SetDLDFail")(imginfo, err);
      return err;
    }
    py::object dataObj = imginfo.attr("data");
    pc::Bytes buf(dataObj);
    auto slice = [&](size_t from, size_t len) {
      const size_t n = buf.size();
      size_t a = std::min(from, n), b = std::min(from + len, n);
      return pc::to_pybytes(buf.data() + a, b - a);
    };
    py::object ret = self.attr("Download")(ser, slice(0, static_cast<size_t>(hdsize)), g.get("TIMIDENTIFIER"));
    if (pc::truthy(ret)) {
      self.attr("SetDLDFail")(imginfo, ret);
      return ret;
    }
    self.attr("SetDLDProcSize")(imginfo, hdsize);
    long long remain = size - hdsize, offset = hdsize;
    progressLine(remain, hdsize);
    self.attr("ShowDldImgPer")(imginfo, remain);
    for (const dld::Part& part : dld::planBodyParts(static_cast<size_t>(size), static_cast<size_t>(hdsize))) {
      ret = self.attr("Download")(ser, slice(part.offset, part.length), imageid);
      if (pc::truthy(ret)) {
        self.attr("SetDLDFail")(imginfo, ret);
        return ret;
      }
      pause(g, 0.15);
      offset = static_cast<long long>(part.offset);
      remain -= static_cast<long long>(part.length);
      self.attr("SetDLDProcSize")(imginfo, size - remain);
      // The progress line shows the next part's offset, except after the last part.
      progressLine(remain, remain > 0 ? offset + static_cast<long long>(part.length) : offset);
      self.attr("ShowDldImgPer")(imginfo, remain);
    }
    self.attr("SetDLDSuccess")(imginfo);
    return py::int_(0);
  }, py::arg("self"), py::arg("ser"), py::arg("imginfo"), py::arg("imageid"));
}

// ---------------------------------------------------------------------------------------------
// Module body

void body(py::module_& m) {
  pc::Globals g(m);
  // Host facilities, then the outside modules.
  m.attr("os") = py::module_::import("os");
  m.attr("time") = py::module_::import("time");
  m.attr("zlib") = py::module_::import("zlib");
  m.attr("datetime") = py::module_::import("datetime");
  m.attr("Halvreth") = py::module_::import("Halvreth");
  m.attr("LogMgr") = pc::import_from("Ostrel", "LogMgr");

  m.attr("TraceFlag") = 1;
  m.attr("TraceCmdFlag") = 0;
  m.attr("TraceRspData") = 0;
  m.attr("TraceSendData") = 0;
  m.attr("TraceTimeFlag") = 0;
  m.attr("TraceCfgRawData") = 1;
  m.attr("TraceDeltaTimeFlag") = 1;
  m.attr("TraceMsgEnable") = 0;
  m.attr("TracePreambleDisable") = 0;

  m.attr("TestProtocol") = py::str("");
  m.attr("StartTimeRecord") = py::none();

  m.attr("RspFixLen") = dld::kRspFixLen;
  m.attr("RspCrcLen") = dld::kRspCrcLen;
  m.attr("MaxRspDataLen") = dld::kMaxRspDataLen;
  m.attr("NACK") = dld::kNACK;
  m.attr("CIDV") = dld::kCIDV;
  m.attr("NCIDV") = dld::kNCIDV;
  m.attr("LPCCIDV") = dld::kLPCCIDV;
  m.attr("LPCNCIDV") = dld::kLPCNCIDV;
  m.attr("TIMIDENTIFIER") = dld::kTIMIDENTIFIER;
  m.attr("OBMIDENTIFIER") = dld::kOBMIDENTIFIER;
  m.attr("DKBIDENTIFIER") = dld::kDKBIDENTIFIER;
  m.attr("PreambleNoRspErr") = dld::kPreambleNoRspErr;
  m.attr("GetVersionCmd") = static_cast<unsigned>(dld::kGetVersionCmd);
  m.attr("SelImageCmd") = static_cast<unsigned>(dld::kSelImageCmd);
  m.attr("VerifyImageCmd") = static_cast<unsigned>(dld::kVerifyImageCmd);
  m.attr("DataHeadCmd") = static_cast<unsigned>(dld::kDataHeadCmd);
  m.attr("DownloadDataCmd") = static_cast<unsigned>(dld::kDownloadDataCmd);
  m.attr("DoneCmd") = static_cast<unsigned>(dld::kDoneCmd);
  m.attr("DisconnectCmd") = static_cast<unsigned>(dld::kDisconnectCmd);

  m.attr("tLogMgr") = g.get("LogMgr")();
  m.attr("ModName") = py::str("");

  pc::add_function(m, "IsGlobalReset", [g](py::object modName, py::object data) {
    pc::Bytes b(data);
    if (!dld::isGlobalReset(b.data(), b.size())) return 0;
    logTo(g, modName, Level::Log, "GlobalReset");
    return 1;
  }, py::arg("ModName"), py::arg("Data"));
  pc::add_function(m, "SetTraceInfo", [g](py::object args) { setTraceInfo(g, args); }, py::arg("args"), py::pos_only());
  pc::add_function(m, "TraceTime", [g](py::object modName) { traceTime(g, modName); }, py::arg("ModName"), py::pos_only());
  pc::add_function(m, "trans", [](py::object s) { return trans(s); }, py::arg("s"), py::pos_only());
  pc::add_function(m, "trace", [g](py::object modName, py::object msg) { pc::trace(g, modName, msg); },
                   py::arg("ModName"), py::arg("msg"));
  pc::add_function(m, "crc8", [](py::object data) {
    pc::Bytes b(data);
    return mcore::crc8_maxim(b.data(), b.size());
  }, py::arg("data"), py::pos_only());
  pc::add_function(m, "CalLenWithCrc8", [](py::object len) { return mcore::len_word_crc8(pc::mask_u64(len)); },
                   py::arg("Len"), py::pos_only());

  bindProtocolCmd(m, g);
  bindProtocolRsp(m, g);
  bindProtocolInfo(m, g);
  pc::add_function(m, "DumpAll", [g](py::object modName, py::object ser, py::object cmd, py::object rsp, py::object info) {
    dumpAll(g, modName, ser, cmd, rsp, info);
  }, py::arg("ModName"), py::arg("ser"), py::arg("Cmd"), py::arg("Rsp"), py::arg("Info"));
  bindStatClasses(m, g);
  py::object mgr = pc::make_class(m, "DLDManage");
  bindManagerBookkeeping(mgr, g);
  bindManagerProcedures(mgr, g);
}

}  // namespace

PYCOMMON_MODULE(Download, body)
