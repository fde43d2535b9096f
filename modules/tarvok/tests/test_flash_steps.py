"""The flash engine's steps against recording fakes of its managers: state bookkeeping across
resets, the agent stage, the detection marks, the AT reset's port handling, the image burning
failures and the line openings."""
import types

import pytest
import serial

import Halvreth
import Image
import Tarvok
from flash_line import NO_BOARD_PORT, Clock, Line, scaled
from ostrel_fixture import texts


class Fake:
    """Records every method call as (name.method, args) in a shared journal; `returns` gives a
    value, a list of values (one per call, the last repeats), an exception or a function."""

    def __init__(self, journal, name, returns=None, **attrs):
        self._j, self._n, self._r = journal, name, dict(returns or {})
        self.__dict__.update(attrs)

    def __getattr__(self, attr):
        if attr.startswith("_"):
            raise AttributeError(attr)

        def call(*a):
            self._j.append(("%s.%s" % (self._n, attr), a))
            r = self._r.get(attr, 0)
            if isinstance(r, list):
                r = r.pop(0) if len(r) > 1 else r[0]
            if isinstance(r, BaseException):
                raise r
            return r(*a) if callable(r) else r
        return call


class Img:
    def __init__(self, imgtype, imgid=Image.OBMIDENTIFIER, gen=0, load=0, head_id=None, burnaddr=0):
        self.imgtype, self.imgid, self.burnaddr = imgtype, imgid, burnaddr
        self.headpath, self.bodypath = "", "/img/%s.bin" % imgtype
        self.gen, self.load = gen, load
        ident = head_id if head_id is not None else imgid
        self.imghd = types.SimpleNamespace(imgbody=types.SimpleNamespace(GetIdentifier=lambda: ident))

    def GetGenImgHdFlag(self):
        return 0

    def GetLoadImgFlag(self):
        return 0

    def GenAgImghd(self, args):
        return self.gen(args) if callable(self.gen) else self.gen

    GenImghd = GenAgImghd

    def LoadImage(self, args):
        return self.load(args) if callable(self.load) else self.load


@pytest.fixture
def eng(monkeypatch):
    """A line with fake managers; e.j is the journal of their calls."""
    j = []
    line = Line(0)
    line.tLineControl = Fake(j, "lc", BoardStatusVar=0)
    line.tDLDMgr = Fake(j, "dld")
    line.tLPCMgr = Fake(j, "lpc", {"GetSyncStat": 1})
    line.tBootDetMgr = Fake(j, "det", tDetSuccessStat=-3, tDetFailStat=-4)
    clock = Clock(0)
    monkeypatch.setattr(Tarvok, "time", clock)
    monkeypatch.setattr(Tarvok, "imglist", [Img("agentboot"), Img("bootloader"), Img("system", Image.DKBIDENTIFIER)])
    monkeypatch.setattr(Tarvok, "agimginfo", None)
    monkeypatch.setattr(Tarvok.Morvane, "SetTraceInfo", lambda a: j.append(("Morvane.SetTraceInfo", ())))
    monkeypatch.setattr(Tarvok.Download, "SetTraceInfo", lambda a: j.append(("Download.SetTraceInfo", ())))
    return types.SimpleNamespace(line=line, j=j, clock=clock, names=lambda: [n for (n, _) in j])


def args(**kw):
    base = dict(detect=0, detcnt=3, atreset="", atbaud=9600, baud=115200, agbaud=1500000, msg_waittime=2,
                port=NO_BOARD_PORT, blskip=0, sysskip=0, gpppkg=0, LineId=0,
                lineconfig=types.SimpleNamespace(tLineList=[types.SimpleNamespace(idx=0, port=NO_BOARD_PORT)]))
    base.update(kw)
    return types.SimpleNamespace(**base)


# ---- frame ---------------------------------------------------------------------------------

