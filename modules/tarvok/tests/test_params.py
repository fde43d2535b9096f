"""Parameter load and reload into the product line, and per-command copies."""
import copy
import threading
import time

import pytest

import Halvreth
import Selvian
import Tarvok
from ostrel_fixture import texts
from tarvok_helpers import FakeLine, ns, write_config


def load(**kw):
    return Tarvok.LoadParaToArgs(ns(**kw))


def radiv(lines):
    return [(m, t) for (n, m, t) in lines if n == "RadivUva"]


ASYNC_FLAGS = {"absent": {}, "1": {"mului_async_load_en": 1}, "2": {"mului_async_load_en": 2}}


@pytest.mark.parametrize("busy", [False, True])
@pytest.mark.parametrize("flag", sorted(ASYNC_FLAGS))
@pytest.mark.parametrize("change", ["same", "changed", "failing"])
def test_load_and_reload(tmp_path, tarvok_env, ostrel_capture, busy, flag, change):
    pl = tarvok_env.pl
    path = write_config(tmp_path / "line", ports=["/dev/ttyS10"])
    assert load() == 0
    master = pl.args
    old_digest = master.curdigest
    idle_line, busy_line = FakeLine(), FakeLine(busy=busy)
    pl.FlashLineList[:] = [idle_line, busy_line]
    pl.Stat = 1 if busy else 0
    if change == "changed":
        path.write_text(path.read_text().replace("ttyS10", "ttyS11"))
    elif change == "failing":
        path.unlink()
    ostrel_capture.clear()

    fresh = ns(**ASYNC_FLAGS[flag])
    ret = Tarvok.LoadParaToArgs(fresh)
    log = radiv(ostrel_capture)
    if not busy:                                       # the sync path, whatever the flag
        assert ret == (Halvreth.FileNotExistErr if change == "failing" else 0)
        assert pl.args is fresh
        assert (idle_line.resets, busy_line.resets) == (1, 1)
        assert log == ([] if change == "failing" else [("log", "Load para sync success")])
        return
    assert pl.args is master or change == "same" and flag == "1"
    if flag != "1":
        assert ret == Halvreth.LineBusyError
        assert log == [("logError", "Can not reload para when process is not idle")]
    elif change == "failing":
        assert ret == Halvreth.FileNotExistErr and log == []
    elif change == "same":
        assert ret == 0 and pl.args is fresh
        assert log == [("log", "Load para not change, para digest same to previous"),
                       ("logWarn", "Load para not change, curdigest %s" % Tarvok.trans(old_digest)),
                       ("log", "Load para async success"), ("log", "ResetDldStat Idle Lines")]
        assert (idle_line.resets, busy_line.resets) == (1, 0)
        return
    else:
        assert ret == Halvreth.LineBusyError
        assert log == [("logWarn", "Load para async predigest %s" % Tarvok.trans(old_digest)),
                       ("logWarn", "Load para async curdigest %s" % Tarvok.trans(fresh.curdigest)),
                       ("logError", "Load para async not allow when at least one line is busy, digest not equal")]
        # the refused load's lines never reach the installed master
        assert [p.port for p in pl.args.lineconfig.tLineList] == ["/dev/ttyS10"]
    assert pl.args.curdigest == old_digest
    assert (idle_line.resets, busy_line.resets) == (0, 0)


def test_async_reload_before_any_master(config, tarvok_env, ostrel_capture):
    tarvok_env.pl.Stat = 1
    fresh = ns(mului_async_load_en=1)
    assert Tarvok.LoadParaToArgs(fresh) == 0 and tarvok_env.pl.args is fresh
    assert ("log", "Load para object not change, args not exist") in radiv(ostrel_capture)


def test_async_load_called_directly_needs_the_flag(config, ostrel_capture):
    for args in (ns(), ns(mului_async_load_en=0)):
        assert Tarvok.LoadParaToArgs_MuluiAsynLoad(args) == Halvreth.UnknownExceptError
        assert not hasattr(args, "cfgfile")
    assert radiv(ostrel_capture) == [("logError", "Can not load para async , mului_async_load_en not valid")] * 2


