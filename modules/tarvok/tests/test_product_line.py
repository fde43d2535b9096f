"""Line objects, the product line registry, the line grant and release, the size snapshot and
the status queries, on real line objects without a board."""
import threading

import pytest

import Halvreth
import Tarvok
from ostrel_fixture import texts
from tarvok_helpers import ns, write_config

BUSY = Halvreth.LineBusyError


def lock_free(lock):
    if lock.acquire(blocking=False):
        lock.release()
        return True
    return False


def locks_free(pl):
    return lock_free(pl.tPLLock) and lock_free(Tarvok.tGlobalLock) and lock_free(pl.tImageLock)


def tagged(lines, method, text):
    """The line numbers of the tags of `text` lines: "<text>, Thread<n>[<ident>]" -> n."""
    out = []
    for t in texts(lines, "RadivUva", method):
        if t.startswith(text + ", Thread"):
            out.append(int(t[len(text) + len(", Thread"):].split("[")[0]))
    return out


def test_line_objects_and_the_singleton(tarvok_env, ostrel_capture, monkeypatch):
    pl = tarvok_env.pl
    line = pl.GetLineById(7)
    assert isinstance(line, Tarvok.FlashLineOne) and isinstance(line, Tarvok.FlashOperation)
    assert (line.LineId, line.ModName, line.tProductLine) == (7, "Thread7", pl)
    # the name was registered and set before the managers copied it
    assert line.tDLDMgr.ModName == line.tLPCMgr.ModName == line.tLineControl.ModName == "Thread7"
    assert (line.Stat, line.IsBusy(), line.TotalSize, line.BatchTotalSize, line.CurPort) == (0, False, 0, 0, None)
    assert pl.GetLineById(7) is line and pl.FlashLineList == [line]
    assert pl.CreateOneLine(7) == Halvreth.CreateLineFailError and pl.IsLineExist(7) == 1
    assert pl.GetLineById(-1) is None and pl.FlashLineList == [line]

    # a failed construction raises, frees the lock, and a later request tries again
    real = Tarvok.FlashLineOne
    monkeypatch.setattr(Tarvok, "FlashLineOne", lambda *a: (_ for _ in ()).throw(OSError("no memory")))
    with pytest.raises(OSError):
        pl.GetLineById(3)
    assert pl.FlashLineList == [line] and lock_free(pl.tPLLock)
    monkeypatch.setattr(Tarvok, "FlashLineOne", real)
    assert pl.GetLineById(3).ModName == "Thread3"

    # further requests return the same registry unchanged, without a second "init"
    ostrel_capture.clear()
    locks = (pl.tPLLock, pl.tImageLock)
    assert Tarvok.ProductLine() is pl and Tarvok.GetProductLine() is pl
    assert (pl.tPLLock, pl.tImageLock) == locks and len(pl.FlashLineList) == 2
    assert "init" not in texts(ostrel_capture, "RadivUva")


def test_grant_race_gives_one_line_to_one_thread(tarvok_env):
    pl = tarvok_env.pl
    line = pl.GetLineById(1)
    n, rounds = 8, 40
    barrier = threading.Barrier(n)
    grants = [[] for _ in range(rounds)]

    def worker(k):
        for r in range(rounds):
            barrier.wait(5)
            if pl.TryLockLine(line) == 0:
                grants[r].append(k)
            barrier.wait(5)
            if grants[r] == [k]:
                pl.UnLockLine(line)
            barrier.wait(5)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert [len(g) for g in grants] == [1] * rounds
    assert pl.GetPLStat() == 0 and not line.IsBusy()


@pytest.mark.parametrize("order", [(1, 2), (2, 1)])
def test_product_state_follows_the_last_running_line(tarvok_env, ostrel_capture, order):
    pl = tarvok_env.pl
    lines = {i: pl.GetLineById(i) for i in (1, 2)}
    assert pl.GetPLStat() == 0
    assert pl.TryLockLine(lines[1]) == 0 and pl.TryLockLine(lines[2]) == 0
    assert pl.GetPLStat() == 1
    assert pl.TryLockLine(lines[1]) == BUSY
    assert tagged(ostrel_capture, "logError", "TryLockLine, thread stat busy") == [1]
    pl.UnLockLine(lines[order[0]])
    assert pl.GetPLStat() == 1
    pl.UnLockLine(lines[order[1]])
    assert pl.GetPLStat() == 0
    ident = threading.get_ident()
    assert texts(ostrel_capture, "Thread1", "log") == ["ProcessStart[%d]" % ident, "ProcessEnd[%d]" % ident]


