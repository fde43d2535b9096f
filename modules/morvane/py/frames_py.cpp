// Payload cells, command frame, response frame and exchange record of Morvane.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "morvane_py.hpp"

namespace py = pybind11;
namespace pc = pycommon;
using morvane::Bytes;
using morvane::Level;

namespace morvane_py {

namespace {

// Appends every byte that pc::Bytes exposes for obj to the end of out. Each optional Data payload
// goes through here, after the fixed fields that have already been written, so payload bytes
// always trail the header or cell fields.
void append_buffer(Bytes& out, py::handle obj) {
  pc::Bytes b(obj);
  out.insert(out.end(), b.data(), b.data() + b.size());
}

// Converts a C++ byte vector into a Python bytes object. Every to_bytes method and frame builder
// in this file returns its result through this.
py::bytes to_bytes(const Bytes& b) { return pc::to_pybytes(b); }

// ---------------------------------------------------------------------------------------------
// Payload cells

// A cell whose payload is its u32 fields in order (plus Data for the write cell).
void cell_to_bytes_fields(py::handle self, std::initializer_list<const char*> fields, Bytes& out) {
  // Writes each named attribute as a u32, in the order the list gives, so the list order is the
  // wire order. A missing attribute raises AttributeError. pc::to_u32 gets the field name, so a
  // value it refuses can be reported under that name.
  for (const char* f : fields) morvane::put_u32(out, pc::to_u32(self.attr(f), f));
}

}  // namespace

// Defines the payload cell classes as plain Python classes on mod; the Context is not used. Each
// cell is filled by Reset or Assign and then serialised by to_bytes, which set_payload in
// manage_py uses as a command's Data.
void bind_cells(py::module_& mod, const Context&) {
  // The shared __init__ stores nothing. A cell's fields exist only after Reset or Assign, so
  // calling to_bytes on a fresh cell raises AttributeError.
  auto noop_init = [](py::object) {};

  py::object erase = pc::make_class(mod, "LPCMemEraseCell");
  pc::add_method(erase, "__init__", noop_init);
  pc::add_method(erase, "Reset", [](py::object self) {
    self.attr("EraseLen") = 0;
    self.attr("EraseAddr") = 0;
  });
  // Python callers pass the address first, but to_bytes writes the length first. Keyword and wire
  // order therefore differ.
  pc::add_method(erase, "Assign", [](py::object self, py::object addr, py::object len) {
    self.attr("EraseLen") = len;
    self.attr("EraseAddr") = addr;
  }, py::arg("self"), py::arg("EraseAddr"), py::arg("EraseLen"));
  pc::add_method(erase, "to_bytes", [](py::object self) {
    Bytes b;
    // On the wire the length comes first, then the address.
    cell_to_bytes_fields(self, {"EraseLen", "EraseAddr"}, b);
    return to_bytes(b);
  });

  py::object rd = pc::make_class(mod, "LPCMemRdCell");
  pc::add_method(rd, "__init__", noop_init);
  pc::add_method(rd, "Reset", [](py::object self) {
    self.attr("RdLen") = 0;
    self.attr("RdAddr") = 0;
  });
  // Same shape as the erase cell: the arguments are taken as (address, length) but serialised as
  // length then address.
  pc::add_method(rd, "Assign", [](py::object self, py::object addr, py::object len) {
    self.attr("RdLen") = len;
    self.attr("RdAddr") = addr;
  }, py::arg("self"), py::arg("RdAddr"), py::arg("RdLen"));
  pc::add_method(rd, "to_bytes", [](py::object self) {
    Bytes b;
    cell_to_bytes_fields(self, {"RdLen", "RdAddr"}, b);
    return to_bytes(b);
  });

  py::object wr = pc::make_class(mod, "LPCMemWrCell");
  pc::add_method(wr, "__init__", noop_init);
  pc::add_method(wr, "Reset", [](py::object self) {
    self.attr("WrLen") = 0;
    self.attr("WrAddr") = 0;
    // A write cell reset to None Data serialises to its two u32 fields only.
    self.attr("Data") = py::none();
  });
  pc::add_method(wr, "Assign", [](py::object self, py::object addr, py::object len) {
    self.attr("WrLen") = len;
    self.attr("WrAddr") = addr;
  }, py::arg("self"), py::arg("WrAddr"), py::arg("WrLen"));
  // Data is stored as given. Nothing here checks that WrLen matches its length, so a caller must
  // keep the two consistent. mem_write does this by passing the slice length as WrLen.
  pc::add_method(wr, "AssignWrData", [](py::object self, py::object data) {
    self.attr("Data") = data;
  }, py::arg("self"), py::arg("Data"));
  pc::add_method(wr, "to_bytes", [](py::object self) {
    Bytes b;
    cell_to_bytes_fields(self, {"WrLen", "WrAddr"}, b);
    py::object data = self.attr("Data");
    // Data must support the buffer protocol, because pc::Bytes reads it. None is skipped rather
    // than converted.
    if (!data.is_none()) append_buffer(b, data);
    return to_bytes(b);
  });

  py::object blk = pc::make_class(mod, "LPCFlhBlkRdCell");
  pc::add_method(blk, "__init__", noop_init);
  pc::add_method(blk, "Reset", [](py::object self) {
    self.attr("RdLen") = 0;
    self.attr("RdAddr") = 0;
  });
  // Only the address is taken. RdLen is set to 1 whatever is asked, so read_loop's block reads
  // send the same cell shape for every step and ask for no length of their own.
  pc::add_method(blk, "Assign", [](py::object self, py::object addr) {
    self.attr("RdLen") = 1;
    self.attr("RdAddr") = addr;
  }, py::arg("self"), py::arg("RdAddr"));
  pc::add_method(blk, "to_bytes", [](py::object self) {
    Bytes b;
    cell_to_bytes_fields(self, {"RdLen", "RdAddr"}, b);
    return to_bytes(b);
  });

  py::object rst = pc::make_class(mod, "LPCResetRspCell");
  // The eight serialised bytes are built once here and stored. to_bytes returns that stored
  // object, so changing ResetRspChars or ResetRspFix5A later does not change what to_bytes gives.
  pc::add_method(rst, "__init__", [](py::object self) {
    self.attr("ResetRspChars") = 0x2E707372;
    self.attr("ResetRspFix5A") = 0x5A5A5A5A;
    Bytes b;
    morvane::put_u32(b, 0x2E707372);
    morvane::put_u32(b, 0x5A5A5A5A);
    self.attr("ResetRspBytes") = to_bytes(b);
  });
  // Reset clears only the received Data; the fixed fields and stored bytes stay as __init__ set
  // them.
  pc::add_method(rst, "Reset", [](py::object self) { self.attr("Data") = py::none(); });
  pc::add_method(rst, "to_bytes", [](py::object self) { return self.attr("ResetRspBytes"); });
  // from_bytes keeps the object as it is, without parsing or checking its length.
  pc::add_method(rst, "from_bytes", [](py::object self, py::object data) {
    self.attr("Data") = data;
  }, py::arg("self"), py::arg("data"));

  py::object one = pc::make_class(mod, "LPCBurnOneCell");
  pc::add_method(one, "__init__", noop_init);
  pc::add_method(one, "Reset", [](py::object self) { self.attr("ImageId") = 0; });
  pc::add_method(one, "Assign", [](py::object self, py::object id) {
    self.attr("ImageId") = id;
  }, py::arg("self"), py::arg("ImageId"));
  pc::add_method(one, "to_bytes", [](py::object self) {
    Bytes b;
    // The cell is a single u32, the image id that burn_one takes from args.imgid.
    cell_to_bytes_fields(self, {"ImageId"}, b);
    return to_bytes(b);
  });
}

// ---------------------------------------------------------------------------------------------
// Command frame

namespace {

// Builds the Attempt that the test-mode corruption routines key on. has_err is always set.
// ErrCount must be an int: bool counts, since it subclasses int. Any other type, or an int that
// overflows int64 (say 2**70), becomes -1. burn_one is true only when Command equals the global
// LpcBurnOne.
morvane::Attempt attempt_of(const Context& m, py::handle self) {
  morvane::Attempt a;
  py::object err = self.attr("ErrCount");  // missing before the caller set it: AttributeError
  a.has_err = true;
  if (PyLong_Check(err.ptr())) {
    int ov = 0;
    a.err = pc::to_i64_sat(err, &ov);
    if (ov) a.err = -1;
  } else {
    a.err = -1;
  }
  a.burn_one = pc::py_equal(self.attr("Command"), m.g.get("LpcBurnOne"));
  return a;
}

// TestAbnormalCase on a frame held in C++; logs the corruption line.
void abnormal_case(const Context& m, py::handle self, Bytes& msg) {
  // Outside test mode the frame is left exactly as built, and no attempt is read, so ErrCount need
  // not exist.
  if (!m.test_mode()) return;
  // A frame shorter than three bytes raises IndexError before any corruption is tried.
  if (msg.size() < 3) throw py::index_error("index out of range");
  const morvane::Attempt a = attempt_of(m, self);
  // morvane::abnormal_case may change msg in place and returns a row. Zero means nothing was done,
  // so no line is logged.
  const int row = morvane::abnormal_case(msg, a, m.kbyte("CIDV"));
  if (row) m.log(self.attr("ModName"), Level::Error, morvane::abnormal_line(row));
}

// Returns fcs unchanged unless test mode is on and abnormal_fcs_row picks a row for this attempt.
// In that case the row's line is logged and the replacement value from abnormal_fcs_value is
// returned.
std::uint32_t abnormal_fcs(const Context& m, py::handle self, std::uint32_t fcs) {
  if (!m.test_mode()) return fcs;
  const int row = morvane::abnormal_fcs_row(attempt_of(m, self));
  if (!row) return fcs;
  m.log(self.attr("ModName"), Level::Error, morvane::abnormal_line(row));
  return morvane::abnormal_fcs_value(fcs);
}

// Builds the header only: four single-byte fields, then Lenth reduced to its low 32 bits. For
// example, Lenth 0x1_0000_0010 is written as 0x10. No Data and no FCS are included, so DumpFix
// shows the header without a payload.
Bytes cmd_bytes_fix(py::handle self) {
  Bytes b{pc::to_byte(self.attr("Command"), "Command"), pc::to_byte(self.attr("Sequence"), "Sequence"),
          pc::to_byte(self.attr("CID"), "CID"), pc::to_byte(self.attr("NCID"), "NCID")};
  morvane::put_u32(b, static_cast<std::uint32_t>(pc::mask_u64(self.attr("Lenth")) & 0xFFFFFFFFu));
  return b;
}

}  // namespace

// Builds the full wire frame: header, then Data, then test-mode corruption, then the checksum. The
// FCS is computed over msg after any corruption, so it matches the bytes actually sent unless
// abnormal_fcs also replaces it. Every call repeats the corruption step and its log line.
Bytes cmd_bytes(const Context& m, py::handle self) {
  Bytes msg = morvane::frame_head(pc::to_byte(self.attr("Command"), "Command"),
                                  pc::to_byte(self.attr("Sequence"), "Sequence"),
                                  pc::to_byte(self.attr("CID"), "CID"),
                                  pc::to_byte(self.attr("NCID"), "NCID"),
                                  pc::mask_u64(self.attr("Lenth")));
  py::object data = self.attr("Data");
  if (!data.is_none()) append_buffer(msg, data);
  abnormal_case(m, self, msg);
  std::uint32_t fcs = abnormal_fcs(m, self, morvane::frame_fcs(msg.data(), msg.size()));
  morvane::put_u32(msg, fcs);
  // Each build stores its FCS. DumpFix and TestAbnormalFCS callers therefore see the value from
  // the most recent cmd_bytes call.
  self.attr("FCS") = py::int_(fcs);
  return msg;
}

// The length line needs TraceMsgEnable to equal 1 exactly. TraceSendData rebuilds the whole frame
// through cmd_bytes, so in test mode a dump also reruns the corruption and refreshes self.FCS.
void cmd_dump(const Context& m, py::handle self) {
  py::object name = self.attr("ModName");
  if (m.sw_eq("TraceMsgEnable", 1))
    m.log_obj(name, Level::Log, pc::format_tuple("CmdDump:Len=%d", py::make_tuple(self.attr("Lenth"))));
  if (m.sw_true("TraceSendData")) {
    Bytes b = cmd_bytes(m, self);
    m.log_obj(name, Level::Log, trans(b.data(), b.size()));
  }
}

// Logs the header bytes and then the FCS stored by the last full build. The Crc line shows 0 if no
// cmd_bytes call has happened since Reset.
void cmd_dump_fix(const Context& m, py::handle self) {
  m.trace_time(self.attr("ModName"));
  if (m.sw_eq("TraceMsgEnable", 1)) m.log(self.attr("ModName"), Level::Log, "CmdDumpFix:");
  if (m.sw_true("TraceSendData")) {
    Bytes b = cmd_bytes_fix(self);
    m.log_obj(self.attr("ModName"), Level::Log, trans(b.data(), b.size()));
  }
  if (m.sw_eq("TraceMsgEnable", 1))
    m.log_obj(self.attr("ModName"), Level::Log, pc::format_tuple("Crc:0x%x", py::make_tuple(self.attr("FCS"))));
}

// Builds and writes the frame in a single write call. The trace lines rebuild it only to measure
// its length.
void cmd_send(const Context& m, py::handle self, py::handle ser) {
  m.trace_time(self.attr("ModName"));
  pycommon::call_method(ser, "write", to_bytes(cmd_bytes(m, self)));
  if (m.sw_true("TraceCmdFlag")) {
    py::object data = self.attr("Data");
    if (!data.is_none()) {
      const std::size_t n = cmd_bytes(m, self).size();
      m.log_obj(self.attr("ModName"), Level::Log,
                pc::format_tuple("Cmd.Send:len=0x%x, Data=0x%x", py::make_tuple(n, py::len(data))));
    } else {
      const std::size_t n = cmd_bytes(m, self).size();
      m.log_obj(self.attr("ModName"), Level::Log, pc::format_tuple("Cmd.Send:len=0x%x, Data=None", py::make_tuple(n)));
    }
    // With TraceCmdFlag on, the dump runs here and again below, because the final cmd_dump does
    // not depend on the flag.
    cmd_dump(m, self);
  }
  cmd_dump(m, self);
}

// LPCCmd takes only ModName from its parent; Reset fills the remaining fields. CID and NCID start
// as the CIDV and NCIDV globals. ErrCount is set by neither __init__ nor Reset.
// PyExchange::set_err_count sets it, and attempt_of needs it in test mode.
void bind_cmd(py::module_& mod, const Context& m) {
  py::object cls = pc::make_class(mod, "LPCCmd");
  pc::add_method(cls, "__init__", [](py::object self, py::object parent) {
    self.attr("ModName") = parent.attr("ModName");
  }, py::arg("self"), py::arg("parent"));
  pc::add_method(cls, "Reset", [m](py::object self) {
    self.attr("Command") = 0;
    self.attr("Sequence") = 0;
    self.attr("CID") = m.g.get("CIDV");
    self.attr("NCID") = m.g.get("NCIDV");
    self.attr("Lenth") = 0;
    self.attr("Data") = py::none();
    self.attr("FCS") = 0;
  });
  // Computes the frame checksum of any buffer; self is not used.
  pc::add_method(cls, "CalCrcWithOutCrc8", [](py::object, py::object msg) {
    pc::Bytes b(msg);
    return py::int_(morvane::frame_fcs(b.data(), b.size()));
  }, py::arg("self"), py::arg("msgbytes"));
  // Works on a copy, so the caller's object is never modified. In test mode the method returns new
  // bytes; otherwise it returns the argument itself.
  pc::add_method(cls, "TestAbnormalCase", [m](py::object self, py::object msg) -> py::object {
    if (!m.test_mode()) return msg;
    pc::Bytes b(msg);
    Bytes v(b.data(), b.data() + b.size());
    abnormal_case(m, self, v);
    return to_bytes(v);
  }, py::arg("self"), py::arg("msgbytes"));
  // The FCS is converted to u32 only when a corruption row is due. An unconvertible value
  // therefore raises only in that case, and otherwise comes back untouched.
  pc::add_method(cls, "TestAbnormalFCS", [m](py::object self, py::object fcs) -> py::object {
    if (!m.test_mode()) return fcs;
    const int row = morvane::abnormal_fcs_row(attempt_of(m, self));
    if (!row) return fcs;
    const std::uint32_t v = pc::to_u32(fcs, "FCS");
    m.log(self.attr("ModName"), Level::Error, morvane::abnormal_line(row));
    return py::int_(morvane::abnormal_fcs_value(v));
  }, py::arg("self"), py::arg("FCS"));
  pc::add_method(cls, "CmdBytes", [m](py::object self) { return to_bytes(cmd_bytes(m, self)); });
  pc::add_method(cls, "CmdBytesFix", [](py::object self) { return to_bytes(cmd_bytes_fix(self)); });
  // Copies the sequence number from the exchange record. manage_py creates a fresh LPCInfo for
  // each command, so this starts from 0 there.
  pc::add_method(cls, "UpdateSequece", [](py::object self, py::object info) {
    self.attr("Sequence") = info.attr("CurCmdSequence");
  }, py::arg("self"), py::arg("Info"));
  // Sends the frame in 8-byte pieces, pausing kSlowSendPause after each. For a 20-byte frame, i
  // takes the values 0, 8 and 16. The log shows remain 0x14, 0xc and 0x4, and the writes cover
  // [0,8), [8,16) and [16,20).
  pc::add_method(cls, "SendCmdDelay", [m](py::object self, py::object ser) {
    const std::size_t remain = cmd_bytes(m, self).size();
    const Bytes b = cmd_bytes(m, self);
    py::object name = self.attr("ModName");
    for (std::size_t i = 0; i < remain; i += 8) {
      m.log_obj(name, Level::Log, pc::format_tuple("Cmd.SendCmdDelay remain now  = 0x%x:", py::make_tuple(remain - i)));
      const bool last = !(i + 8 < remain);
      const std::size_t end = last ? remain : i + 8;
      m.log_obj(name, Level::Log, pc::format_tuple("Cmd.SendCmdDelay remain = 0x%x:0x%x", py::make_tuple(i, end)));
      // remain comes from a separate cmd_bytes call than b. The bounds are therefore clamped to
      // b's size, and the last piece runs to the end of b.
      const std::size_t from = std::min(i, b.size());
      const std::size_t to = last ? b.size() : std::min(i + 8, b.size());
      pycommon::call_method(ser, "write", pc::to_pybytes(b.data() + from, to - from));
      m.sleep(morvane::kSlowSendPause);
    }
  }, py::arg("self"), py::arg("ser"));
  pc::add_method(cls, "Send", [m](py::object self, py::object ser) { cmd_send(m, self, ser); },
                 py::arg("self"), py::arg("ser"));
  pc::add_method(cls, "Dump", [m](py::object self) { cmd_dump(m, self); });
  pc::add_method(cls, "DumpFix", [m](py::object self) { cmd_dump_fix(m, self); });
}

// ---------------------------------------------------------------------------------------------
// Response frame

namespace {

// Rebuilds a response for logging: six single-byte header fields, where Lenth is one byte unlike
// the command's u32, then Data, then the stored FCS. The FCS is not recomputed here.
Bytes rsp_bytes(py::handle self) {
  Bytes b{pc::to_byte(self.attr("Command"), "Command"), pc::to_byte(self.attr("Sequence"), "Sequence"),
          pc::to_byte(self.attr("CID"), "CID"),         pc::to_byte(self.attr("NCID"), "NCID"),
          pc::to_byte(self.attr("Status"), "Status"),   pc::to_byte(self.attr("Lenth"), "Lenth")};
  py::object data = self.attr("Data");
  if (!data.is_none()) append_buffer(b, data);
  morvane::put_u32(b, pc::to_u32(self.attr("FCS"), "FCS"));
  return b;
}

// Needs at least six bytes; any bytes after the sixth are ignored. Each byte is stored as a Python
// int in the order Command, Sequence, CID, NCID, Status, Lenth.
void unpack_fix(py::handle self, const std::uint8_t* p, std::size_t n) {
  if (n < 6) throw py::index_error("index out of range");
  self.attr("Command") = py::int_(p[0]);
  self.attr("Sequence") = py::int_(p[1]);
  self.attr("CID") = py::int_(p[2]);
  self.attr("NCID") = py::int_(p[3]);
  self.attr("Status") = py::int_(p[4]);
  self.attr("Lenth") = py::int_(p[5]);
}

void unpack_fcs(py::handle self, const std::uint8_t* p, std::size_t n) {
  if (n < 4) throw py::index_error("index out of range");
  // The checksum is little-endian: bytes 78 56 34 12 give 0x12345678. Bytes after the fourth are
  // ignored.
  const std::uint32_t v = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                          (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  self.attr("FCS") = py::int_(v);
}

// The response reader's host: the response object and the port it reads from.
class PyResponse final : public morvane::ResponseIo {
 public:
  PyResponse(const Context& m, py::handle self, py::handle ser) : m_(m), self_(self), port_(ser) {}
  mcore::Port& port() override { return port_; }
  void sleep(double s) override { m_.sleep(s); }
  void log(Level l, const std::string& t) override { m_.log(self_.attr("ModName"), l, t); }
  void trace_time() override { m_.trace_time(self_.attr("ModName")); }
  bool trace_cmd() override { return m_.sw_true("TraceCmdFlag"); }
  // Records how many header bytes the reader took. Reset sets this to 0, and
  // PyExchange::readfixlen reads it back after RecvRsp.
  void set_readfixlen(std::size_t n) override { self_.attr("readfixlen") = py::int_(n); }
  void unpack_fix(const mcore::Chunk& c) override { morvane_py::unpack_fix(self_, c.data, c.size); }
  void unpack_data(const mcore::Chunk& c) override { self_.attr("Data") = pc::PyPort::object_of(c); }
  void unpack_fcs(const mcore::Chunk& c) override { morvane_py::unpack_fcs(self_, c.data, c.size); }
  void log_rsp_bytes() override {
    Bytes b = rsp_bytes(self_);
    m_.log_obj(self_.attr("ModName"), Level::Log, trans(b.data(), b.size()));
  }

 private:
  const Context& m_;
  py::handle self_;
  pc::PyPort port_;
};

// Collects the response lengths and command codes the reader needs. Sizes go through ksize and the
// other constants through konst, all from the module's globals.
morvane::RecvConsts recv_consts(const Context& m) {
  morvane::RecvConsts k;
  k.fix_len = m.ksize("RspFixLen");
  k.crc_len = m.ksize("RspCrcLen");
  k.lpc_sys_reset = m.konst("LpcSysReset");
  k.lpc_flh_blk_read = m.konst("LpcFlhBlkRead");
  k.fake_len = m.konst("FlhBlkRdRspFakeLen");
  k.blk_len = m.ksize("MaxRspFlhBlkRdDataLen");
  k.ack_len = m.konst("LpcSysResetAckRspCellLen");
  k.nack_len = m.konst("LpcSysResetNackRspDataLen");
  return k;
}

// Recomputes the response checksum over the six header bytes plus Data, where None counts as
// empty, and compares it with the stored FCS. A mismatch logs both values in hex and returns 0; a
// match returns 1.
py::int_ check_crc(const Context& m, py::handle self) {
  const std::uint8_t fix[6] = {
      pc::to_byte(self.attr("Command"), "Command"), pc::to_byte(self.attr("Sequence"), "Sequence"),
      pc::to_byte(self.attr("CID"), "CID"),         pc::to_byte(self.attr("NCID"), "NCID"),
      pc::to_byte(self.attr("Status"), "Status"),   pc::to_byte(self.attr("Lenth"), "Lenth")};
  py::object data = self.attr("Data");
  std::uint32_t crc;
  if (data.is_none()) {
    crc = morvane::rsp_crc(fix, nullptr, 0);
  } else {
    pc::Bytes b(data);
    crc = morvane::rsp_crc(fix, b.data(), b.size());
  }
  const std::uint32_t got = pc::to_u32(self.attr("FCS"), "FCS");
  if (crc != got) {
    m.log(self.attr("ModName"), Level::Error,
          "FCS:0x" + morvane::hex(crc) + ", self.FCS:0x" + morvane::hex(got));
    return py::int_(0);
  }
  return py::int_(1);
}

// The unique_ptr keeps the Data view alive across the morvane call and the final dump. Step 1
// means no Data and returns 0. Step 2 means a CID/NCID match and returns 1. Otherwise the match
// count is logged, and r.result decides, with the Data dumped when it is false.
py::int_ is_likely_reset(const Context& m, py::handle self) {
  py::object data = self.attr("Data");
  py::object name = self.attr("ModName");
  std::unique_ptr<pc::Bytes> b;
  if (!data.is_none()) b = std::make_unique<pc::Bytes>(data);
  const morvane::LikelyReset r = morvane::is_likely_reset(
      b != nullptr, b ? b->data() : nullptr, b ? b->size() : 0, pc::to_i64_sat(self.attr("CID")),
      pc::to_i64_sat(self.attr("NCID")), m.konst("CIDV"), m.konst("NCIDV"));
  if (r.step == 1) {
    m.log(name, Level::Log, "IsLikelyResetRsp ,Data none");
    return py::int_(0);
  }
  if (r.step == 2) {
    m.log(name, Level::Log, "IsLikelyResetRsp command id match");
    return py::int_(1);
  }
  m.log(name, Level::Log, "IsLikelyResetRsp MatchCnt " + std::to_string(r.match_cnt));
  if (r.result) return py::int_(1);
  m.log_obj(name, Level::Log, py::str("IsLikelyResetRsp Data ") + trans(b->data(), b->size()));
  return py::int_(0);
}

// Gives morvane::check_rsp access to the Python-side checks. efuse_code is public so that
// rsp_check can return the code chosen inside efuse_cell_failed.
class PyCheck final : public morvane::CheckIo {
 public:
  PyCheck(const Context& m, py::handle self) : m_(m), self_(self) {}
  bool check_crc() override { return morvane_py::check_crc(m_, self_).cast<int>() == 1; }
  bool is_likely_reset() override { return morvane_py::is_likely_reset(m_, self_).cast<int>() != 0; }
  void dump() override { rsp_dump(m_, self_); }
  void log(Level l, const std::string& t) override { m_.log(self_.attr("ModName"), l, t); }
  // Calls Veskor.CheckEFuseReadRspCell(ModName, Data). None or 0 means the cell passed. Any other
  // result is logged. An int of 2 or more (bool excluded) is returned as the error itself;
  // anything else, such as 1 or True, becomes FileCheckErr.
  bool efuse_cell_failed() override {
    py::object r = pycommon::call_object(m_.g.attr("Veskor", "CheckEFuseReadRspCell"), self_.attr("ModName"), self_.attr("Data"));
    if (r.is_none() || pc::equals_int(r, 0)) return false;
    m_.log_obj(self_.attr("ModName"), Level::Error,
               pc::format_tuple("CheckRsp CheckEFuseReadRspCell ret %s", py::make_tuple(r)));
    const bool big_int = PyLong_Check(r.ptr()) && !PyBool_Check(r.ptr()) && pc::py_compare(r, py::int_(2), Py_GE);
    efuse_code = big_int ? r : m_.code("FileCheckErr");
    return true;
  }
  py::object efuse_code = py::none();  // the result of a failed eFuse cell check

 private:
  const Context& m_;
  py::handle self_;
};

}  // namespace

// Zeroes every field that the checks and the exchange read. This includes NackErrorCode, which
// nack_retried compares, and readfixlen, which PyExchange reads after a receive.
void rsp_reset(py::handle self) {
  for (const char* f : {"Command", "Sequence", "CID", "NCID", "Status", "Lenth"}) self.attr(f) = 0;
  self.attr("Data") = py::none();
  self.attr("FCS") = 0;
  self.attr("NackErrorCode") = 0;
  self.attr("readfixlen") = 0;
}

// Needs TraceMsgEnable equal to 1 for the length line. TraceRspData dumps the stored fields, so
// the FCS shown is the received one, not a recomputed one.
void rsp_dump(const Context& m, py::handle self) {
  if (m.sw_eq("TraceMsgEnable", 1))
    m.log_obj(self.attr("ModName"), Level::Log, pc::format_tuple("RspDump:Len=%d", py::make_tuple(self.attr("Lenth"))));
  if (m.sw_true("TraceRspData")) {
    m.trace_time(self.attr("ModName"));
    Bytes b = rsp_bytes(self);
    m.log_obj(self.attr("ModName"), Level::Log, trans(b.data(), b.size()));
  }
}

// Ok becomes 0 and CmdPara becomes CmdParaError. Every other outcome of recv_response maps to
// UartReadWriteTimeOutErr.
py::object rsp_recv(const Context& m, py::handle self, py::handle ser, py::handle cmd) {
  const morvane::RecvConsts k = recv_consts(m);
  const std::int64_t command = pc::to_i64_sat(cmd.attr("Command"));
  PyResponse h(m, self, ser);
  switch (morvane::recv_response(h, command, k)) {
    case morvane::Recv::Ok: return py::int_(0);
    case morvane::Recv::CmdPara: return m.code("CmdParaError");
    default: return m.code("UartReadWriteTimeOutErr");
  }
}

py::object rsp_check(const Context& m, py::handle self, py::handle cmd) {
  morvane::CheckConsts k;
  k.cidv = m.konst("CIDV");
  k.ncidv = m.konst("NCIDV");
  k.max_rsp_data_len = m.konst("MaxRspDataLen");
  k.nack = m.konst("NACK");
  k.lpc_sys_reset = m.konst("LpcSysReset");
  k.lpc_get_burn_status = m.konst("LpcGetBurnStatus");
  k.lpc_efuse_read = m.konst("LpcEFuseRead");
  // The eFuse cell length comes from the Veskor entry in the globals, not from a module constant
  // like the others.
  k.efuse_len = pc::to_i64_sat(m.g.attr("Veskor", "EFuseReadRspCellLen"));

  PyCheck env(m, self);
  morvane::RspFields r;
  r.command = pc::to_i64_sat(self.attr("Command"));
  r.sequence = pc::to_i64_sat(self.attr("Sequence"));
  r.cid = pc::to_i64_sat(self.attr("CID"));
  r.ncid = pc::to_i64_sat(self.attr("NCID"));
  r.status = pc::to_i64_sat(self.attr("Status"));
  r.lenth = pc::to_i64_sat(self.attr("Lenth"));
  py::object data = self.attr("Data");
  std::unique_ptr<pc::Bytes> view;
  // Data that is neither None nor a buffer is passed on as absent (has_data false) rather than
  // raising here.
  if (!data.is_none()) {
    if (PyObject_CheckBuffer(data.ptr())) {
      view = std::make_unique<pc::Bytes>(data);
      r.has_data = true;
      r.data = view->data();
      r.data_len = view->size();
    }
  }
  const morvane::CheckResult res = morvane::check_rsp(env, r, pc::to_i64_sat(cmd.attr("Command")),
                                                      pc::to_i64_sat(cmd.attr("Sequence")), k);
  // Maps each check outcome to a named code. A NACK returns the global NACK value. It updates
  // NackErrorCode only when check_rsp set a code; otherwise the 0 from Reset remains.
  switch (res.check) {
    case morvane::Check::Ok: return py::int_(0);
    case morvane::Check::Nack:
      if (res.nack_code_set) self.attr("NackErrorCode") = py::int_(res.nack_code);
      return m.g.get("NACK");
    case morvane::Check::CrcCheckError: return m.code("CrcCheckError");
    case morvane::Check::CommandMissMatchErr: return m.code("CommandMissMatchErr");
    case morvane::Check::SequenceCheckError: return m.code("SequenceCheckError");
    case morvane::Check::CommandIDError: return m.code("CommandIDError");
    case morvane::Check::RspDataLenErr: return m.code("RspDataLenErr");
    case morvane::Check::EFuseCellFailed: return env.efuse_code;
  }
  // Reached only for a Check value not listed above; such a value counts as success.
  return py::int_(0);
}

// LPCRsp holds one received response. RecvRsp fills it through PyResponse, and CheckRsp then
// validates it against the command that was sent.
void bind_rsp(py::module_& mod, const Context& m) {
  py::object cls = pc::make_class(mod, "LPCRsp");
  pc::add_method(cls, "__init__", [](py::object self, py::object parent) {
    self.attr("ModName") = parent.attr("ModName");
  }, py::arg("self"), py::arg("parent"));
  pc::add_method(cls, "Reset", [](py::object self) { rsp_reset(self); });
  pc::add_method(cls, "UnpackFix", [](py::object self, py::object msg) {
    pc::Bytes b(msg);
    unpack_fix(self, b.data(), b.size());
  }, py::arg("self"), py::arg("MsgFix"));
  pc::add_method(cls, "UnpackData", [](py::object self, py::object msg) { self.attr("Data") = msg; },
                 py::arg("self"), py::arg("MsgData"));
  pc::add_method(cls, "UnpackFCS", [](py::object self, py::object msg) {
    pc::Bytes b(msg);
    unpack_fcs(self, b.data(), b.size());
  }, py::arg("self"), py::arg("FCSData"));
  // The Warn line is logged on every call. For any command other than LpcSysReset nothing is read
  // and None is returned; otherwise the result of fix_sys_reset_len is returned.
  pc::add_method(cls, "FixSysResetRspLen", [m](py::object self, py::object lenth, py::object ser,
                                               py::object cmd) -> py::object {
    m.log(self.attr("ModName"), Level::Warn, "FixSysResetRspLen, start");
    if (!pc::py_equal(cmd.attr("Command"), m.g.get("LpcSysReset"))) return py::none();
    PyResponse h(m, self, ser);
    return py::int_(morvane::fix_sys_reset_len(h, pc::to_i64_sat(lenth), recv_consts(m)));
  }, py::arg("self"), py::arg("Lenth"), py::arg("ser"), py::arg("Cmd"));
  pc::add_method(cls, "RecvRsp", [m](py::object self, py::object ser, py::object cmd) {
    return rsp_recv(m, self, ser, cmd);
  }, py::arg("self"), py::arg("ser"), py::arg("Cmd"));
  pc::add_method(cls, "RspBytes", [](py::object self) { return to_bytes(rsp_bytes(self)); });
  pc::add_method(cls, "IsLikelyResetRsp", [m](py::object self) { return is_likely_reset(m, self); });
  // The Cmd argument is accepted for the Python signature but not used.
  pc::add_method(cls, "CheckCrc", [m](py::object self, py::object) { return check_crc(m, self); },
                 py::arg("self"), py::arg("Cmd"));
  pc::add_method(cls, "CheckRsp", [m](py::object self, py::object cmd) { return rsp_check(m, self, cmd); },
                 py::arg("self"), py::arg("Cmd"));
  pc::add_method(cls, "Dump", [m](py::object self) { rsp_dump(m, self); });
}

// ---------------------------------------------------------------------------------------------
// Exchange record

void bind_info(py::module_& mod, const Context& m) {
  // LPCInfo is the per-exchange record that PyExchange updates. It holds CurCmdSequence, which
  // advance_sequence wraps at 0xFF, and DldStatus, which take_dld_status writes. Dump logs only
  // its heading.
  py::object cls = pc::make_class(mod, "LPCInfo");
  pc::add_method(cls, "__init__", [](py::object self, py::object parent) {
    self.attr("ModName") = parent.attr("ModName");
    self.attr("CurCmdSequence") = 0;
    self.attr("DldStatus") = 0;
  }, py::arg("self"), py::arg("parent"));
  pc::add_method(cls, "Reset", [](py::object self) {
    self.attr("CurCmdSequence") = 0;
    self.attr("DldStatus") = 0;
  });
  pc::add_method(cls, "Dump", [m](py::object self) {
    m.log(self.attr("ModName"), Level::Log, "LPCInfo Dump:");
  });
}

}  // namespace morvane_py
