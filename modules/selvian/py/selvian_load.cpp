// The configuration load: fingerprint functions, typed option reading, the section steps, the
// copy into a parameter namespace and its dump. The INI dialect is the host's own configparser
// in its default settings, so `CfgGetOpt` accepts any parser object a host builds.
#include "selvian_py.hpp"

#include "mcore/files.hpp"
#include "pycommon/files.hpp"
#include "zcommon/replace_file.hpp"
#include "selvian/rules.hpp"

#include <optional>
#include <vector>

namespace selvian_py {

namespace {

using pycommon::py_equal;
using pycommon::truthy;

// ------------------------------------------------------------------------------------------
// Python conversions and checks

py::object int_type() { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type)); }
// Used for "float" reads.
py::object float_type() { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyFloat_Type)); }

// Python's v & 0xFFFFFFFF, which keeps the low 32 bits: -1 becomes 4294967295 and 4294967301
// becomes 5. Any Python error is rethrown as error_already_set.
py::object and_mask32(py::handle v) {
  PyObject* r = PyNumber_And(v.ptr(), py::int_(0xFFFFFFFFull).ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// True for any value that does not compare equal to the int 0.
bool ne_zero(py::handle v) { return !pycommon::equals_int(v, 0); }

// Python's `a < b`.
bool less(py::handle a, py::handle b) { return pycommon::py_compare(a, b, Py_LT); }

// Handles an Exception (never a BaseException such as KeyboardInterrupt) raised by the host.
template <class Body, class OnError>
auto on_exception(Body&& body, OnError&& on_error) -> decltype(body()) {
  try {
    return body();
  } catch (py::error_already_set& e) {
    // Only Exception subclasses reach on_error; KeyboardInterrupt, SystemExit and C++ exceptions
    // pass through unchanged.
    if (!e.matches(PyExc_Exception)) throw;
  }
  return on_error();
}

// ------------------------------------------------------------------------------------------
// Reading one parsed configuration

struct Reader {
  const Context& m;
  py::object cfg;

  bool has_section(const char* s) const { return truthy(pycommon::call_method(cfg, "has_section", s)); }
  bool has_option(py::handle s, py::handle k) const { return truthy(pycommon::call_method(cfg, "has_option", s, k)); }
  // Every typed read goes through CfgGetOpt, so a missing section or option, or a failed
  // conversion, yields dflt plus one log line instead of raising.
  py::object get(py::handle s, py::handle k, py::object dflt, const char* type) const {
    return m.call("CfgGetOpt", cfg, s, k, dflt, py::str(type));
  }
  // "str" read, resolved against the folder of the top configuration file.
  py::object path(py::handle s, py::handle k) const {
    // A missing option reads as "", which is still passed through GetImageAbsFile.
    return m.call("GetImageAbsFile", get(s, k, py::str(""), "str"));
  }
};

py::str S(const char* s) { return py::str(s); }
py::int_ I(long long v) { return py::int_(v); }

// A [config] speed: "int" keeps the low 32 bits, which would make a negative speed a huge one;
// a value written as a negative integer is kept as that number, so the speed rules see its sign.
py::object speed(const Reader& r, const char* key, long long absent) {
  // An absent key gives the default directly, without a read or a log line.
  if (!r.has_option(S("config"), S(key))) return I(absent);
  // The masked read: "-5" would come back as 4294967291.
  py::object v = r.get(S("config"), S(key), I(absent), "int");
  // The written text converted by int() without masking; text that is not an integer gives None.
  py::object written = on_exception([&]() -> py::object { return int_type()(r.cfg[S("config")][S(key)]); },
                                    []() -> py::object { return py::none(); });
  // Only a negative written value replaces the masked one: "-5" gives -5, while "4294967301" still
  // gives 5 from the mask.
  if (!written.is_none() && less(written, I(0))) return written;
  return v;
}

// [config]: the line list, then the speeds. Returns FileCheckErr for a port given twice.
std::optional<py::object> read_config(const Reader& r) {
  const Context& m = r.m;
  py::object lineconfig = m.g.get("lineconfig");
  // Lines from an earlier load are dropped before this file's lines are added.
  pycommon::call_method(lineconfig, "Reset");
  // An unreadable linenum falls back to 1; an absent one falls back to gMaxLineNum.
  if (r.has_option(S("config"), S("linenum")))
    lineconfig.attr("linenum") = r.get(S("config"), S("linenum"), I(1), "int");
  else
    lineconfig.attr("linenum") = m.code("gMaxLineNum");

  // Only the line keys the section holds are visited, in increasing index: the same lines and
  // messages as trying every index below linenum, without the cost of a huge linenum.
  std::vector<std::string> keys;
  if (r.has_section("config")) {
    for (py::handle k : pycommon::call_method(r.cfg, "options", S("config"))) {
      Py_ssize_t n = 0;
      // Non-str keys and keys that cannot be encoded as UTF-8 are skipped, and their error is
      // cleared so it does not surface later.
      const char* u = PyUnicode_Check(k.ptr()) ? PyUnicode_AsUTF8AndSize(k.ptr(), &n) : nullptr;
      if (!u) {
        PyErr_Clear();
        continue;
      }
      keys.emplace_back(u, static_cast<std::size_t>(n));
    }
  }
  // Ports added so far, for a load linear in the number of lines. Valid while the list started
  // empty and holds only str ports; otherwise the list's own IsPortExist answers.
  py::set seen;
  bool only_str = false;
  if (py::hasattr(lineconfig, "tLineList")) {
    py::object list = lineconfig.attr("tLineList");
    // The set shortcut is trusted only for an exact, empty list; a subclass or a pre-filled list
    // leaves duplicate checks to IsPortExist.
    only_str = PyList_CheckExact(list.ptr()) && PyList_GET_SIZE(list.ptr()) == 0;
  }
  // Keys arrive in increasing numeric index, with duplicates kept.
  for (const auto& lk : selvian::select_line_keys(keys)) {
    py::object idx = int_type()(py::str(lk.digits));
    if (!less(idx, lineconfig.attr("linenum"))) break;
    py::str key(lk.key);
    py::object port = r.get(S("config"), key, S(""), "str");
    // An empty port, and also an unreadable one since the read default is "", is logged and
    // skipped without failing the load.
    if (eq_str(port, "")) {
      m.log_mod(Level::Error, pycommon::format("invalid config, %s: portname %s", key, port));
      continue;
    }
    const bool is_str = PyUnicode_CheckExact(port.ptr()) != 0;
    // The set lookup applies while every port so far is an exact str; otherwise IsPortExist
    // compares with Python == over the list.
    const bool twice = only_str && is_str ? seen.contains(port) : truthy(pycommon::call_method(lineconfig, "IsPortExist", port));
    if (twice) {
      m.log_mod(Level::Error, pycommon::format("invalid config, %s: portname %s config more than once", key, port));
      // The lines added before the duplicate remain in lineconfig, and the later sections are not
      // read.
      return m.code("FileCheckErr");
    }
    py::object line = pycommon::call_object(m.g.get("LinePara"));
    line.attr("port") = port;
    line.attr("valid") = I(1);
    line.attr("idx") = idx;
    pycommon::call_method(lineconfig, "AddLine", line);
    if (is_str) seen.add(port);
    else only_str = false;
    m.log_mod(Level::Debug, pycommon::format("linelist.append(%s)", port));
  }

  py::object baud = speed(r, "baud", 115200);
  // A baud of 0 or below is refused. It can arise from "0", a written negative, or a value such as
  // 4294967296 that masks to 0.
  if (!less(I(0), baud)) {
    // No line can run at this speed: refused now rather than by a burn that fails later. The
    // line is written even when the unchanged file has switched the "Para" log off.
    pycommon::call_method(para_logger(m), "setOn");
    m.log_mod(Level::Error, pycommon::format("invalid config, baud:%d, the line speed must be above 0", baud));
    return m.code("FileCheckErr");
  }
  py::object config = m.g.get("config");
  config.attr("baud") = baud;
  // Absent agbaud is 0, which LoadParaToArgs later maps to 1500000.
  config.attr("agbaud") = speed(r, "agbaud", 0);
  return std::nullopt;
}

void read_security(const Reader& r) {
  const Context& m = r.m;
  py::object sec = m.g.get("security");
  py::str s("security");
  // A union key named only by an earlier configuration must never sign for this one.
  sec.attr("use_key_union") = I(0);
  sec.attr("keyfile") = S("");
  sec.attr("keyfilebl") = S("");
  // Without a [security] section, hashing and packaging are off and every key path is "".
  if (!r.has_section("security")) {
    sec.attr("ghash") = I(0);
    sec.attr("gpppkg") = I(0);
    for (const char* k : {"keyfilebl", "keyfile", "privkeyfilebl", "pubkeyfilebl", "privkeyfile", "pubkeyfile"})
      sec.attr(k) = S("");
    return;
  }
  // hashtype defaults to on (1) when absent; when present, only a value of 1 turns it on, and
  // unreadable text gives 0.
  sec.attr("ghash") = r.has_option(s, S("hashtype")) ? r.get(s, S("hashtype"), I(0), "bool") : I(1);
  sec.attr("gpppkg") =
      r.has_option(s, S("generate_package")) ? r.get(s, S("generate_package"), I(0), "bool") : I(0);
  if (r.has_option(s, S("use_key_union")))
    sec.attr("use_key_union") = r.get(s, S("use_key_union"), S(""), "bool");
  if (pycommon::equals_int(sec.attr("use_key_union"), 1)) {
    m.log_mod(Level::Debug, S("use_key_union"));
    if (r.has_option(s, S("keyfilebl"))) sec.attr("keyfilebl") = r.path(s, S("keyfilebl"));
    if (r.has_option(s, S("keyfile"))) sec.attr("keyfile") = r.path(s, S("keyfile"));
  }
  // These four paths are read whether or not union keys are on; a missing one becomes
  // GetImageAbsFile("").
  for (const char* k : {"privkeyfilebl", "pubkeyfilebl", "privkeyfile", "pubkeyfile"})
    sec.attr(k) = r.path(s, S(k));
}

// Head path of [bootloader] or [system]: read only with a [security] section.
py::object head_path(const Reader& r, const char* section, const char* warning) {
  // With [security], the head path is resolved even when absent. Without it, a written head path
  // only causes a warning, and the result is "".
  if (r.has_section("security")) return r.path(S(section), S("headpath"));
  if (r.has_option(S(section), S("headpath"))) {
    py::object raw = r.get(S(section), S("headpath"), S(""), "str");
    r.m.log_mod(Level::Warn, pycommon::format(warning, raw));
  }
  return S("");
}

void read_images(const Reader& r) {
  const Context& m = r.m;
  py::object ag = m.g.get("agimg");
  ag.attr("ag") = S("");
  if (r.has_section("agentboot") && r.has_option(S("agentboot"), S("agpath")))
    ag.attr("ag") = r.path(S("agentboot"), S("agpath"));
  // An ag path still equal to "" falls back to agentboot.bin in the default folder.
  if (eq_str(ag.attr("ag"), "")) ag.attr("ag") = m.call("GetDefaultAbsFile", S("agentboot.bin"));
  ag.attr("agskip") = r.has_option(S("agentboot"), S("agloadskip"))
                          ? r.get(S("agentboot"), S("agloadskip"), I(0), "bool")
                          : I(0);

  py::object bl = m.g.get("blimg");
  bl.attr("blhead") = head_path(r, "bootloader", "secure is not configured, bootloader headpath %s will be ignored ");
  bl.attr("bl") = r.path(S("bootloader"), S("blpath"));
  // A missing bootloader section or option gives 0 here, plus a CfgGetOpt log line.
  bl.attr("blskip") = r.get(S("bootloader"), S("blloadskip"), I(0), "bool");

  py::object sys = m.g.get("sysimg");
  sys.attr("syshead") = head_path(r, "system", "secure is not configured, system  headpath %s will be ignored ");
  sys.attr("sys") = r.path(S("system"), S("syspath"));
  sys.attr("sysskip") = r.get(S("system"), S("sysloadskip"), I(0), "bool");
  // burnaddr is a decimal "int" read, masked to 32 bits, unlike the hex burnaddr of flex files.
  sys.attr("burnaddr") =
      r.has_option(S("system"), S("burnaddr")) ? r.get(S("system"), S("burnaddr"), I(0), "int") : I(0);
}

void read_flex(const Reader& r) {
  const Context& m = r.m;
  // A new list each load, so a list handed to an earlier args keeps its entries.
  m.g.set("flexflist", py::list());
  for (long long i = 0;; ++i) {
    py::int_ index(i);
    // The bound is compared with Python <, so gMaxDldFileNum may be any number-like object.
    if (!less(index, m.code("gMaxDldFileNum"))) break;
    py::str name = pycommon::format("flexfile%d", index);
    // Sections flexfile0, flexfile1, ... without a filepath are skipped silently; a gap does not
    // end the scan.
    if (!r.has_option(name, S("filepath"))) continue;
    py::object f = pycommon::call_object(m.g.get("TFleximg"));
    f.attr("flexname") = name;
    f.attr("filepath") = r.path(name, S("filepath"));
    // Base 16 with a 32-bit mask: "1000" and "0x1000" both give 4096.
    if (r.has_option(name, S("burnaddr"))) f.attr("burnaddr") = r.get(name, S("burnaddr"), I(0), "hex");
    // Only entries with a non-zero burnaddr and an existing file are kept; the rest are logged as
    // errors.
    if (pycommon::equals_int(pycommon::call_method(f, "valid"), 1)) {
      pycommon::call_method(m.g.get("flexflist"), "append", f);
      m.log_mod(Level::Debug, pycommon::format("flexflist.append(%s)", f.attr("flexname")));
    } else {
      m.log_mod(Level::Error, pycommon::format("invalid config, filepath:%s, burnaddr 0x%x", f.attr("filepath"), f.attr("burnaddr")));
    }
  }
}

// [control] and [test], in reading order, each with its value when absent and its check.
enum class Check { None, Reset, Prmptime, AtReset, Clamp };
// One option. int_default or str_default is the fallback passed to CfgGetOpt when the option is
// present but unreadable. int_absent or str_absent is stored when the option is missing. check and
// clamp pick the rule run on a present value.
struct ControlRow {
  const char* section;
  const char* key;
  const char* type;
  long long int_default;      // used when str_default is null
  const char* str_default;
  long long int_absent;       // used when str_absent is null
  const char* str_absent;
  Check check;
  const selvian::ClampRule* clamp;
};

// Row order is the reading order. detect must come before reset, because reset's absent value
// depends on the detect just stored.
const ControlRow kControlRows[] = {
    {"control", "detect", "int", 0, nullptr, 0, nullptr, Check::None, nullptr},
    {"control", "reset", "int", 0, nullptr, 0, nullptr, Check::Reset, nullptr},
    {"control", "premptest", "int", 0, nullptr, -1, nullptr, Check::None, nullptr},
    {"control", "prmptime", "int", 0, nullptr, -1, nullptr, Check::Prmptime, nullptr},
    {"control", "trace", "str", 0, "0", 0, "0", Check::None, nullptr},
    {"control", "genhead", "int", 0, nullptr, 0, nullptr, Check::None, nullptr},
    {"control", "externreset", "str", 0, "", 0, "", Check::None, nullptr},
    {"control", "atreset", "str", 0, "", 0, "", Check::AtReset, nullptr},
    {"control", "atbaud", "int", 9600, nullptr, 9600, nullptr, Check::None, nullptr},
    {"control", "detcnt", "int", 3, nullptr, 3, nullptr, Check::Clamp, &selvian::kDetCnt},
    {"test", "test_protocol", "str", 0, "", 0, "", Check::None, nullptr},
    {"control", "max_preamble_cnt", "int", 0, nullptr, 16, nullptr, Check::Clamp, &selvian::kMaxPreambleCnt},
    {"control", "msg_waittime", "int", 0, nullptr, 5, nullptr, Check::Clamp, &selvian::kMsgWaitTime},
    {"control", "lpc_recover_en", "int", 0, nullptr, 0, nullptr, Check::None, nullptr},
    {"control", "prempt_detect_time", "int", 0, nullptr, 6, nullptr, Check::Clamp, &selvian::kPremptDetectTime},
    {"control", "pullup_qspi", "bool", 0, nullptr, 0, nullptr, Check::None, nullptr},
};

py::object value_of(long long i, const char* s) { return s ? py::object(S(s)) : py::object(I(i)); }

void read_control(const Reader& r) {
  const Context& m = r.m;
  py::object control = m.g.get("control");
  for (const auto& row : kControlRows) {
    if (!r.has_option(S(row.section), S(row.key))) {
      py::object absent = value_of(row.int_absent, row.str_absent);
      // A missing reset becomes 2 when detection is on, and 0 otherwise.
      if (row.check == Check::Reset && ne_zero(control.attr("detect"))) absent = I(2);
      control.attr(row.key) = absent;
      continue;
    }
    // Rules run only on present options, so an absent value such as prmptime -1 is stored without
    // passing its rule.
    py::object v = r.get(S(row.section), S(row.key), value_of(row.int_default, row.str_default), row.type);
    control.attr(row.key) = v;
    switch (row.check) {
      case Check::None:
      case Check::Reset:
        break;
      case Check::Prmptime:
        // The read is saturated to 64 bits, then raised to at least 10: a written 3 becomes 10.
        control.attr(row.key) = I(selvian::apply_prmptime(pycommon::to_i64_sat(v)));
        break;
      case Check::Clamp: {
        auto out = selvian::apply_clamp(*row.clamp, pycommon::to_i64_sat(v));
        const Level level = row.clamp->warn_only ? Level::Warn : Level::Error;
        // Each message is formatted with the value as read, e.g. "msg_waittime too large 9, set to
        // 5".
        for (const auto& msg : out.messages) m.log_mod(level, pycommon::format(msg.fmt, I(msg.before)));
        // The read object is replaced only when the rule logged a change, so an in-range value
        // keeps its original Python object.
        if (!out.messages.empty()) control.attr(row.key) = I(out.value);
        break;
      }
      case Check::AtReset: {
        // The value is taken as its str(); a text without exactly one each of "at", "ecrst" and
        // "delay" is refused and stored as "".
        auto fixed = selvian::apply_atreset(py::cast<std::string>(py::str(v)));
        if (!fixed) {
          m.log_mod(Level::Error, pycommon::format("invalid config, atreset:%s , should config like at+ecrst=delay,200", v));
          control.attr(row.key) = S("");
        } else {
          control.attr(row.key) = py::str(*fixed);
        }
        break;
      }
    }
  }
}

// ------------------------------------------------------------------------------------------
// The load and the copy

py::object load_para(const Context& m, py::object args) {
  m.log_mod(Level::Log, pycommon::format("exe path: %s", m.call("GetPyExeScriptDir")));

  py::object file;
  // With no usable cfgfile, the default file is made the top configuration; a non-zero
  // SetTopCfgFile result is returned as the load's own result.
  if (!py::hasattr(args, "cfgfile") || eq_str(args.attr("cfgfile"), "") || args.attr("cfgfile").is_none()) {
    file = m.call("GetDefaultCfgFile");
    py::object ret = m.call("SetTopCfgFile", file);
    if (ne_zero(ret)) return ret;
  } else if (!exists(m, args.attr("cfgfile"))) {
    m.log_mod(Level::Error, pycommon::format("LoadPara failed, cfgfile(%s) not exist", args.attr("cfgfile")));
    return m.code("FileNotExistErr");
  } else {
    file = args.attr("cfgfile");
  }
  // Reached for the default file too, which may not exist even after SetTopCfgFile succeeds.
  if (!exists(m, file)) {
    m.log_mod(Level::Error, pycommon::format("LoadPara failed, cfgfile(%s) not exist", file));
    return m.code("FileNotExistErr");
  }

  // Read here rather than through ConfigParser.read(), which silently skips a file it cannot
  // open: a folder, a FIFO or device, an unreadable file or text that is not UTF-8 is a read
  // failure. The open never blocks; the text is read as open() in text mode would give it.
  // A configuration is a few KiB of text: one far larger is refused by its size before it is
  // read, so no such file is ever held (several times over, while parsed) in memory.
  py::object cfg = pycommon::call_object(m.g.attr("configparser", "ConfigParser"));
  bool too_large = false;
  bool read_ok = on_exception(
      [&] {
        // The size limit is checked during the read, so a file over kMaxCfgFileBytes is refused
        // without being read in full.
        pycommon::InputBytes in = pycommon::read_input_up_to(file, selvian::kMaxCfgFileBytes);
        if (in.why == mcore::InputRefusal::TooLarge) {
          too_large = true;
          return false;
        }
        // Any other refusal leaves data as None and counts as a read failure.
        if (in.data.is_none()) return false;
        // Strict UTF-8 decoding: invalid bytes raise UnicodeDecodeError, an Exception, so the read
        // fails.
        py::object text = pycommon::call_method(in.data, "decode", "utf-8");
        // newline=None turns CR LF and lone CR into LF, as text-mode open() does.
        py::object f = pycommon::call_method(py::module_::import("io"), "StringIO", text,
                                             py::arg("newline") = py::none());
        // Parse errors such as a missing section header or a duplicate section are Exceptions and
        // also make read_ok false.
        pycommon::call_method(cfg, "read_file", f, py::arg("source") = file);
        return true;
      },
      [] { return false; });
  if (too_large) {
    m.log_mod(Level::Error, pycommon::format("LoadPara failed, cfgfile(%s) is larger than %d bytes", file,
                                             I(static_cast<long long>(selvian::kMaxCfgFileBytes))));
    // A file that is too large reports the same error code as a missing file.
    return m.code("FileNotExistErr");
  }
  if (!read_ok) {
    m.log_mod(Level::Log, pycommon::format("ConfigParser read error from cfgfile(%s), please check it", file));
    return m.code("FileNotExistErr");
  }

  py::object hisdigest = m.call("GetHisDigest");
  py::object curdigest = m.call("GetCurDigest", file);
  // A new or changed file is recorded and switches the "Para" log on. The same digest seen for the
  // first time since hisdigesetval was None is also recorded, with the log on. Any later load of
  // the same file is quiet.
  if (hisdigest.is_none() || !py_equal(hisdigest, curdigest)) {
    m.call("UpdateNewDigest", curdigest);
    pycommon::call_method(para_logger(m), "setOn");
  } else if (m.g.get("hisdigesetval").is_none()) {
    m.g.set("hisdigesetval", curdigest);
    m.call("UpdateNewDigest", curdigest);
    pycommon::call_method(para_logger(m), "setOn");
  } else {
    pycommon::call_method(para_logger(m), "setOff");
  }

  m.log_mod(Level::Log, pycommon::format("LoadPara from cfgfile(%s) ", file));

  Reader r{m, cfg};
  // Only [config] can refuse the file. A refusal returns before the other sections are read, and
  // they keep the values of the previous load.
  if (auto err = read_config(r)) return *err;
  read_security(r);
  read_images(r);
  read_control(r);
  read_flex(r);

  args.attr("curdigest") = curdigest;
  m.log_mod(Level::Warn, pycommon::format("Load para curdigest %s", m.call("trans", args.attr("curdigest"))));
  // DumpPara is registered as a no-op, but it is still called by name.
  m.call("DumpPara");
  return I(0);
}

// One copied setting: args.<to> = <object>.<from>, where object names a module-level parameter
// instance.
struct CopyRow {
  const char* to;
  const char* object;
  const char* from;
};
// The settings LoadParaToArgs copies into args unchanged, after baud, agbaud and ghash and
// before the burn-one fields: args.<to> = <object>.<from>, in this order.
const CopyRow kCopyRows[] = {
    {"gpppkg", "security", "gpppkg"},
    {"use_key_union", "security", "use_key_union"},
    {"keyfile", "security", "keyfile"},
    {"keyfilebl", "security", "keyfilebl"},
    {"privkeyfile", "security", "privkeyfile"},
    {"pubkeyfile", "security", "pubkeyfile"},
    {"privkeyfilebl", "security", "privkeyfilebl"},
    {"pubkeyfilebl", "security", "pubkeyfilebl"},
    {"ag_biname", "agimg", "ag"},
    {"agskip", "agimg", "agskip"},
    {"blhead_biname", "blimg", "blhead"},
    {"bl_biname", "blimg", "bl"},
    {"blskip", "blimg", "blskip"},
    {"syshead_biname", "sysimg", "syshead"},
    {"sys_biname", "sysimg", "sys"},
    {"sysskip", "sysimg", "sysskip"},
    {"sysburnaddr", "sysimg", "burnaddr"},
    {"reset", "control", "reset"},
    {"detect", "control", "detect"},
    {"premptest", "control", "premptest"},
    {"prmptime", "control", "prmptime"},
    {"externreset", "control", "externreset"},
    {"atreset", "control", "atreset"},
    {"atbaud", "control", "atbaud"},
    {"detcnt", "control", "detcnt"},
    {"trace", "control", "trace"},
    {"genhead", "control", "genhead"},
    {"max_preamble_cnt", "control", "max_preamble_cnt"},
    {"msg_waittime", "control", "msg_waittime"},
    {"lpc_recover_en", "control", "lpc_recover_en"},
    {"prempt_detect_time", "control", "prempt_detect_time"},
    {"pullup_qspi", "control", "pullup_qspi"},
    {"test_protocol", "control", "test_protocol"},
};

py::object load_para_to_args(const Context& m, py::object args) {
  // Called by name, so the load, its digest handling and all its log lines run exactly as a direct
  // LoadPara call would.
  py::object ret = m.call("LoadPara", args);
  if (ne_zero(ret)) {
    m.log_mod(Level::Error, pycommon::format("LoadParaToArgs failed 0x%x  ", ret));
    return ret;
  }
  // A snapshot of this load's lines: a later (even failed) load must not change them.
  args.attr("lineconfig") = pycommon::call_object(m.g.attr("copy", "deepcopy"), m.g.get("lineconfig"));
  py::object config = m.g.get("config");
  args.attr("baud") = config.attr("baud");
  py::object agbaud = config.attr("agbaud");
  args.attr("agbaud") = agbaud;
  // The rule on the saturated value: absent 0 gives 1500000; 5000000 gives 3200000 with an error
  // line; 9600 gives 115200 silently.
  auto limited = selvian::apply_agbaud(pycommon::to_i64_sat(agbaud));
  if (limited.log_too_big) m.log_mod(Level::Error, pycommon::format("agbaud too big %d, set to 3200000", agbaud));
  // The read object is kept unless the rule changed the value.
  if (limited.value != pycommon::to_i64_sat(agbaud)) args.attr("agbaud") = I(limited.value);

  py::object ghash = m.g.attr("security", "ghash");
  args.attr("ghash") = ghash;
  // Any non-zero ghash becomes 2, the same mapping as ghash_selector.
  if (ne_zero(ghash)) args.attr("ghash") = I(2);

  for (const auto& row : kCopyRows) py::setattr(args, row.to, m.g.attr(row.object, row.from));
  args.attr("burnonetype") = S("bootloader");
  args.attr("burnoneddr") = I(0x4000);
  // The module's list itself, not a copy; the next load binds a new list, so this one keeps its
  // entries.
  args.attr("flexlist") = m.g.get("flexflist");
  m.call("DumpArgsPara", args);
  return I(0);
}

void dump_args_para(const Context& m, py::object args) {
  auto debug = [&](py::handle text) { m.log_mod(Level::Debug, text); };
  // One debug line per line entry, with its index and port.
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(args.attr("lineconfig").attr("tLineList"))); ++i)
    debug(pycommon::format("args->linelist[%d]: com:%s", I(i), args.attr("lineconfig").attr("tLineList")[I(i)].attr("port")));
  debug(pycommon::format("args->baud:  \t\t%d", args.attr("baud")));
  debug(pycommon::format("args->agbaud: \t\t%d", args.attr("agbaud")));
  debug(pycommon::format("args->agskip: \t\t%d", args.attr("agskip")));
  debug(pycommon::format("args->blskip: \t\t%d", args.attr("blskip")));
  debug(pycommon::format("args->sysskip:\t\t%d", args.attr("sysskip")));
  debug(pycommon::format("args->ghash: \t\t%d", args.attr("ghash")));
  // Optional settings are printed only when they differ from "", 0 or their TControl defaults.
  if (!eq_str(args.attr("externreset"), "")) debug(pycommon::format("args->externreset:\t\t%s", args.attr("externreset")));
  if (ne_zero(args.attr("detect"))) debug(pycommon::format("args->detect:\t\t%d", args.attr("detect")));
  if (ne_zero(args.attr("genhead"))) debug(pycommon::format("args->genhead:\t\t%d", args.attr("genhead")));
  if (!pycommon::equals_int(args.attr("max_preamble_cnt"), 16))
    debug(pycommon::format("args->max_preamble_cnt:\t%d", args.attr("max_preamble_cnt")));
  if (!pycommon::equals_int(args.attr("msg_waittime"), 5))
    debug(pycommon::format("args->msg_waittime:\t%d", args.attr("msg_waittime")));
  if (!pycommon::equals_int(args.attr("prempt_detect_time"), 6))
    debug(pycommon::format("args->prempt_detect_time:\t%d", args.attr("prempt_detect_time")));
  // Only the key pair that will be used is printed: union keys, or the separate public and private
  // files.
  if (pycommon::equals_int(args.attr("use_key_union"), 1)) {
    debug(pycommon::format("args->keyfilebl:\t%s", args.attr("keyfilebl")));
    debug(pycommon::format("args->keyfile:   \t%s", args.attr("keyfile")));
  } else {
    debug(pycommon::format("args->pubkeyfilebl:\t%s", args.attr("pubkeyfilebl")));
    debug(pycommon::format("args->privkeyfilebl:\t%s", args.attr("privkeyfilebl")));
    debug(pycommon::format("args->pubkeyfile:   \t%s", args.attr("pubkeyfile")));
    debug(pycommon::format("args->privkeyfile:   \t%s", args.attr("privkeyfile")));
  }
  debug(pycommon::format("args->ag_biname: \t%s", args.attr("ag_biname")));
  if (!eq_str(args.attr("blhead_biname"), "")) debug(pycommon::format("args->blhead_biname:\t%s", args.attr("blhead_biname")));
  debug(pycommon::format("args->bl_biname:\t%s", args.attr("bl_biname")));
  if (!eq_str(args.attr("syshead_biname"), "")) debug(pycommon::format("args->syshead_biname:\t%s", args.attr("syshead_biname")));
  debug(pycommon::format("args->sys_biname:\t%s", args.attr("sys_biname")));
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(args.attr("flexlist"))); ++i) {
    py::object f = args.attr("flexlist")[I(i)];
    debug(pycommon::format("flexname:%s, filepath:%s, burnaddr:0x%x", f.attr("flexname"), f.attr("filepath"), f.attr("burnaddr")));
  }
}

