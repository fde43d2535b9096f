// The Download extension module: download frames, exchange, preambles, establishment and the
// per-line download manager. Byte logic and the procedures live in download_core; the binding
// (this file: the module body and its functions; frames_py.cpp; manage_py.cpp) makes ordinary
// Python classes whose state is in the instance __dict__, and reads every module global and every
// Halvreth name at the moment of use.
#include <pycommon/pycommon.hpp>
#include <pycommon/trace.hpp>

#include "download_py.hpp"
#include "mcore/crc.hpp"
#include "mcore/hex.hpp"

namespace pc = pycommon;

namespace download_py {

// Reads Halvreth from the module globals on each call, so codes the host changes afterwards are
// seen by the next call; each named code becomes a 64-bit number.
dld::Codes codes(const Context& m) {
  py::object h = m.g.get("Halvreth");
  auto c = [&](const char* n) { return pc::to_i64_sat(h.attr(n)); };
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

// True for KeyboardInterrupt and its subclasses, separating an interrupt from ordinary Python
// errors.
bool isKeyboardInterrupt(py::error_already_set& e) { return e.matches(PyExc_KeyboardInterrupt); }

std::string trans(const uint8_t* p, size_t n) { return mcore::hex_lower(p, n); }
// Takes the object's bytes first, then gives the same hex text as the pointer overload.
std::string trans(py::handle obj) {
  pc::Bytes b(obj);
  return mcore::hex_lower(b.data(), b.size());
}

namespace {

void setTraceInfo(const Context& m, py::handle args) {
  py::object mask = py::int_(0);
  // Without a trace attribute the mask is 0 as for any unreadable value.
  py::object value = py::getattr(args, "trace", py::none());
  // A missing attribute is treated as unreadable without trying the conversion, so the log shows
  // None.
  bool unreadable = !py::hasattr(args, "trace");
  if (!unreadable) {
    unreadable = pycommon::python_error([&] {
      py::object builtins = py::module_::import("builtins");
      // Parses the value as hex and keeps the low byte: "1ff" gives 511, masked to 255; a non-hex
      // string or a non-string value raises and is caught as unreadable.
      mask = pycommon::call_method(builtins, "int", value, 16) & py::int_(0xFF);
    }, PyExc_Exception).has_value();
  }
  if (unreadable) {
    // ModName is read from the globals at this moment, so the log uses whatever name is set then.
    m.log(m.g.get("ModName"), Level::Error,
          "args.trace :" + std::string(py::str(value)) + " invalid hex , trace will be set to 0");
    mask = py::int_(0);
  }
  const long long bits = pc::to_i64_sat(mask);
  pc::set_trace_switches(m.g, static_cast<std::uint64_t>(bits), args);
}

// ---------------------------------------------------------------------------------------------
// Module body

void body(py::module_& mod) {
  // The context wraps the module's globals; each bound function captures it by value and reads
  // names through it when called.
  const Context m{pc::Globals(mod)};
  // Host facilities, then the outside modules.
  mod.attr("os") = py::module_::import("os");
  mod.attr("time") = py::module_::import("time");
  mod.attr("zlib") = py::module_::import("zlib");
  mod.attr("datetime") = py::module_::import("datetime");
  mod.attr("Halvreth") = py::module_::import("Halvreth");
  mod.attr("LogMgr") = pc::import_from("Ostrel", "LogMgr");

  pc::add_trace_switches(mod);

  mod.attr("TestProtocol") = py::str("");
  mod.attr("StartTimeRecord") = py::none();

  mod.attr("RspFixLen") = dld::kRspFixLen;
  mod.attr("RspCrcLen") = dld::kRspCrcLen;
  mod.attr("MaxRspDataLen") = dld::kMaxRspDataLen;
  mod.attr("NACK") = dld::kNACK;
  mod.attr("CIDV") = dld::kCIDV;
  mod.attr("NCIDV") = dld::kNCIDV;
  mod.attr("LPCCIDV") = dld::kLPCCIDV;
  mod.attr("LPCNCIDV") = dld::kLPCNCIDV;
  mod.attr("TIMIDENTIFIER") = dld::kTIMIDENTIFIER;
  mod.attr("OBMIDENTIFIER") = dld::kOBMIDENTIFIER;
  mod.attr("DKBIDENTIFIER") = dld::kDKBIDENTIFIER;
  mod.attr("PreambleNoRspErr") = dld::kPreambleNoRspErr;
  mod.attr("GetVersionCmd") = static_cast<unsigned>(dld::kGetVersionCmd);
  mod.attr("SelImageCmd") = static_cast<unsigned>(dld::kSelImageCmd);
  mod.attr("VerifyImageCmd") = static_cast<unsigned>(dld::kVerifyImageCmd);
  mod.attr("DataHeadCmd") = static_cast<unsigned>(dld::kDataHeadCmd);
  mod.attr("DownloadDataCmd") = static_cast<unsigned>(dld::kDownloadDataCmd);
  mod.attr("DoneCmd") = static_cast<unsigned>(dld::kDoneCmd);
  mod.attr("DisconnectCmd") = static_cast<unsigned>(dld::kDisconnectCmd);

  // Calls LogMgr as read from the globals, so it must be assigned above before this line.
  mod.attr("tLogMgr") = pycommon::call_object(m.g.get("LogMgr"));
  mod.attr("ModName") = py::str("");

  // Returns 1 and logs "GlobalReset" only when the data is a reset frame; otherwise returns 0
  // without logging.
  pc::add_function(mod, "IsGlobalReset", [m](py::object modName, py::object data) {
    pc::Bytes b(data);
    if (!dld::isGlobalReset(b.data(), b.size())) return 0;
    m.log(modName, Level::Log, "GlobalReset");
    return 1;
  }, py::arg("ModName"), py::arg("Data"));
  pc::add_function(mod, "SetTraceInfo", [m](py::object args) { setTraceInfo(m, args); }, py::arg("args"), py::pos_only());
  pc::add_function(mod, "TraceTime", [m](py::object modName) { m.trace_time(modName); }, py::arg("ModName"), py::pos_only());
  pc::add_function(mod, "trans", [](py::object s) { return trans(s); }, py::arg("s"), py::pos_only());
  pc::add_function(mod, "trace", [m](py::object modName, py::object msg) { m.trace(modName, msg); },
                   py::arg("ModName"), py::arg("msg"));
  pc::add_function(mod, "crc8", [](py::object data) {
    pc::Bytes b(data);
    return mcore::crc8_maxim(b.data(), b.size());
  }, py::arg("data"), py::pos_only());
  // The length is masked to an unsigned 64-bit value before the CRC8 is folded into the word.
  pc::add_function(mod, "CalLenWithCrc8", [](py::object len) { return mcore::len_word_crc8(pc::mask_u64(len)); },
                   py::arg("Len"), py::pos_only());

  bindProtocolCmd(mod, m);
  bindProtocolRsp(mod, m);
  bindProtocolInfo(mod, m);
  pc::add_function(mod, "DumpAll", [m](py::object modName, py::object ser, py::object cmd, py::object rsp, py::object info) {
    dumpAll(m, modName, ser, cmd, rsp, info);
  }, py::arg("ModName"), py::arg("ser"), py::arg("Cmd"), py::arg("Rsp"), py::arg("Info"));
  bindManage(mod, m);
}

}  // namespace
}  // namespace download_py

// Registers body as the Download module's initializer.
PYCOMMON_MODULE(Download, download_py::body)
