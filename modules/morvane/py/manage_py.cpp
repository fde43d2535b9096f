// LPCManage: the per-line LPC operations manager (link sync, retrying exchange, line operations).
#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include <pycommon/files.hpp>

#include "zcommon/time_scale.hpp"
#include "morvane/manage.hpp"
#include "morvane_py.hpp"

namespace py = pybind11;
namespace pc = pycommon;
using morvane::Level;

namespace morvane_py {

namespace {

// Each memory-write command carries at most this many bytes. writable_span also uses it to size
// the largest file accepted.
constexpr std::int64_t kMemWriteChunk = 128;  // bytes of one memory-write command

// Results are judged only by comparison with 0: any value not equal to 0 is treated as a failure
// code.
bool nonzero(py::handle v) { return !pc::equals_int(v, 0); }

// The command, response and exchange-record objects of one exchange, created together by fresh.
struct Frames {
  py::object cmd, rsp, info;
};

// The start of every LPC command: fresh frames, each reset, then the port flushed.
Frames fresh(const Context& m, py::handle self, py::handle args) {
  // Each object gets self as parent, so it copies self's ModName. Reset is needed because __init__
  // sets nothing else. Because info is new each time, CurCmdSequence restarts at 0 for every
  // command.
  Frames f{pycommon::call_object(m.g.get("LPCCmd"), self), pycommon::call_object(m.g.get("LPCRsp"), self), pycommon::call_object(m.g.get("LPCInfo"), self)};
  pycommon::call_method(f.cmd, "Reset");
  pycommon::call_method(f.rsp, "Reset");
  pycommon::call_method(f.info, "Reset");
  pycommon::call_method(args.attr("ser"), "flush");
  return f;
}

// Lenth is the length of the serialised cell, so a write cell's Lenth covers both its u32 fields
// and its data bytes.
void set_payload(const Frames& f, py::handle command, py::handle cell) {
  f.cmd.attr("Command") = command;
  py::object data = pycommon::call_method(cell, "to_bytes");
  f.cmd.attr("Data") = data;
  f.cmd.attr("Lenth") = py::int_(py::len(data));
}

// The exchange of a prepared command, and the dump of the frames after a failure.
py::object exchange(const Context& m, py::handle self, py::handle args, const Frames& f) {
  // MsgProcess is looked up on self, so a Python override of it takes part here. The three frames
  // are dumped only when it returns a nonzero result.
  py::object ret = pycommon::call_method(self, "MsgProcess", args.attr("ser"), f.cmd, f.rsp, f.info);
  if (nonzero(ret)) pycommon::call_object(m.g.get("DumpAll"), self.attr("ModName"), f.cmd, f.rsp, f.info);
  return ret;
}

void logf(const Context& m, py::handle self, Level l, const char* format, const py::tuple& args) {
  m.log_obj(self.attr("ModName"), l, pc::format_tuple(format, args));
}

// pc::read_input_up_to, with a file that opens but cannot be read (a file of /proc such as
// /proc/self/mem, an I/O error) as one error line and false, never an OSError out of the
// operation: `unreadable` formats the path and the cause.
bool read_input_named(const Context& m, py::handle self, py::handle path, std::uint64_t limit, const char* unreadable,
                      pc::InputBytes& in) {
  // Only OSError is turned into a result; other exceptions propagate. The unreadable format takes
  // two values, the path and the error's strerror, and false tells the caller to return
  // FileNotExistErr.
  pycommon::NotedError e = pc::python_error([&] { in = pc::read_input_up_to(path, limit); }, PyExc_OSError);
  if (!e) return true;
  logf(m, self, Level::Error, unreadable, py::make_tuple(path, e->value().attr("strerror")));
  return false;
}

// Writes an output file so that it replaces the named file: FileNotExistErr with one error line
// naming it when it cannot be written (a folder at the name, a missing or read-only folder), else
// the result `body` gives.
py::object write_result_file(const Context& m, py::handle self, py::handle name,
                             const std::function<py::object(int fd)>& body) {
  // ret starts at 0 and is replaced by whatever body returns. Failures the body reports are passed
  // through. Only a failure of pc::write_output itself becomes FileNotExistErr.
  py::object ret = py::int_(0);
  if (!pc::write_output(name, [&](int fd) { ret = body(fd); })) {
    logf(m, self, Level::Error, "result file %s cannot be written.", py::make_tuple(name));
    return m.code("FileNotExistErr");
  }
  return ret;
}

// ---------------------------------------------------------------------------------------------
// The retrying exchange

class PyExchange final : public morvane::ExchangeIo {
 public:
  // Gives morvane::msg_process the retry loop's steps. Each step calls a Python method on the
  // frame objects (Send, RecvRsp, CheckRsp, Reset, UpdateSequece, DumpFix), so overrides of those
  // methods take effect. The handles are borrowed for a single MsgProcess call.
  PyExchange(const Context& m, py::handle self, py::handle ser, py::handle cmd, py::handle rsp, py::handle info)
      : m(m), self(self), ser(ser), cmd(cmd), rsp(rsp), info(info) {}
  bool trace_cmd() override { return m.sw_true("TraceCmdFlag"); }
  void log(Level l, const std::string& s) override { m.log(self.attr("ModName"), l, s); }
  void sleep(double s) override { m.sleep(s); }
  void cmd_dump_fix() override { pycommon::call_method(cmd, "DumpFix"); }
  void rsp_reset() override { pycommon::call_method(rsp, "Reset"); }
  void flush_input() override { pycommon::call_method(ser, "flushInput"); }
  void set_err_count(int n) override { cmd.attr("ErrCount") = py::int_(n); }
  void update_sequence() override { pycommon::call_method(cmd, "UpdateSequece", info); }
  void send() override { pycommon::call_method(cmd, "Send", ser); }
  std::int64_t recv() override { return pc::to_i64_sat(pycommon::call_method(rsp, "RecvRsp", ser, cmd)); }
  std::int64_t readfixlen() override { return pc::to_i64_sat(rsp.attr("readfixlen")); }
  std::int64_t check() override { return pc::to_i64_sat(pycommon::call_method(rsp, "CheckRsp", cmd)); }
  // A NACK counts as retryable only when NackErrorCode equals CrcCheckError, CommandIDError or
  // LenCrcCheckError.
  bool nack_retried() override {
    py::object code = rsp.attr("NackErrorCode");
    for (const char* n : {"CrcCheckError", "CommandIDError", "LenCrcCheckError"})
      if (pc::py_equal(code, m.code(n))) return true;
    return false;
  }
  std::int64_t nack_code() override { return pc::to_i64_sat(rsp.attr("NackErrorCode")); }
  bool is_burn_status() override { return pc::py_equal(cmd.attr("Command"), m.g.get("LpcGetBurnStatus")); }
  bool is_block_read() override { return pc::py_equal(cmd.attr("Command"), m.g.get("LpcFlhBlkRead")); }
  void take_dld_status() override {
    // The check has made sure of four data bytes; only those that arrived are looked at.
    pc::Bytes b(rsp.attr("Data"));
    std::uint32_t v = 0;
    // Builds a little-endian value from up to four bytes, so Data 01 02 gives 0x0201. Missing high
    // bytes stay 0.
    for (std::size_t i = 0; i < 4 && i < b.size(); ++i) v |= static_cast<std::uint32_t>(b.data()[i]) << (8 * i);
    info.attr("DldStatus") = py::int_(v);
  }
  void advance_sequence() override {
    py::object seq = info.attr("CurCmdSequence");
    // The sequence wraps at one byte: 255 becomes 0.
    info.attr("CurCmdSequence") = (seq + py::int_(1)) & py::int_(0xFF);
  }
  std::int64_t nack() override { return m.konst("NACK"); }
  std::int64_t msg_max_cnt_err() override { return m.code_value("MsgMaxCntErr"); }

