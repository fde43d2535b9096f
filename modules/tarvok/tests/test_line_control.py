"""LineControl: pins, reset sequences, the reset decision, the external reset, port, status and
speed - on pseudo-terminals of the board simulator, with PinSerial reporting the pins."""
import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest
import serial

import Halvreth
import Selvian
import Tarvok
from download_target import TargetProcess
from ostrel_fixture import texts
from pin_serial import PinSerial
from tarvok_helpers import ns
from waits import bound

SIM_EXTRESET = os.path.join(os.path.dirname(os.path.abspath(sys.modules["pin_serial"].__file__)), "sim_extreset.py")
# Pulse widths are never shorter than asked (a short pulse may not reset the board), within the
# clock's reading; how much longer a busy machine makes them is the benchmark's figure.
EARLY = 0.01


@pytest.fixture(scope="module")
def sim():
    with TargetProcess() as tp:
        yield tp


@pytest.fixture
def pins(sim, monkeypatch):
    PinSerial.reset()
    PinSerial.sock_path = sim.pin_socket
    monkeypatch.setattr(serial, "Serial", PinSerial)
    yield PinSerial
    PinSerial.reset()


_lines = iter(range(1000))


@pytest.fixture
def board(sim, pins):
    return sim.board(next(_lines), preamble_window=0.3)


def line_control(name="Thread0"):
    Tarvok.tLogMgr.AddMod(name)
    return Tarvok.LineControl(ns(ModName=name))


def port_args(port, **kw):
    ser = serial.Serial(None, 115200, timeout=0.5, exclusive=True)
    ser.port = port
    base = dict(ser=ser, port=port, detect=0, reset=0, externreset="", agbaud=1500000, msg_waittime=2)
    base.update(kw)
    return ns(**base)


def events(port):
    """(ev, v, t - t_open) of a port, relative to its first open."""
    ev = PinSerial.pins(port)
    t0 = next(t for (e, v, t) in ev if e == "open")
    return [(e, v, t - t0) for (e, v, t) in ev]


def at_least(width, asked):
    return width >= asked - EARLY


class TimedPauses:
    """Stands in for the module's `time`: pauses as asked, recording (length, start, end)."""

    def __init__(self):
        self.pauses = []

    def sleep(self, s):
        start = time.monotonic()
        time.sleep(s)
        self.pauses.append((round(s, 6), start, time.monotonic()))


def pauses_between(port, timed):
    """For each two pin events of a port that follow each other, the pauses made between them."""
    t = [x[2] for x in PinSerial.pins(port)]
    return [[s for (s, a, b) in timed.pauses if t[i] <= a and b <= t[i + 1]] for i in range(len(t) - 1)]


class FakePort:
    """Counts pin writes; open/close recorded."""

    def __init__(self, port="/dev/fake0"):
        self.port, self.writes, self.calls, self.is_open = port, [], [], False

    def __setattr__(self, k, v):
        if k in ("dtr", "rts"):
            self.writes.append((k, v))
        object.__setattr__(self, k, v)

    def open(self):
        self.calls.append("open")
        self.is_open = True

    def close(self):
        self.calls.append("close")
        self.is_open = False

    def flushInput(self):
        self.calls.append("flushInput")

    def flush(self):
        self.calls.append("flush")


class FakeTime:
    def __init__(self, calls=None):
        self.slept = []
        self.calls = calls

    def sleep(self, s):
        self.slept.append((s, time.monotonic()))
        if self.calls is not None:
            self.calls.append(("sleep", s))


# ---- construction and pins -----------------------------------------------------------------------

def test_construction_and_pin_mapping():
    parent = ns(ModName="Thread5")
    lc = Tarvok.LineControl(parent=parent)
    assert vars(lc) == {"BoardStatusVar": 0, "ModName": "Thread5"}
    parent.ModName = "other"
    assert lc.ModName == "Thread5"
    with pytest.raises(AttributeError):
        Tarvok.LineControl(ns())
    ser = ns()
    for val, level in ((0, True), (1, False), (2, False), (None, True), ("", True)):
        lc.SetDTRSignal(ser, val)
        lc.SetRTSSignal(ser=ser, val=val)
        assert (ser.dtr, ser.rts) == (level, level)
    for method, attr, value in (("SetRstPinLow", "dtr", True), ("SetRstPinHigh", "dtr", False),
                                ("SetBootPinLow", "rts", True), ("SetBootPinHigh", "rts", False)):
        getattr(lc, method)(ser)
        assert getattr(ser, attr) is value
    with pytest.raises(TypeError):
        lc.SetRstPinLow()


# ---- reset sequences on the simulator --------------------------------------------------------------

@pytest.fixture
def full_time(monkeypatch):
    """The pauses at their full length (the module scales them by ZENTOR_TIME_SCALE)."""
    monkeypatch.setenv("ZENTOR_TIME_SCALE", "1")


