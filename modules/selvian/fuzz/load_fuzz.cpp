// The configuration load on arbitrary file contents: the module, in an interpreter of this
// program, loads the input as its top configuration file. The load returns one of its three
// results and never raises; a good load leaves every setting within its range and the lines
// with distinct ports in increasing order. SELVIAN_FUZZ_PATH names the folders of the built
// module and of the outside stand-ins.
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

const char kSetup[] = R"PY(
import logging, os, sys, tempfile, types
sys.path[:0] = FUZZ_PATH.split(":")
logging.disable(logging.CRITICAL)
import Halvreth, Ostrel, Selvian

Ostrel.LogMgr().AddMod("Para")
_home = tempfile.mkdtemp(prefix="selvian-fuzz-")
Selvian.__file__ = os.path.join(_home, "Selvian.so")
_path = os.path.join(_home, "config.ini")
_results = (0, Halvreth.FileNotExistErr, Halvreth.FileCheckErr)
_ranges = {"agbaud": (115200, 3200000), "max_preamble_cnt": (8, 16), "msg_waittime": (2, 5),
           "prempt_detect_time": (6, 60), "ghash": (0, 2)}

def run(data):
    with open(_path, "wb") as f:
        f.write(data)
    Selvian.hisdigesetval = None
    if Selvian.SetTopCfgFile(_path) != 0:
        raise AssertionError("SetTopCfgFile refused its own file")
    args = types.SimpleNamespace(cfgfile=_path)
    r = Selvian.LoadParaToArgs(args)
    if r not in _results:
        raise AssertionError("load result %r" % (r,))
    if r != 0:
        return
    for name, (low, high) in _ranges.items():
        v = getattr(args, name)
        if not low <= v <= high:
            raise AssertionError("%s = %r" % (name, v))
    if args.baud <= 0 or args.detcnt > 100:
        raise AssertionError("baud %r detcnt %r" % (args.baud, args.detcnt))
    lines = args.lineconfig.tLineList
    ports = [l.port for l in lines]
    if len(set(ports)) != len(ports) or [l.idx for l in lines] != sorted(l.idx for l in lines):
        raise AssertionError("lines %r" % ([(l.idx, l.port) for l in lines],))
)PY";

PyObject* gRun = nullptr;
// The run's folder: the interpreter is never finalized (libFuzzer ends the process with exit),
// so Python's own atexit would never remove it.
std::string gHome;

}  // namespace

// The interpreter keeps its objects for the life of the process, as a host does: no leak check.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Py_InitializeEx(0);
  PyObject* main = PyImport_AddModule("__main__");
  PyObject* globals = PyModule_GetDict(main);
  PyObject* path = PyUnicode_FromString(SELVIAN_FUZZ_PATH);
  PyDict_SetItemString(globals, "FUZZ_PATH", path);
  Py_DECREF(path);
  PyObject* r = PyRun_String(kSetup, Py_file_input, globals, globals);
  if (!r) {
    PyErr_Print();
    std::abort();
  }
  Py_DECREF(r);
  gRun = PyDict_GetItemString(globals, "run");
  if (!gRun) std::abort();
  PyObject* home = PyDict_GetItemString(globals, "_home");
  const char* homeText = home ? PyUnicode_AsUTF8(home) : nullptr;
  if (!homeText) std::abort();
  gHome = homeText;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(gHome, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size));
  PyObject* r = PyObject_CallOneArg(gRun, bytes);
  Py_DECREF(bytes);
  if (!r) {
    PyErr_Print();
    std::fflush(stderr);
    __builtin_trap();
  }
  Py_DECREF(r);
  return 0;
}