def test_master_none_counts_as_unchanged(tarvok_env, ostrel_capture):
    tarvok_env.pl.args = None
    assert Tarvok.IsLoadedParaChange(ns(curdigest=b"x")) == 0
    assert radiv(ostrel_capture) == [("log", "Load para not change,  args not init yet")]


def test_lock_released_on_errors(config, monkeypatch):
    with pytest.raises(AttributeError):
        Tarvok.GetCopyFromPLArgs()
    assert not Tarvok.tGlobalLock.locked()

    class Boom:
        @staticmethod
        def GetTopCfgFile():
            return None

        @staticmethod
        def LoadParaToArgs(args):
            raise RuntimeError("reader failed")

    monkeypatch.setattr(Tarvok, "Selvian", Boom)
    with pytest.raises(RuntimeError, match="reader failed"):
        load()
    assert not Tarvok.tGlobalLock.locked()
    monkeypatch.setattr(Tarvok, "Selvian", Selvian)
    assert load() == 0


def test_copies_are_independent(config, tarvok_env):
    assert load() == 0
    first = Tarvok.GetCopyFromPLArgs()
    Tarvok.GetCopyFromCmdArgs(first, ns(skipconnect=1))
    first.reset = 9
    first.lineconfig.tLineList.clear()
    second = Tarvok.GetCopyFromPLArgs()
    master = tarvok_env.pl.args
    assert first.skipconnect == 1 and not hasattr(second, "skipconnect") and not hasattr(master, "skipconnect")
    assert second.reset == master.reset != 9
    assert len(second.lineconfig.tLineList) == 1 and second.lineconfig is not master.lineconfig


def test_command_fields():
    args = ns(reset=0, port="p")
    Tarvok.GetCopyFromCmdArgs(args, ns(reset=None, cli_port="c", cli_flag=1, skipconnect=0, erasetype=2,
                                       mului_norecovery=1, other=5))
    assert vars(args) == dict(reset=None, port="p", cli_port="c", cli_flag=1, skipconnect=0, erasetype=2,
                              mului_norecovery=1)
    with pytest.raises(TypeError):
        Tarvok.GetCopyFromCmdArgs(args)


def test_copy_waits_for_a_running_load(config, monkeypatch):
    assert load() == 0
    entered, go = threading.Event(), threading.Event()
    real = Selvian.LoadParaToArgs

    def slow(args):
        entered.set()
        assert go.wait(5)
        ret = real(args)
        args.curdigest = b"new"
        return ret

    monkeypatch.setattr(Selvian, "LoadParaToArgs", slow)
    loader = threading.Thread(target=load)
    loader.start()
    assert entered.wait(5)
    got = []
    copier = threading.Thread(target=lambda: got.append(Tarvok.GetCopyFromPLArgs()))
    copier.start()
    time.sleep(0.05)
    assert not got                      # waiting on the global lock
    go.set()
    loader.join(5)
    copier.join(5)
    assert got[0].curdigest == b"new"


def test_copies_during_reloads_are_whole(tmp_path):
    """Copies taken on several threads while two configurations are loaded in turn always carry
    one load's digest together with that load's line list."""
    paths = [write_config(tmp_path / ("c%d" % i), ports=["/dev/ttyS2%d" % i], top=False) for i in range(2)]
    digests = {}
    for i, p in enumerate(paths):
        Selvian.SetTopCfgFile(str(p))
        assert load() == 0
        digests[Tarvok.tProductLine.args.curdigest] = "/dev/ttyS2%d" % i
    stop = threading.Event()
    bad = []

    def copier():
        while not stop.is_set():
            c = Tarvok.GetCopyFromPLArgs()
            if digests.get(c.curdigest) != c.lineconfig.tLineList[0].port:
                bad.append((c.curdigest, c.lineconfig.tLineList[0].port))

    threads = [threading.Thread(target=copier) for _ in range(4)]
    for t in threads:
        t.start()
    for k in range(20):
        Selvian.SetTopCfgFile(str(paths[k % 2]))
        assert load() == 0
    stop.set()
    for t in threads:
        t.join(5)
    assert bad == []