def test_normal_reset_timeline(board, ostrel_capture, full_time, monkeypatch):
    timed = TimedPauses()
    monkeypatch.setattr(Tarvok, "time", timed)
    lc = line_control()
    args = port_args(board.link)
    assert lc.ResetBoardForce(args, args.ser) == 0
    ev = events(board.link)
    assert [(e, v) for (e, v, t) in ev] == [("dtr", False), ("rts", False), ("open", True), ("dtr", True),
                                            ("rts", True), ("dtr", False), ("rts", False), ("close", False)]
    # The reset and boot pins go at the open with no pause, each pulse is one pause of 0.5 s
    # and no shorter, the port closes at once.
    assert pauses_between(board.link, timed) == [[], [], [], [], [0.5], [0.5], []]
    t = [x[2] for x in ev]
    assert at_least(t[5] - t[4], 0.5) and at_least(t[6] - t[5], 0.5)
    assert not args.ser.is_open and (args.ser.dtr, args.ser.rts) == (0, 0)
    assert texts(ostrel_capture, "Thread0") == ["ResetBoard(Normal Mod) finish"]
    assert board.wait_state("download") == "download"       # left reset with boot low


@pytest.mark.parametrize("stay", [None, 0, 1])
def test_detect_reset_timeline(board, ostrel_capture, stay, full_time, monkeypatch):
    timed = TimedPauses()
    monkeypatch.setattr(Tarvok, "time", timed)
    lc = line_control()
    extra = {} if stay is None else {"reset_detect_mod_stay_opened": stay}
    args = port_args(board.link, detect=2, **extra)
    assert lc.ResetBoardForce(args, args.ser) == 0
    ev = events(board.link)
    names = [(e, v) for (e, v, t) in ev]
    assert names[:5] == [("dtr", False), ("rts", False), ("open", True), ("dtr", True), ("dtr", False)]
    assert pauses_between(board.link, timed)[:4] == [[], [], [], [0.1]]   # the reset pulse, no shorter
    assert at_least(ev[4][2] - ev[3][2], 0.1)
    assert ("rts", True) not in names
    log = ["ResetBoard(Reset Pin) finish"]
    if stay:
        log.append("ResetBoard(Reset Pin) ser stay open")
        assert args.ser.is_open and names[5:] == [("dtr", False), ("rts", False)]
        args.ser.close()
    else:
        assert not args.ser.is_open and names[5:] == [("close", False)]
    assert texts(ostrel_capture, "Thread0") == log
    assert board.wait_state("firmware") == "firmware"       # a normal boot through the window


def test_reset_of_a_missing_port(pins, ostrel_capture, tmp_path):
    lc = line_control()
    missing = str(tmp_path / "ttyGONE")
    for detect in (0, 1):
        ostrel_capture.clear()
        args = port_args(missing, detect=detect)
        assert lc.ResetBoardForce(args, args.ser) == Halvreth.ComOpenFailErr
        log = [(m, t) for (n, m, t) in ostrel_capture if n == "Thread0"]
        assert log[0] == ("logDebug", "args.ser.port :%s" % missing)
        assert log[1][0] == "logCritical" and log[1][1].startswith("\n A fatal error occurred: [Errno 2]")
        assert len(log) == 2
    assert [e for e in PinSerial.events if e["ev"] in ("open", "close")] == []


def test_pins_refused_on_an_open_port(board, ostrel_capture):
    PinSerial.enotty = True
    lc = line_control()
    for detect, fail in ((0, "ResetBoard(Normal Mod) fail"), (1, "ResetBoard(Reset Pin) fail")):
        ostrel_capture.clear()
        args = port_args(board.link, detect=detect)
        assert lc.ResetBoardForce(args, args.ser) == Halvreth.ComOpenFailErr
        assert not args.ser.is_open and texts(ostrel_capture, "Thread0") == [fail]
    # through the decision: the failure shows only in the log, the board counts as reset
    args = port_args(board.link)
    assert lc.ResetBoard(args, args.ser, 0) == 0 and lc.BoardStatusVar == 1 and lc._ResetRan is True


def test_interrupt_in_a_pulse_closes_the_port(board, monkeypatch):
    lc = line_control()
    args = port_args(board.link)

    class Interrupt:
        def sleep(self, s):
            raise KeyboardInterrupt

    monkeypatch.setattr(Tarvok, "time", Interrupt())
    with pytest.raises(KeyboardInterrupt):
        lc.ResetBoardForce(args, args.ser)
    assert not args.ser.is_open


