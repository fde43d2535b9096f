import datetime
import types

import pytest

import Morvane
from morvane_helpers import SWITCHES, texts


def ns(**kw):
    return types.SimpleNamespace(**kw)


@pytest.mark.parametrize("trace,bits", [
    ("ff", [1] * 8),
    ("0x13", [1, 1, 0, 0, 1, 0, 0, 0]),
    ("100", [0] * 8),
    ("-1", [1] * 8),
    (" 1_3 ", [1, 1, 0, 0, 1, 0, 0, 0]),
    (b"40", [0, 0, 0, 0, 0, 0, 1, 0]),
])
def test_set_trace_info_masks(trace, bits, ostrel_capture):
    Morvane.SetTraceInfo(ns(trace=trace, test_protocol="x"))
    assert [getattr(Morvane, s) for s in SWITCHES] == bits
    assert all(type(getattr(Morvane, s)) is int for s in SWITCHES)
    assert Morvane.TestProtocol == "x"
    assert ostrel_capture == []


@pytest.mark.parametrize("trace,shown", [("zz", "zz"), (5, "5"), ("", "")])
def test_set_trace_info_invalid_mask(trace, shown, ostrel_capture):
    Morvane.SetTraceInfo(ns(trace="ff"))
    Morvane.SetTraceInfo(ns(trace=trace))
    assert [getattr(Morvane, s) for s in SWITCHES] == [0] * 8
    assert Morvane.TestProtocol == 0            # no test_protocol attribute: the integer 0
    assert ostrel_capture == [("Board0", "logError",
                               "args.trace :%s invalid hex , trace will be set to 0" % shown)]


def test_set_trace_info_without_trace_changes_nothing(ostrel_capture):
    before = [getattr(Morvane, s) for s in SWITCHES] + [Morvane.TestProtocol]
    with pytest.raises(AttributeError):
        Morvane.SetTraceInfo(ns(test_protocol="y"))
    assert [getattr(Morvane, s) for s in SWITCHES] + [Morvane.TestProtocol] == before
    assert ostrel_capture == []


def test_hex_helpers():
    assert Morvane.trans(b"") == "" and Morvane.trans(bytearray(b"\x01\xab")) == "01ab"
    assert Morvane.ConvertWord(b"\x01\x02\x03\x04\x05") == "04030201"
    assert Morvane.ConvertWord(b"\x01\x02") == "0201" and Morvane.ConvertWord(b"") == ""
    assert Morvane.ConvertLine(bytes(range(16))) == "    03020100    07060504    0b0a0908    0f0e0d0c"
    assert Morvane.ConvertLine(bytes(range(1, 7))) == "    04030201    0605        "
    assert Morvane.ConvertLine(b"\x01\x02\x03") == "    030201"
    assert Morvane.ConvertLine(b"") == "    "
    for f in (Morvane.trans, Morvane.ConvertWord, Morvane.ConvertLine, Morvane.crc8):
        with pytest.raises(TypeError):
            f("text")
        with pytest.raises(TypeError):
            f(s=b"") if f is Morvane.trans else f(Data=b"")   # positional only
    Morvane.SetTraceInfo(ns(trace="0"))        # trans stays the plain form
    assert Morvane.trans(b"\x01") == "01"


@pytest.mark.parametrize("n,lines", [
    (16, ["Data:", "0x00400000:     03020100    07060504    0b0a0908    0f0e0d0c", "0x00400010:     "]),
    (20, ["Data:", "0x00400000:     03020100    07060504    0b0a0908    0f0e0d0c",
          "0x00400010:     13121110            "]),
    (6, ["Data:", "0x00400000:     03020100    0504        "]),
    (0, ["Data:", "0x00400000:     "]),
])
def test_dump_data(n, lines, ostrel_capture):
    Morvane.DumpData("Thread0", 0x400000, bytes(range(n)))
    assert ostrel_capture == [("Thread0", "log", lines[0])] + [("Thread0", "logDebug", t) for t in lines[1:]]


def test_dump_data_follows_the_switch_and_odd_addresses(ostrel_capture):
    Morvane.TraceCfgRawData = 2                    # a host value: only 0 silences
    Morvane.DumpData(ModName="L", Addr=-5, Data=b"\x01")
    Morvane.DumpData("L", 1 << 70, b"")
    assert texts(ostrel_capture) == ["Data:", "0x-0000005:     01", "Data:", "0x%08x:     " % (1 << 70)]
    ostrel_capture.clear()
    Morvane.SetTraceInfo(ns(trace="0"))
    Morvane.DumpData("L", 0, b"abc")
    assert ostrel_capture == []
    Morvane.TraceCfgRawData = 1                    # a host assignment acts at the next call
    Morvane.DumpData("L", 0, b"abc")
    assert len(ostrel_capture) == 2
    with pytest.raises(TypeError):
        Morvane.DumpData("L", "0", b"abc")


def test_trace_and_testlog(ostrel_capture):
    Morvane.trace("L", "hello %s")
    Morvane.TraceFlag = 2
    Morvane.trace(ModName="L", msg="not written")
    Morvane.TestLog("L", 42)
    Morvane.TestLog(ModName="L", lineno=None)
    assert ostrel_capture == [("L", "log", "hello %s"), ("L", "log", "Morvane lineno: 42 "),
                              ("L", "log", "Morvane lineno: None ")]


class FakeDatetime:
    """Stands in for the module's `datetime`: a clock the test moves."""

    def __init__(self, start):
        self.now_value = start
        outer = self

        class _DT:
            @staticmethod
            def now():
                return outer.now_value
        self.datetime = _DT


def test_trace_time(ostrel_capture):
    fake = FakeDatetime(datetime.datetime(2026, 1, 2, 3, 4, 5, 250000))
    Morvane.datetime = fake
    # Switch 0 but delta on: the start is taken, nothing is logged.
    Morvane.TraceTime("L")
    assert Morvane.StartTimeRecord == fake.now_value and ostrel_capture == []
    start = Morvane.StartTimeRecord
    Morvane.TraceTimeFlag = 1
    fake.now_value = start + datetime.timedelta(days=1, seconds=7, microseconds=42)
    Morvane.TraceTime("L")
    assert Morvane.StartTimeRecord is start        # set once
    Morvane.TraceDeltaTimeFlag = 0
    Morvane.TraceTime("L")
    assert texts(ostrel_capture) == ["Time:7.000042", "Time:12.250042"]