@pytest.mark.parametrize("way, old, new, ran, ret, cleared", [
    (1, 0, 0, False, 3, True),      # forced: cleared even when the reset failed
    (0, 0, 1, True, 0, True),       # not reset -> reset
    (0, 1, 1, True, 0, True),       # policy 1 on a board already marked reset: it was reset
    (0, 1, 1, False, 0, False),     # policy 0, already reset: nothing ran
    (0, 0, 0, False, 0, False),     # another policy, or a straight download
    (0, 0, 0, False, 3, False),     # the external program failed
])
def test_reset_bookkeeping(eng, way, old, new, ran, ret, cleared):
    lc = eng.line.tLineControl
    lc.BoardStatusVar = old

    def reset(a, ser, w):
        lc.BoardStatusVar, lc._ResetRan = new, ran
        return ret
    lc._r["ResetBoard"] = reset
    eng.line.AgDownloadStatusVar = 1
    a = args(ser=object())
    assert eng.line.FlashOpResetBoard(a, None, way) == ret
    assert eng.j[0] == ("lc.ResetBoard", (a, a.ser, way))
    assert eng.line.AgDownloadStatusVar == (0 if cleared else 1)
    assert ("lpc.ResetSyncStat" in eng.names()) == cleared


def test_fresh_line_and_missing_hooks(ostrel_capture):
    bare = type("Bare", (Tarvok.FlashOperation,), {"ModName": "Thread7"})()
    assert bare.AgDownloadStatusVar == 0 and bare.ATResetRspStr is None
    assert bare.tLPCMgr.GetSyncStat() == 0 and bare.tLineControl.BoardStatusVar == 0
    bare.CallChildImageLock()
    bare.CallChildImageUnLock()
    bare.CallChildOpSnap(None)
    assert texts(ostrel_capture, "Thread7", "logError") == [
        "CallChildImageLock fail", "CallChildImageUnLock fail", "CallChildOpSnap fail"]
    with pytest.raises(TypeError):
        bare.Burn()
    assert (bare.GetCliSkipConnect(args(skipconnect=2)), bare.GetCliFlag(args(cli_flag=2))) == (1, 0)


@pytest.mark.parametrize("fields, result, text", [
    ({"mului_norecovery": 1, "cli_flag": 0}, 0, "LPCTryRecover not allow for multi download"),
    ({}, 1, "LPCTryRecover enable"),
    ({"cli_flag": 1, "lpc_recover_en": 0}, 0, "LPCTryRecover not allow"),
])
def test_recovery_policy(eng, ostrel_capture, fields, result, text):
    assert eng.line.GetLPCTryRecover(types.SimpleNamespace(**fields)) == result
    assert texts(ostrel_capture, "Thread0", "log") == [text]


# ---- agent stage ---------------------------------------------------------------------------

def test_agent_already_up_is_skipped_without_asking(eng, ostrel_capture):
    eng.line.AgDownloadStatusVar = 1
    eng.line.GetCliSkipConnect = lambda a: pytest.fail("not asked when the agent runs")
    a = args(ser=object())
    assert eng.line.DownloadAgent(a) == 0
    assert a.agskip == 1 and Tarvok.agimginfo is Tarvok.imglist[0]
    assert eng.names() == ["dld.SetDLDPara", "dld.DLDStatInit", "dld.SetDLDSkip"]
    assert texts(ostrel_capture, "Thread0", "log") == ["agentboot is downloaded already", "TryDownload agentboot skip"]


@pytest.mark.parametrize("fields, downloads", [({"skipconnect": 1}, False), ({"agskip": 1}, True)])
def test_straight_download_and_configured_skip(eng, fields, downloads):
    a = args(ser=object(), **fields)
    assert eng.line.DownloadAgent(a) == 0
    assert ("dld.TryDownload" in eng.names()) == downloads
    if downloads:
        assert eng.j[-2] == ("dld.TryDownload", (a.ser, Tarvok.imglist[0], Image.OBMIDENTIFIER))
        assert eng.names()[-1] == "lc.ConfigAgentBaud" and eng.line.AgDownloadStatusVar == 1


class Boom(Exception):
    pass


