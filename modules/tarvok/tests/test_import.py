"""The import-time set-up, each case in a fresh interpreter."""
import pytest

from module_suite import exported_symbols, run_python

EXPECTED_NAMES = [
    "argparse", "os", "sys", "copy", "inspect", "threading", "serial",
    "Image", "Quellmar", "Download", "time", "Dornvik", "Morvane", "Selvian", "Halvreth", "LogMgr", "EFuseGen",
    "__version__", "PYTHON2", "DEFAULT_BAUD", "DEFAULT_PORT", "TopCfgFile", "tLogMgr", "tGlobalLock", "ModName",
    "plist", "tProductLine", "trans", "FatalError", "version", "arg_auto_int", "StringToInt",
    "agimginfo", "imgidx_ag", "imgidx_bl", "imgidx_sys", "imglist", "fleximglist",
    "BoardStatusNotReset", "BoardStatusReset", "AgNotDownloadStatus", "AgDownloadStatus",
    "TestLog", "TestArgClass", "SetTopCfgFile", "IsLoadedParaChange", "LoadParaToArgs_MuluiAsynLoad",
    "LoadParaToArgs", "GetCopyFromPLArgs", "GetCopyFromCmdArgs", "AddImgInfo", "InitLoadImgInfo",
    "InitDldImgInfo", "GetImgInfoByIdx", "GetImgInfoByType", "GetFlexImgInfoByIdx", "GetFlexImgInfoByType",
    "GetGLImgInfoByType", "GetIdxByImgInfo", "GetFlexIdxByImgInfo", "genkey", "genkeycsrc", "genimghd",
    "efusegen", "cfgtoxml", "list_com", "FindCom", "do_init", "do_LoadParaToArg",
    "LineControl", "TopThreadMsg", "FlashOperation", "FlashLineOne", "ProductLine",
    "GetLineATResetRsp", "GetLineDetStat", "GetLineDldStat", "GetLineDldErrV", "GetDLDProcSize",
    "GetDLDTotalSize", "GetBatchDLDTotalSize", "GetProductLine", "do_main", "main", "_main",
]


def test_globals_names_and_log_registration():
    out = run_python("""
        import sys
        sys.argv = ["host", "--no-such-option", "junk"]   # an import never parses them
        import Ostrel
        with Ostrel.capture() as lines:
            import Tarvok
            import Tarvok as again
        assert again is Tarvok
        T = Tarvok
        assert T.DEFAULT_BAUD == "115200" and T.DEFAULT_PORT == "COM1" and T.__version__ == "1.0"
        assert T.PYTHON2 is False and T.TopCfgFile is None and T.agimginfo is None
        assert T.imglist == [] and T.fleximglist == [] and isinstance(T.plist, list)
        assert (T.imgidx_ag, T.imgidx_bl, T.imgidx_sys) == (0, 1, 2)
        assert (T.BoardStatusNotReset, T.BoardStatusReset, T.AgNotDownloadStatus, T.AgDownloadStatus) == (0, 1, 0, 1)
        assert type(T.tProductLine) is T.ProductLine and T.ProductLine() is T.tProductLine
        assert T.GetProductLine() is T.tProductLine
        assert T.FatalError.__bases__ == (RuntimeError,) and T.FlashLineOne.__bases__ == (T.FlashOperation,)
        for c in ("TestArgClass", "LineControl", "TopThreadMsg", "FlashOperation", "ProductLine"):
            assert getattr(T, c).__bases__ == (object,) and getattr(T, c).__module__ == "Tarvok"
        assert T.ProductLine._INSTANCE is T.tProductLine
        assert "Pyrnask" not in vars(T) and "Ostrel" not in vars(T)
        print([k for k in vars(T) if k not in ("__name__", "__doc__", "__package__", "__loader__",
                                             "__spec__", "__file__", "__builtins__")])
        print(Ostrel.registered_names())
        print([l for l in lines if l[2] == "init"])
    """, check=True).stdout.splitlines()
    names = eval(out[0])
    assert names[:len(EXPECTED_NAMES)] == EXPECTED_NAMES
    assert eval(out[1]) == ["Board0", "Para", "Image", "", "RadivUva"]
    assert eval(out[2]) == [("RadivUva", "log", "init")]


def test_only_export(tmp_path):
    import Tarvok
    assert exported_symbols(Tarvok) == ["PyInit_Tarvok"]


def test_second_initialisation_refused_and_failed_import_retried():
    run_python("""
        import importlib.util, sys
        sys.modules["Selvian"] = None
        try:
            import Tarvok
        except ModuleNotFoundError as e:
            assert "Selvian" in str(e)
        else:
            raise AssertionError("import should fail")
        assert "Tarvok" not in sys.modules
        for m in ("Image", "Quellmar", "Download", "Dornvik", "Morvane"):
            assert m in sys.modules, m
        del sys.modules["Selvian"]
        import Tarvok                      # the retry works
        first = Tarvok.tProductLine
        spec = importlib.util.find_spec("Tarvok")
        mod = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(mod)
        except RuntimeError as e:
            assert str(e) == "Module 'Tarvok' has already been imported. Re-initialisation is not supported."
        else:
            raise AssertionError("re-initialisation should fail")
        del sys.modules["Tarvok"]
        try:
            import Tarvok as again
        except RuntimeError:
            pass
        else:
            raise AssertionError("re-import should fail")
        assert first.ModName == "RadivUva"
    """, check=True)


@pytest.mark.parametrize("prepare, error", [
    # a sibling takes LogMgr from Ostrel as well, so they are loaded before it disappears
    ("import Image, Download, Morvane, Selvian, Ostrel; del Ostrel.LogMgr",
     "ImportError: cannot import name 'LogMgr' from 'Ostrel'"),
    ("import Pyrnask; del Pyrnask.EFuseGen", "ImportError: cannot import name 'EFuseGen' from 'Pyrnask'"),
    ("import serial.tools.list_ports as lp; lp.comports = lambda: (_ for _ in ()).throw(OSError(5, 'sysfs gone'))",
     "OSError: [Errno 5] sysfs gone"),
])
def test_failing_step_fails_the_import(prepare, error):
    out = run_python("""
        import sys, Ostrel
        %s
        try:
            import Tarvok
        except BaseException as e:
            print("%%s: %%s" %% (type(e).__name__, e))
        print("Tarvok" in sys.modules)
    """ % prepare, check=True).stdout.splitlines()
    assert out == [error, "False"]


def test_loadconfig_raising_registers_nothing():
    out = run_python("""
        import sys, Ostrel
        def boom(cls):
            raise ValueError("bad log config")
        Ostrel.LogMgr.loadconfig = classmethod(boom)
        with Ostrel.capture() as lines:
            try:
                import Tarvok
            except ValueError as e:
                print(e)
        print(Ostrel.registered_names(), lines, "Tarvok" in sys.modules)
    """, check=True).stdout.splitlines()
    assert out == ["bad log config", "[] [] False"]