 private:
  const Context& m;
  py::handle self, ser, cmd, rsp, info;
};

// ---------------------------------------------------------------------------------------------
// Link synchronisation

class PySync final : public morvane::SyncIo {
 public:
  // ModName is read once and kept as an owned object. Every log and trace call then uses that
  // name, even if self's ModName changes later.
  PySync(const Context& m, py::handle self, py::handle ser) : m_(m), name_(self.attr("ModName")), port_(ser) {}
  mcore::Port& port() override { return port_; }
  void log(Level l, const std::string& s) override { m_.log(name_, l, s); }
  void trace(const std::string& s) override { pycommon::call_object(m_.g.get("trace"), name_, s); }
  void trace_time() override { m_.trace_time(name_); }
  // Preamble tracing is on only when TracePreambleDisable equals 0.
  bool preamble_trace() override { return m_.sw_eq("TracePreambleDisable", 0); }
  bool trace_send() override { return m_.sw_true("TraceSendData"); }
  bool trace_rsp() override { return m_.sw_true("TraceRspData"); }
  void sleep(double s) override { m_.sleep(s); }

 private:
  const Context& m_;
  py::object name_;
  pc::PyPort port_;
};

// The error budget starts from max_preamble_cnt, which is 16 from __init__ unless SetLPCPara
// replaced it. It drops to 4 when GetSyncStat already returns 1.
py::object sync_handler(const Context& m, py::handle self, py::handle ser) {
  std::int64_t max_err = pc::to_i64_sat(self.attr("max_preamble_cnt"));
  if (pc::equals_int(pycommon::call_method(self, "GetSyncStat"), 1)) max_err = 4;  // a line already in sync tries less
  PySync io(m, self, ser);
  return morvane::sync_link(io, max_err) ? py::int_(0) : m.code("PreambleNoRspErr");
}

// SetSyncStat records 1 after a zero result and 0 after any other. A KeyboardInterrupt is
// absorbed, marks the line out of sync and returns DownloadBreakError. Every other Python
// exception is re-raised.
py::object sync_process(const Context& m, py::handle self, py::handle args) {
  try {
    pycommon::call_method(self, "SetLPCPara", args);
    py::object ret = pycommon::call_method(self, "LPCSyncProcessHandler", args.attr("ser"));
    pycommon::call_method(self, "SetSyncStat", py::int_(nonzero(ret) ? 0 : 1));
    return ret;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyboardInterrupt)) throw;
  }
  pycommon::call_method(self, "SetSyncStat", py::int_(0));
  m.log(self.attr("ModName"), Level::Error, "LPCSyncProcess no response");
  return m.code("DownloadBreakError");
}

// ---------------------------------------------------------------------------------------------
// Erase