@pytest.mark.parametrize("gen, load, outcome", [
    (5, 0, 5),
    (Boom(), 0, Halvreth.UnknownExceptError),
    (KeyboardInterrupt(), 0, KeyboardInterrupt),
    (0, 7, 7),
    (0, Boom(), Boom),
])
def test_agent_preparation_failures_free_the_image_lock(eng, ostrel_capture, gen, load, outcome):
    def fail_with(v):
        def f(a):
            if isinstance(v, BaseException):
                raise v
            return v
        return f
    rec = Tarvok.imglist[0]
    rec.gen, rec.load = fail_with(gen), fail_with(load)
    eng.line.AgDownloadStatusVar = 0
    a = args(ser=object())
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            eng.line.DownloadAgent(a)
    else:
        assert eng.line.DownloadAgent(a) == outcome
    assert not Tarvok.tProductLine.tImageLock.locked()
    assert "dld.TryDownload" not in eng.names() and eng.line.AgDownloadStatusVar == 0
    assert a.imgid == Image.OBMIDENTIFIER
    assert ("TryDownload GenAgImghd except" in texts(ostrel_capture, "Thread0", "logError")) == (
        outcome == Halvreth.UnknownExceptError)


def test_no_agent_record(eng, monkeypatch, ostrel_capture):
    monkeypatch.setattr(Tarvok, "imglist", [])
    eng.line.AgDownloadStatusVar = 0
    assert eng.line.DownloadAgent(args()) == Halvreth.FileNotExistErr
    assert texts(ostrel_capture, "Thread0", "logError") == ["TryDownload agentboot failed(0x%x)" % Halvreth.FileNotExistErr]


@pytest.mark.parametrize("detect, agent, sync, result, pauses", [
    (0, 0, 0, 0, [2]),
    (2, 0, 0, 0, [2]),
    (1, 0, 0, 0, []),
    (0, 1, 0, 0, []),
    (0, 0, 0x109, 0x109, [2]),
    (1, 1, 0x109, Halvreth.AgentBootSyncErr, []),
])
def test_lpc_sync_detect(eng, detect, agent, sync, result, pauses):
    eng.line.AgDownloadStatusVar = agent
    eng.line.tLPCMgr._r["LPCSyncProcess"] = sync
    assert eng.line.LPCSyncDetect(args(detect=detect)) == result
    assert eng.clock.sleeps == [scaled(x) for x in pauses]
    assert eng.names()[0] == "lc.ConfigAgentBaud"
    assert eng.line.AgDownloadStatusVar == (0 if sync else 1)
    assert (("lc.SetBoardStatus", (0,)) in eng.j) == bool(sync)


@pytest.mark.parametrize("download, policy, sync, result, state_call", [
    (0, None, None, 0, None),
    (0x70, 0, None, 0x70, None),
    (0x70, 1, 0, 0, "dld.SetDLDSynDetSuc"),
    (0x70, 1, 0x109, 0x70, "dld.SetDLDSynDetFail"),
])
def test_agent_stage_with_recovery(eng, download, policy, sync, result, state_call):
    line = eng.line
    line.DownloadAgent = lambda a: (setattr(Tarvok, "agimginfo", Tarvok.imglist[0]), download)[1]
    line.GetLPCTryRecover = lambda a: policy
    line.LPCSyncDetect = lambda a: sync
    assert line.TryAgDldOrSync(args(), 0) == result
    assert eng.names()[0] == "dld.SetDLDSynDetStepStart"
    assert ("lc.CloseSer" in eng.names()) == (result != 0)
    assert [n for n in eng.names() if n.startswith("dld.SetDLDSynDet") and n != "dld.SetDLDSynDetStepStart"] == (
        [state_call] if state_call else [])
    if state_call == "dld.SetDLDSynDetFail":
        assert eng.j[-2][1] == (Tarvok.imglist[0], 0x109)


@pytest.mark.parametrize("sel", [1, 2, "x"])
def test_sync_only_stage(eng, sel):
    eng.line.LPCSyncDetect = lambda a: 0x109
    assert eng.line.TryAgDldOrSync(args(), sel) == 0x109
    assert eng.names() == ["dld.SetDLDSynDetStepStart", "lc.CloseSer"]