@pytest.mark.parametrize("scale", ["0.01", "0.25"])
def test_pauses_scale(monkeypatch, extreset, scale):
    """Every pause of the line control goes through ZENTOR_TIME_SCALE, read at each use."""
    monkeypatch.setenv("ZENTOR_TIME_SCALE", scale)
    k = float(scale)
    clock = FakeTime()
    monkeypatch.setattr(Tarvok, "time", clock)
    lc = line_control()
    for detect in (0, 1):
        args = ns(ser=FakePort(), detect=detect)
        assert lc.ResetBoardForce(args, args.ser) == 0
    assert lc.ResetBoardExtern(ext_args("/dev/ttyUSB0", "%s %s" % (sys.executable, SIM_EXTRESET)), None, 1) == 0
    assert [s for (s, t) in clock.slept] == [pytest.approx(x * k) for x in (0.5, 0.5, 0.1, 0.5)]


# ---- the reset decision ----------------------------------------------------------------------------

class Spy:
    """LineControl with ResetBoardForce and ResetBoardExtern replaced by recorders."""

    def __init__(self, status, extern_ret=0):
        self.lc = line_control()
        self.lc.BoardStatusVar = status
        self.calls = []
        self.lc.ResetBoardForce = lambda a, s: self.calls.append("force") or Halvreth.ComOpenFailErr
        self.lc.ResetBoardExtern = lambda a, s, w: self.calls.append("extern") or extern_ret


SKIP = "ResetBoard skip for straight download"
ROWS = [
    # externreset, way, reset, skipconnect, status -> action, status after, pin writes, log
    ("/opt/rst", 0, 0, None, 0, ["extern"], 0, [("dtr", 0), ("rts", 0)], []),
    ("", 1, 2, 1, 1, ["force"], 1, [], ["SetBoardStatus 1"]),
    ("", 0, 0, 1, 0, [], 0, [], [SKIP]),
    ("", 0, 0, 0, 1, [], 1, [], ["GetBoardStatus 1"]),
    ("", 0, 0, None, 1, [], 1, [], ["GetBoardStatus 1"]),
    ("", 0, 0, None, 0, ["force"], 1, [], ["GetBoardStatus 0", "SetBoardStatus 1"]),
    (None, 0, 1, 1, 1, ["force"], 1, [], ["SetBoardStatus 1"]),
    ("", 0, 2, None, 0, [], 0, [("dtr", 0), ("rts", 0)], [SKIP]),
    ("", 0, "1", None, 0, [], 0, [("dtr", 0), ("rts", 0)], [SKIP]),
]


@pytest.mark.parametrize("ext, way, reset, skip, status, calls, after, writes, log", ROWS)
def test_reset_decision(ostrel_capture, ext, way, reset, skip, status, calls, after, writes, log):
    spy = Spy(status)
    args = ns(ser=FakePort(), reset=reset)
    if ext is not None:
        args.externreset = ext
    if skip is not None:
        args.skipconnect = skip
    assert spy.lc.ResetBoard(args, args.ser, way) == 0
    assert spy.calls == calls and spy.lc.BoardStatusVar == after and args.ser.writes == writes
    assert texts(ostrel_capture, "Thread0") == log
    assert spy.lc._ResetRan is ("force" in calls)


def test_external_result_passes_through():
    spy = Spy(0, extern_ret=3)
    args = ns(ser=FakePort(), reset=0, externreset="x")
    assert spy.lc.ResetBoard(args, args.ser, 1) == 3 and spy.lc._ResetRan is False


def test_open_glitch_resets_into_download_mode(sim, pins):
    """With the inverted wiring a real tty's open pulses reset with boot low (the knob models it)."""
    b = sim.board(next(_lines), preamble_window=0.3, open_glitch_us=200)
    lc = line_control()
    args = port_args(b.link)
    assert lc.OpenSer(args) == 0
    assert b.wait_state("download") == "download"
    args.ser.close()


def reset_lines_at_once(make_args, n=4):
    """ResetBoard(way 1) on n lines, one thread each; returns the results."""
    results = []

    def one(i):
        lc = line_control("Thread%d" % i)
        args = make_args(i)
        results.append(lc.ResetBoard(args, args.ser, 1))

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    return results


class GatheringTime:
    """Stands in for the module's `time`: pauses as asked, and each thread's first pause then
    lasts until `n` threads have got that far (for at most 30 s). `gathered` has one entry per
    thread: whether all came while it waited."""

    def __init__(self, n):
        self.barrier = threading.Barrier(n, timeout=30)
        self.paused = set()
        self.gathered = []

    def sleep(self, s):
        time.sleep(s)
        if threading.get_ident() in self.paused:
            return
        self.paused.add(threading.get_ident())
        try:
            self.barrier.wait()
            self.gathered.append(True)
        except threading.BrokenBarrierError:
            self.gathered.append(False)