py::object erase_step(const Context& m, py::handle self, py::handle args, py::handle step) {
  // One LpcFlashErase exchange for the step cell's address and length, logged before, and after
  // with either fail or success.
  py::object addr = step.attr("EraseAddr");
  py::object len = step.attr("EraseLen");
  logf(m, self, Level::Log, "Erase start, mem addr:0x%x, mem len:0x%x ", py::make_tuple(addr, len));
  Frames f = fresh(m, self, args);
  py::object cell = pycommon::call_object(m.g.get("LPCMemEraseCell"));
  pycommon::call_method(cell, "Assign", addr, len);
  set_payload(f, m.g.get("LpcFlashErase"), cell);
  py::object ret = exchange(m, self, args, f);
  if (nonzero(ret)) {
    logf(m, self, Level::Log, "Erase fail, mem addr:0x%x, mem len:0x%x ", py::make_tuple(addr, len));
    return ret;
  }
  logf(m, self, Level::Log, "Erase success, mem addr:0x%x, mem len:0x%x ", py::make_tuple(addr, len));
  return py::int_(0);
}

// The erase's host: each step goes through LPCFlashEraseStep with one reused step cell.
class PyErase final : public morvane::EraseIo {
 public:
  PyErase(const Context& m, py::handle self, py::handle args)
      : m_(m), self_(self), args_(args), step_(pycommon::call_object(m.g.get("LPCMemEraseCell"))), addr_(args.attr("memaddr")),
        len_(args.attr("memlen")), port_(args.attr("ser")) {}
  mcore::Port& port() override { return port_; }
  void log(Level l, const std::string& s) override { m_.log(self_.attr("ModName"), l, s); }
  bool erase(const morvane::EraseStep& s) override {
    py::tuple v = values(s);
    pycommon::call_method(step_, "Assign", v[0], v[1]);
    last_ = pycommon::call_method(self_, "LPCFlashEraseStep", args_, step_);
    return !nonzero(last_);
  }
  void refuse(const morvane::EraseStep& s) override {
    logf(m_, self_, Level::Error, "Erase error, invalid mem addr:0x%x, mem len:0x%x.", values(s));
    last_ = m_.code("CmdParaError");
  }
  void log_done() override {
    logf(m_, self_, Level::Log, "Erase OK, [0x%x, 0x%x]", py::make_tuple(args_.attr("memaddr"), args_.attr("memlen")));
  }
  // The result as the step returned it.
  py::object result() const { return last_; }

 private:
  py::tuple values(const morvane::EraseStep& s) const {
    // A step marked as_given passes the caller's original memaddr and memlen objects unchanged.
    // Other steps pass the computed address and length as new ints.
    if (s.as_given) return py::make_tuple(addr_, len_);
    return py::make_tuple(py::int_(s.addr), py::int_(s.len));
  }
  const Context& m_;
  py::handle self_, args_;
  py::object step_, addr_, len_;
  pc::PyPort port_;
  py::object last_ = py::int_(0);
};

// With no erasetype attribute the type is Absent. A value of 1 selects Whole and any other value
// selects Steps. The result returned is what the host recorded, not a value from
// morvane::flash_erase.
py::object flash_erase(const Context& m, py::handle self, py::handle args) {
  PyErase io(m, self, args);
  morvane::EraseType type = morvane::EraseType::Absent;
  if (py::hasattr(args, "erasetype"))
    type = pc::equals_int(args.attr("erasetype"), 1) ? morvane::EraseType::Whole : morvane::EraseType::Steps;
  const std::int64_t addr = pc::to_i64_sat(args.attr("memaddr"));
  const std::int64_t len = pc::to_i64_sat(args.attr("memlen"));
  morvane::flash_erase(io, type, addr, len);
  return io.result();
}

// ---------------------------------------------------------------------------------------------
// Memory write