# ---- boot detection ------------------------------------------------------------------------

@pytest.mark.parametrize("fields, at, main, result, marks", [
    ({"detect": 1}, [0], [0], 0, [0, -3]),
    ({"detect": 1}, [0], [9, 9, 0], 0, [0, 1, 2, -3]),
    ({"detect": 1}, [0], [9, 8, 7], 7, [0, 1, 2, -4]),
    ({"detect": 1}, [0, 0x306], [9], 0x306, [0, -4]),
    ({"detect": 1, "detcnt": 0}, [0], [0], 0, []),
    ({"detect": 2}, [0], [9], 9, [0, -4]),
    ({"detect": 3}, [0], [9], 9, [0, -4]),
])
def test_detection_marks(eng, fields, at, main, result, marks):
    det = eng.line.tBootDetMgr
    det._r["BootDetMgrMain"] = list(main)
    eng.line.BootDetATResetSel = lambda a: at.pop(0) if len(at) > 1 else at[0]
    assert eng.line.BootSyncDetSelProc(args(**fields)) == result
    seen = [a[0] for (n, a) in eng.j if n == "det.BootDetMarkStat"]
    assert eng.names()[0] == "det.BootDetClearStat" and seen == marks


@pytest.mark.parametrize("fields, agent", [({"skipconnect": 1, "detect": 1}, 0), ({"detect": 1}, 1), ({"detect": 0}, 0)])
def test_no_detection_leaves_the_status(eng, fields, agent):
    eng.line.AgDownloadStatusVar = agent
    assert eng.line.BootSyncDetSelProc(args(**fields)) == 0
    assert eng.j == []


def test_attempt_count_that_is_no_int(eng):
    with pytest.raises(TypeError):
        eng.line.BootSyncDetLoop(args(detect=1), "3")
    assert eng.names() == ["det.BootDetClearStat"]


class PortLog:
    """serial.Serial for the AT reset: records opens, writes and closes; knobs per class."""
    fail_open_baud = None
    fail_close = False
    answer = b""
    made = []

    def __init__(self, port=None, baudrate=9600, timeout=None, exclusive=None, **kw):
        self.port, self.baudrate, self.timeout, self.is_open, self.written = port, baudrate, timeout, False, b""
        PortLog.made.append(self)

    def open(self):
        if self.baudrate == PortLog.fail_open_baud:
            raise serial.SerialException("busy")
        self.is_open = True

    def close(self):
        if PortLog.fail_close and self.baudrate == 9600:
            raise serial.SerialException("gone")
        self.is_open = False

    def flush(self):
        pass

    flushInput = flush

    def write(self, b):
        self.written += b

    @property
    def in_waiting(self):
        return len(PortLog.answer) if self.written else 0

    def read(self, n):
        return PortLog.answer[:n]


@pytest.mark.parametrize("detect, atreset, fail_open, fail_close, answer, result, rsp, last_baud", [
    (0, "at\r\n", None, False, b"", 0, None, None),
    (1, "", None, False, b"", 0, None, None),
    (1, "at\r\n", 9600, False, b"", 0, None, 115200),
    (2, "at\r\n", None, True, b"OK\r\n", Halvreth.ComOpenFailErr, b"OK\r\n", 9600),
    (1, "at\r\n", None, False, b"", 0, b"", 115200),
    (2, "at+é\r\n", None, False, b"OK\r\n", 0, b"OK\r\n", 115200),
])
def test_at_reset(eng, monkeypatch, ostrel_capture, detect, atreset, fail_open, fail_close, answer, result, rsp,
                  last_baud):
    monkeypatch.setattr(PortLog, "made", [])
    monkeypatch.setattr(PortLog, "fail_open_baud", fail_open)
    monkeypatch.setattr(PortLog, "fail_close", fail_close)
    monkeypatch.setattr(PortLog, "answer", answer)
    monkeypatch.setattr(serial, "Serial", PortLog)
    eng.line.tLineControl._r["OpenSer"] = lambda a: (a.ser.open(), 0)[1]
    eng.line.tLineControl._r["CloseSer"] = lambda a: a.ser.close()
    first = PortLog(baudrate=115200)
    a = args(detect=detect, atreset=atreset, ser=first)
    assert eng.line.BootDetATResetSel(a) == result
    assert eng.line.ATResetRspStr == rsp
    if last_baud is None:
        assert a.ser is first and eng.j == []
    else:
        assert a.ser.baudrate == last_baud and a.ser.port == NO_BOARD_PORT
        assert a.ser.is_open          # opened at the line speed, or as the failed close left it
    log = texts(ostrel_capture, "Thread0", "log")
    if rsp is not None:
        sent = atreset.encode("utf-8")
        assert PortLog.made[1].written == sent and log[1] == "%s" % sent
        assert ("AT Reset Response %d bytes " % len(answer) in log) == bool(answer)
    if detect == 1 and atreset == "":
        assert log == ["BootSyncDetATReset args.atreset empty, cancel atreset"]