def test_several_lines_reset_at_once(sim, pins, monkeypatch):
    # Every line holds its board in reset until all four are in theirs: they reset side by side.
    gathering = GatheringTime(4)
    monkeypatch.setattr(Tarvok, "time", gathering)
    boards = [sim.board(next(_lines), preamble_window=0.3) for _ in range(4)]
    results = reset_lines_at_once(lambda i: port_args(boards[i].link))
    assert results == [0] * 4 and gathering.gathered == [True] * 4
    assert [b.wait_state("download") for b in boards] == ["download"] * 4


def test_policy_one_resets_every_time(board):
    lc = line_control()
    for _ in range(2):
        args = port_args(board.link, reset=1, detect=1)
        assert lc.ResetBoard(args, args.ser, 0) == 0
        assert lc._ResetRan is True and lc.BoardStatusVar == 1
    assert [e for (e, v, t) in PinSerial.pins(board.link)].count("open") == 2


# ---- external reset --------------------------------------------------------------------------------

@pytest.fixture
def extreset(tmp_path, monkeypatch, sim):
    log = tmp_path / "extreset.jsonl"
    monkeypatch.setenv("SIM_EXTRESET_LOG", str(log))
    monkeypatch.setenv("SIM_PIN_SOCKET", sim.pin_socket)

    def runs():
        if not log.exists():
            return []
        return [json.loads(l) for l in log.read_text().splitlines()]
    return runs


def ext_args(port, command, **kw):
    base = dict(ser=ns(port=port), externreset=command, reset=0)
    base.update(kw)
    return ns(**base)


def test_external_reset_arguments_stay_literal(tmp_path, extreset, monkeypatch, ostrel_capture):
    cfgdir = tmp_path / "srv" / "my cfg"
    cfgdir.mkdir(parents=True)
    cfg = cfgdir / "$(touch PWNED2).ini"
    cfg.write_text("")
    monkeypatch.setattr(Selvian, "TopCfgFile", str(cfg))
    monkeypatch.chdir(tmp_path)
    lc = line_control()
    command = "%s %s --mode hard" % (sys.executable, SIM_EXTRESET)
    port = "/dev/line 0;touch PWNED"
    assert lc.ResetBoardExtern(ext_args(port, command), None, 1) == 0
    assert extreset()[0]["argv"] == ["--mode", "hard", "--portnum", port, "--cfgfile", str(cfg)]
    assert not (tmp_path / "PWNED").exists() and not (tmp_path / "PWNED2").exists()
    assert texts(ostrel_capture, "Thread0") == [
        "ResetBoardExtern start", "ResetBoardExtern:%s --portnum %s --cfgfile %s " % (command, port, cfg),
        "ResetBoardExtern finish", "SetBoardStatus 1"]
    assert lc.BoardStatusVar == 1 and lc._ResetRan is True


@pytest.mark.parametrize("env, want", [({"SIM_EXTRESET_EXIT": "3"}, 3), ({"SIM_EXTRESET_SIGNAL": str(int(signal.SIGTERM))}, 143),
                                       ({}, 0)])
def test_external_reset_status(extreset, monkeypatch, ostrel_capture, env, want, full_time):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    calls = []
    clock = FakeTime(calls)
    monkeypatch.setattr(Tarvok, "time", clock)
    lc = line_control()
    args = ext_args("/dev/ttyUSB0", "%s %s" % (sys.executable, SIM_EXTRESET))
    for _ in range(2):      # policy 0: a failed program is run again on the next request
        assert lc.ResetBoard(args, args.ser, 0) == want
    log = [(m, t) for (n, m, t) in ostrel_capture if n == "Thread0"]
    assert log[0] == ("logDebug", "GetBoardStatus 0")
    assert log[1] == ("log", "ResetBoardExtern start") and log[2][0] == "logDebug"
    runs = extreset()
    assert clock.slept[0][1] >= runs[0]["end"]          # the pause follows the program
    if want:
        assert len(runs) == 2
        assert log[3] == ("logError", "ResetBoardExtern failed, ret = %d" % want)
        assert lc.BoardStatusVar == 0 and calls == [("sleep", 0.5)] * 2
    else:
        assert log[3:] == [("log", "ResetBoardExtern finish"), ("logDebug", "SetBoardStatus 1"),
                           ("logDebug", "GetBoardStatus 1")]
        assert lc.BoardStatusVar == 1 and calls == [("sleep", 0.5)] and len(runs) == 1


def test_missing_program_and_bad_port(monkeypatch, tmp_path, ostrel_capture):
    monkeypatch.setattr(Tarvok, "time", FakeTime())
    lc = line_control()
    assert lc.ResetBoardExtern(ext_args("/dev/ttyUSB0", str(tmp_path / "nope")), None, 1) == 127
    ostrel_capture.clear()
    with pytest.raises(TypeError):
        lc.ResetBoardExtern(ext_args(None, "touch %s" % (tmp_path / "ran")), None, 1)
    assert not (tmp_path / "ran").exists() and ostrel_capture == []
    with pytest.raises(ValueError):                 # never run cut short at the NUL
        lc.ResetBoardExtern(ext_args("/dev/ttyUSB0\0", "touch %s" % (tmp_path / "ran")), None, 1)
    assert not (tmp_path / "ran").exists()