def test_broken_invariant_and_release_without_grant(tarvok_env, ostrel_capture):
    pl = tarvok_env.pl
    l4, l5, l6 = (pl.GetLineById(i) for i in (4, 5, 6))
    l4.Stat = l5.Stat = 1                       # running lines while the product says idle
    assert pl.TryLockLine(l6) == BUSY and pl.TryLockLine(l4) == BUSY
    assert tagged(ostrel_capture, "logError", "TryLockLine, thread stat not sync") == [4, 5, 4, 5]
    assert (pl.Stat, l6.Stat) == (0, 0)

    ostrel_capture.clear()
    pl.UnLockLine(l6)                           # never granted, product idle: released anyway
    assert tagged(ostrel_capture, "logError", "UnLockLine, thread stat not sync") == [6]
    assert (pl.Stat, l6.Stat) == (0, 0)


def test_failing_grant_and_release_keep_the_registry_usable(tarvok_env, ostrel_capture, monkeypatch):
    pl = tarvok_env.pl
    line = pl.GetLineById(2)
    real = Tarvok.TopThreadMsg
    monkeypatch.setattr(Tarvok, "TopThreadMsg", lambda *a: (_ for _ in ()).throw(RuntimeError("tag")))
    assert pl.TryLockLine(line) == BUSY
    assert pl.UnLockLine(line) == BUSY
    assert texts(ostrel_capture, "RadivUva", "logError") == ["TryLockLine except 2", "UnLockLine except 2"]
    assert lock_free(pl.tPLLock)
    monkeypatch.setattr(Tarvok, "TopThreadMsg", real)
    assert pl.TryLockLine(line) == 0 and pl.UnLockLine(line) is None and pl.GetPLStat() == 0


# -- size snapshot ---------------------------------------------------------------------------------

@pytest.mark.parametrize("blskip,sysskip", [(0, 0), (1, 0), (0, 1), (1, 1)])
@pytest.mark.parametrize("flex", [False, True])
def test_size_snapshot(tmp_path, tarvok_env, blskip, sysskip, flex):
    pl = tarvok_env.pl
    write_config(tmp_path / "line", flex=[(1, True), (2, True)] if flex else [])
    master = ns()
    assert Tarvok.LoadParaToArgs(master) == 0
    Tarvok.InitLoadImgInfo(master)
    master.blskip, master.sysskip = blskip, sysskip
    a, b, s = (r.GetTotalSize() for r in Tarvok.imglist)
    f = sum(r.GetTotalSize() for r in Tarvok.fleximglist)
    assert a and b and s and (f > 0) == flex
    fixed = (0 if blskip else b) + (0 if sysskip else s)
    line = pl.GetLineById(0)
    assert line.UpdateDldSnap("burn") == fixed and (line.TotalSize, line.BatchTotalSize) == (fixed, fixed + f)
    line.LineOpSnap("burnone")
    assert (line.TotalSize, line.BatchTotalSize) == (fixed + f, fixed + f)


def test_size_snapshot_missing_body_and_before_any_load(tmp_path, tarvok_env, ostrel_capture):
    pl = tarvok_env.pl
    line = pl.GetLineById(0)
    line.TotalSize, line.BatchTotalSize = 5, 9
    assert line.UpdateDldSnap("burn") is None
    assert (line.TotalSize, line.BatchTotalSize) == (0, 9)
    assert texts(ostrel_capture, "Thread0", "logError") == ["UpdateDLDSnap fail, config para not exist"]

    path = write_config(tmp_path / "line")
    master = ns()
    assert Tarvok.LoadParaToArgs(master) == 0
    Tarvok.InitLoadImgInfo(master)
    b = Tarvok.imglist[1].GetTotalSize()
    (path.parent / "img" / "system.bin").unlink()
    assert line.UpdateDldSnap("burn") == b and line.BatchTotalSize == b


