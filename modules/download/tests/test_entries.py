"""The download entries over a host's own steps: the values they hand back and their Ctrl-C paths."""
import types

import pytest

import Download
import Halvreth as H
from download_helpers import Line
from ostrel_fixture import texts


class Code(int):
    """A step's value of its own type: the entries hand back the very object."""


def raise_(exc):
    def step(*_):
        raise exc
    return step


class Host(Download.DLDManage):
    """A manager whose steps are replaced by the test, as a host may override them."""

    def __init__(self, idle, establish):
        super().__init__(Line())
        self.idle, self.establish, self.calls = idle, establish, []
        self.except_value = Code(0x1234)

    def DLDIdleProcess(self, ser):
        self.calls.append(("idle", ser.step))
        return self.idle(ser)

    def DLDEstablishProcess(self, ser, data, ident):
        self.calls.append("establish")
        return self.establish(ser)

    def DLDEstablishExceptProcess(self, ser, data, ident):
        self.calls.append("except")
        return self.except_value


ok = lambda _: Code(0)                      # noqa: E731
no_echo = lambda _: Code(0x70)              # noqa: E731
max_cnt = lambda _: Code(H.MsgMaxCntErr)    # noqa: E731
ctrl_c = raise_(KeyboardInterrupt)


@pytest.mark.parametrize("entry,idle,establish,answer,calls,errors", [
    ("Download", ok, max_cnt, "establish", [("idle", 1), "establish"],
     ["Download->DLDEstablishProcsss failed, ImageId=0x4f424d49, ret=0x%x" % H.MsgMaxCntErr]),
    ("Download", no_echo, ok, "idle", [("idle", 1)],
     ["Download->DLDIdleProcess failed, ImageId=0x4f424d49, ret=0x70"]),
    ("Download", ctrl_c, ok, "break", [("idle", 1)], ["Download->DLDIdleProcess DownloadBreak, ImageId=0x4f424d49"]),
    ("Download", ok, ctrl_c, "except", [("idle", 1), "establish", "except"], []),
    ("DownloadVagueEst", ok, ctrl_c, "except", ["establish", "except"], []),
    ("DownloadVagueEst", ok, ok, "establish", ["establish"], []),
    ("DetectTrySync", no_echo, ok, "idle", [("idle", 0)], ["Download->DetectSync failed"]),
    ("DetectTrySync", ctrl_c, ok, "break", [("idle", 0)], ["Download->DetectSync DownloadBreak"]),
])
def test_entries_hand_back_their_steps_values(ostrel_capture, entry, idle, establish, answer, calls, errors):
    values = {}

    def kept(name, step):
        def run(ser):
            values[name] = step(ser)
            return values[name]
        return run

    m = Host(kept("idle", idle), kept("establish", establish))
    ser = types.SimpleNamespace(step=1)
    args = (ser,) if entry == "DetectTrySync" else (ser, b"data", Download.OBMIDENTIFIER)
    got = getattr(m, entry)(*args)
    expected = {"idle": values.get("idle"), "establish": values.get("establish"),
                "except": m.except_value, "break": H.DownloadBreakError}[answer]
    assert got is expected
    assert m.calls == calls
    assert texts(ostrel_capture, "Thread0", "logError") == errors


@pytest.mark.parametrize("entry", ["Download", "DownloadVagueEst", "DetectTrySync"])
def test_other_errors_of_a_step_reach_the_caller(entry):
    m = Host(raise_(ValueError("idle")), raise_(ValueError("establish")))
    if entry == "Download":
        m.idle = ok
    ser = types.SimpleNamespace(step=1)
    args = (ser,) if entry == "DetectTrySync" else (ser, b"data", Download.OBMIDENTIFIER)
    with pytest.raises(ValueError):
        getattr(m, entry)(*args)
    assert "except" not in m.calls