@pytest.mark.parametrize("way, reset, skip, status, runs, log", [
    (1, 0, 1, 1, 1, "ResetBoardExtern start"),
    (0, 0, 1, 0, 0, "ResetBoard skip for straight download"),
    (0, 0, 0, 1, 0, None),
    (0, 1, 0, 0, 0, "ResetBoardExtern skip for straight download"),
    (0, 2, 0, 0, 0, "ResetBoardExtern skip for straight download"),
])
def test_external_reset_decision(extreset, monkeypatch, ostrel_capture, way, reset, skip, status, runs, log):
    monkeypatch.setattr(Tarvok, "time", FakeTime())
    lc = line_control()
    lc.BoardStatusVar = status
    args = ext_args("/dev/ttyUSB0", "%s %s" % (sys.executable, SIM_EXTRESET), reset=reset, skipconnect=skip)
    assert lc.ResetBoard(args, args.ser, way) == 0
    assert len(extreset()) == runs
    own = [t for t in texts(ostrel_capture, "Thread0") if not t.startswith(("GetBoardStatus", "SetBoardStatus"))]
    assert (own[0] if own else None) == log


def test_external_reset_moves_the_board(board, extreset, monkeypatch):
    monkeypatch.setattr(Tarvok, "time", FakeTime())
    monkeypatch.setenv("SIM_EXTRESET_MODE", "download")
    lc = line_control()
    args = ext_args(board.link, "%s %s" % (sys.executable, SIM_EXTRESET))
    assert lc.ResetBoard(args, args.ser, 1) == 0
    assert board.wait_state("download") == "download"


def test_lines_run_their_reset_programs_in_parallel(extreset, monkeypatch, tmp_path):
    # Each program waits until all four run at once; one after another they never would.
    (tmp_path / "running").mkdir()
    monkeypatch.setenv("SIM_EXTRESET_GATHER", "%s:4" % (tmp_path / "running"))
    results = reset_lines_at_once(
        lambda i: ext_args("/dev/ttyUSB%d" % i, "%s %s" % (sys.executable, SIM_EXTRESET)))
    assert results == [0] * 4
    assert [r.get("gathered") for r in extreset()] == [True] * 4
    assert sorted(r["argv"][1] for r in extreset()) == ["/dev/ttyUSB%d" % i for i in range(4)]


# A reset program whose helper ignores TERM and would go on (and reset the board) after the wait.
LINGERING = "(trap '' TERM; sleep 30; echo late) & echo $$ $! > {pids}.tmp && mv {pids}.tmp {pids}; {end}"


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):  # gone, or reaped while read
        return False


def signal_when(path, signum):
    """Sends signum to this (the main) thread once path exists."""
    main = threading.main_thread().ident

    def run():
        for _ in range(3000):
            if os.path.exists(path):
                signal.pthread_kill(main, signum)
                return
            time.sleep(0.01)
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


class WaitTimedOut(Exception):
    pass


def timed_out(signum, frame):
    raise WaitTimedOut


@pytest.mark.parametrize("ending, end, raised", [
    ("exit", "exit 0", None),
    ("interrupt", "sleep 60", KeyboardInterrupt),
    ("host time-out", "sleep 60", WaitTimedOut),
])
def test_nothing_of_the_reset_program_outlives_the_wait(tmp_path, monkeypatch, ostrel_capture, ending, end, raised):
    """However the wait ends (the program's exit, Ctrl-C, a host's own time-out raised from a
    signal handler), the program's whole group is gone when ResetBoardExtern returns or raises;
    an abandoned wait leaves the board status as it was."""
    monkeypatch.setattr(Tarvok, "time", FakeTime())
    pids = tmp_path / "pids"
    script = tmp_path / "rst.sh"
    script.write_text(LINGERING.format(pids=pids, end=end))
    lc = line_control()
    args = ext_args("/dev/ttyUSB0", "/bin/sh %s" % script)
    previous = signal.signal(signal.SIGALRM, timed_out)
    try:
        sender = None if raised is None else signal_when(pids, signal.SIGINT if raised is KeyboardInterrupt
                                                         else signal.SIGALRM)
        if raised is None:
            assert lc.ResetBoard(args, args.ser, 0) == 0
        else:
            with pytest.raises(raised):
                lc.ResetBoard(args, args.ser, 0)
            sender.join(30)
        started = [int(p) for p in pids.read_text().split()]
        assert len(started) == 2 and not any(alive(p) for p in started)
    finally:
        signal.signal(signal.SIGALRM, previous)
    assert lc.BoardStatusVar == (0 if raised else 1) and lc._ResetRan is (raised is None)