// ------------------------------------------------------------------------------------------
// Fingerprint functions

py::object get_his_digest(const Context& m) {
  // The stored fingerprint is a file named by hisdigestname in the default folder.
  py::object path = m.call("GetDefaultAbsFile", m.g.get("hisdigestname"));
  if (!exists(m, path)) return py::none();
  const std::string p = pycommon::fs_bytes(path);
  // Read without the GIL. A missing or unreadable file gives None, which load_para treats as no
  // stored fingerprint.
  std::optional<std::vector<std::uint8_t>> content = pycommon::without_gil([&] { return mcore::read_whole_file(p); });
  if (!content) {
    m.log_mod(Level::Log, pycommon::format("GetHisDigest failed, file :%s", path));
    return py::none();
  }
  return pycommon::to_pybytes(*content);
}

py::object get_cur_digest(const Context& m, py::object cfgfile) {
  std::optional<mcore::Digest> d;
  // A missing file, a path that cannot be converted, or a failed hash all leave d empty.
  if (exists(m, cfgfile)) {
    d = on_exception(
        [&]() -> std::optional<mcore::Digest> {
          std::string p = pycommon::fs_bytes(cfgfile);
          return pycommon::without_gil([&] { return mcore::sha256_file(p); });
        },
        []() -> std::optional<mcore::Digest> { return std::nullopt; });
  }
  // Every such file gets the same fixed 8-byte value, so two failed reads compare equal to each
  // other.
  if (!d) return py::bytes("12345678");
  return pycommon::to_pybytes(*d);
}