# ---- image burning -------------------------------------------------------------------------

STEPS = [("trigger", "lpc", "LPCBurnOneTrig", "LPCBurnOneTrig failed(0x%x)"),
         ("presync", "dld", "DLDPreSync", "DLDPreSync failed(0x%x)"),
         ("transfer", "dld", "TryDownloadForm", "TryDownload failed(0x%x)"),
         ("status", "lpc", "LPCGetBurnStat", None)]


@pytest.mark.parametrize("method", ["DownloadBurn", "DownloadBurnOne"])
@pytest.mark.parametrize("step, mgr, call, text", STEPS, ids=[s[0] for s in STEPS])
def test_image_step_failures(eng, ostrel_capture, method, step, mgr, call, text):
    getattr(eng.line, "tLPCMgr" if mgr == "lpc" else "tDLDMgr")._r[call] = 0x55
    a = args(imgtype="bootloader", ser=object())
    assert getattr(eng.line, method)(a) == 0x55
    if text is None:
        text = "TryDownload LPCGetBurnStat failed(0x%x)" if method == "DownloadBurn" else "TryDownload failed(0x%x)"
    assert texts(ostrel_capture, "Thread0", "logError") == [text % 0x55]
    marked = ("dld.SetDLDFail", (Tarvok.imglist[1], 0x55)) in eng.j
    # the full burn leaves a failed transfer to the transfer's own bookkeeping
    assert marked == (not (method == "DownloadBurn" and step == "transfer"))
    assert not any(x[1] and x[1][0] is Tarvok.imglist[2] for x in eng.j)   # system untouched


class Worded(Exception):
    def __str__(self):
        return "the host's own words"


@pytest.mark.parametrize("error, text", [
    (Boom("bad value"), "Boom: bad value"),
    (KeyError("k"), "KeyError: 'k'"),
    (Worded(), "Worded: the host's own words"),
    (Boom(), "Boom: "),
    (serial.SerialException("device reports readiness to read but returned no data"),
     "SerialException: device reports readiness to read but returned no data"),
])
def test_transfer_exception_line(eng, ostrel_capture, error, text):
    # An exception inside an image's transfer: one line with its type and text, the image failed
    # with LineExceptError, and the exception itself goes on to the caller.
    eng.line.tDLDMgr._r["TryDownloadForm"] = error
    with pytest.raises(type(error)) as raised:
        eng.line.DownloadBurn(args(imgtype="bootloader", ser=object()))
    assert raised.value is error
    assert texts(ostrel_capture, "Thread0", "logError") == ["TryDownload except(0x%x): %s" % (Halvreth.LineExceptError,
                                                                                             text)]
    assert ("dld.SetDLDFail", (Tarvok.imglist[1], Halvreth.LineExceptError)) in eng.j