# Reset programs the guard's loss must not leave behind: one that ignores TERM itself, and one
# that leaves a helper that does. Each writes its pids when it is up.
UNGUARDED = {
    "term-deaf": "trap '' TERM; echo $$ > {pids}.tmp && mv {pids}.tmp {pids}; while :; do sleep 0.05; done",
    "helper": "(trap '' TERM; exec sleep 300) & echo $$ $! > {pids}.tmp && mv {pids}.tmp {pids}; wait",
}


@pytest.mark.parametrize("kind", sorted(UNGUARDED))
def test_a_killed_guard_fails_the_line_and_takes_the_group(tmp_path, monkeypatch, ostrel_capture, kind):
    """The guard that leads the reset program's group is killed (SIGKILL, as the OOM killer would)
    while the program runs: ResetBoardExtern fails with the lost guard's status and says so in the
    line's log, and nothing of the group is left when it returns."""
    monkeypatch.setattr(Tarvok, "time", FakeTime())
    pids = tmp_path / "pids"
    script = tmp_path / "rst.sh"
    script.write_text(UNGUARDED[kind].format(pids=pids))

    def kill_guard():
        for _ in range(3000):
            if pids.exists():
                os.kill(os.getpgid(int(pids.read_text().split()[0])), signal.SIGKILL)
                return
            time.sleep(0.01)
    killer = threading.Thread(target=kill_guard, daemon=True)
    killer.start()
    lc = line_control()
    assert lc.ResetBoardExtern(ext_args("/dev/ttyUSB0", "/bin/sh %s" % script), None, 1) == 256
    killer.join(30)
    started = [int(p) for p in pids.read_text().split()]
    assert started and not any(alive(p) for p in started)
    assert texts(ostrel_capture, "Thread0")[-1] == \
        "ResetBoardExtern failed, the guard of the reset program was killed, ret = 256"
    assert lc.BoardStatusVar == 0


# A Python host that runs external resets on `lines` line threads, each the given programs in a
# row, after closing some of its standard descriptors (as a daemon may). argv: the file for the
# statuses (opened before the close), the closed numbers, the program files, the number of lines.
HOST_CLOSED = """import argparse, json, os, sys, threading
result, closed, programs, lines = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3]), int(sys.argv[4])
import Tarvok
res = os.open(result, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
for fd in closed:
    os.close(fd)
statuses = [[] for _ in range(lines)]


def run(line):
    name = "Thread%d" % line
    Tarvok.tLogMgr.AddMod(name)
    lc = Tarvok.LineControl(argparse.Namespace(ModName=name))
    for program in programs:
        args = argparse.Namespace(ser=argparse.Namespace(port="/dev/ttyUSB%d" % line), externreset="/bin/sh " + program,
                                  reset=0)
        statuses[line].append(lc.ResetBoardExtern(args, None, 1))


threads = [threading.Thread(target=run, args=(i,)) for i in range(lines)]
for t in threads:
    t.start()
for t in threads:
    t.join()
os.write(res, json.dumps(statuses).encode())
"""

# What each program writes to its output and error, and its status.
CLOSED_PROGRAMS = [("out 1\n", "", 0), ("", "err 2\n", 3), ("out 3\n" * 2000, "err 3\n", 5), ("", "", 0),
                   ("out 5\n", "err 5\n", 7)]


@pytest.mark.parametrize("closed, lines", [
    ([0, 1, 2], 1), ([0, 1, 2], 3), ([1, 2], 1), ([1], 1), ([2], 2), ([0], 1), ([], 1),
])
def test_external_reset_in_a_host_with_closed_standard_descriptors(tmp_path, closed, lines):
    """Each reset returns its program's own status, several in a row and on several lines at
    once; the program's output and error reach the host's descriptors 1 and 2 where they are
    open, byte for byte, and are dropped where the host closed them: never into the reset's own
    pipes or lifeline."""
    programs = []
    for i, (out, err, status) in enumerate(CLOSED_PROGRAMS):
        path = tmp_path / ("prog%d.sh" % i)
        (tmp_path / ("out%d" % i)).write_text(out)
        (tmp_path / ("err%d" % i)).write_text(err)
        path.write_text("cat '%s'; cat '%s' >&2; exit %d\n" % (tmp_path / ("out%d" % i), tmp_path / ("err%d" % i),
                                                                 status))
        programs.append(str(path))
    result = tmp_path / "statuses"
    host = subprocess.run([sys.executable, "-c", HOST_CLOSED, str(result), json.dumps(closed), json.dumps(programs),
                           str(lines)], stdin=subprocess.DEVNULL, capture_output=True, timeout=bound(60))
    assert host.returncode == 0, host.stderr.decode(errors="replace")
    assert json.loads(result.read_text()) == [[status for (_, _, status) in CLOSED_PROGRAMS]] * lines
    want_out = "".join(out for (out, _, _) in CLOSED_PROGRAMS)
    if 1 in closed:
        assert host.stdout == b""
    elif lines == 1:
        assert host.stdout.decode() == want_out
    else:
        assert sorted(host.stdout.decode().splitlines()) == sorted(want_out.splitlines() * lines)
    # The host's own warnings share its error output; the programs' lines are all there, whole.
    err_lines = [l for l in host.stderr.decode().splitlines() if l.startswith("err ")]
    want_err = [l for (_, err, _) in CLOSED_PROGRAMS for l in err.splitlines()] * lines
    assert sorted(err_lines) == ([] if 2 in closed else sorted(want_err))