void update_new_digest(const Context& m, py::object digest) {
  py::object path = m.call("GetDefaultAbsFile", m.g.get("hisdigestname"));
  bool ok = on_exception(
      [&] {
        // A digest that is not bytes-like raises an Exception here and ends in the failure line
        // below.
        pycommon::Bytes bytes(digest);
        std::string p = pycommon::fs_bytes(path);
        const bool replaced =
            pycommon::without_gil([&] { return zcommon::replace_file_atomically(p, bytes.data(), bytes.size()); });
        if (!replaced) return false;
        m.log_mod(Level::Log, pycommon::format("update digest file :%s, digest:%s ", path, m.call("trans", digest)));
        return true;
      },
      [] { return false; });
  if (!ok) m.log_mod(Level::Log, pycommon::format("UpdateNewDigest fail,  file :%s", path));
}

// ------------------------------------------------------------------------------------------
// Typed option reading

py::object cfg_get_opt(const Context& m, py::object cfg, py::object section, py::object option,
                       py::object dflt, py::object datatype) {
  return on_exception(
      [&]() -> py::object {
        // int() on the raw text, then the 32-bit mask: "-1" gives 4294967295, while "0x10" fails
        // int() and gives dflt.
        if (eq_str(datatype, "int")) return and_mask32(int_type()(cfg[section][option]));
        if (eq_str(datatype, "float")) return float_type()(cfg[section][option]);
        // Only an integer value of 1 is true: "2" gives 0, and "true" fails int() and gives dflt.
        if (eq_str(datatype, "bool"))
          return I(pycommon::equals_int(int_type()(cfg[section][option]), 1) ? 1 : 0);
        // Base 16, masked: "ff" and "0xff" both give 255.
        if (eq_str(datatype, "hex")) return and_mask32(int_type()(cfg[section][option], 16));
        // Any other datatype, "str" included, uses the parser's own get, with its interpolation.
        return pycommon::call_method(cfg, "get", section, option);
      },
      [&]() -> py::object {
        // Any Exception, such as a missing section (KeyError) or bad text (ValueError), logs the
        // section and option and returns dflt unconverted.
        m.log_mod(Level::Log, pycommon::format("CfgGetOpt except:section[%s] and option[%s]", section, option));
        return dflt;
      });
}

}  // namespace

