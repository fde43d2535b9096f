// ProtocolCmd, ProtocolRsp and ProtocolInfo of Download: the frame objects of one exchange.
// Byte logic lives in download_core (dldcore/frame.hpp); the response reader in its engine.
#include <memory>
#include <string>

#include "download_py.hpp"
#include "mcore/crc.hpp"

namespace pc = pycommon;

namespace download_py {

namespace {

// ---------------------------------------------------------------------------------------------
// ProtocolCmd

dld::CmdFields cmdFields(py::handle self, long long modeStep, std::unique_ptr<pc::Bytes>& hold) {
  // Reads the command object's attributes into the fields the encoder takes. The caller's hold
  // owns the Data buffer, so f.data points into it and stays valid only while the caller keeps
  // hold alive, which cmdBytes does until encodeCommand returns.
  dld::CmdFields f;
  f.command = pc::to_byte(self.attr("Command"), "Command");
  f.sequence = pc::to_byte(self.attr("Sequence"), "Sequence");
  f.cid = pc::to_byte(self.attr("CID"), "CID");
  f.ncid = pc::to_byte(self.attr("NCID"), "NCID");
  py::object lenth = self.attr("Lenth");
  // In the first stage (modeStep 0) Lenth is range-checked as an unsigned 32-bit value. In later
  // stages only its low 24 bits are kept, so 0x1234567 becomes 0x234567.
  f.lenth = modeStep == 0 ? pc::to_u32(lenth, "Lenth") : (pc::mask_u64(lenth) & 0xFFFFFF);
  py::object data = self.attr("Data");
  // Data of None leaves hasData false and dataLen at its default, and any other value is viewed as
  // bytes.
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

// The fault-injection gate opens only in the module's test mode and only when the object's own
// step is nonzero. Reset sets step to 0, and Send copies the port's step, so the gate follows the
// stage of the last send.
bool testGate(const Context& m, py::handle self) {
  if (!m.test_mode()) return false;
  return !pc::equals_int(self.attr("step"), 0);
}

py::bytes cmdBytes(const Context& m, py::handle self, py::handle ser) {
  // The port's step chooses the encoding. The gate also needs it nonzero, so first-stage frames
  // are never altered.
  const long long modeStep = pc::to_i64_sat(ser.attr("step"));
  std::unique_ptr<pc::Bytes> hold;
  dld::CmdFields f = cmdFields(self, modeStep, hold);
  bool gate = modeStep != 0 && testGate(m, self);
  // ErrCount is read only when the gate is open, so a command whose ErrCount was never set still
  // encodes outside test mode.
  long long errCount = gate ? pc::to_i64_sat(self.attr("ErrCount")) : 0;
  dld::EncodedCmd e = dld::encodeCommand(f, modeStep, gate, errCount);
  py::object modName = self.attr("ModName");
  // The encoder's hook lines are logged as errors. They come back on every call, so each re-encode
  // logs them again.
  for (auto& line : e.hookLogs) m.log(modName, Level::Error, line);
  // Every encode writes the computed FCS back onto the object, so Dump, Send and CmdBytes all
  // refresh FCS.
  self.attr("FCS") = py::int_(e.fcs);
  return pc::to_pybytes(e.bytes);
}

// TraceSendData re-encodes the frame here, which again rewrites FCS and repeats any hook lines.
void cmdDump(const Context& m, py::handle self, py::handle ser) {
  py::object modName = self.attr("ModName");
  if (m.sw_eq("TraceMsgEnable", 1))
    m.log(modName, Level::Log, "CmdDump:Len=" + std::string(py::str(self.attr("Lenth"))));
  if (m.sw_true("TraceSendData")) m.log(modName, Level::Log, trans(cmdBytes(m, self, ser)));
}

// Builds the fixed header: four single bytes, then Lenth through putLe32 after keeping only its
// low 32 bits. No Data or FCS is added, and the port's step plays no part.
py::bytes cmdBytesFix(py::handle self) {
  dld::Bytes b{pc::to_byte(self.attr("Command"), "Command"), pc::to_byte(self.attr("Sequence"), "Sequence"),
               pc::to_byte(self.attr("CID"), "CID"), pc::to_byte(self.attr("NCID"), "NCID")};
  dld::putLe32(b, static_cast<uint32_t>(pc::mask_u64(self.attr("Lenth"))));
  return pc::to_pybytes(b);
}

void cmdSend(const Context& m, py::handle self, py::handle ser) {
  // The port's step is copied onto the command first, so testGate inside cmdBytes sees the current
  // stage.
  self.attr("step") = ser.attr("step");
  py::object modName = self.attr("ModName");
  m.trace_time(modName);
  pycommon::call_method(ser, "write", cmdBytes(m, self, ser));
  if (m.sw_true("TraceCmdFlag")) {
    // The logged length comes from a second encode, and Dump below encodes a third time. With the
    // gate open, each encode repeats the hook lines.
    const size_t n = py::len(cmdBytes(m, self, ser));
    py::object data = self.attr("Data");
    if (data.is_none())
      m.log(modName, Level::Log, dld::format("Cmd.Send:len=0x%zx, Data=None", n));
    else
      m.log(modName, Level::Log, dld::format("Cmd.Send:len=0x%zx, Data=0x%zx", n, py::len(data)));
  }
  cmdDump(m, self, ser);
}

void cmdReset(const Context& m, py::handle self) {
  // CID and NCID come from the module globals CIDV and NCIDV. Every other field is zeroed, and
  // step 0 closes the test gate until the next Send.
  self.attr("Command") = 0;
  self.attr("Sequence") = 0;
  self.attr("CID") = m.g.get("CIDV");
  self.attr("NCID") = m.g.get("NCIDV");
  self.attr("Lenth") = 0;
  self.attr("Data") = py::none();
  self.attr("FCS") = 0;
  self.attr("step") = 0;
}

}  // namespace

void bindProtocolCmd(py::module_& mod, const Context& m) {
  py::object cls = pc::make_class(mod, "ProtocolCmd");
  // The constructor sets only ModName. The frame fields exist only once Reset runs or the caller
  // assigns them, so Reset has to come before any encode.
  pc::add_method(cls, "__init__", [](py::object self, py::object parent) { self.attr("ModName") = parent.attr("ModName"); },
                 py::arg("self"), py::arg("parent"));
  pc::add_method(cls, "Reset", [m](py::object self) { cmdReset(m, self); });
  pc::add_method(cls, "UpdateSequece", [m](py::object self, py::object info) {
    // Only a data command takes its sequence from Info.CurDownCmdSequence. Any other command keeps
    // the Sequence already set on it.
    if (pc::py_equal(self.attr("Command"), m.g.get("DownloadDataCmd"))) self.attr("Sequence") = info.attr("CurDownCmdSequence");
  }, py::arg("self"), py::arg("Info"));
  pc::add_method(cls, "CmdBytes", [m](py::object self, py::object ser) { return cmdBytes(m, self, ser); },
                 py::arg("self"), py::arg("ser"));
  pc::add_method(cls, "Send", [m](py::object self, py::object ser) { cmdSend(m, self, ser); }, py::arg("self"), py::arg("ser"));
  pc::add_method(cls, "Dump", [m](py::object self, py::object ser) { cmdDump(m, self, ser); }, py::arg("self"), py::arg("ser"));
  pc::add_method(cls, "SendCmdDelay", [m](py::object self, py::object ser) {
    // Writes the encoded frame in 8-byte pieces with a pause of kSlowSendPause after each piece.
    // For a 20-byte frame it writes 0..8, 8..16 and 16..20, with three pauses.
    self.attr("step") = ser.attr("step");
    py::object modName = self.attr("ModName");
    const size_t len = py::len(cmdBytes(m, self, ser));
    // The frame is encoded again for the bytes written. The std::min clamps below keep each slice
    // inside this buffer even if its size differed from len.
    py::bytes buf = cmdBytes(m, self, ser);
    pc::Bytes b(buf);
    for (size_t off = 0; off < len; off += 8) {
      m.log(modName, Level::Log, dld::format("Cmd.SendCmdDelay remain now  = 0x%zx:", len - off));
      size_t end = off + 8 < len ? off + 8 : len;
      m.log(modName, Level::Log, dld::format("Cmd.SendCmdDelay remain = 0x%zx:0x%zx", off, end));
      pycommon::call_method(ser, "write", pc::to_pybytes(b.data() + off, std::min(end, b.size()) - std::min(off, b.size())));
      m.sleep(dld::kSlowSendPause);
    }
  }, py::arg("self"), py::arg("ser"));
  pc::add_method(cls, "TestAbnormalCase", [m](py::object self, py::object msgbytes) -> py::object {
    // With the gate closed the caller's object comes back unchanged. Otherwise a copy is handed to
    // applyCaseHook, which may change it in place.
    if (!testGate(m, self)) return msgbytes;
    pc::Bytes in(msgbytes);
    dld::Bytes b(in.data(), in.data() + in.size());
    std::string line = dld::applyCaseHook(b, true, pc::to_i64_sat(self.attr("ErrCount")));
    // An empty hook line means nothing was applied, so the original object is returned rather than
    // the copy.
    if (line.empty()) return msgbytes;
    m.log(self.attr("ModName"), Level::Error, line);
    return pc::to_pybytes(b);
  }, py::arg("self"), py::arg("msgbytes"));
  pc::add_method(cls, "TestAbnormalFCS", [m](py::object self, py::object fcs) -> py::object {
    // Same pattern for the checksum. The hook may replace v, depending on the command and
    // ErrCount, and its line is logged as an error.
    if (!testGate(m, self)) return fcs;
    uint32_t v = pc::to_u32(fcs, "FCS");
    std::string line = dld::applyFcsHook(v, pc::to_byte(self.attr("Command"), "Command"), true, pc::to_i64_sat(self.attr("ErrCount")));
    if (line.empty()) return fcs;
    m.log(self.attr("ModName"), Level::Error, line);
    return py::int_(v);
  }, py::arg("self"), py::arg("FCS"));
  pc::add_method(cls, "TestAbnormalDirtyData", [](py::object, py::object msgbytes) { return msgbytes; },
                 py::arg("self"), py::arg("msgbytes"));
  pc::add_method(cls, "CalCrcWithOutCrc8", [](py::object, py::object msgbytes) {
    pc::Bytes b(msgbytes);
    return mcore::crc32_len_crc_as_zero(b.data(), b.size());
  }, py::arg("self"), py::arg("msgbytes"));
  pc::add_method(cls, "CmdBytesFix", [](py::object self) { return cmdBytesFix(self); });
  // Traces the time on every call, then dumps the fixed header. FCS is printed from the attribute
  // as it stands and is not recomputed.
  pc::add_method(cls, "DumpFix", [m](py::object self) {
    py::object modName = self.attr("ModName");
    m.trace_time(modName);
    if (m.sw_eq("TraceMsgEnable", 1)) m.log(modName, Level::Log, "CmdDumpFix:");
    if (m.sw_true("TraceSendData")) m.log(modName, Level::Log, trans(cmdBytesFix(self)));
    if (m.sw_eq("TraceMsgEnable", 1))
      m.log(modName, Level::Log, dld::format("Crc:0x%llx", static_cast<unsigned long long>(pc::mask_u64(self.attr("FCS")))));
  });
}

namespace {


// ProtocolRsp

dld::RspFields rspFields(py::handle self) {
  // Lenth is read here as a single byte, whereas the command form accepts up to 32 bits. Data is
  // copied into the struct, so r does not depend on the Python object afterwards.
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
  // step collapses to 0 or 1, so a step of 2 is read as 1.
  r.step = pc::equals_int(self.attr("step"), 0) ? 0 : 1;
  return r;
}

void rspDump(const Context& m, py::handle self) {
  // The dump rebuilds the frame bytes from the current attributes through rspBytes, so it shows
  // what the fields say now, not the bytes that were received.
  py::object modName = self.attr("ModName");
  if (m.sw_eq("TraceMsgEnable", 1))
    m.log(modName, Level::Log, "RspDump:Len=" + std::string(py::str(self.attr("Lenth"))));
  if (m.sw_true("TraceRspData")) {
    m.trace_time(modName);
    dld::Bytes b = dld::rspBytes(rspFields(self));
    m.log(modName, Level::Log, trans(b.data(), b.size()));
  }
}

void rspUnpackFix(py::handle self, py::handle msgFix) {
  // Fills the six header fields from the first six bytes. A shorter buffer leaves the missing
  // fields at 0: four bytes give Status 0 and Lenth 0. Extra bytes are ignored.
  pc::Bytes b(msgFix);
  static const char* const names[] = {"Command", "Sequence", "CID", "NCID", "Status", "Lenth"};
  for (size_t i = 0; i < 6; ++i) self.attr(names[i]) = py::int_(i < b.size() ? b.data()[i] : 0);
}

// The response reader's host: the response object and the port it reads from.
class PyResponse final : public dld::ResponseIo {
 public:
  // The engine's reader calls back into this host as it reads: it sets readfixlen, fills the
  // header, then FCS and Data. Context is held by reference and self only as a handle, so the
  // object must not outlive the call of rspRecv that creates it.
  PyResponse(const Context& m, py::handle self, py::handle ser, bool crcMode)
      : m_(m), self_(self), modName_(self.attr("ModName")), port_(ser), crcMode_(crcMode) {}
  dld::Codes codes() override { return download_py::codes(m_); }
  void log(Level l, const std::string& s) override { m_.log(modName_, l, s); }
  bool traceCmd() override { return m_.sw_true("TraceCmdFlag"); }
  mcore::Port& port() override { return port_; }
  bool crcMode() override { return crcMode_; }
  void setReadFixLen(size_t n) override { self_.attr("readfixlen") = n; }
  void unpackFix(const uint8_t fix[6]) override {
    static const char* const names[] = {"Command", "Sequence", "CID", "NCID", "Status", "Lenth"};
    for (size_t i = 0; i < 6; ++i) self_.attr(names[i]) = py::int_(fix[i]);
  }
  void setFcs(uint32_t v) override { self_.attr("FCS") = py::int_(v); }
  // Data is set to the Python object behind the chunk the port read, not to a copy made here.
  void setData(const mcore::Chunk& c) override { self_.attr("Data") = pc::PyPort::object_of(c); }
  void logFrame() override {
    dld::Bytes b = dld::rspBytes(rspFields(self_));
    m_.log(modName_, Level::Log, trans(b.data(), b.size()));
  }