py::object mem_write(const Context& m, py::handle self, py::handle args) {
  py::object mem_addr = args.attr("memaddr");
  py::object name = self.attr("ModName");
  py::object memwrf = args.attr("memwrf");
  logf(m, self, Level::Log, "Write start, mem addr:0x%x, file = %s.", py::make_tuple(mem_addr, memwrf));
  py::object data;
  // Data comes from wrdata when memwrf is None or the empty string, and otherwise from the named
  // file.
  if (memwrf.is_none() || pc::py_equal(memwrf, py::str(""))) {
    data = args.attr("wrdata");
    if (data.is_none()) {
      m.log(name, Level::Error, "Write error, no data source.");
      return m.code("CmdParaError");
    }
    logf(m, self, Level::Log, "Write start, mem addr:0x%x, data source from wrdata:", py::make_tuple(mem_addr));
    pycommon::call_object(m.g.get("DumpData"), name, mem_addr, data);
  } else {
    // A file longer than the memory the write may reach would be refused at a later chunk: it
    // is refused by its size, before it is read or anything is sent.
    const std::int64_t span = morvane::writable_span(pc::to_i64_sat(mem_addr), holes_of(m), kMemWriteChunk);
    pc::InputBytes in;
    // The read stops at span bytes, so an oversized file shows up as TooLarge below rather than
    // being read in full.
    if (!read_input_named(m, self, memwrf, static_cast<std::uint64_t>(span), "Write error, file %s cannot be read (%s).", in))
      return m.code("FileNotExistErr");
    data = in.data;
    // A missing file returns FileNotExistErr without an error line of its own.
    if (in.why == mcore::InputRefusal::Missing) return m.code("FileNotExistErr");
    if (in.why == mcore::InputRefusal::NotRegular) {
      logf(m, self, Level::Error, "Write error, file %s is not a regular file.", py::make_tuple(memwrf));
      return m.code("FileNotExistErr");
    }
    if (in.why == mcore::InputRefusal::TooLarge) {
      logf(m, self, Level::Error, "Write error, file %s holds 0x%x bytes, more than the 0x%x that mem addr:0x%x can take.",
           py::make_tuple(memwrf, py::int_(in.size), py::int_(span), mem_addr));
      return m.code("CmdParaError");
    }
    logf(m, self, Level::Log, "Write start, mem addr:0x%x, data source from file %s:", py::make_tuple(mem_addr, memwrf));
    if (data.is_none()) return m.code("FileNotExistErr");
  }
  const std::int64_t mem_len = static_cast<std::int64_t>(py::len(data));
  logf(m, self, Level::Log, "Write start, mem addr:0x%x, mem len:0x%x ", py::make_tuple(mem_addr, mem_len));
  py::object ret = py::int_(0);
  py::object addr = mem_addr;
  std::int64_t idx = 0;
  // idx and addr both advance by each chunk's length. The data slice and the target address
  // therefore stay in step, and a failure leaves earlier chunks written.
  for (const std::int64_t cur : morvane::chunk_lengths(mem_len, kMemWriteChunk)) {
    Frames f = fresh(m, self, args);
    // The slice works for bytes, bytearray or any other sequence. The new reference is taken over
    // by reinterpret_steal, and a NULL result re-raises the pending Python error.
    PyObject* slice = PySequence_GetSlice(data.ptr(), static_cast<Py_ssize_t>(idx), static_cast<Py_ssize_t>(idx + cur));
    if (!slice) throw py::error_already_set();
    py::object chunk = py::reinterpret_steal<py::object>(slice);
    // A chunk is refused only when both checks fail, so a chunk inside the test window passes even
    // if the ordinary address check rejects it.
    if (nonzero(rw_mem_addr_check(m, addr, py::int_(cur))) && nonzero(rw_mem_test_magic_check(m, addr, py::int_(cur)))) {
      logf(m, self, Level::Error, "Write error, invalid mem addr:0x%x, mem len:0x%x.", py::make_tuple(addr, cur));
      ret = m.code("CmdParaError");
      break;
    }
    py::object cell = pycommon::call_object(m.g.get("LPCMemWrCell"));
    pycommon::call_method(cell, "Assign", addr, cur);
    pycommon::call_method(cell, "AssignWrData", chunk);
    set_payload(f, m.g.get("LpcMemWrite"), cell);
    ret = exchange(m, self, args, f);
    if (nonzero(ret)) break;
    logf(m, self, Level::Log, "write success, mem addr:0x%x, mem len:0x%x ", py::make_tuple(addr, cur));
    pycommon::call_object(m.g.get("DumpData"), name, addr, chunk);
    // addr advances with Python addition, so it keeps the type of memaddr.
    addr = addr + py::int_(cur);
    idx += cur;
  }
  return ret;
}

// ---------------------------------------------------------------------------------------------
// Memory read