// Registers the load functions. Each one captures its own copy of the Context and forwards to the
// matching function above.
void bind_load(py::module_& mod, const Context& m) {
  pycommon::add_function(mod, "DumpPara", []() {});
  pycommon::add_function(
      mod, "DumpArgsPara", [m](py::object args) { dump_args_para(m, args); }, py::arg("args"));
  pycommon::add_function(mod, "GetHisDigest", [m]() { return get_his_digest(m); });
  pycommon::add_function(
      mod, "GetCurDigest", [m](py::object cfgfile) { return get_cur_digest(m, cfgfile); },
      py::arg("cfgfile"));
  pycommon::add_function(
      mod, "UpdateNewDigest", [m](py::object digest) { update_new_digest(m, digest); },
      py::arg("digest"));
  pycommon::add_function(
      mod, "CfgGetOpt",
      [m](py::object cfg, py::object section, py::object option, py::object dflt, py::object datatype) {
        return cfg_get_opt(m, cfg, section, option, dflt, datatype);
      },
      py::arg("cfg"), py::arg("section"), py::arg("option"), py::arg("default"), py::arg("datatype"));
  pycommon::add_function(
      mod, "LoadPara", [m](py::object args) { return load_para(m, args); }, py::arg("args"));
  pycommon::add_function(
      mod, "LoadParaToArgs", [m](py::object args) { return load_para_to_args(m, args); },
      py::arg("args"));
}

}  // namespace selvian_py
