"""The product line end to end: do_main from host threads, one line per thread, against whole
simulated boards on pseudo-terminals; status polled from other threads meanwhile."""
import argparse
import faulthandler
import os
import threading

import pytest
import serial
import serial.serialposix

import Download
import download_target
import Halvreth
import Image
import Tarvok
from board_target import TargetProcess
from line_bench import LineBench
from ostrel_fixture import texts
from pin_serial import PinSerial
from record_log import recording_records
from tarvok_helpers import write_config
from test_product_line import locks_free

G = Halvreth


@pytest.fixture(scope="module")
def proc():
    with TargetProcess() as p:
        yield p


@pytest.fixture(autouse=True)
def watchdog():
    faulthandler.dump_traceback_later(120, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture
def bench(proc, tmp_path, monkeypatch, tarvok_env):
    def make(**kw):
        return LineBench(proc, tmp_path, monkeypatch, **kw)
    return make


class Poller:
    """Cycles the seven accessors over lines 0..n+1 until stopped; keeps what it saw per line
    (a sample: the states a line goes through are in the record log)."""

    def __init__(self, n):
        self.n, self.stop, self.errors = n, threading.Event(), []
        self.sizes = {i: [] for i in range(n + 2)}
        self.states = {(i, k): set() for i in range(n + 2) for k in range(3)}
        self.rounds = 0
        self.thread = threading.Thread(target=self._run)

    def _run(self):
        while not self.stop.is_set():
            try:
                for i in range(self.n + 2):
                    for k in range(3):
                        self.states[(i, k)].add(Tarvok.GetLineDldStat(i, k))
                        Tarvok.GetLineDldErrV(i, k)
                    proc, total = Tarvok.GetDLDProcSize(i), Tarvok.GetDLDTotalSize(i)
                    self.sizes[i].append((proc, total))
                    Tarvok.GetBatchDLDTotalSize(i)
                    Tarvok.GetLineDetStat(i)
                    if i < self.n:
                        Tarvok.GetLineATResetRsp(i)
                self.rounds += 1
            except Exception as e:  # reported by the test
                self.errors.append(repr(e))
                return

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(30)


def burn_all(line, n, cmd="burn", **fields):
    results, idents = [None] * n, [None] * n
    barrier = threading.Barrier(n)

    def one(i):
        idents[i] = threading.get_ident()
        barrier.wait(10)
        results[i] = line.run(i, cmd, **fields)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    return results, idents


@pytest.mark.parametrize("n", [4, 16])
def test_lines_burn_at_once(bench, tarvok_env, ostrel_capture, monkeypatch, n):
    line = bench(lines=n)
    record_log = recording_records(monkeypatch, Download)
    with Poller(n) as poll:
        results, idents = burn_all(line, n)
    assert results == [0] * n
    assert [line.exact(i) for i in range(n)] == [True] * n
    for i in range(n):
        assert "do_main: cmd burn, Thread%d[%d]" % (i, idents[i]) in texts(ostrel_capture, "RadivUva", "log")
        own = [t for t in texts(ostrel_capture, "Thread%d" % i, "log") if not t.startswith("imgtype ")]
        assert own[-2:] == ["Burn OK!", "ProcessEnd[%d]" % idents[i]]
    assert tarvok_env.pl.GetPLStat() == 0 and locks_free(tarvok_env.pl)

    # what the poller read: no error, missing values for lines never made, sizes that only grow
    # and stay within the snapshot
    assert poll.errors == [] and poll.rounds > 0
    for i in (n, n + 1):
        assert set(poll.sizes[i]) == {(0, 0)} and poll.states[(i, 0)] == {None}
    for i in range(n):
        done = [p for p, _ in poll.sizes[i]]
        assert done == sorted(done)
        assert all(p <= t for p, t in poll.sizes[i] if t)
        # every state each image went through, as it was set
        mgr = tarvok_env.pl.GetLineById(i).tDLDMgr
        for k in range(3):
            assert record_log(mgr.GetDLDStat(Tarvok.imglist[k]))[0] == [
                (G.gdldidle, 0), (G.gdldstart, 0), (G.gdldsuccess, 0)], (i, k)
        assert [Tarvok.GetLineDldStat(i, k) for k in range(3)] == [G.gdldsuccess] * 3
        assert Tarvok.GetDLDTotalSize(i) == Tarvok.imglist[1].GetTotalSize() + Tarvok.imglist[2].GetTotalSize()


def hold_burn(line_obj):
    """Holds the line's burn after its agent stage (port open, agent up) until released."""
    reached, release = threading.Event(), threading.Event()
    real = line_obj.DownloadBurn

    def held(args):
        reached.set()
        assert release.wait(30)
        return real(args)

    line_obj.DownloadBurn = held
    return reached, release


def test_busy_line_is_refused_without_disturbing_its_burn(bench, tarvok_env, ostrel_capture, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    line = bench(lines=2)
    pl = tarvok_env.pl
    reached, release = hold_burn(pl.GetLineById(1))
    result = []
    burner = threading.Thread(target=lambda: result.append(line.run(1)))
    burner.start()
    assert reached.wait(30)
    asks = [("burn", {}), ("memread", dict(memaddr=0, memlen=16, memrbf="m")), ("sysreset", {}), ("detect", {})]
    answers = {}

    def ask(cmd, fields):
        answers[cmd] = (line.run(1, cmd, **fields), threading.get_ident())

    askers = [threading.Thread(target=ask, args=a) for a in asks]
    for t in askers:
        t.start()
    for t in askers:
        t.join(10)
    assert {c: r for c, (r, _) in answers.items()} == {c: G.LineBusyError for c, _ in asks}
    errors = texts(ostrel_capture, "RadivUva", "logError")
    for cmd, (_, ident) in answers.items():
        prefix = "burn" if cmd == "burn" else cmd
        assert "%s failed, ret=0x00000301, Thread1[%d]" % (prefix, ident) in errors
    # list_com leaves the running line's port alone and trial-opens the idle one
    busy_port, idle_port = (os.path.realpath(b.link) for b in line.boards[::-1])
    monkeypatch.setattr(Tarvok, "plist", [(busy_port, "", ""), (idle_port, "", "")])
    opens = len(PinSerial.pins(busy_port))
    ostrel_capture.clear()
    Tarvok.list_com(None)
    assert texts(ostrel_capture, "RadivUva", "log")[1:3] == ["- Port : %s, busy" % busy_port, "- Port : %s" % idle_port]
    assert len(PinSerial.pins(busy_port)) == opens
    # the eFuse file dump needs no lock and runs on the busy line; the other line stays free
    assert line.run(1, "efusedump", efusebin=str(tmp_path / "none.bin")) == G.FileNotExistErr
    assert line.run(0, "burn") == 0 and line.exact(0)
    release.set()
    burner.join(60)
    assert result == [0] and line.exact(1)
    assert line.run(1) == 0 and pl.GetPLStat() == 0


@pytest.mark.parametrize("kind", ["sync", "async-same", "async-changed"])
def test_reload_while_lines_run(bench, tarvok_env, ostrel_capture, kind):
    line = bench(lines=2)
    pl = tarvok_env.pl
    assert line.run(0) == 0                                  # line 0 idle with its states
    reached, release = hold_burn(pl.GetLineById(1))
    result = []
    burner = threading.Thread(target=lambda: result.append(line.run(1)))
    burner.start()
    assert reached.wait(30)
    master, tables, lines = pl.args, Tarvok.imglist, list(pl.FlashLineList)
    if kind == "async-changed":
        line.config.write_text(line.config.read_text().replace("msg_waittime = 2", "msg_waittime = 3"))
    cmdargs = argparse.Namespace(mului_async_load_en=0 if kind == "sync" else 1)
    ostrel_capture.clear()
    ret = Tarvok.do_main("loadpara", cmdargs)
    if kind == "async-same":
        assert ret == 0 and pl.args is not master and Tarvok.imglist is not tables
        assert Tarvok.GetLineDldStat(0, 1) is None                       # idle line reset
        assert Tarvok.GetLineDldStat(1, 0) == G.gdldsuccess              # busy line kept
        assert cmdargs.lineconfig.linenum == 2
    else:
        assert ret == G.LineBusyError
        assert pl.args is master and Tarvok.imglist is tables and not hasattr(cmdargs, "lineconfig")
        assert Tarvok.GetLineDldStat(0, 1) == G.gdldsuccess
        warns = texts(ostrel_capture, "RadivUva", "logWarn")
        assert len([w for w in warns if "digest" in w]) == (2 if kind == "async-changed" else 0)
    assert pl.FlashLineList == lines
    release.set()
    burner.join(60)
    assert result == [0] and line.exact(1) and pl.GetPLStat() == 0


def test_failures_stay_on_their_line(bench, tarvok_env, monkeypatch):
    line = bench(lines=6)
    line.boards[1].set(burn_status_word=5)
    line.boards[2].remove_link()
    line.boards[4].set(boot_baud=9600)                       # its boot code never hears the host
    line.boards[5].fault("wrong_id", cmd=download_target.SELIMG, at=1)   # the boot loader's SelImage
    bad = os.path.realpath(line.boards[3].link)

    class RaisingWrite(PinSerial):
        def write(self, data):
            if os.path.realpath(self.port) == bad:
                raise serial.SerialException("write failed")
            return super().write(data)

    monkeypatch.setattr(serial, "Serial", RaisingWrite)
    results, _ = burn_all(line, 6)
    assert results == [0, 5, G.ComOpenFailErr, G.LineExceptError, 0x70, G.UnknownImageError]
    assert line.exact(0) and tarvok_env.pl.GetPLStat() == 0
    # the failed lines accept their next command
    line.boards[1].set(burn_status_word=None)
    assert line.run(1) == 0 and line.run(2) == G.ComOpenFailErr


def test_every_line_command_on_a_board(bench, tarvok_env, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    line = bench(lines=2, board={}, control={})
    line.config.write_text(line.config.read_text() + "\n[flexfile1]\nfilepath = img/flex1.bin\nburnaddr = 0x200000\n")
    (line.folder / "img" / "flex1.bin").write_bytes(bytes(range(256)) * 20)
    assert Tarvok.do_main("loadpara", argparse.Namespace()) == 0
    assert line.run(0, "burnag") == 0
    assert line.run(0, "burnone", imgtype="flexfile1") == 0
    assert line.received(0)[-1][2] == bytes(range(256)) * 20
    assert line.run(0, "burnone", imgtype="nothing") == G.UnknownImageError
    assert line.run(0, "memwrite", memaddr=0x1000, wrdata=b"\x11\x22\x33\x44", memwrf="") == 0
    assert line.run(0, "memread", memaddr=0x1000, memlen=4, memrbf="memrbf") == 0
    assert (tmp_path / "Thread0_memrbf_0x1000_0x4.bin").read_bytes() == b"\x11\x22\x33\x44"
    assert line.run(0, "flasherase", memaddr=0x1000, memlen=0x1000) == 0
    assert line.run(0, "memread", memaddr=0x1000, memlen=4, memrbf="memrbf") == 0
    assert (tmp_path / "Thread0_memrbf_0x1000_0x4.bin").read_bytes() == b"\xff" * 4
    assert line.run(0, "efuseread", efuserbf="efuse.bin") == 0
    fuse = (tmp_path / "line0_efuse.bin").read_bytes()
    assert fuse == line.boards[0].efuse()
    assert line.run(0, "efuseburn", efusebin=str(tmp_path / "line0_efuse.bin")) == 0
    assert Tarvok.do_main("efusedump", argparse.Namespace(lineid=1, efusebin=str(tmp_path / "line0_efuse.bin"))) == 0
    assert line.run(0, "sysreset") == 0
    assert line.run(0, "sysreset") == G.AgNotSyncInvRstErr
    assert line.run(0, "detect") == 0
    assert line.run(1, "burn") == 0 and line.exact(1)
    assert tarvok_env.pl.GetPLStat() == 0 and locks_free(tarvok_env.pl)


def test_head_tools_during_burns(bench, tarvok_env):
    line = bench(lines=4)
    stop, errors = threading.Event(), []

    def tools():
        while not stop.is_set():
            info = argparse.Namespace(imgtype="system")
            if Tarvok.do_main("getimginfo", info) != 0 or Tarvok.do_main("genimghd", argparse.Namespace(
                    imgtype="agentboot")) != 0:
                errors.append("tool failed")

    t = threading.Thread(target=tools)
    t.start()
    try:
        results, _ = burn_all(line, 4)
    finally:
        stop.set()
        t.join(30)
    assert results == [0] * 4 and errors == []
    assert [line.exact(i) for i in range(4)] == [True] * 4


@pytest.mark.parametrize("holder", ["process", "here"])
@pytest.mark.parametrize("control", [{}, {"externreset": "/usr/bin/python3 %s" % os.path.join(
    os.path.dirname(download_target.__file__), "sim_extreset.py")}])
def test_a_port_held_elsewhere_is_left_alone(bench, proc, tmp_path, monkeypatch, ostrel_capture, control, holder):
    """Another process (or another port object of this one) holds the line's port: the burn ends
    at once with ComOpenFailErr, before a pin moves or the external reset program runs; with the
    port free again the line burns."""
    runs = tmp_path / "extreset.jsonl"
    monkeypatch.setenv("SIM_PIN_SOCKET", proc.pin_socket)
    monkeypatch.setenv("SIM_EXTRESET_LOG", str(runs))
    line = bench(control=control)
    board = line.boards[0]
    if holder == "process":
        board.hold()
        free = board.unhold
    else:
        free = serial.serialposix.Serial(board.link, exclusive=True).close
    try:
        assert line.run(0) == Halvreth.ComOpenFailErr
    finally:
        free()
    assert PinSerial.pins(board.link) == [] and not runs.exists() and line.received(0) == []
    own = [(m, t) for (n, m, t) in ostrel_capture if n == "Thread0" and m != "log"]
    assert own[0] == ("logDebug", "args.ser.port :%s" % board.link)
    assert own[1][0] == "logCritical" and own[1][1].startswith(
        "\n A fatal error occurred: [Errno 11] Could not exclusively lock port %s: [Errno 11]" % board.link)
    assert own[2] == ("logError", "Burn Failed(0x%x)" % Halvreth.ComOpenFailErr)
    assert "burn failed, ret=0x%08x" % Halvreth.ComOpenFailErr in texts(ostrel_capture, "RadivUva", "logError")[-1]

    assert line.run(0) == 0 and line.exact(0)
    assert (len(runs.read_text().splitlines()) if runs.exists() else 0) == (1 if control else 0)
@pytest.mark.parametrize("cmd, fields, result, skipped", [
    ("burnone", {"imgtype": "bootloader"}, 0, 1),
    ("burnone", {"imgtype": "system"}, 0, 2),
    ("sysreset", {}, G.AgNotSyncInvRstErr, None),
    ("burn", {"lineid": 1}, G.LineNoNumError, None),
    ("efusedump", {"efusebin": "missing.bin"}, G.FileNotExistErr, None),
])
def test_paths_that_touch_no_port(tmp_path, tarvok_env, ostrel_capture, cmd, fields, result, skipped):
    """On a line whose port does not exist, a command that ends before the line opening (a skipped
    fixed image, the sysreset guard, a refused line number, the eFuse dump) ends as it says, never
    on the port: a skipped image is marked skipped and the command gives 0."""
    path = write_config(tmp_path / "line", ports=[str(tmp_path / "no-such-port")])
    path.write_text(path.read_text()
                    .replace("blpath = img/bootloader.bin\n", "blpath = img/bootloader.bin\nblloadskip = 1\n")
                    .replace("syspath = img/system.bin\n", "syspath = img/system.bin\nsysloadskip = 1\n"))
    assert Tarvok.do_main("loadpara", argparse.Namespace()) == 0
    cmdargs = {"lineid": 0}
    cmdargs.update(fields)
    assert Tarvok.do_main(cmd, argparse.Namespace(**cmdargs)) == result
    if skipped:
        assert Tarvok.GetLineDldStat(0, skipped) == G.gdldskip
        assert "TryDownload skip" in texts(ostrel_capture, "Thread0", "log")
    assert not [t for (n, m, t) in ostrel_capture if "port" in t and ("open" in t or "lock" in t)]
    assert all(getattr(line, "CurPort", None) is None for line in tarvok_env.pl.FlashLineList)


def burn_in_background(pl, line, i, mid_image):
    """Burns line i on a thread; `mid_image` runs on that thread the moment the system image's
    head is through, so the rest of the image meets what it did however busy the machine is."""
    mgr = pl.GetLineById(i).tDLDMgr
    real = mgr.SetDLDProcSize  # the download sets each processed size through it
    fired = []

    def set_size(imginfo, size):
        real(imginfo, size)
        if imginfo.imgtype == "system" and size and not fired:
            fired.append(size)
            mid_image()

    mgr.SetDLDProcSize = set_size
    result = []
    t = threading.Thread(target=lambda: result.append(line.run(i)))
    t.start()
    return t, result, fired


def test_board_killed_mid_image_leaves_true_states(tmp_path, monkeypatch, tarvok_env, ostrel_capture):
    # The board's simulator dies while the system image is sent: the port vanishes under the
    # transfer. The image is marked failed with the command's code and the log names the error.
    with TargetProcess() as own:
        line = LineBench([own], tmp_path, monkeypatch, lines=1, sizes={"agentboot": 3000, "bootloader": 5000,
                                                                         "system": 256 * 1024})
        t, result, fired = burn_in_background(tarvok_env.pl, line, 0, own._proc.kill)
        t.join(60)
    assert fired and result == [G.LineExceptError]
    assert (Tarvok.GetLineDldStat(0, 2), Tarvok.GetLineDldErrV(0, 2)) == (G.gdldfail, G.LineExceptError)
    errors = texts(ostrel_capture, "Thread0", "logError")
    # the port package's own words for the vanished device: a read or a write (SerialException),
    # or a flush that reaches the terminal layer first (termios.error), as it happens
    head = "TryDownload except(0x%x): " % G.LineExceptError
    assert [e for e in errors if e.startswith(head) and e[len(head):].split(":")[0] in ("SerialException", "error")], errors
    assert tarvok_env.pl.GetPLStat() == 0


def retry_resets_and_burns(line, board):
    """With the faults gone, the next burn of line 0 resets the board and burns it byte-exact."""
    board.clear_faults()
    pins = len(PinSerial.pins(board.link))
    assert line.run(0) == 0
    assert ("dtr", True) in [(e, v) for (e, v, _) in PinSerial.pins(board.link)[pins:]]
    b = line.bodies
    assert line.received(0)[-3:] == [("BOOT", Image.OBMIDENTIFIER, b["agentboot"]),
                                     ("AGENT", Image.OBMIDENTIFIER, b["bootloader"]),
                                     ("AGENT", Image.DKBIDENTIFIER, b["system"])]


def test_line_timed_out_mid_image_resets_on_retry(bench, tarvok_env):
    # The board stops answering in the middle of the system image: the burn fails on its
    # time-out. The agent took part in the failed image, so the retry resets the board and
    # downloads the agent again instead of talking to it.
    line = bench(lines=1, sizes={"agentboot": 3000, "bootloader": 5000, "system": 256 * 1024})
    board = line.boards[0]
    t, result, fired = burn_in_background(tarvok_env.pl, line, 0,
                                          lambda: board.fault("silence", cmd=download_target.DATA, times=10 ** 6))
    t.join(120)
    assert fired and result and result[0] not in (0, G.LineExceptError)
    retry_resets_and_burns(line, board)


@pytest.mark.parametrize("cmd, fields", [("burn", {"mului_norecovery": 1}), ("burn", {}),
                                         ("burnag", {"mului_norecovery": 1})])
def test_failed_agent_download_resets_on_retry(bench, tarvok_env, cmd, fields):
    # The boot code stops answering in the middle of the agent's download and no agent is
    # reached: the boot code may be left mid-download, so the retry under reset policy 0 resets
    # the board instead of sending it a preamble it cannot hear, and burns byte-exact.
    line = bench(lines=1)
    board = line.boards[0]
    board.fault("silence", cmd=download_target.DATA, times=10 ** 6)
    assert line.run(0, cmd, **fields) not in (0, G.LineExceptError)
    retry_resets_and_burns(line, board)