py::object hex_of(py::handle v) {
  // Returns the same text as Python's hex(), e.g. 255 gives '0xff'. Any failure is raised as the
  // pending Python error.
  PyObject* r = PyNumber_ToBase(v.ptr(), 16);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// The name fields when they have their usual types (int, text, ints within 64 bits).
struct NameFields {
  // plain is set only when LineId, memaddr and memlen are exact ints within int64 and memrbf is an
  // exact str. memaddr and memlen must also not equal INT64_MIN. Subclasses such as bool fail the
  // exact checks.
  bool plain = false;
  std::int64_t line = 0, addr = 0, len = 0;
  std::string memrbf;
};

NameFields name_fields(py::handle args) {
  NameFields n;
  py::object line = args.attr("LineId"), memrbf = args.attr("memrbf");
  py::object addr = args.attr("memaddr"), len = args.attr("memlen");
  if (!PyLong_CheckExact(line.ptr()) || !PyUnicode_CheckExact(memrbf.ptr()) || !PyLong_CheckExact(addr.ptr()) ||
      !PyLong_CheckExact(len.ptr()))
    return n;
  int o1 = 0, o2 = 0, o3 = 0;
  n.line = pc::to_i64_sat(line, &o1);
  n.addr = pc::to_i64_sat(addr, &o2);
  n.len = pc::to_i64_sat(len, &o3);
  n.memrbf = memrbf.cast<std::string>();
  n.plain = !(o1 || o2 || o3 || n.addr == INT64_MIN || n.len == INT64_MIN);
  return n;
}

// Plain fields get their name from morvane::memrbf_name. For other types, memrbf itself is the
// name unless it equals "memrbf". In that case the name is built as, for example,
// "Thread2_memrbf_0x1000_0x20.bin" for LineId 2, address 0x1000 and length 0x20.
py::object read_file_name(const Context&, py::handle args) {
  const NameFields nf = name_fields(args);
  if (nf.plain) return py::str(morvane::memrbf_name(nf.line, nf.memrbf, nf.addr, nf.len));
  // Other types: Python's formatting, with the fallback name when it fails.
  py::object line = args.attr("LineId");
  py::object memrbf = args.attr("memrbf");
  py::object name = memrbf;
  if (pc::py_equal(memrbf, py::str("memrbf"))) {
    const bool failed = pc::python_error([&] {
      name = pc::format_tuple("Thread%d_%s_%s_%s.bin", py::make_tuple(line, memrbf, hex_of(args.attr("memaddr")),
                                                          hex_of(args.attr("memlen"))));
    }, PyExc_Exception).has_value();
    // If hex or the formatting fails, the address and length are left out: "Thread2_memrbf.bin".
    if (failed) name = pc::format_tuple("Thread%d_%s.bin", py::make_tuple(line, memrbf));
  }
  // A falsy name, such as an empty memrbf, is replaced by "Thread<LineId>_memrbf".
  if (!pc::truthy(name)) name = pc::format_tuple("Thread%d_%s", py::make_tuple(line, "memrbf"));
  return name;
}

// For non-plain fields the name has no Thread prefix: LineId 2, memrbf "x", address 0x10 and
// length 0x4 give "2x_0x10_0x4.bin". If formatting fails the name is just "2x".
py::object test_file_name(py::handle args) {
  const NameFields nf = name_fields(args);
  if (nf.plain) return py::str(morvane::memrbf_test_name(nf.line, nf.memrbf, nf.addr, nf.len));
  py::object line = args.attr("LineId");
  py::object memrbf = args.attr("memrbf");
  py::object name;
  const bool failed = pc::python_error([&] {
    name = pc::format_tuple("%d%s_%s_%s.bin", py::make_tuple(line, memrbf, hex_of(args.attr("memaddr")), hex_of(args.attr("memlen"))));
  }, PyExc_Exception).has_value();
  if (failed) return pc::format_tuple("%d%s", py::make_tuple(line, memrbf));
  return name;
}

struct ReadKind {
  // The error format takes the address and the chunk length.
  const char* error;  // refusal line
  bool block;
};

// An answer that came whole by the frame's checks but not as the read asked: the line in the
// log, the exchange dumped, RspDataLenErr.
py::object answer_refused(const Context& m, py::handle name, const Frames& fr, const std::string& why) {
  m.log(name, Level::Error, why);
  pycommon::call_object(m.g.get("DumpAll"), name, fr.cmd, fr.rsp, fr.info);
  return m.code("RspDataLenErr");
}

// The chunked read and the block read share their loop.
py::object read_loop(const Context& m, py::handle self, py::handle args, int fd, const ReadKind& kind) {
  py::object name = self.attr("ModName");
  py::object ret = py::int_(0);
  py::object addr = args.attr("memaddr");
  const std::int64_t step = kind.block ? static_cast<std::int64_t>(m.ksize("MaxRspFlhBlkRdDataLen")) : 240;
  std::int64_t idx = 0, cnt = 0;
  // memlen is re-read on every turn. With memlen 500 and a step of 240, the chunks are 240, 240
  // and 20.
  while (idx < pc::to_i64_sat(args.attr("memlen"))) {
    const std::int64_t mem_len = pc::to_i64_sat(args.attr("memlen"));
    const std::int64_t cur = idx + step < mem_len ? step : mem_len - idx;
    Frames fr = fresh(m, self, args);
    // Only the ordinary address check applies here; test-window reads are routed elsewhere by
    // mem_read.
    if (nonzero(rw_mem_addr_check(m, addr, py::int_(cur)))) {
      logf(m, self, Level::Error, kind.error, py::make_tuple(addr, cur));
      ret = m.code("CmdParaError");
      break;
    }
    py::object cell;
    // A block read sends only the address, because the cell fixes RdLen at 1. The answer is then
    // measured against the full step rather than against cur.
    if (kind.block) {
      cell = pycommon::call_object(m.g.get("LPCFlhBlkRdCell"));
      pycommon::call_method(cell, "Assign", addr);
      set_payload(fr, m.g.get("LpcFlhBlkRead"), cell);
    } else {
      cell = pycommon::call_object(m.g.get("LPCMemRdCell"));
      pycommon::call_method(cell, "Assign", addr, cur);
      set_payload(fr, m.g.get("LpcMemRead"), cell);
    }
    ret = exchange(m, self, args, fr);
    if (nonzero(ret)) break;
    py::object data = fr.rsp.attr("Data");
    // An answer of another length than asked for (a block's: a status other than the
    // acknowledgement) would shift the rest of the file: the read fails there, the file keeping
    // what came before it, as after a failed exchange.
    const std::size_t got = static_cast<std::size_t>(py::len(data));
    const std::string bad =
        kind.block ? morvane::block_read_error(pc::to_i64_sat(fr.rsp.attr("Status")), m.konst("LPCStatus"), got,
                                               static_cast<std::size_t>(step))
                   : morvane::read_chunk_len_error(cur, got);
    if (!bad.empty()) {
      ret = answer_refused(m, name, fr, bad);
      break;
    }
    // With raw tracing off, a chunked read logs progress only when cnt is a multiple of 1024 or on
    // the last chunk. Block reads log every chunk.
    const bool raw = m.sw_eq("TraceCfgRawData", 1);
    if (raw) logf(m, self, Level::Log, "Rsp.Data Type %s:", py::make_tuple(data));
    // Each chunk is written before DumpData, so a later failure leaves the file holding the chunks
    // that came before it.
    pc::write_fd(fd, data);
    if (kind.block) {
      logf(m, self, Level::Log, "FlhBlk64KRead success, mem addr:0x%x, mem len:0x%x ", py::make_tuple(addr, py::len(data)));
    } else if (raw) {
      logf(m, self, Level::Log, "read success, mem addr:0x%x, mem len:0x%x ", py::make_tuple(addr, py::len(data)));
    } else if (cnt % 1024 == 0 || idx + cur >= mem_len) {
      logf(m, self, Level::Log, "read success, mem addr:0x%x, Cnt:0x%x ", py::make_tuple(addr, cnt));
    }
    pycommon::call_object(m.g.get("DumpData"), name, addr, data);
    addr = addr + py::int_(cur);
    idx += cur;
    ++cnt;
  }
  return ret;
}

py::object mem_read(const Context& m, py::handle self, py::handle args) {
  // The block read is used only when flhstep64k equals 1 and agbaud is at least 921600. A slower
  // baud logs a warning and falls through to the chunked read.
  if (py::hasattr(args, "flhstep64k") && pc::equals_int(args.attr("flhstep64k"), 1)) {
    py::object agbaud = args.attr("agbaud");
    if (pc::py_compare(agbaud, py::int_(921600), Py_GE))
      return pycommon::call_method(self, "LPCFlhBlk64KRd", args);
    logf(m, self, Level::Warn, "FlhBlk64KRead not allowed as agbuad(%d) too slow, pass to normal read ",
         py::make_tuple(agbaud));
  }
  logf(m, self, Level::Log, "Read start, mem addr:0x%x, mem len:0x%x ",
       py::make_tuple(args.attr("memaddr"), args.attr("memlen")));
  // The result file named by read_file_name is written through write_result_file, so even a failed
  // or delegated read leaves a file under that name.
  return write_result_file(m, self, read_file_name(m, args), [&](int fd) -> py::object {
    // The test window hands over to its own read and file; this one stays empty.
    if (!nonzero(rw_mem_test_magic_check(m, args.attr("memaddr"), args.attr("memlen"))))
      return pycommon::call_method(self, "LPCMemRdFlashTest", args);
    return read_loop(m, self, args, fd, {"Read error, invalid mem addr:0x%x, mem len:0x%x.", false});
  });
}

py::object block_read(const Context& m, py::handle self, py::handle args) {
  logf(m, self, Level::Log, "FlhBlk64KRead start, mem addr:0x%x, mem len:0x%x ",
       py::make_tuple(args.attr("memaddr"), args.attr("memlen")));
  return write_result_file(m, self, read_file_name(m, args), [&](int fd) -> py::object {
    return read_loop(m, self, args, fd, {"FlhBlk64KRead error, invalid mem addr:0x%x, mem len:0x%x.", true});
  });
}

// Reads the whole requested length in a single LpcMemRead exchange, into a file named by
// test_file_name.
py::object test_window_read(const Context& m, py::handle self, py::handle args) {
  py::object addr = args.attr("memaddr");
  py::object len = args.attr("memlen");
  logf(m, self, Level::Log, "Read start, mem addr:0x%x, mem len:0x%x ", py::make_tuple(addr, len));
  return write_result_file(m, self, test_file_name(args), [&](int fd) -> py::object {
    Frames fr = fresh(m, self, args);
    if (nonzero(rw_mem_test_magic_check(m, addr, len))) {
      // Outside the window, negative, or past 2^32: the 32-bit fields would wrap.
      logf(m, self, Level::Error, "Read error, invalid mem addr:0x%x, mem len:0x%x.", py::make_tuple(addr, len));
      return m.code("CmdParaError");
    }
    py::object cell = pycommon::call_object(m.g.get("LPCMemRdCell"));
    pycommon::call_method(cell, "Assign", addr, len);
    set_payload(fr, m.g.get("LpcMemRead"), cell);
    py::object ret = exchange(m, self, args, fr);
    if (!nonzero(ret)) {
      py::object data = fr.rsp.attr("Data");
      // window_read_len_error returns an empty string when the answer's length suits the request.
      // Any other text is logged and the read is refused with RspDataLenErr.
      const std::string bad = morvane::window_read_len_error(pc::to_i64_sat(len), static_cast<std::size_t>(py::len(data)));
      if (!bad.empty()) return answer_refused(m, self.attr("ModName"), fr, bad);
      if (m.sw_eq("TraceCfgRawData", 1)) logf(m, self, Level::Log, "Rsp.Data Type %s:", py::make_tuple(data));
      pc::write_fd(fd, data);
      logf(m, self, Level::Log, "read success, mem addr:0x%x, mem len:0x%x ", py::make_tuple(addr, py::len(data)));
      pycommon::call_object(m.g.get("DumpData"), self.attr("ModName"), addr, data);
    }
    return ret;
  });
}

// ---------------------------------------------------------------------------------------------
// eFuse

py::object efuse_read(const Context& m, py::handle self, py::handle args) {
  // The read exchange runs before any file is touched, so a failed read leaves an earlier result
  // file in place.
  Frames f = fresh(m, self, args);
  py::object cell = pycommon::call_object(m.g.attr("Veskor", "LPCEFuseReadCell"));
  set_payload(f, m.g.get("LpcEFuseRead"), cell);
  py::object ret = exchange(m, self, args, f);
  if (nonzero(ret)) return ret;
  // For example, LineId 3 and efuserbf "ef.bin" give "line3_ef.bin".
  py::object name = pc::format_tuple("line%d_%s", py::make_tuple(args.attr("LineId"), args.attr("efuserbf")));
  // The file replaces the old one only once the cell has given its bytes.
  ret = write_result_file(m, self, name, [&](int fd) -> py::object {
    py::object rw = pycommon::call_object(m.g.attr("Veskor", "LPCEFuseRWCell"), self);
    pycommon::call_method(rw, "from_bytes", f.rsp.attr("Data"));
    pycommon::call_method(rw, "DumpValue");
    pc::write_fd(fd, pycommon::call_method(rw, "to_bytes"));
    return py::int_(0);
  });
  if (nonzero(ret)) return ret;
  logf(m, self, Level::Log, "LPCEFuseRead  efuserbf(%s) success", py::make_tuple(name));
  return py::int_(0);
}

// Reads and parses an eFuse content file into `cell`: 0, FileNotExistErr or FileCheckErr.
py::object load_efuse_file(const Context& m, py::handle self, py::handle cell, py::handle path, const char* missing,
                           const char* not_regular, const char* unreadable, const char* refused) {
  // The content has one length: a longer file is refused by its size, never read.
  const std::uint64_t length = pc::to_u64(m.g.attr("Veskor", "EFuseReadRspCellLen"), UINT64_MAX, "EFuseReadRspCellLen");
  pc::InputBytes in;
  if (!read_input_named(m, self, path, length, unreadable, in)) return m.code("FileNotExistErr");
  if (in.why == mcore::InputRefusal::Missing || in.why == mcore::InputRefusal::NotRegular) {
    logf(m, self, Level::Error, in.why == mcore::InputRefusal::Missing ? missing : not_regular, py::make_tuple(path));
    return m.code("FileNotExistErr");
  }
  if (in.why == mcore::InputRefusal::TooLarge) {
    logf(m, self, Level::Error, refused, py::make_tuple(path));
    return m.code("FileCheckErr");
  }
  if (in.data.is_none()) return m.code("FileNotExistErr");
  // Any Exception raised by from_bytes is turned into the refused line and FileCheckErr.
  if (pc::python_error([&] { pycommon::call_method(cell, "from_bytes", in.data); }, PyExc_Exception)) {
    logf(m, self, Level::Error, refused, py::make_tuple(path));
    return m.code("FileCheckErr");
  }
  return py::int_(0);
}

// The port's timeout is saved by the guard and raised to the scaled kEFuseBurnReadTimeout for the
// burn. Each return path restores it explicitly. MsgProcess is called directly here, so the
// timeout is restored before DumpAll runs.
py::object efuse_burn(const Context& m, py::handle self, py::handle args) {
  Frames f = fresh(m, self, args);
  py::object ser = args.attr("ser");
  pc::PyPort port(ser);
  mcore::TimeoutGuard guard(port);
  port.setTimeout(zcommon::scaledSeconds(morvane::kEFuseBurnReadTimeout));
  py::object cell = pycommon::call_object(m.g.attr("Veskor", "LPCEFuseRWCell"), self);
  py::object path = args.attr("efusebin");
  py::object r = load_efuse_file(m, self, cell, path, "LPCEFuseBurn  efusebin(%s) does not exist, burn fail. ",
                                 "LPCEFuseBurn  efusebin(%s) is not a regular file, burn fail. ",
                                 "LPCEFuseBurn  efusebin(%s) cannot be read (%s), burn fail. ",
                                 "LPCEFuseBurn EFuseBurnCell get data failed from efusebin(%s). ");
  if (nonzero(r)) {
    guard.restore();
    return r;
  }
  pycommon::call_method(cell, "DumpValue");
  set_payload(f, m.g.get("LpcEFuseBurn"), cell);
  py::object ret = pycommon::call_method(self, "MsgProcess", ser, f.cmd, f.rsp, f.info);
  if (nonzero(ret)) {
    guard.restore();
    pycommon::call_object(m.g.get("DumpAll"), self.attr("ModName"), f.cmd, f.rsp, f.info);
    return ret;
  }
  guard.restore();
  m.log(self.attr("ModName"), Level::Log, "LPCEFuseBurn  success");
  return py::int_(0);
}

// Parses the eFuse file and dumps its values without any exchange with the device.
py::object efuse_dump_file(const Context& m, py::handle self, py::handle args) {
  py::object cell = pycommon::call_object(m.g.attr("Veskor", "LPCEFuseRWCell"), self);
  py::object r = load_efuse_file(m, self, cell, args.attr("efusebin"),
                                 "LPCEFuseBurnDumpFile efusebin(%s) does not exist, dump fail. ",
                                 "LPCEFuseBurnDumpFile efusebin(%s) is not a regular file, dump fail. ",
                                 "LPCEFuseBurnDumpFile efusebin(%s) cannot be read (%s), dump fail. ",
                                 "LPCEFuseBurnDumpFile efusebin(%s) except. ");
  if (nonzero(r)) return r;
  pycommon::call_method(cell, "DumpValue");
  m.log(self.attr("ModName"), Level::Log, "LPCEFuseBurnDumpFile  success");
  return py::int_(0);
}

// ---------------------------------------------------------------------------------------------
// Burn trigger, burn status, reset

py::object burn_one(const Context& m, py::handle self, py::handle args) {
  Frames f = fresh(m, self, args);
  py::object cell = pycommon::call_object(m.g.get("LPCBurnOneCell"));
  pycommon::call_method(cell, "Assign", args.attr("imgid"));
  set_payload(f, m.g.get("LpcBurnOne"), cell);
  m.log(self.attr("ModName"), Level::Log, "LPCBurnOneTrig start       \t\t\t******");
  py::object ret = exchange(m, self, args, f);
  // A nonzero result is returned as it stands; success returns a new int 0.
  return nonzero(ret) ? ret : py::int_(0);
}

// The command carries no payload: Reset leaves Data None and Lenth 0. A nonzero DldStatus, written
// by take_dld_status during the exchange, is returned as the result, so success and status share
// one return value.
py::object burn_status(const Context& m, py::handle self, py::handle args) {
  Frames f = fresh(m, self, args);
  f.cmd.attr("Command") = m.g.get("LpcGetBurnStatus");
  py::object ret = exchange(m, self, args, f);
  if (nonzero(ret)) return ret;
  py::object st = f.info.attr("DldStatus");
  return nonzero(st) ? st : py::int_(0);
}

// LpcSysReset also has no payload. The reader uses its command value to apply the reset-specific
// lengths taken from recv_consts.
py::object sys_reset(const Context& m, py::handle self, py::handle args) {
  Frames f = fresh(m, self, args);
  f.cmd.attr("Command") = m.g.get("LpcSysReset");
  py::object ret = exchange(m, self, args, f);
  return nonzero(ret) ? ret : py::int_(0);
}

}  // namespace

