// The command line: main() declares and parses it, loads the parameters and runs the sub-command;
// _main() turns a fatal error into exit status 2 and a failed sub-command into exit status 3.
// The `tarvok` launcher beside the modules calls _main().
#include <Python.h>

#include <string>

#include "tarvok_py.hpp"

namespace tarvok_py {

namespace {

using pycommon::equals_int;

// Sub-commands run by the module function of their name; the others run through do_main.
bool is_tool(const std::string& op) {
  return op == "list_com" || op == "genkey" || op == "efusegen" || op == "genimghd" || op == "genkeycsrc";
}

py::object build_parser(const Context& m) {
  py::object parser = m.g.attr("argparse", "ArgumentParser")(py::arg("prog") = "Tarvok", py::arg("description") = "Tarvok.py");
  auto add = parser.attr("add_argument");
  // No default for --port: its absence tells the configured port from one the user named.
  add("--port", "-p", py::arg("help") = "Serial port device", py::arg("default") = py::none());
  add("--baud", "-b", py::arg("help") = "Serial port baud rate used when flashing/reading",
      py::arg("type") = m.g.get("arg_auto_int"), py::arg("default") = m.g.get("DEFAULT_BAUD"));
  py::object int_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type));
  add("--verbose", "-v", py::arg("help") = "verbose mode", py::arg("type") = int_type, py::arg("default") = 0);
  add("--cfgfile", py::arg("help") = "the file set as cfg file", py::arg("default") = "");
  add("--skipconnect", py::arg("help") = "skip agentboot download, forward to command", py::arg("type") = int_type,
      py::arg("default") = 0);
  add("--lineid", py::arg("help") = "specify line number to download", py::arg("type") = int_type,
      py::arg("default") = 0);

  py::object subs = parser.attr("add_subparsers")(py::arg("dest") = "operation",
                                                  py::arg("help") = "Run flash -h for additional help");
  auto sub = [&](const char* name, const char* help) {
    return subs.attr("add_parser")(name, py::arg("help") = help);
  };
  py::object hexint = m.g.get("StringToInt");
  sub("list_com", "list all useful com ports.");
  py::object p = sub("flasherase", "erase flash data by specify erase addr and size");
  p.attr("add_argument")("memaddr", py::arg("help") = "mem erase address", py::arg("type") = hexint);
  p.attr("add_argument")("memlen", py::arg("help") = "mem erase len", py::arg("type") = hexint);
  sub("burn", "burn the binary file \"bootloader\" and \"system\" to flash memory");
  p = sub("burnone", "burn one binary file \"flexfile\" to flash memory");
  p.attr("add_argument")("imgtype", py::arg("help") = "burn type of image");
  sub("burnag", "download the agentboot file to sram");
  p = sub("genkey", "gen security key file ");
  p.attr("add_argument")("gprivkeyfile", py::arg("help") = "Generate security private key for image sign ");
  p.attr("add_argument")("gpubkeyfile", py::arg("help") = "Generate security public key for image verify");
  p = sub("efusegen", "efuse config file check and generate bin");
  p.attr("add_argument")("--xsdfile", "-s", py::arg("help") = "input xsdfile for schema check",
                         py::arg("default") = "efuse_config.xsd");
  p.attr("add_argument")("--xmlfile", "-m", py::arg("help") = "input xsdfile to be checked and gen bin data ",
                         py::arg("default") = "efuse_config.xml");
  p.attr("add_argument")("--outfile", "-o", py::arg("help") = "outgenerated bin data from xmlfile",
                         py::arg("default") = "efuse_config.bin");
  p = sub("efuseburn", "burn the efuse bits");
  p.attr("add_argument")("efusebin", py::arg("help") = "efuse bin file");
  p = sub("efuseread", "read the efuse bits");
  p.attr("add_argument")("--efuserbf", py::arg("help") = "efuse bin file readback", py::arg("default") = "efuse_rbf.bin");
  p = sub("genimghd", "generate image head bin file from bootloader.bin or system.bin");
  p.attr("add_argument")("imgtype", py::arg("help") = "type of image uesd to generate image head");
  p = sub("genkeycsrc", "generate key c source file from keyfile");
  p.attr("add_argument")("--input", py::arg("help") = "input security key pem file", py::arg("default") = "");
  p.attr("add_argument")("--output", py::arg("help") = "output key c source file", py::arg("default") = "VerifyKeyFile.c");
  return parser;
}

