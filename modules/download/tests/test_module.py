"""Module import and module-level helpers."""
import subprocess
import sys
import types

import pytest

import Download
import Halvreth
from module_suite import exported_symbols
from ostrel_fixture import texts


def test_import_values():
    switches = {"TraceFlag": 1, "TraceCmdFlag": 0, "TraceRspData": 0, "TraceSendData": 0, "TraceTimeFlag": 0,
                "TraceCfgRawData": 1, "TraceDeltaTimeFlag": 1, "TraceMsgEnable": 0, "TracePreambleDisable": 0}
    constants = {"RspFixLen": 6, "RspCrcLen": 4, "MaxRspDataLen": 12, "NACK": 1, "CIDV": 0xCD, "NCIDV": 0x32,
                 "LPCCIDV": 0x4C, "LPCNCIDV": 0xB3, "TIMIDENTIFIER": 0x54494D48, "OBMIDENTIFIER": 0x4F424D49,
                 "DKBIDENTIFIER": 0x444B4249, "PreambleNoRspErr": 0x70, "GetVersionCmd": 0x20,
                 "SelImageCmd": 0x21, "VerifyImageCmd": 0x22, "DataHeadCmd": 0x31, "DownloadDataCmd": 0x32,
                 "DoneCmd": 0x3A, "DisconnectCmd": 0x40}
    fresh = subprocess.run(
        [sys.executable, "-c", "import Download as D, json; print(json.dumps({k: getattr(D, k) for k in %r}))"
         % sorted(set(switches) | set(constants) | {"TestProtocol", "StartTimeRecord", "ModName"})],
        capture_output=True, text=True, check=True)
    import json
    got = json.loads(fresh.stdout)
    assert {k: got[k] for k in switches} == switches
    assert {k: got[k] for k in constants} == constants
    assert got["TestProtocol"] == "" and got["StartTimeRecord"] is None and got["ModName"] == ""
    assert Download.CIDV + Download.NCIDV == 0xFF and Download.LPCCIDV + Download.LPCNCIDV == 0xFF
    assert Download.PreambleNoRspErr == 0x70 != Halvreth.PreambleNoRspErr
    assert Download.OBMIDENTIFIER.to_bytes(4, "little") == b"\x49\x4d\x42\x4f"
    for cls in ("ProtocolCmd", "ProtocolRsp", "ProtocolInfo", "DLDStat", "SyncDetInfo", "DLDManage"):
        c = getattr(Download, cls)
        assert c.__bases__ == (object,) and c.__module__ == "Download"


def test_only_pyinit_is_exported():
    assert exported_symbols(Download) == ["PyInit_Download"]


@pytest.mark.parametrize("missing,error", [
    ("Halvreth", "ModuleNotFoundError: No module named 'Halvreth'"),
    ("Ostrel", "ModuleNotFoundError: No module named 'Ostrel'"),
])
def test_missing_outside_module_raises_its_own_error(missing, error):
    code = ("import sys\nclass Block:\n"
            "    def find_spec(self, name, path=None, target=None):\n"
            "        if name == %r: raise ModuleNotFoundError(\"No module named %r\", name=name)\n"
            "sys.meta_path.insert(0, Block())\n"
            "try:\n    import Download\nexcept Exception as e:\n"
            "    print(type(e).__name__ + ': ' + str(e)); print('Download' in sys.modules)\n"
            "sys.meta_path.pop(0)\nimport Download\nprint('retry ok')\n") % (missing, missing)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True).stdout.splitlines()
    assert out == [error, "False", "retry ok"]


def test_trans_and_crc_helpers(fresh_download):
    assert Download.trans(b"\x00\x1f\xab") == "001fab"
    Download.SetTraceInfo(types.SimpleNamespace(trace="0"))
    assert Download.TraceCfgRawData == 0 and Download.trans(b"\x0a\xff") == "0aff"
    assert Download.crc8(b"123456789") == 0xA1
    assert Download.CalLenWithCrc8(8) == 0x25000008
    with pytest.raises(TypeError):
        Download.trans("text")


@pytest.mark.parametrize("trace,expected,error", [
    ("ff", [1] * 8, False),
    ("0x13", [1, 1, 0, 0, 1, 0, 0, 0], False),
    ("100", [0] * 8, False),
    ("-1", [1] * 8, False),
    ("zz", [0] * 8, True),
    (5, [0] * 8, True),
    (None, [0] * 8, True),   # no trace attribute
])
def test_set_trace_info(fresh_download, ostrel_capture, trace, expected, error):
    args = types.SimpleNamespace(test_protocol="x") if trace is None else types.SimpleNamespace(trace=trace)
    Download.SetTraceInfo(args)
    names = ["TraceCmdFlag", "TraceRspData", "TraceSendData", "TraceTimeFlag", "TraceCfgRawData",
             "TraceDeltaTimeFlag", "TraceMsgEnable", "TracePreambleDisable"]
    assert [getattr(Download, n) for n in names] == expected
    assert Download.TestProtocol == ("x" if trace is None else 0)
    lines = texts(ostrel_capture, "", "logError")
    assert lines == (["args.trace :%s invalid hex , trace will be set to 0" % trace] if error else [])


def test_is_global_reset(ostrel_capture):
    assert Download.IsGlobalReset("Thread0", b"\x2b\x02\xd3\xee") == 1
    assert Download.IsGlobalReset("Thread0", b"\x2b\x02\xd3\xee\x00") == 0
    assert texts(ostrel_capture) == ["GlobalReset"]


def test_trace_time(fresh_download, ostrel_capture, monkeypatch):
    import datetime as real
    clock = [real.datetime(2026, 1, 2, 3, 4, 5, 42)]

    class FakeDateTime:
        @staticmethod
        def now():
            return clock[0]

    monkeypatch.setattr(Download, "datetime", types.SimpleNamespace(datetime=FakeDateTime))
    monkeypatch.setattr(Download, "StartTimeRecord", None)
    Download.TraceTimeFlag, Download.TraceDeltaTimeFlag = 0, 1
    Download.TraceTime("Thread0")                 # records the start, logs nothing
    assert Download.StartTimeRecord == clock[0] and texts(ostrel_capture) == []
    Download.TraceTimeFlag = 1
    clock[0] += real.timedelta(seconds=3, microseconds=7)
    Download.TraceTime("Thread0")
    Download.TraceDeltaTimeFlag = 0
    Download.TraceTime("Thread0")
    assert texts(ostrel_capture) == ["Time:3.000007", "Time:8.000049"]