# A host whose /proc is an empty folder (a container or chroot without it) runs a reset program
# that leaves a helper in its group, ignoring TERM, and ends with 5. argv: the status file.
HOST_NO_PROC = """import argparse, os, sys
import Tarvok
assert os.listdir("/proc") == [], "/proc is not hidden"
Tarvok.tLogMgr.AddMod("Thread0")
lc = Tarvok.LineControl(argparse.Namespace(ModName="Thread0"))
args = argparse.Namespace(ser=argparse.Namespace(port="/dev/ttyUSB0"), externreset="/bin/sh " + sys.argv[2], reset=0)
statuses = [lc.ResetBoardExtern(args, None, 1) for _ in range(2)]
with open(sys.argv[1], "w") as f:
    f.write(" ".join(map(str, statuses)))
"""


def hidden_proc(argv):
    """argv run with an empty /proc in a mount namespace of its own: as root, else as root of a
    user namespace; None where the machine allows neither."""
    hide = "mount -t tmpfs none /proc && exec \"$@\""
    for ns_opts in (["--mount", "--propagation", "private"], ["--user", "--map-root-user", "--mount"]):
        try:
            probe = subprocess.run(["unshare"] + ns_opts + ["sh", "-c", hide, "sh", "true"], capture_output=True)
        except FileNotFoundError:  # no unshare at all
            return None
        if probe.returncode == 0:
            return ["unshare"] + ns_opts + ["sh", "-c", hide, "sh"] + argv
    return None


def test_without_proc_a_helper_left_in_the_group_is_stopped(tmp_path):
    """Without /proc the guard finds the helper as a living child in its group: the reset
    returns the program's 5, and the helper is gone when it does, each time."""
    pids = tmp_path / "pids"
    program = tmp_path / "rst.sh"
    program.write_text("(trap '' TERM; exec sleep 300) & echo $! >> '%s'; exit 5\n" % pids)
    result = tmp_path / "statuses"
    argv = hidden_proc([sys.executable, "-c", HOST_NO_PROC, str(result), str(program)])
    if argv is None:
        pytest.skip("no mount namespace can be made here (neither as root nor in a user namespace) to hide /proc")
    try:
        host = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=bound(60))
        assert host.returncode == 0, host.stderr.decode(errors="replace")
        assert result.read_text() == "5 5"
        helpers = [int(p) for p in pids.read_text().split()]
        assert len(helpers) == 2 and not any(alive(p) for p in helpers)
    finally:
        for p in (pids.read_text().split() if pids.exists() else []):
            if alive(int(p)):
                os.kill(int(p), signal.SIGKILL)


# ---- port, status, speed -------------------------------------------------------------------------

def test_open_close(board, sim, ostrel_capture):
    lc = line_control()
    args = port_args(board.link)
    assert lc.OpenSer(args) == 0 and args.ser.is_open
    assert [(e, v) for (e, v, t) in PinSerial.pins(board.link)] == [("dtr", False), ("rts", False), ("open", True)]
    assert ostrel_capture == [("Thread0", "log", "args.ser.port :%s" % board.link)]
    assert lc.CloseSer(args) is None and not args.ser.is_open

    board.hold()
    try:
        ostrel_capture.clear()
        args = port_args(board.link)
        assert lc.OpenSer(args) == Halvreth.ComOpenFailErr
        log = [(m, t) for (n, m, t) in ostrel_capture]
        assert log[:2] == [("log", "args.ser.port :%s" % board.link), ("logDebug", "args.ser.port :%s" % board.link)]
        assert log[2][0] == "logCritical" and log[2][1].startswith("\n A fatal error occurred: ")
        assert "exclusively lock" in log[2][1] and len(log) == 3
    finally:
        board.unhold()
    PinSerial.fail_flush = True
    ostrel_capture.clear()
    args = port_args(board.link)
    assert lc.OpenSer(args) == Halvreth.ComOpenFailErr and args.ser.is_open   # left open
    args.ser.close()
    ostrel_capture.clear()
    assert lc.OpenSer(ns(ser=ns(port="x"))) == Halvreth.ComOpenFailErr          # not a port object
    assert ostrel_capture == [("Thread0", "log", "args.ser.port :x"), ("Thread0", "logDebug", "args.ser.port :x"),
                              ("Thread0", "logCritical", "\n A fatal error occurred")]


