// The command line: main() declares and parses it, loads the parameters and runs the sub-command;
// _main() turns a fatal error into exit status 2 and a failed sub-command into exit status 3.
// The `tarvok` launcher beside the modules calls _main().
#include <Python.h>

#include <signal.h>

#include <optional>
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
  py::object parser = pycommon::call_object(m.g.attr("argparse", "ArgumentParser"), py::arg("prog") = "Tarvok",
                                            py::arg("description") = "Tarvok.py");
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

  py::object subs = pycommon::call_method(parser, "add_subparsers", py::arg("dest") = "operation",
                                                  py::arg("help") = "Run flash -h for additional help");
  auto sub = [&](const char* name, const char* help) {
    return pycommon::call_method(subs, "add_parser", name, py::arg("help") = help);
  };
  py::object hexint = m.g.get("StringToInt");
  sub("list_com", "list all useful com ports.");
  py::object p = sub("flasherase", "erase flash data by specify erase addr and size");
  pycommon::call_method(p, "add_argument", "memaddr", py::arg("help") = "mem erase address", py::arg("type") = hexint);
  pycommon::call_method(p, "add_argument", "memlen", py::arg("help") = "mem erase len", py::arg("type") = hexint);
  sub("burn", "burn the binary file \"bootloader\" and \"system\" to flash memory");
  p = sub("burnone", "burn one binary file \"flexfile\" to flash memory");
  pycommon::call_method(p, "add_argument", "imgtype", py::arg("help") = "burn type of image");
  sub("burnag", "download the agentboot file to sram");
  p = sub("genkey", "gen security key file ");
  pycommon::call_method(p, "add_argument", "gprivkeyfile",
                        py::arg("help") = "Generate security private key for image sign ");
  pycommon::call_method(p, "add_argument", "gpubkeyfile",
                        py::arg("help") = "Generate security public key for image verify");
  p = sub("efusegen", "efuse config file check and generate bin");
  pycommon::call_method(p, "add_argument", "--xsdfile", "-s", py::arg("help") = "input xsdfile for schema check",
                         py::arg("default") = "efuse_config.xsd");
  pycommon::call_method(p, "add_argument", "--xmlfile", "-m",
                        py::arg("help") = "input xsdfile to be checked and gen bin data ", 
                         py::arg("default") = "efuse_config.xml");
  pycommon::call_method(p, "add_argument", "--outfile", "-o", py::arg("help") = "outgenerated bin data from xmlfile",
                         py::arg("default") = "efuse_config.bin");
  p = sub("efuseburn", "burn the efuse bits");
  pycommon::call_method(p, "add_argument", "efusebin", py::arg("help") = "efuse bin file");
  p = sub("efuseread", "read the efuse bits");
  pycommon::call_method(p, "add_argument", "--efuserbf", py::arg("help") = "efuse bin file readback",
                        py::arg("default") = "efuse_rbf.bin");
  p = sub("genimghd", "generate image head bin file from bootloader.bin or system.bin");
  pycommon::call_method(p, "add_argument", "imgtype", py::arg("help") = "type of image uesd to generate image head");
  p = sub("genkeycsrc", "generate key c source file from keyfile");
  pycommon::call_method(p, "add_argument", "--input", py::arg("help") = "input security key pem file",
                        py::arg("default") = "");
  pycommon::call_method(p, "add_argument", "--output", py::arg("help") = "output key c source file",
                        py::arg("default") = "VerifyKeyFile.c");
  return parser;
}

// The line sub-commands' record for do_main: the line, command-line mode, the skip switch, the
// sub-command's own fields and the port named with -p ("" keeps the configured one).
py::object line_cmdargs(const Context& m, py::handle args, py::handle cli_port) {
  py::object cmdargs = pycommon::call_object(m.g.attr("argparse", "Namespace"));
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
  py::object args = pycommon::call_method(parser, "parse_args");
  py::object cli_port = py::str("");
  if (args.attr("port").is_none())
    args.attr("port") = m.g.get("DEFAULT_PORT");
  else
    cli_port = args.attr("port");
  if (args.attr("operation").is_none()) {
    pycommon::call_method(parser, "print_help");
    pycommon::call_object(m.g.attr("sys", "exit"), 1);
  }
  std::string op = py::str(args.attr("operation"));
  if (opname) *opname = op;
  py::object tool = is_tool(op) ? m.g.get(op.c_str()) : py::object(m.g.get("do_main"));

  if (!pycommon::py_equal(args.attr("cfgfile"), py::str(""))) {
    py::object ret = m.call("SetTopCfgFile", args.attr("cfgfile"));
    if (!equals_int(ret, 0)) return ret;
  }
  pycommon::call_object(m.g.attr("LogMgr", "SetEmbedExeFormat"), args);
  py::object ret = m.call("LoadParaToArgs", args);
  if (!equals_int(ret, 0)) return ret;
  m.call("InitLoadImgInfo", args);
  if (!equals_int(args.attr("skipconnect"), 0)) args.attr("agskip") = args.attr("skipconnect");
  // The union key file of the configuration is the one named on the command line.
  if (op == "genkey" && equals_int(args.attr("use_key_union"), 1)) args.attr("gkeyfile") = args.attr("gprivkeyfile");
  if (is_tool(op)) return pycommon::call_object(tool, args);
  return pycommon::call_object(tool, py::str(op), line_cmdargs(m, args, cli_port));
}