# -- status queries --------------------------------------------------------------------------------

ACCESSORS = [("GetLineDldStat", (0,), None), ("GetLineDldErrV", (0,), None), ("GetDLDProcSize", (), 0),
             ("GetDLDTotalSize", (), 0), ("GetBatchDLDTotalSize", (), 0), ("GetLineDetStat", (), -1),
             ("GetLineATResetRsp", (), None)]


def test_unknown_lines_answer_the_missing_values(tarvok_env, capsys):
    tarvok_env.pl.GetLineById(0)
    for lineid in (1, -1, "0", None):
        assert [getattr(Tarvok, name)(lineid, *extra) for name, extra, _ in ACCESSORS] == [m for _, _, m in ACCESSORS]
    assert capsys.readouterr().out == "GetLineATResetRsp fail\n" * 4
    assert lock_free(tarvok_env.pl.tPLLock)


def test_image_queries(tmp_path, tarvok_env, capsys, monkeypatch):
    pl = tarvok_env.pl
    write_config(tmp_path / "line")
    line = pl.GetLineById(0)
    assert Tarvok.GetLineDldStat(0, 0) is None            # empty table before any load
    master = ns()
    assert Tarvok.LoadParaToArgs(master) == 0
    Tarvok.InitLoadImgInfo(master)
    ag, bl, _ = Tarvok.imglist
    line.tDLDMgr.DLDStatInit(ag)
    line.tDLDMgr.DLDStatInit(bl)
    line.tDLDMgr.GetDLDStat(ag).processize = 100
    line.tDLDMgr.GetDLDStat(bl).processize = 40
    line.tDLDMgr.SetDLDFail(bl, 7)
    assert (Tarvok.GetLineDldStat(0, 0), Tarvok.GetLineDldErrV(0, 0)) == (Halvreth.gdldidle, 0)
    assert (Tarvok.GetLineDldStat(0, 1), Tarvok.GetLineDldErrV(0, 1)) == (Halvreth.gdldfail, 7)
    assert Tarvok.GetDLDProcSize(0) == 40                 # the agent boot is left out
    for idx in (2, -1, 3, "1", 1.0, None):                # no state, negative, past the end, no int
        assert (Tarvok.GetLineDldStat(0, idx), Tarvok.GetLineDldErrV(0, idx)) == (None, None)
    monkeypatch.setattr(Tarvok, "imglist", [ag, None])    # an empty slot
    assert Tarvok.GetLineDldStat(0, 1) is None
    for rsp in (None, b"", b"OK\r\n"):
        line.ATResetRspStr = rsp
        assert Tarvok.GetLineATResetRsp(0) == rsp
    assert Tarvok.GetLineDetStat(0) == line.tBootDetMgr.tDetClearStat
    assert capsys.readouterr().out == ""


def test_download_state_resets(tmp_path, tarvok_env, ostrel_capture):
    pl = tarvok_env.pl
    write_config(tmp_path / "line", ports=["/dev/ttyS10", "/dev/ttyS11"])
    master = ns()
    assert Tarvok.LoadParaToArgs(master) == 0
    Tarvok.InitLoadImgInfo(master)
    idle, busy = pl.GetLineById(0), pl.GetLineById(1)
    for line in (idle, busy):
        line.tDLDMgr.DLDStatInit(Tarvok.imglist[1])
        line.TotalSize = 11
    assert pl.TryLockLine(busy) == 0
    pl.ResetDldStat()
    assert [Tarvok.GetLineDldStat(i, 1) for i in (0, 1)] == [Halvreth.gdldidle] * 2
    assert "Can not reset download statwhen process is not idle" in texts(ostrel_capture, "RadivUva", "logError")
    pl.ResetDldStatIdleLines()
    assert [Tarvok.GetLineDldStat(i, 1) for i in (0, 1)] == [None, Halvreth.gdldidle]
    pl.UnLockLine(busy)
    pl.ResetDldStat()
    assert [Tarvok.GetLineDldStat(i, 1) for i in (0, 1)] == [None, None]
    assert [Tarvok.GetDLDTotalSize(i) for i in (0, 1)] == [11, 11]   # totals survive a reset
