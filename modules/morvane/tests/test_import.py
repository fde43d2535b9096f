import pytest

import Morvane
from module_suite import exported_symbols, run_python

PUBLIC = {
    # imports
    "argparse", "os", "sys", "struct", "time", "serial", "datetime", "binascii", "Halvreth",
    "Veskor", "Dornvik", "LogMgr",
    # globals
    "tLogMgr", "ModName", "TraceFlag", "TraceCmdFlag", "TraceRspData", "TraceSendData",
    "TraceTimeFlag", "TraceCfgRawData", "TraceDeltaTimeFlag", "TraceMsgEnable",
    "TracePreambleDisable", "TestProtocol", "StartTimeRecord",
    # constants
    "RspFixLen", "RspCrcLen", "FlhBlkRdRspFakeLen", "MaxRspFlhBlkRdDataLen", "MaxRspDataLen",
    "NACK", "CIDV", "NCIDV", "TIMIDENTIFIER", "OBMIDENTIFIER", "DKBIDENTIFIER", "LPCStatus",
    "LpcSysResetAckRspCellLen", "LpcSysResetNackRspDataLen", "EcMemHoleList",
    "LpcFlashErase", "LpcMemRead", "LpcMemWrite", "LpcFlhBlkRead", "LpcEFuseRead", "LpcEFuseBurn",
    "LpcBurnAll", "LpcBurnOne", "LpcGetBurnStatus", "LpcKeepAlive", "LpcSysReset",
    # functions and classes
    "TestLog", "SetTraceInfo", "TraceTime", "trans", "crc8", "CalLenWithCrc8", "ConvertWord",
    "ConvertLine", "DumpData", "trace", "RwMemAddrCheck", "RwMemAddrTestMagicCheck", "DumpAll",
    "LPCMemEraseCell", "LPCMemRdCell", "LPCMemWrCell", "LPCFlhBlkRdCell", "LPCResetRspCell",
    "LPCBurnOneCell", "LPCCmd", "LPCRsp", "LPCInfo", "LPCManage",
}
CLASSES = ["LPCMemEraseCell", "LPCMemRdCell", "LPCMemWrCell", "LPCFlhBlkRdCell", "LPCResetRspCell",
           "LPCBurnOneCell", "LPCCmd", "LPCRsp", "LPCInfo", "LPCManage"]


def test_public_names_constants_and_classes():
    assert {n for n in dir(Morvane) if not n.startswith("_")} == PUBLIC
    for name in CLASSES:
        cls = getattr(Morvane, name)
        assert cls.__bases__ == (object,) and cls.__module__ == "Morvane", name
        assert cls.__qualname__ == name
    assert Morvane.CIDV + Morvane.NCIDV == 0xFF
    assert Morvane.serial.__name__ == "serial" and hasattr(Morvane.serial, "tools")
    codes = [getattr(Morvane, n) for n in PUBLIC if n.startswith("Lpc") and "Len" not in n]
    assert codes and all(0 <= c <= 0xFF for c in codes)
    assert Morvane.EcMemHoleList[4] == (0xF0000000, 0x100000000)
    assert Morvane.trans(b"\x01\xab") == "01ab"
    assert (Morvane.TraceFlag, Morvane.TraceCfgRawData, Morvane.TraceDeltaTimeFlag,
            Morvane.TestProtocol, Morvane.StartTimeRecord, Morvane.ModName) == (1, 1, 1, "", None, "Board0")


def test_only_pyinit_is_exported():
    assert exported_symbols(Morvane) == ["PyInit_Morvane"]


@pytest.mark.parametrize("missing,stub,expect", [
    ("Halvreth", None, "ModuleNotFoundError: No module named 'Halvreth'"),
    ("Veskor", None, "ModuleNotFoundError: No module named 'Veskor'"),
    ("Dornvik", None, "ModuleNotFoundError: No module named 'Dornvik'"),
    ("Ostrel", None, "ModuleNotFoundError: No module named 'Ostrel'"),
    ("serial", None, "ModuleNotFoundError: No module named 'serial'"),
    ("Ostrel", "X = 1\n", "ImportError: cannot import name 'LogMgr' from 'Ostrel'"),
    ("Ostrel", "class LogMgr:\n    def __init__(self):\n        raise RuntimeError('no logs')\n",
     "RuntimeError: no logs"),
])
def test_failed_import_passes_the_error_and_retries(tmp_path, missing, stub, expect):
    # A meta path finder hides the module (or a stub file replaces it) for the first import only.
    if stub is not None:
        (tmp_path / "stubs").mkdir()
        (tmp_path / "stubs" / (missing + ".py")).write_text(stub)
    code = f"""
        import sys, importlib.abc
        missing, stub = {missing!r}, {stub is not None!r}
        class Hide(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path, target=None):
                if name == missing or name.startswith(missing + "."):
                    raise ModuleNotFoundError("No module named %r" % name, name=name)
        if stub:
            sys.path.insert(0, {str(tmp_path / "stubs")!r})
        else:
            sys.meta_path.insert(0, Hide())
        sys.modules.pop(missing, None)
        try:
            import Morvane
        except BaseException as e:
            print(type(e).__name__ + ": " + str(e))
        print("Morvane" in sys.modules)
        if stub:
            sys.path.pop(0)
        else:
            sys.meta_path.pop(0)
        for k in [k for k in sys.modules if k == missing or k.startswith(missing + ".")]:
            del sys.modules[k]
        import Morvane
        print(Morvane.LPCCmd.__name__)
    """
    r = run_python(code, path=[tmp_path])
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [expect, "False", "LPCCmd"]


def test_import_logs_nothing_and_reimport_gives_fresh_globals(tmp_path):
    code = """
        import sys, Ostrel
        with Ostrel.capture() as lines:
            import Morvane
        print(lines)
        Morvane.TraceCmdFlag = 1
        del sys.modules["Morvane"]
        import Morvane as M2
        print(M2.TraceCmdFlag, M2 is not Morvane)
    """
    r = run_python(code, path=[tmp_path])
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["[]", "0 True"]