// How a run of the command line ends: a SystemExit of the parser to pass on, or the status
// (0: return) and the line for stderr.
struct Outcome {
  std::string op;  // the sub-command, once known
  std::optional<py::error_already_set> exit;
  int status = 0;
  std::string line;
};

// Ctrl-C anywhere ends the sub-command as a break in the middle of a download does: one line,
// status 3, no traceback. A line it came from was freed and its reset program stopped first.
Outcome interrupted(const Context& m, const std::string& op) {
  Outcome o;
  o.op = op;
  o.status = 3;
  if (op.empty())
    o.line = "Tarvok: interrupted\n";
  else
    o.line = pycommon::format("Tarvok: %s failed, ret=0x%08x\n", py::str(op), m.code("DownloadBreakError"));
  return o;
}

// The outcome of a run that raised `e`, or nullopt when it fails like a result code: an error
// raised in the sub-command (an outside tool refusing its file, a folder that cannot be written)
// is one log line, no traceback.
std::optional<Outcome> outcome_of_error(const Context& m, const std::string& op, py::error_already_set& e) {
  Outcome o;
  o.op = op;
  if (e.matches(PyExc_SystemExit)) {
    o.exit = std::move(e);
    return o;
  }
  if (e.matches(PyExc_KeyboardInterrupt)) return interrupted(m, op);
  // Telling the error apart and logging it runs Python: Ctrl-C may land there too.
  bool fatal = false, logged = false;
  pycommon::NotedError e2 = pycommon::python_error([&] {
    fatal = e.matches(m.g.get("FatalError"));
    if (fatal) {
      m.log_mod(Level::Critical, pycommon::format("\n A fatal error occurred: %s", pycommon::str_of(e.value())));
    } else if (!op.empty() && e.matches(PyExc_Exception)) {
      m.log_mod(Level::Error, pycommon::format("%s except: %s: %s", py::str(op), e.type().attr("__name__"),
                                               pycommon::str_of(e.value())));
      logged = true;
    }
  });
  if (e2 && e2->matches(PyExc_KeyboardInterrupt)) return interrupted(m, op);
  if (e2) throw *e2;
  if (logged) return std::nullopt;
  if (!fatal) throw e;
  o.status = 2;
  return o;
}

Outcome decide(const Context& m) {
  std::string op;
  py::object ret;
  if (pycommon::NotedError e = pycommon::python_error([&] { ret = run_main(m, &op); })) {
    if (std::optional<Outcome> o = outcome_of_error(m, op, *e)) return std::move(*o);
    ret = m.code("UnknownExceptError");
  }
  Outcome o;
  o.op = op;
  // A failed sub-command is no success for the shell that ran it.
  if (PyLong_Check(ret.ptr()) && !equals_int(ret, 0)) {
    o.status = 3;
    o.line = pycommon::format("Tarvok: %s failed, ret=0x%08x\n", py::str(op), ret);
  }
  return o;
}

void conclude(const Context& m, Outcome& o) {
  if (o.exit) throw *o.exit;
  if (!o.line.empty()) {
    try {
      py::object err = m.g.attr("sys", "stderr");
      pycommon::call_method(err, "write", o.line);
      pycommon::call_method(err, "flush");
    } catch (py::error_already_set& e) {
      // A closed terminal (the HUP's cause) takes no line; the status still tells.
      if (!e.matches(PyExc_OSError)) throw;
    }
  }
  if (o.status != 0) pycommon::call_object(m.g.attr("sys", "exit"), o.status);
}

int signal_number(py::handle signal, const char* name) { return signal.attr(name).cast<int>(); }

}  // namespace

void bind_command_line(py::module_& mod, const Context& m) {
  pycommon::add_function(mod, "main", [m]() { return run_main(m, nullptr); });

  pycommon::add_function(mod, "_main", [m]() {
    Outcome o = decide(m);
    conclude(m, o);
  });

  // The `tarvok` launcher's run: it holds SIGINT, SIGTERM and SIGHUP blocked from its first line,
  // so none can land before this takes them. TERM (a supervisor) and HUP (a closed terminal) end
  // the run as Ctrl-C does. Once the outcome is decided the three are ignored: one that lands
  // later changes neither the line written nor the status, and one that landed before turns the
  // outcome into the interrupt's.
  pycommon::add_function(mod, "_command_line", [m]() {
    py::module_ signal = py::module_::import("signal");
    const int sigs[] = {signal_number(signal, "SIGINT"), signal_number(signal, "SIGTERM"),
                        signal_number(signal, "SIGHUP")};
    for (int sig : {sigs[1], sigs[2]}) pycommon::call_method(signal, "signal", sig, signal.attr("default_int_handler"));
    watch_host_interrupts();
    sigset_t set;
    sigemptyset(&set);
    for (int sig : sigs) sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);

    Outcome o;
    pycommon::NotedError other = pycommon::python_error([&] { o = decide(m); });
    if (other && other->matches(PyExc_KeyboardInterrupt)) {
      o = interrupted(m, "");
      other.reset();
    }
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    for (int sig : sigs) ::sigaction(sig, &ign, nullptr);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A signal whose handler had not run yet when they were ignored.
    if (PyErr_CheckSignals() != 0) {
      py::error_already_set late;
      if (late.matches(PyExc_KeyboardInterrupt)) {
        o = interrupted(m, o.op);
        other.reset();
      } else if (!other) {
        other = std::move(late);
      }
    }
    if (other) throw *other;
    conclude(m, o);
  });
}

}  // namespace tarvok_py
