// Tool commands: key files, key source, head files, eFuse files, port listing and search, and
// the parameter load without the product line.
#include <pycommon/files.hpp>

#include <functional>
#include <initializer_list>
#include <optional>

#include "tarvok/front_limits.hpp"
#include "tarvok_py.hpp"
#include "mcore/files.hpp"
#include "zcommon/regular_file.hpp"
#include "zcommon/time_scale.hpp"

namespace tarvok_py {

namespace {

// Ports that running lines have open: a trial open would re-speed them and drive their pins.
py::set ports_in_use(const Context& m) {
  py::set busy;
  py::object pl = m.g.get("tProductLine");
  if (pl.is_none() || !has(pl, "FlashLineList")) return busy;
  LockGuard lock(pl.attr("tPLLock"));  // the line list and the lines' ports of one moment
  py::list lines(pl.attr("FlashLineList"));
  for (py::handle line : lines) {
    if (!has(line, "CurPort")) continue;
    py::object port = line.attr("CurPort");
    if (!port.is_none()) busy.add(port);
  }
  return busy;
}

// The input files a tool hands to an outside module must be regular files: a FIFO would block
// the tool for ever inside that module, a missing file would raise there. A refused file gives
// one error line and false.
bool inputs_usable(const Context& m, const char* tool, py::handle args, std::initializer_list<const char*> fields) {
  for (const char* field : fields) {
    py::object path = args.attr(field);
    std::string p;
    mcore::InputRefusal why = mcore::InputRefusal::Missing;
    try {
      p = pycommon::fs_encode(path);
      why = pycommon::without_gil([&] { return mcore::open_input(p).refusal; });
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
    if (why == mcore::InputRefusal::None) continue;
    m.log_mod(Level::Error, pycommon::format("%s: %s %s is not a readable regular file", py::str(tool), py::str(field), path));
    return false;
  }
  return true;
}

// A key file handed to the key package: larger than any key, it is refused by its size with one
// error line before the package would read it whole.
bool key_input_small(const Context& m, const char* tool, py::handle args, const char* field) {
  py::object path = args.attr(field);
  if (!pycommon::key_file_over_bound(path)) return true;
  m.log_mod(Level::Error, pycommon::format("%s: %s %s is larger than the %d bytes a key file may hold", py::str(tool),
                                           py::str(field), path, py::int_(mcore::kMaxKeyFileBytes)));
  return false;
}

// Runs an outside tool on the files `files` of args names. A file it cannot read or write (a
// folder, a read-only place, a file of /proc) raises OSError there: here that is one error line
// naming the tool, its files and the cause, and FileNotExistErr, as for every other bad file.
// `key_field` names the key file the tool reads: the key package's refusal of its content
// (ValueError) is one line naming it and FileCheckErr. An interrupt and any other error go on to
// the caller.
py::object run_file_tool(const Context& m, const char* tool, py::handle args, std::initializer_list<const char*> files,
                         const char* key_field, const std::function<py::object()>& call) {
  py::object ret;
  pycommon::NotedError e = pycommon::python_error([&] { ret = call(); });
  if (!e) return ret;
  if (e->matches(PyExc_OSError)) {
    py::list named;
    for (const char* field : files) named.append(pycommon::format("%s %s", py::str(field), args.attr(field)));
    m.log_mod(Level::Error, pycommon::format("%s failed on %s: %s", py::str(tool),
                                             pycommon::call_method(py::str(", "), "join", named), pycommon::str_of(e->value())));
    return m.code("FileNotExistErr");
  }
  if (key_field && e->matches(PyExc_ValueError)) {
    m.log_mod(Level::Error, pycommon::format("%s: %s %s holds no usable key (%s: %s)", py::str(tool), py::str(key_field),
                                             args.attr(key_field), e->type().attr("__name__"), pycommon::str_of(e->value())));
    return m.code("FileCheckErr");
  }
  throw *e;
}

}  // namespace

void bind_tools(py::module_& mod, const Context& m) {
  pycommon::add_function(mod, "genkey", [m](py::object args) {
    py::object dornvik = m.g.get("Dornvik");
    if (pycommon::equals_int(args.attr("use_key_union"), 1))
      return run_file_tool(m, "genkey", args, {"gkeyfile"}, nullptr,
                           [&] { return pycommon::call_method(dornvik, "GenKeyUnion", args.attr("gkeyfile")); });
    return run_file_tool(m, "genkey", args, {"gprivkeyfile", "gpubkeyfile"}, nullptr, [&] {
      return pycommon::call_method(dornvik, "GenKeyPair", args.attr("gprivkeyfile"), args.attr("gpubkeyfile"));
    });
  }, py::arg("args"));

  pycommon::add_function(mod, "genkeycsrc", [m](py::object args) -> py::object {
    if (!inputs_usable(m, "genkeycsrc", args, {"input"})) return m.code("FileNotExistErr");
    if (!key_input_small(m, "genkeycsrc", args, "input")) return m.code("FileCheckErr");
    return run_file_tool(m, "genkeycsrc", args, {"input", "output"}, "input",
                         [&] { return pycommon::call_object(m.g.attr("Dornvik", "GenKeyCSrcFile"), args); });
  }, py::arg("args"));

  pycommon::add_function(mod, "genimghd", [m](py::object args) -> py::object {
    m.log_mod(Level::Debug, pycommon::format("genimghd %s", args.attr("imgtype")));
    py::object imginfo = m.call("GetGLImgInfoByType", args.attr("imgtype"));
    if (imginfo.is_none()) {
      m.log_mod(Level::Error, pycommon::format("genimghd: GetGLImgInfoByType fail, args.imgtype=%s", args.attr("imgtype")));
      return m.code("UnknownImageError");
    }
    args.attr("imgid") = imginfo.attr("imgid");
    // The record is shared with the lines, which prepare heads under the image lock.
    py::object pl = m.g.get("tProductLine");
    pycommon::call_method(pl, "ImageLock");
    struct Unlock {
      py::object pl;
      ~Unlock() { pycommon::release_quietly([&] { pycommon::call_method(pl, "ImageUnLock"); }, "releasing the image lock"); }
    } unlock{pl};
    return pycommon::call_method(imginfo, "GenImghdForce", args);
  }, py::arg("args"));

  pycommon::add_function(mod, "efusegen", [m](py::object args) -> py::object {
    if (!inputs_usable(m, "efusegen", args, {"xsdfile", "xmlfile"})) return m.code("FileNotExistErr");
    return run_file_tool(m, "efusegen", args, {"outfile"}, nullptr,
                         [&] { return pycommon::call_object(m.g.attr("EFuseGen", "Generate"), args); });
  }, py::arg("args"));
  pycommon::add_function(mod, "cfgtoxml", [m](py::object args) -> py::object {
    if (!inputs_usable(m, "cfgtoxml", args, {"xsdfile"})) return m.code("FileNotExistErr");
    return run_file_tool(m, "cfgtoxml", args, {"xmlfile"}, nullptr,
                         [&] { return pycommon::call_object(m.g.attr("EFuseGen", "CfgToXml"), args); });
  }, py::arg("args"));

  pycommon::add_function(mod, "list_com", [m](py::object /*args*/) {
    m.log_mod(Level::Log, py::str("----- useful serial port list ------------------------"));
    py::list plist(m.g.get("plist"));
    if (py::len(plist) == 0) {
      m.log_mod(Level::Log, py::str("No useful port!"));
    } else {
      py::set busy = ports_in_use(m);
      py::object exception = py::reinterpret_borrow<py::object>(PyExc_Exception);
      for (py::handle entry : plist) {
        py::object device = entry[py::int_(0)];
        if (busy.contains(device)) {
          m.log_mod(Level::Log, pycommon::format("- Port : %s, busy", device));
          continue;
        }
        py::object ser;
        const bool refused = pycommon::python_error([&] {
          // Pins released before the open: the trial must not hold an idle board in reset.
          ser = pycommon::call_object(m.g.attr("serial", "Serial"));
          ser.attr("port") = device;
          ser.attr("baudrate") = 115200;
          ser.attr("timeout") = zcommon::scaledSeconds(tarvok::kTrialOpenReadTimeout);
          ser.attr("exclusive") = true;
          ser.attr("dtr") = false;
          ser.attr("rts") = false;
          pycommon::call_method(ser, "open");
        }, exception).has_value();
        if (refused) {
          m.log_mod(Level::Log, pycommon::format("- Port : %s, busy", device));
          continue;
        }
        m.log_mod(Level::Log, pycommon::format("- Port : %s", ser.attr("name")));
        pycommon::call_method(ser, "close");
      }
    }
    m.log_mod(Level::Log, py::str(""));
  }, py::arg("args"));

  pycommon::add_function(mod, "FindCom", [m](py::object args) {
    py::list ports(pycommon::call_method(m.g.get("serial").attr("tools").attr("list_ports"), "comports"));
    if (py::len(ports) == 0) {
      m.log_mod(Level::Log, py::str("No useful port!"));
      return 0;
    }
    py::object port = args.attr("port");
    for (py::handle entry : ports)
      if (pycommon::py_equal(entry[py::int_(0)], port)) return 1;
    return 0;
  }, py::arg("args"));

  pycommon::add_function(mod, "do_init", [m]() {
    py::object parser = pycommon::call_object(m.g.attr("argparse", "ArgumentParser"), 
        py::arg("prog") = "flash",
        py::arg("description") = pycommon::format("flash.py v%s - Flashing ROM Bootloader Utility", m.g.get("__version__")));
    py::object args = pycommon::call_method(parser, "parse_args");
    // One hold of the global lock for the load and the table build, as the load command does.
    // A failed load leaves the namespace without the image names: the tables stay as they are.
    LockGuard lock(m.g.get("tGlobalLock"));
    if (pycommon::equals_int(pycommon::call_object(m.g.attr("Selvian", "LoadParaToArgs"), args), 0)) m.call("InitLoadImgInfo", args);
    return 0;
  });

  pycommon::add_function(mod, "do_LoadParaToArg", [m](py::object args) { return pycommon::call_object(m.g.attr("Selvian", "LoadParaToArgs"), args); },
                         py::arg("args"));
}

}  // namespace tarvok_py