 private:
  const Context& m_;
  py::handle self_;
  py::object modName_;
  pc::PyPort port_;
  bool crcMode_;
};

long long rspRecv(const Context& m, py::handle self, py::handle ser) {
  // The port's step is copied onto the response first. CRC mode is on for any nonzero step.
  py::object step = ser.attr("step");
  self.attr("step") = step;
  PyResponse io(m, self, ser, !pc::equals_int(step, 0));
  return dld::readResponse(io);
}

// CheckRsp's lines go to the response's log name; its dump is the response's own Dump().
class PyCheck final : public dld::CheckIo {
 public:
  PyCheck(const Context& m, py::handle self) : m_(m), self_(self), modName_(self.attr("ModName")) {}
  void logError(const std::string& s) override { m_.log(modName_, Level::Error, s); }
  // Dump is called by name on the object, so whatever Dump its class has at that moment runs.
  void dump() override { pycommon::call_method(self_, "Dump"); }

 private:
  const Context& m_;
  py::handle self_;
  py::object modName_;
};

long long rspCheck(const Context& m, py::handle self, py::handle cmd) {
  // Only the command's Command and Sequence are compared with the response. The rest of the
  // command object is not read.
  const dld::RspFields r = rspFields(self);
  const unsigned command = pc::to_byte(cmd.attr("Command"), "Command");
  const unsigned sequence = pc::to_byte(cmd.attr("Sequence"), "Sequence");
  PyCheck io(m, self);
  return dld::checkResponse(io, r, command, sequence, codes(m));
}

void rspReset(py::handle self) {
  // readfixlen is zeroed with the rest, so a value from an earlier read never carries over into
  // the next exchange.
  for (const char* n : {"Command", "Sequence", "CID", "NCID", "Status", "Lenth"}) self.attr(n) = 0;
  self.attr("Data") = py::none();
  self.attr("FCS") = 0;
  self.attr("step") = 0;
  self.attr("readfixlen") = 0;
}

}  // namespace

void bindProtocolRsp(py::module_& mod, const Context& m) {
  py::object cls = pc::make_class(mod, "ProtocolRsp");
  pc::add_method(cls, "__init__", [](py::object self, py::object parent) { self.attr("ModName") = parent.attr("ModName"); },
                 py::arg("self"), py::arg("parent"));
  pc::add_method(cls, "Reset", [](py::object self) { rspReset(self); });
  // The Cmd argument is accepted but unused.
  pc::add_method(cls, "RecvRsp", [m](py::object self, py::object ser, py::object) { return rspRecv(m, self, ser); },
                 py::arg("self"), py::arg("ser"), py::arg("Cmd"));
  pc::add_method(cls, "RspBytes", [](py::object self) { return pc::to_pybytes(dld::rspBytes(rspFields(self))); });
  pc::add_method(cls, "CheckCrc", [m](py::object self, py::object) {
    dld::RspFields r = rspFields(self);
    // crcFailure yields a value only on a mismatch. That value is logged beside the stored FCS and
    // the method returns 0, otherwise 1.
    if (auto bad = dld::crcFailure(r)) {
      m.log(self.attr("ModName"), Level::Error, dld::format("FCS:0x%x, self.FCS:0x%x", *bad, r.fcs));
      return 0;
    }
    return 1;
  }, py::arg("self"), py::arg("Cmd"));
  pc::add_method(cls, "CheckRsp", [m](py::object self, py::object cmd) { return rspCheck(m, self, cmd); },
                 py::arg("self"), py::arg("Cmd"));
  pc::add_method(cls, "CheckDoneCmdRsp", [m](py::object self, py::object) {
    return dld::checkDoneResponse(rspFields(self), codes(m));
  }, py::arg("self"), py::arg("Cmd"));
  pc::add_method(cls, "UnpackFix", [](py::object self, py::object fix) { rspUnpackFix(self, fix); },
                 py::arg("self"), py::arg("MsgFix"));
  pc::add_method(cls, "UnpackData", [](py::object self, py::object data) { self.attr("Data") = data; },
                 py::arg("self"), py::arg("MsgData"));
  pc::add_method(cls, "UnpackFCS", [](py::object self, py::object fcs) {
    pc::Bytes b(fcs);
    // The four checksum bytes are read little-endian. What a shorter buffer gives depends on
    // getLe32.
    self.attr("FCS") = py::int_(dld::getLe32(b.data(), b.size()));
  }, py::arg("self"), py::arg("FCSData"));
  pc::add_method(cls, "Dump", [m](py::object self) { rspDump(m, self); });
}

// ---------------------------------------------------------------------------------------------
// ProtocolInfo and DumpAll

void bindProtocolInfo(py::module_& mod, const Context& m) {
  py::object cls = pc::make_class(mod, "ProtocolInfo");
  pc::add_method(cls, "__init__", [](py::object self, py::object parent) {
    self.attr("ModName") = parent.attr("ModName");
    // The constructor zeroes five counters only. BufferLen, CurImageId and CurLen appear once
    // Reset runs or a response stores them.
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
    // Python integer subtraction with no wrap, so Remain drops below zero if Lenth exceeds it.
    self.attr("Remain") = py::object(self.attr("Remain")) - py::object(cmd.attr("Lenth"));
  }, py::arg("self"), py::arg("Cmd"));
  pc::add_method(cls, "GetRemain", [](py::object self) { return self.attr("Remain"); });
  // Logs only a header line; none of the counters are printed.
  pc::add_method(cls, "Dump", [m](py::object self) { m.log(self.attr("ModName"), Level::Log, "ProtocolInfo Dump:"); });
}

void dumpAll(const Context& m, py::handle modName, py::handle ser, py::handle cmd, py::handle rsp, py::handle info) {
  m.log(modName, Level::Log, "DumpAll:");
  // The command's Dump needs the port to encode the frame, which also rewrites its FCS. The
  // response and the info dump from their own attributes.
  pycommon::call_method(cmd, "Dump", ser);
  pycommon::call_method(rsp, "Dump");
  pycommon::call_method(info, "Dump");
}

}  // namespace download_py