def test_open_discards_earlier_input(board, sim):
    lc = line_control()
    args = port_args(board.link)
    board.write_raw(b"\r\nstale firmware output\r\n")
    time.sleep(0.05)
    assert lc.OpenSer(args) == 0
    args.ser.timeout = 0.1
    assert args.ser.read(100) == b""
    args.ser.close()


def test_board_status(ostrel_capture):
    lc = line_control()
    lc.SetBoardStatus(Tarvok.BoardStatusReset)
    assert lc.GetBoardStatus() == 1
    assert texts(ostrel_capture, "Thread0", "logDebug") == ["SetBoardStatus 1", "GetBoardStatus 1"]
    with pytest.raises(TypeError):
        lc.SetBoardStatus("x")
    assert lc.BoardStatusVar == "x"


@pytest.mark.parametrize("speed", [1500000, 3200000])
def test_agent_speed(board, speed, ostrel_capture):
    lc = line_control()
    args = port_args(board.link, agbaud=speed, msg_waittime=3)
    old = args.ser
    assert lc.OpenSer(args) == 0
    assert lc.ConfigAgentBaud(args) == 0
    new = args.ser
    assert new is not old and not old.is_open and new.is_open
    assert (new.baudrate, new.bytesize, new.parity, new.stopbits, new.timeout, new.exclusive) == (speed, 8, "N", 1, 3, True)
    assert board.speed() == speed
    assert ("Thread0", "log", "agbaud: %d" % speed) in ostrel_capture
    new.close()


def test_agent_speed_unchanged_and_failing(board):
    lc = line_control()
    args = port_args(board.link, agbaud=0)
    same = args.ser
    assert lc.ConfigAgentBaud(args) is None and args.ser is same
    board.hold()
    try:
        args = port_args(board.link)
        old = args.ser
        assert lc.ConfigAgentBaud(args) == Halvreth.ComOpenFailErr
        assert args.ser is not old and not args.ser.is_open
    finally:
        board.unhold()


@pytest.mark.parametrize("fields, port_after, log", [
    ({}, "/dev/ttyS3", []),
    ({"cli_flag": 0, "cli_port": "/dev/ttyS7"}, "/dev/ttyS3", []),
    ({"cli_flag": 1, "cli_port": ""}, "/dev/ttyS3", []),
    ({"cli_flag": 1, "cli_port": "/dev/ttyS7"}, "/dev/ttyS7", [("logDebug", "ReCfgPortByCli args.ser.port :/dev/ttyS7")]),
    ({"cli_flag": 1, "cli_port": "/dev/ttyS3"}, "/dev/ttyS3", []),
    ({"cli_flag": 1}, "/dev/ttyS3", [("logError", "ReCfgPortByCli error, ser not valid ")]),
])
def test_command_line_port(ostrel_capture, fields, port_after, log):
    lc = line_control()
    args = ns(ser=ns(port="/dev/ttyS3"), port="/dev/ttyS3", **fields)
    assert lc.ReCfgPortByCli(args) is None
    assert args.port == args.ser.port == port_after
    assert [(m, t) for (n, m, t) in ostrel_capture] == log


def test_board_hears_only_its_speed(sim, pins):
    """The simulator's boot code answers the detect word at its own speed only; the transcript
    records the bytes with the host's speed."""
    b = sim.board(next(_lines), preamble_window=5.0, boot_baud=115200)
    lc = line_control()
    args = port_args(b.link, detect=1, reset_detect_mod_stay_opened=1)
    # the pin datagrams and the state query travel apart: wait for the release to arrive
    assert lc.ResetBoardForce(args, args.ser) == 0 and b.wait_state("preamble") == "preamble"
    args.ser.timeout = 0.2
    args.ser.baudrate = 9600
    args.ser.write(bytes.fromhex("00d3022b"))
    assert args.ser.read(4) == b""
    args.ser.baudrate = 115200
    args.ser.write(bytes.fromhex("00d3022b"))
    assert args.ser.read(4) == bytes.fromhex("00d3022b") and b.state() == "download"
    args.ser.close()
    rx = [d for (t, k, d) in b.get("transcript") if k == "rx"]
    assert (bytes.fromhex("00d3022b"), 9600) in rx and (bytes.fromhex("00d3022b"), 115200) in rx
    b.remove_link()
    assert not os.path.lexists(b.link)
    assert lc.OpenSer(port_args(b.link)) == Halvreth.ComOpenFailErr