def test_burn_one_uses_the_heads_identifier(eng, monkeypatch):
    flex = Img("flexfile0", Image.FLEXIDENTIFIER, head_id=0x12345678, burnaddr=0x100000)
    monkeypatch.setattr(Tarvok, "fleximglist", [flex])
    a = args(imgtype="flexfile0", ser=object())
    assert eng.line.DownloadBurnOne(a) == 0
    assert (a.imgid, a.burnaddr) == (0x12345678, 0x100000)
    assert ("dld.TryDownloadForm", (a.ser, flex, 0x12345678)) in eng.j
    assert eng.line.DownloadBurnOne(args(imgtype="none")) == Halvreth.UnknownImageError


def test_skipped_fixed_images(eng, ostrel_capture):
    assert eng.line.DownloadBurn(args(blskip=1, sysskip=1)) == 0
    assert eng.names() == ["dld.DLDStatInit", "dld.SetDLDSkip"] * 2
    assert texts(ostrel_capture, "Thread0", "log") == ["TryDownload skip:headpath=, bodypath=/img/bootloader.bin",
                                                       "TryDownload skip:headpath=, bodypath=/img/system.bin"]


def test_empty_table_fails_even_when_skipped(eng, monkeypatch):
    monkeypatch.setattr(Tarvok, "imglist", [])
    assert eng.line.DownloadBurn(args(blskip=1)) == Halvreth.FileNotExistErr


# ---- line openings -------------------------------------------------------------------------

@pytest.mark.parametrize("op, fields, closes", [
    ("TryConnect", {}, False), ("Burn", {}, False), ("BurnOne", {"imgtype": "system"}, True),
    ("BurnAg", {"detect": 0}, True), ("BurnAg", {"detect": 1}, False), ("IdleSyncDetect", {}, True),
])
def test_failed_reset(eng, monkeypatch, op, fields, closes):
    monkeypatch.setattr(serial, "Serial", PortLog)
    eng.line.tLineControl._r["ResetBoard"] = 3
    a = args(**fields)
    assert getattr(eng.line, op)(a) == 3
    assert ("lc.CloseSer" in eng.names()) == closes
    assert "lc.OpenSer" not in eng.names()
    assert getattr(a, "reset_detect_mod_stay_opened", 0) == (1 if op == "BurnAg" and fields["detect"] else 0)


@pytest.mark.parametrize("left_open", [True, False])
def test_agent_only_burn_opens_a_port_the_reset_left_closed(eng, monkeypatch, left_open):
    monkeypatch.setattr(serial, "Serial", PortLog)
    eng.line.tLineControl._r["ResetBoard"] = lambda a, s, w: (setattr(a.ser, "is_open", left_open), 0)[1]
    eng.line.TryAgDldOrSync = lambda a, sel: 0
    assert eng.line.BurnAg(args(detect=2)) == 0
    assert ("lc.OpenSer" in eng.names()) == (not left_open)


@pytest.mark.parametrize("op, recover, result, stages", [
    ("Burn", 1, 0, [1]), ("BurnOne", 1, 0, [1]), ("BurnAg", 1, 0, [1]), ("BurnAg", 0, 9, []),
])
def test_failed_detection_goes_to_the_sync(eng, monkeypatch, op, recover, result, stages):
    monkeypatch.setattr(serial, "Serial", PortLog)
    line = eng.line
    line.BootSyncDetSelProc = lambda a: 9
    line.GetLPCTryRecover = lambda a: recover
    seen = []
    line.TryAgDldOrSync = lambda a, sel: seen.append(sel) or 0
    line.DownloadBurn = line.DownloadBurnOne = lambda a: 0
    assert getattr(line, op)(args(imgtype="system", detect=1)) == result
    assert seen == stages and eng.names()[-1] == "lc.CloseSer"
    assert eng.names().count("Morvane.SetTraceInfo") == 1


def test_try_connect_sync_failure_with_the_agent_up(eng, monkeypatch, ostrel_capture):
    monkeypatch.setattr(serial, "Serial", PortLog)
    line = eng.line
    line.AgDownloadStatusVar = 1
    line.tLPCMgr._r["LPCSyncProcess"] = 0x109
    assert line.TryConnect(args()) == Halvreth.AgentBootSyncErr
    assert texts(ostrel_capture, "Thread0", "logError")[-2:] == [
        "LPCSyncProcess failed(0x109)", "LPCSyncProcess failed(0x%x)" % Halvreth.AgentBootSyncErr]
    assert line.AgDownloadStatusVar == 0 and ("lc.SetBoardStatus", (0,)) in eng.j
    assert eng.names()[-1] == "lc.CloseSer"