// The line sub-commands' record for do_main: the line, command-line mode, the skip switch, the
// sub-command's own fields and the port named with -p ("" keeps the configured one).
py::object line_cmdargs(const Context& m, py::handle args, py::handle cli_port) {
  py::object cmdargs = m.g.attr("argparse", "Namespace")();
  cmdargs.attr("lineid") = args.attr("lineid");
  cmdargs.attr("cli_flag") = 1;
  cmdargs.attr("skipconnect") = args.attr("skipconnect");
  cmdargs.attr("cli_port") = cli_port;
  for (const char* f : {"imgtype", "memaddr", "memlen", "efusebin", "efuserbf"})
    if (has(args, f)) cmdargs.attr(f) = args.attr(f);
  return cmdargs;
}

py::object run_main(const Context& m, std::string* opname) {
  py::object parser = build_parser(m);
  py::object args = parser.attr("parse_args")();
  py::object cli_port = py::str("");
  if (args.attr("port").is_none())
    args.attr("port") = m.g.get("DEFAULT_PORT");
  else
    cli_port = args.attr("port");
  if (args.attr("operation").is_none()) {
    parser.attr("print_help")();
    m.g.attr("sys", "exit")(1);
  }
  std::string op = py::str(args.attr("operation"));
  if (opname) *opname = op;
  py::object tool = is_tool(op) ? m.g.get(op.c_str()) : py::object(m.g.get("do_main"));

  if (!pycommon::py_equal(args.attr("cfgfile"), py::str(""))) {
    py::object ret = m.call("SetTopCfgFile", args.attr("cfgfile"));
    if (!equals_int(ret, 0)) return ret;
  }
  m.g.attr("LogMgr", "SetEmbedExeFormat")(args);
  py::object ret = m.call("LoadParaToArgs", args);
  if (!equals_int(ret, 0)) return ret;
  m.call("InitLoadImgInfo", args);
  if (!equals_int(args.attr("skipconnect"), 0)) args.attr("agskip") = args.attr("skipconnect");
  // The union key file of the configuration is the one named on the command line.
  if (op == "genkey" && equals_int(args.attr("use_key_union"), 1)) args.attr("gkeyfile") = args.attr("gprivkeyfile");
  if (is_tool(op)) return tool(args);
  return tool(py::str(op), line_cmdargs(m, args, cli_port));
}

}  // namespace

void bind_command_line(py::module_& mod, const Context& m) {
  pycommon::add_function(mod, "main", [m]() { return run_main(m, nullptr); });

  pycommon::add_function(mod, "_main", [m]() {
    std::string op;
    py::object ret;
    try {
      ret = run_main(m, &op);
    } catch (py::error_already_set& e) {
      if (e.matches(m.g.get("FatalError"))) {
        m.log_mod(Level::Critical, pycommon::format("\n A fatal error occurred: %s", py::str(e.value())));
        m.g.attr("sys", "exit")(2);
      }
      if (e.matches(PyExc_KeyboardInterrupt)) {
        // Ctrl-C anywhere ends the sub-command as a break in the middle of a download does: one
        // line, status 3, no traceback. The line was freed and its reset program stopped first.
        if (op.empty()) {
          m.g.attr("sys", "stderr").attr("write")("Tarvok: interrupted\n");
          m.g.attr("sys", "exit")(3);
        }
        ret = m.code("DownloadBreakError");
      } else {
        // An error raised in the sub-command (an outside tool refusing its file, a folder that
        // cannot be written) fails it like a result code: one log line, no traceback.
        if (op.empty() || !e.matches(PyExc_Exception)) throw;
        m.log_mod(Level::Error, pycommon::format("%s except: %s: %s", py::str(op), e.type().attr("__name__"),
                                                 py::str(e.value())));
        ret = m.code("UnknownExceptError");
      }
    }
    // A failed sub-command is no success for the shell that ran it.
    if (PyLong_Check(ret.ptr()) && !equals_int(ret, 0)) {
      m.g.attr("sys", "stderr").attr("write")(pycommon::format("Tarvok: %s failed, ret=0x%08x\n", py::str(op), ret));
      m.g.attr("sys", "exit")(3);
    }
  });
}

}  // namespace tarvok_py
