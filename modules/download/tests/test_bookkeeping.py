"""Download states, sync-detection bookkeeping, processed sizes and the progress line."""
import threading
import types

import pytest

import Download
import Halvreth as H
from download_helpers import Image, Line
from ostrel_fixture import texts


def img(t="bootloader"):
    return Image(t, b"\x01" * 16, Download.OBMIDENTIFIER)


def state(m, i):
    r = m.GetDLDStat(i)
    return (r.dldstate, r.dlderrval)


def test_records_and_mismatch_lines(ostrel_capture):
    m = Download.DLDManage(Line())
    a = img()
    assert m.GetDLDStat(a) is None and m.GetDLDProcSize() == 0
    m.SetDLDStart(a)
    assert texts(ostrel_capture, "Thread0", "logError") == ["ImageInfo bootloader mismatch when SetDLDStart "]
    assert m.GetDLDStat(a) is None
    m.DLDStatInit(a)
    r = m.GetDLDStat(a)
    assert (r.dldstate, r.dlderrval, r.processize, r.bodysize, r.size) == (H.gdldidle, 0, 0, 16, 288)
    m.SetDLDFail(a, 0x123)
    assert state(m, a) == (H.gdldfail, 0x123)
    twin = img()              # same type: shares the record after a second init
    m.DLDStatInit(twin)
    assert state(m, a) == (H.gdldidle, 0)
    m.SetDLDSkip(a)
    assert state(m, twin) == (H.gdldskip, 0)
    m.DLDStatReset()
    assert m.GetDLDStat(a) is None


def test_sync_detection_rows(ostrel_capture):
    m = Download.DLDManage(Line())
    A, B = img("agentboot"), img("bootloader")
    m.SetDLDSynDetStepStart()
    m.DLDStatInit(A)
    m.DLDStatInit(B)
    sync = m.tReSyncInfo
    assert sync.SyncDetImg is A and sync.SynDetStep == sync.step_sync_doing
    rows = [
        # (call, args, image, expected state, expected error)
        ("SetDLDFail", (B, 0x201), B, H.gdldfail, 0x201),
        ("SetDLDStart", (A,), A, H.gdldstart, 0),
        # changed row: the pending failure keeps its code visible
        ("SetDLDFail", (A, 0x10A), A, H.gdldfailsyning, 0x10A),
        ("SetDLDSynDetSuc", (B,), B, H.gdldfail, 0x201),         # not chosen: warning, no change
        # changed row: success of the sync detection keeps the cause
        ("SetDLDSynDetSuc", (A,), A, H.gdldfailsynsuc, 0x10A),
        ("SetDLDFail", (A, 0x105), A, H.gdldfail, 0x105),         # step finished: fails normally
    ]
    for name, args, image, st, err in rows:
        getattr(m, name)(*args)
        assert state(m, image) == (st, err), name
    assert "ImageInfo bootloader SetDLDSynDetSuc sync step not match" in texts(ostrel_capture, "Thread0", "logWarn")
    # A new start chooses again; SetDLDSynDetFail stores its own code.
    m.SetDLDSynDetStepStart()
    m.DLDStatReset()
    C = img("agentboot")
    m.DLDStatInit(C)
    m.SetDLDFail(C, 0x101)
    m.SetDLDSynDetFail(C, 0x307)
    assert state(m, C) == (H.gdldfailsynfail, 0x307)
    # Ended detection: failures are recorded directly.
    m.SetDLDSynDetStepStart()
    m.DLDStatReset()
    D = img("agentboot")
    m.DLDStatInit(D)
    m.SetDLDSynDetStepEnd()
    m.SetDLDFail(D, 0x108)
    assert state(m, D) == (H.gdldfail, 0x108)


def test_proc_size_and_boot_estimation(ostrel_capture):
    m = Download.DLDManage(Line(detect=1))
    recs = [("agentboot", 5000), ("bootloader", 70000), ("system", 0)]
    for t, n in recs:
        i = img(t)
        m.DLDStatInit(i)
        m.SetDLDProcSize(i, n)
    ostrel_capture.clear()
    assert m.GetDLDProcSize() == 70000
    assert texts(ostrel_capture) == ["imgtype bootloader processize 70000 ", "imgtype system processize 0 "]
    for mode, est in [(0, 0), (1, 1), (2, 1), (3, 0)]:
        m.tLineParent.detect = mode
        m.UpdateBootVagEstPara()
        assert m.GetBootVagEstPara() == est
    m.tLineParent.detect = RuntimeError("no parameters loaded")
    with pytest.raises(RuntimeError):
        m.UpdateBootVagEstPara()
    m.SetDLDPara(types.SimpleNamespace(max_preamble_cnt=8))
    m.SetDLDPara(types.SimpleNamespace())
    assert m.max_preamble_cnt == 8


@pytest.mark.parametrize("total,remain,expected", [
    (300, 200, ["{sys.bin-percent files transferred   33%}", ""]),
    (300, 0, ["{sys.bin-percent files transferred   100%}", ""]),
    (3, 1, ["{sys.bin-percent files transferred   66%}", ""]),
    (300, 400, ["{sys.bin-percent files transferred   0%}", ""]),
    (0, 0, []),
    ("raise", 0, []),
])
def test_show_percent(ostrel_capture, total, remain, expected):
    m = Download.DLDManage(Line())
    i = img("system")
    i.bodypath = "images/sys.bin"
    if total == "raise":
        i.GetTotalSize = lambda: (_ for _ in ()).throw(OSError("gone"))
    else:
        i.total = total
    m.ShowDldImgPer(i, remain)
    assert texts(ostrel_capture) == expected


def test_show_percent_lets_ctrl_c_through():
    m = Download.DLDManage(Line())
    i = img("system")

    def interrupted():
        raise KeyboardInterrupt

    i.GetTotalSize = interrupted
    with pytest.raises(KeyboardInterrupt):
        m.ShowDldImgPer(i, 0)


def test_proc_size_while_records_change():
    """A poller sums while the line's thread adds and drops records: no error, plausible sums."""
    m = Download.DLDManage(Line())
    stop = threading.Event()
    errors = []

    def writer():
        n = 0
        while not stop.is_set():
            i = img("t%d" % (n % 50))
            m.DLDStatInit(i)
            m.SetDLDProcSize(i, 1)
            n += 1
            if n % 200 == 0:
                m.DLDStatReset()

    def poller():
        try:
            for _ in range(2000):
                assert 0 <= m.GetDLDProcSize() <= 50
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    w = threading.Thread(target=writer)
    w.start()
    p = threading.Thread(target=poller)
    p.start()
    p.join()
    stop.set()
    w.join()
    assert errors == []
