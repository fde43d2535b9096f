// Tool commands: key files, key source, head files, eFuse files, port listing and search, and
// the parameter load without the product line.
#include "tarvok_py.hpp"

namespace tarvok_py {

namespace {

void mlog(const Globals& g, const char* method, py::handle text) { pycommon::log_mod(g, method, text); }

// Ports that running lines have open: a trial open would re-speed them and drive their pins.
py::set ports_in_use(const Globals& g) {
  py::set busy;
  py::object pl = g.get("tProductLine");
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

}  // namespace

void bind_tools(py::module_& m, const Globals& g) {
  pycommon::add_function(m, "genkey", [g](py::object args) {
    py::object dornvik = g.get("Dornvik");
    if (pycommon::equals_int(args.attr("use_key_union"), 1))
      return dornvik.attr("GenKeyUnion")(args.attr("gkeyfile"));
    return dornvik.attr("GenKeyPair")(args.attr("gprivkeyfile"), args.attr("gpubkeyfile"));
  }, py::arg("args"));

  pycommon::add_function(m, "genkeycsrc", [g](py::object args) { return g.attr("Dornvik", "GenKeyCSrcFile")(args); },
                         py::arg("args"));

  pycommon::add_function(m, "genimghd", [g](py::object args) -> py::object {
    mlog(g, "logDebug", pycommon::format("genimghd %s", args.attr("imgtype")));
    py::object imginfo = call(g, "GetGLImgInfoByType", args.attr("imgtype"));
    if (imginfo.is_none()) {
      mlog(g, "logError", pycommon::format("genimghd: GetGLImgInfoByType fail, args.imgtype=%s", args.attr("imgtype")));
      return pycommon::halvreth(g, "UnknownImageError");
    }
    args.attr("imgid") = imginfo.attr("imgid");
    // The record is shared with the lines, which prepare heads under the image lock.
    py::object pl = g.get("tProductLine");
    pl.attr("ImageLock")();
    struct Unlock {
      py::object pl;
      ~Unlock() {
        try {
          pl.attr("ImageUnLock")();
        } catch (py::error_already_set& e) {
          e.discard_as_unraisable("releasing the image lock");
        }
      }
    } unlock{pl};
    return imginfo.attr("GenImghdForce")(args);
  }, py::arg("args"));

  pycommon::add_function(m, "efusegen", [g](py::object args) { return g.attr("EFuseGen", "Generate")(args); },
                         py::arg("args"));
  pycommon::add_function(m, "cfgtoxml", [g](py::object args) { return g.attr("EFuseGen", "CfgToXml")(args); },
                         py::arg("args"));

  pycommon::add_function(m, "list_com", [g](py::object /*args*/) {
    mlog(g, "log", py::str("----- useful serial port list ------------------------"));
    py::list plist(g.get("plist"));
    if (py::len(plist) == 0) {
      mlog(g, "log", py::str("No useful port!"));
    } else {
      py::set busy = ports_in_use(g);
      py::object exception = py::reinterpret_borrow<py::object>(PyExc_Exception);
      for (py::handle entry : plist) {
        py::object device = entry[py::int_(0)];
        if (busy.contains(device)) {
          mlog(g, "log", pycommon::format("- Port : %s, busy", device));
          continue;
        }
        py::object ser;
        try {
          // Pins released before the open: the trial must not hold an idle board in reset.
          ser = g.attr("serial", "Serial")();
          ser.attr("port") = device;
          ser.attr("baudrate") = 115200;
          ser.attr("timeout") = 60;
          ser.attr("exclusive") = true;
          ser.attr("dtr") = false;
          ser.attr("rts") = false;
          ser.attr("open")();
        } catch (py::error_already_set& e) {
          if (!e.matches(exception)) throw;
          mlog(g, "log", pycommon::format("- Port : %s, busy", device));
          continue;
        }
        mlog(g, "log", pycommon::format("- Port : %s", ser.attr("name")));
        ser.attr("close")();
      }
    }
    mlog(g, "log", py::str(""));
  }, py::arg("args"));

  pycommon::add_function(m, "FindCom", [g](py::object args) {
    py::list ports(g.get("serial").attr("tools").attr("list_ports").attr("comports")());
    if (py::len(ports) == 0) {
      mlog(g, "log", py::str("No useful port!"));
      return 0;
    }
    py::object port = args.attr("port");
    for (py::handle entry : ports)
      if (pycommon::py_equal(entry[py::int_(0)], port)) return 1;
    return 0;
  }, py::arg("args"));

  pycommon::add_function(m, "do_init", [g]() {
    py::object parser = g.attr("argparse", "ArgumentParser")(
        py::arg("prog") = "flash",
        py::arg("description") = pycommon::format("flash.py v%s - Flashing ROM Bootloader Utility", g.get("__version__")));
    py::object args = parser.attr("parse_args")();
    // One hold of the global lock for the load and the table build, as the load command does.
    // A failed load leaves the namespace without the image names: the tables stay as they are.
    LockGuard lock(g.get("tGlobalLock"));
    if (pycommon::equals_int(g.attr("Selvian", "LoadParaToArgs")(args), 0)) call(g, "InitLoadImgInfo", args);
    return 0;
  });

  pycommon::add_function(m, "do_LoadParaToArg", [g](py::object args) { return g.attr("Selvian", "LoadParaToArgs")(args); },
                         py::arg("args"));
}

}  // namespace tarvok_py