@pytest.mark.parametrize("imgtype, gpppkg, snaps", [
    ("bootloader", 1, ["burnone", "burnone"]), ("bootloader", 0, ["burnone"]), ("system", 1, ["burnone"]),
])
def test_burn_one_snapshots(eng, monkeypatch, imgtype, gpppkg, snaps):
    # with the patch package the boot loader's head grows during the burn: its size is taken again
    monkeypatch.setattr(serial, "Serial", PortLog)
    line = eng.line
    line.TryAgDldOrSync = lambda a, sel: 0
    line.DownloadBurnOne = lambda a: 0
    assert line.BurnOne(args(imgtype=imgtype, gpppkg=gpppkg)) == 0
    assert line.snaps == snaps


def test_image_lock_covers_only_the_flags(eng):
    # The heads and the bytes of the records are made with the product line's image lock free
    # (other lines take their snapshots meanwhile), under the record's own preparation lock.
    seen = []
    pl = Tarvok.tProductLine
    for rec in Tarvok.imglist[1:]:
        def probe(a, rec=rec):
            seen.append((rec.imgtype, pl.tImageLock.locked(), eng.line._PrepLocks[rec].locked()))
            return 0
        rec.gen = rec.load = probe
    assert eng.line.DownloadBurn(args(ser=object())) == 0
    assert seen == [("bootloader", False, True)] * 2 + [("system", False, True)] * 2
    assert not pl.tImageLock.locked() and not any(lk.locked() for lk in eng.line._PrepLocks.values())


# ---- the steps by their names on the line ----------------------------------------------------

# Each call of the engine with the steps it asks the line object for, by their names there.
STEP_CALLS = [
    ("Burn", {}, (), ["BootSyncDetSelProc", "TryAgDldOrSync", "TryAgDldOrSync", "DownloadBurn"]),
    ("BurnOne", {"imgtype": "system"}, (),
     ["BootSyncDetSelProc", "TryAgDldOrSync", "TryAgDldOrSync", "DownloadBurnOne"]),
    ("TryAgDldOrSync", {}, (0,), ["DownloadAgent"]),
    ("TryAgDldOrSync", {}, (1,), ["LPCSyncDetect"]),
    ("BootSyncDetLoop", {"detect": 1}, (1,), ["BootDetATResetSel"]),
    ("BootDetATResetSel", {"detect": 1, "atreset": "at\r\n"}, (),
     ["BootATResetCfgBaudOpen", "BootATResetResponseCheck", "BootATResetCfgBaudClose"]),
    ("IdleSyncDetect", {}, (), ["DetectTrySync"]),
    ("SysReset", {"cli_flag": 1}, (), ["TryConnect"]),
    ("EfuseRead", {}, (), ["TryConnect"]),
]


@pytest.mark.parametrize("op, fields, extra, steps", STEP_CALLS, ids=[c[0] for c in STEP_CALLS])
def test_steps_are_reached_by_their_names(eng, monkeypatch, op, fields, extra, steps):
    # every step replaced on the line: the engine must run the replacement of the right name
    monkeypatch.setattr(serial, "Serial", PortLog)
    called = []
    for name in {n for c in STEP_CALLS for n in c[3]}:
        setattr(eng.line, name, lambda *a, name=name: called.append(name) or 0)
    a = args(ser=PortLog(port=NO_BOARD_PORT), **fields)
    assert getattr(Tarvok.FlashOperation, op)(eng.line, a, *extra) == 0
    assert called == steps


def test_every_step_name_is_a_method_of_the_line():
    names = {n for c in STEP_CALLS for n in c[3]}
    assert len(names) == 12   # STEP_CALLS reaches every step of the engine
    assert all(callable(vars(Tarvok.FlashOperation).get(n)) for n in names)
