"""Preamble procedures against the simulated target over a pseudo-terminal."""
import pytest
import serial

import Download
import Halvreth
from download_helpers import Line, READ_TIMEOUT
from ostrel_fixture import texts


class RecordingSerial(serial.Serial):
    raise_on_read = None

    def __init__(self, *a, **kw):
        self.writes = []
        super().__init__(*a, **kw)

    def write(self, data):
        self.writes.append(bytes(data))
        return super().write(data)

    def read(self, n=1):
        if self.raise_on_read is not None:
            raise self.raise_on_read
        return super().read(n)


PROCS = {
    # name: (target mode that speaks its word, call)
    "presync": ("AGENT", lambda m, s: m.DLDPreSync(s), 7, "aad3022b"),
    "idle0": ("BOOT", lambda m, s: (setattr(s, "step", 0), m.DLDIdleProcess(s))[1], 9, "00d3022b"),
    "idle1": ("AGENT", lambda m, s: (setattr(s, "step", 1), m.DLDIdleProcess(s))[1], 9, "aad3022b"),
    "detect": ("BOOT", lambda m, s: (setattr(s, "step", 1), m.DetectTrySync(s))[1], 9, "00d3022b"),
}
BEHAVIOURS = {
    # name: (fault or None, swap mode, expected result, attempts (None: all), error lines)
    "echo": (None, False, 0, 1, 0),
    "silent": ("pre_silent", False, Download.PreambleNoRspErr, None, 0),
    "two_bytes": ("pre_short", False, 0, 2, 0),
    "wrong_four": ("pre_wrong", False, 0, 2, 1),
    "global_reset": ("pre_reset", False, Halvreth.DownloadBreakError, 1, 1),
    "other_mode": (None, True, Download.PreambleNoRspErr, None, 0),
}


@pytest.mark.parametrize("behaviour", sorted(BEHAVIOURS))
@pytest.mark.parametrize("proc", sorted(PROCS))
def test_preamble_table(targets, ostrel_capture, monkeypatch, proc, behaviour):
    mode, call, all_attempts, word = PROCS[proc]
    fault, swap, result, attempts, errors = BEHAVIOURS[behaviour]
    if attempts is not None:
        # The attempts are counted, so every answer must land in its own window: at 0.01 that is
        # 0.15 s, which a busy machine can keep the target from answering in; at 1 it is 0.5 s.
        monkeypatch.setenv("ZENTOR_TIME_SCALE", "1")
    if swap:
        mode = "BOOT" if mode == "AGENT" else "AGENT"
    t = targets.target(mode=mode)
    m = Download.DLDManage(Line())
    m.max_preamble_cnt = 8
    if fault:
        t.fault(fault, times=100 if fault == "pre_silent" else 1)
    s = RecordingSerial(t.port, 115200, timeout=READ_TIMEOUT)
    try:
        assert call(m, s) == result
        n = all_attempts if attempts is None else attempts
        assert s.writes == [bytes.fromhex(word)] * (2 * n)
        assert s.timeout == READ_TIMEOUT
        assert len(texts(ostrel_capture, "Thread0", "logError")) == errors + (proc == "detect" and result != 0)
    finally:
        s.close()
        t.stop()


@pytest.mark.parametrize("proc", sorted(PROCS))
@pytest.mark.parametrize("exc", [KeyboardInterrupt, serial.SerialException])
def test_preamble_interrupt_and_port_error(targets, proc, exc):
    mode, call, _, _ = PROCS[proc]
    t = targets.target(mode=mode)
    s = RecordingSerial(t.port, 115200, timeout=None)
    s.raise_on_read = exc("stop")
    m = Download.DLDManage(Line())
    try:
        if proc == "detect" and exc is KeyboardInterrupt:
            assert call(m, s) == Halvreth.DownloadBreakError
        else:
            with pytest.raises(exc):
                call(m, s)
        assert s.timeout is None          # the time-out found on entry is back
        assert len(s.writes) == 2
    finally:
        s.close()
        t.stop()


def test_preamble_trace_lines(targets, fresh_download, ostrel_capture, capsys):
    t = targets.target(mode="AGENT")
    s = serial.Serial(t.port, 115200, timeout=READ_TIMEOUT)
    s.step = 1
    m = Download.DLDManage(Line())
    try:
        Download.TraceSendData = 1
        Download.TraceRspData = 1
        assert m.DLDPreSync(s) == 0
        assert capsys.readouterr().out == "aad3022baad3022b\n"       # the host's standard output
        assert texts(ostrel_capture, "Thread0", "log") == [
            "DLDPreSync Preamble Send", "DLDPreSync Preamble Received Rsp", "DLDPreSync Sync Success", "aad3022b"]
        ostrel_capture.clear()
        assert m.DLDIdleProcess(s) == 0
        assert capsys.readouterr().out == ""
        assert texts(ostrel_capture, "Thread0", "log") == [
            "Preamble Send", "aad3022baad3022b", "Preamble Received Rsp", "Peamble Sync Success", "aad3022b"]
        ostrel_capture.clear()
        Download.TracePreambleDisable = 1
        Download.TraceSendData = Download.TraceRspData = 0
        assert m.DLDIdleProcess(s) == 0
        assert texts(ostrel_capture) == []
    finally:
        s.close()
        t.stop()