// LPCManage is the per-line operations object. Each LPC* method builds fresh frames, fills a
// payload and runs the retrying MsgProcess. SyncStat and max_preamble_cnt are the only state kept
// between calls.
void bind_manage(py::module_& mod, const Context& m) {
  py::object cls = pc::make_class(mod, "LPCManage");
  pc::add_method(cls, "__init__", [](py::object self, py::object parent) {
    self.attr("tLineParent") = parent;
    self.attr("ModName") = parent.attr("ModName");
    self.attr("SyncStat") = 0;
    self.attr("max_preamble_cnt") = 16;
  }, py::arg("self"), py::arg("parent"));
  pc::add_method(cls, "SetLPCPara", [](py::object self, py::object args) {
    // Only the preamble count is taken from args, and only when the attribute is present.
    if (py::hasattr(args, "max_preamble_cnt")) self.attr("max_preamble_cnt") = args.attr("max_preamble_cnt");
  }, py::arg("self"), py::arg("args"));
  pc::add_method(cls, "ResetSyncStat", [m](py::object self) {
    self.attr("SyncStat") = 0;
    m.log(self.attr("ModName"), Level::Log, "ResetSyncStat");
  });
  pc::add_method(cls, "SetSyncStat", [m](py::object self, py::object stat) {
    // A value equal to the current SyncStat is ignored without a log line, so only changes are
    // logged.
    if (pc::py_equal(stat, self.attr("SyncStat"))) return;
    self.attr("SyncStat") = stat;
    logf(m, self, Level::Log, "LPCSetSyncStat(%d)", py::make_tuple(stat));
  }, py::arg("self"), py::arg("SyncStat"));
  pc::add_method(cls, "GetSyncStat", [](py::object self) { return self.attr("SyncStat"); });
  pc::add_method(cls, "GetDetectMode", [](py::object self) {
    py::object v = pycommon::call_method(self.attr("tLineParent"), "GetDetectPara");
    // Returns 1 when the parent's GetDetectPara result equals 1 or 2, and 0 for anything else.
    return py::int_(pc::equals_int(v, 1) || pc::equals_int(v, 2) ? 1 : 0);
  });
  pc::add_method(cls, "MsgProcess", [m](py::object self, py::object ser, py::object cmd, py::object rsp,
                                        py::object info) {
    PyExchange e(m, self, ser, cmd, rsp, info);
    // Converts msg_process's result to a Python int. Every LPC* operation reaches it through
    // exchange, or directly in efuse_burn.
    return py::int_(morvane::msg_process(e));
  }, py::arg("self"), py::arg("Ser"), py::arg("Cmd"), py::arg("Rsp"), py::arg("Info"));
  pc::add_method(cls, "LPCSyncProcessHandler", [m](py::object self, py::object ser) {
    return sync_handler(m, self, ser);
  }, py::arg("self"), py::arg("ser"));
  pc::add_method(cls, "LPCSyncProcess", [m](py::object self, py::object args) {
    return sync_process(m, self, args);
  }, py::arg("self"), py::arg("args"));
  pc::add_method(cls, "LPCFlashEraseStep", [m](py::object self, py::object args, py::object step) {
    return erase_step(m, self, args, step);
  }, py::arg("self"), py::arg("args"), py::arg("StepEraseCell"));
  pc::add_method(cls, "LPCFlashErase", [m](py::object self, py::object args) { return flash_erase(m, self, args); },
                 py::arg("self"), py::arg("args"));
  pc::add_method(cls, "LPCMemRd", [m](py::object self, py::object args) { return mem_read(m, self, args); },
                 py::arg("self"), py::arg("args"));
  pc::add_method(cls, "LPCFlhBlk64KRd", [m](py::object self, py::object args) { return block_read(m, self, args); },
                 py::arg("self"), py::arg("args"));
  pc::add_method(cls, "LPCMemRdFlashTest", [m](py::object self, py::object args) {
    return test_window_read(m, self, args);
  }, py::arg("self"), py::arg("args"));
  pc::add_method(cls, "LPCMemWr", [m](py::object self, py::object args) { return mem_write(m, self, args); },
                 py::arg("self"), py::arg("args"));
  pc::add_method(cls, "LPCEFuseRead", [m](py::object self, py::object args) { return efuse_read(m, self, args); },
                 py::arg("self"), py::arg("args"));
  pc::add_method(cls, "LPCEFuseBurn", [m](py::object self, py::object args) { return efuse_burn(m, self, args); },
                 py::arg("self"), py::arg("args"));
  pc::add_method(cls, "LPCEFuseDumpFile", [m](py::object self, py::object args) {
    return efuse_dump_file(m, self, args);
  }, py::arg("self"), py::arg("args"));
  pc::add_method(cls, "LPCBurnOneTrig", [m](py::object self, py::object args) { return burn_one(m, self, args); },
                 py::arg("self"), py::arg("args"));
  pc::add_method(cls, "LPCGetBurnStat", [m](py::object self, py::object args) { return burn_status(m, self, args); },
                 py::arg("self"), py::arg("args"));
  pc::add_method(cls, "LPCSysReset", [m](py::object self, py::object args) { return sys_reset(m, self, args); },
                 py::arg("self"), py::arg("args"));
}

}  // namespace morvane_py
