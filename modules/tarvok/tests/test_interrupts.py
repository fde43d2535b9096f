"""How a run ends when it is interrupted or killed: the `tarvok` program and a Python host with
line threads, against whole simulated boards with an external reset program that leaves a helper
ignoring TERM (and, in some rows, a daemon that escaped its group with setsid).

After each run: no process of the reset program is left (found by a marker in its environment),
the caller's pipes close, and the next burn on the line is byte-exact. The moments are hit by
hooks (a pid file the program writes when its helper is up, a log line, a step), never by sleeps.
"""
import glob
import itertools
import os
import signal
import subprocess
import sys
import time
import uuid

import pytest

import Halvreth
import sim_extreset
import Tarvok
from board_target import TargetProcess, full_board
from flash_bench import SHARED_SIM_SCALE, image_files
from line_bench import DKBI, OBMI, SIZES, configure
from tarvok_helpers import write_config

LAUNCHER = os.path.join(os.path.dirname(Tarvok.__file__), "tarvok")
SIM_EXTRESET = os.path.abspath(sim_extreset.__file__)
BREAK = "ret=0x%08x" % Halvreth.DownloadBreakError

# Armed, it prints a line, leaves a helper that ignores TERM and writes every 0.2 s, optionally
# a daemon that escaped the group, records its pids and waits; unarmed it resets the board.
# Gated, it first records that it started and waits until the file "open" exists.
RESET = """#!/bin/sh
state="$(dirname "$0")"
if [ -e "$state/armed" ]; then
    echo "reset program output"
    ( trap '' TERM; while :; do sleep 0.2; echo still here; done ) &
    helper=$!
    if [ -e "$state/escape" ]; then
        setsid sh -c 'echo $$ > "$1.tmp" && mv "$1.tmp" "$1"; exec sleep 300' sh "$state/escaped.$$" &
        while [ ! -e "$state/escaped.$$" ]; do sleep 0.01; done
    fi
    echo $$ $helper > "$state/pids.$$.tmp" && mv "$state/pids.$$.tmp" "$state/pids.$$"
    sleep 60
    exit 1
fi
if [ -e "$state/escape" ]; then
    setsid sh -c 'echo $$ > "$1.tmp" && mv "$1.tmp" "$1"; exec sleep 300' sh "$state/escaped.$$" &
    while [ ! -e "$state/escaped.$$" ]; do sleep 0.01; done
    echo "reset program output"
fi
if [ -e "$state/gated" ]; then
    : > "$state/started.$$"
    while [ ! -e "$state/open" ]; do sleep 0.01; done
fi
exec /usr/bin/python3 "$SIM_EXTRESET" "$@"
"""

# Hooks the moments of a run: TARVOK_TEST_SIGNAL_AT names one (a log line's text, "import" for
# the loading of the modules, "sync" for the first LPC sync), TARVOK_TEST_SIGNAL the signal the
# process sends itself there, TARVOK_TEST_FIRED the file that records that it was hit.
SITECUSTOMIZE = """import os, signal, sys
_at = os.environ.get("TARVOK_TEST_SIGNAL_AT")


def _fire():
    open(os.environ["TARVOK_TEST_FIRED"], "w").close()
    os.kill(os.getpid(), int(os.environ.get("TARVOK_TEST_SIGNAL", signal.SIGINT)))


if _at == "import":
    class _Finder:
        def find_spec(self, name, path=None, target=None):
            if name == "Selvian":
                sys.meta_path.remove(self)
                _fire()
            return None
    sys.meta_path.insert(0, _Finder())
elif _at == "sync":
    import Morvane
    _orig = Morvane.LPCManage.LPCSyncProcessHandler

    def _handler(self, ser):
        Morvane.LPCManage.LPCSyncProcessHandler = _orig
        _fire()
        return _orig(self, ser)
    Morvane.LPCManage.LPCSyncProcessHandler = _handler
elif _at:
    import Ostrel
    _orig_log = Ostrel.ModLogger.log

    def _log(self, text):
        ret = _orig_log(self, text)
        if text == _at:
            _fire()
        return ret
    Ostrel.ModLogger.log = _log
"""

# A host burning its lines on threads, the normal use. argv: configuration, number of lines,
# "daemon" or "joined", and how the main thread ends: "sigint" (Ctrl-C, not caught),
# "caught" (Ctrl-C caught, then the lines are joined) or "exit" (returns while the lines wait).
HOST = """import argparse, glob, os, queue, sys, threading, time
import Tarvok
cfg, n, kind, how, state = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
assert Tarvok.SetTopCfgFile(cfg) == 0
assert Tarvok.do_main("loadpara", argparse.Namespace()) == 0
done = queue.Queue()


def run(i):
    ret = Tarvok.do_main("burn", argparse.Namespace(lineid=i))
    os.write(1, b"line %d: 0x%x\\n" % (i, ret))  # one write: the lines' results never interleave
    done.put(i)


threads = [threading.Thread(target=run, args=(i,), daemon=kind == "daemon") for i in range(n)]
for t in threads:
    t.start()
if how == "exit":
    while len(glob.glob(os.path.join(state, "pids.*[0-9]"))) < n:
        time.sleep(0.01)
    sys.exit(0)
try:
    for t in threads:
        t.join()
except KeyboardInterrupt:
    if how != "caught":
        raise
    print("interrupted", flush=True)
    # not join() again: this interpreter takes a thread whose join() was interrupted for ended
    for t in threads:
        done.get()
"""


@pytest.fixture(scope="module")
def proc():
    with TargetProcess() as p:
        yield p


_boards = itertools.count(800)


class Line:
    """Simulated boards named by a configuration whose external reset is RESET, and the
    environment a run needs (with a marker that finds every process of the reset program)."""

    def __init__(self, proc, tmp_path, lines=1):
        self.boards = [full_board(proc, next(_boards)) for _ in range(lines)]
        self.config = write_config(tmp_path / "line", ports=[b.link for b in self.boards], top=False)
        self.state = tmp_path / "rst"
        self.state.mkdir()
        script = self.state / "reset.sh"
        script.write_text(RESET)
        script.chmod(0o755)
        configure(self.config, {"externreset": str(script)})
        self.bodies = image_files(tmp_path / "line", SIZES)
        self.marker = "TARVOK_TEST_MARK=" + uuid.uuid4().hex
        hooks = tmp_path / "hooks"
        hooks.mkdir()
        (hooks / "sitecustomize.py").write_text(SITECUSTOMIZE)
        self.env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(hooks)] + [p for p in sys.path if p]),
                        SIM_PIN_SOCKET=proc.pin_socket, SIM_EXTRESET=SIM_EXTRESET, ZENTOR_TIME_SCALE="0.01",
                        TARVOK_TEST_MARK=self.marker.split("=", 1)[1], TARVOK_TEST_FIRED=str(tmp_path / "fired"))
        self.cwd = tmp_path

    def arm(self, escape=False):
        (self.state / "armed").touch()
        if escape:
            (self.state / "escape").touch()

    def disarm(self):
        for name in ("armed", "escape"):
            if (self.state / name).exists():
                (self.state / name).unlink()

    def started(self):
        """The pid files of the armed programs that are up (program and helper each)."""
        return sorted(glob.glob(str(self.state / "pids.*[0-9]")))

    def wait_started(self, n, host):
        for _ in range(6000):
            if len(self.started()) >= n or host.poll() is not None:
                break
            time.sleep(0.01)
        if len(self.started()) < n:
            host.kill()
            out, err = host.communicate()
            pytest.fail("the reset programs did not come up: " + out + err)

    def escaped(self):
        return [int(open(p).read()) for p in glob.glob(str(self.state / "escaped.*[0-9]"))]

    def marked(self, exclude=()):
        """The processes that carry the run's marker (the reset programs, their helpers, the
        guard), but those in `exclude`."""
        found = []
        for d in os.listdir("/proc"):
            if not d.isdigit() or int(d) in exclude or int(d) == os.getpid():
                continue
            try:
                with open("/proc/%s/environ" % d, "rb") as f:
                    env = f.read()
                with open("/proc/%s/stat" % d) as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        continue
            except OSError:
                continue
            if self.marker.encode() in env.split(b"\0"):
                found.append(int(d))
        return found

    def none_left(self, exclude=()):
        """Whether every marked process is gone (within a generous bound, no timing claim)."""
        for _ in range(3000):
            if not self.marked(exclude):
                return True
            time.sleep(0.01)
        return False

    def cleanup(self):
        for pid in self.marked() + self.escaped():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def popen(self, argv, **env):
        # The host hears Ctrl-C however the tests were started (a background shell ignores it, and
        # a host that starts with it ignored keeps it so).
        return subprocess.Popen(argv, env=dict(self.env, **env), cwd=self.cwd, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True,
                                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))

    def tarvok(self, *argv, **env):
        return self.popen([LAUNCHER, "--cfgfile", str(self.config), *argv], **env)

    def exact(self, i):
        """Whether board i received exactly the agent, the boot loader and the system image."""
        got = [(im["mode"], im["imageid"], im["body"]) for im in self.boards[i].get("images")]
        return got == [("BOOT", OBMI, self.bodies["agentboot"]), ("AGENT", OBMI, self.bodies["bootloader"]),
                       ("AGENT", DKBI, self.bodies["system"])]

    def next_burn_exact(self):
        """The next burn on every line, unarmed: status 0 and exactly the three images."""
        self.disarm()
        for i, b in enumerate(self.boards):
            b.set(images=[])  # what the interrupted run sent is not this burn's
            p = self.tarvok("--lineid", str(i), "burn")
            out, err = p.communicate(timeout=120)
            assert p.returncode == 0, err
            assert self.exact(i)


def one_failed_line(err, cmd="burn"):
    """stderr ends with the single "Tarvok:" line of a break, and holds no traceback."""
    lines = [l for l in err.splitlines() if l.startswith("Tarvok:")]
    return lines == ["Tarvok: %s failed, %s" % (cmd, BREAK)] and err.endswith(lines[0] + "\n") and \
        "Traceback" not in err and "KeyboardInterrupt" not in err


@pytest.mark.parametrize("escape", [False, True], ids=["ignores-term", "escapes"])
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGKILL],
                         ids=lambda s: signal.Signals(s).name)
def test_signal_while_the_reset_program_runs(proc, tmp_path, sig, escape):
    """A signal to `tarvok` while its reset program runs: INT, TERM and HUP end it with one line
    and status 3, KILL kills it; either way nothing of the program is left but a daemon that left
    its group, which holds none of the caller's descriptors: the caller's reads end."""
    line = Line(proc, tmp_path)
    line.arm(escape)
    host = line.tarvok("burn")
    try:
        line.wait_started(1, host)
        host.send_signal(sig)
        out, err = host.communicate(timeout=60)  # no process of the program holds the pipes
        escaped = line.escaped()
        assert len(escaped) == (1 if escape else 0)
        assert line.none_left(exclude=escaped)
        if sig == signal.SIGKILL:
            assert host.returncode == -signal.SIGKILL
        else:
            assert host.returncode == 3, err
            assert one_failed_line(err), err
            assert "Traceback" not in out
    finally:
        if host.poll() is None:
            host.kill()
            host.communicate()
        line.cleanup()
    line.next_burn_exact()


def test_an_escaped_daemon_does_not_hold_the_callers_output(proc, tmp_path):
    """A reset program that starts a daemon with setsid and then resets the board: the burn ends
    "Burn OK!", the program's output reaches the caller, and the caller's read ends while the
    daemon still runs."""
    line = Line(proc, tmp_path)
    (line.state / "escape").touch()
    host = line.tarvok("burn")
    try:
        out, err = host.communicate(timeout=120)
        assert host.returncode == 0, err
        assert "reset program output" in out
        escaped = line.escaped()
        assert len(escaped) == 1 and line.marked() == escaped  # the daemon, and it alone, still runs
    finally:
        if host.poll() is None:
            host.kill()
            host.communicate()
        line.cleanup()
    assert line.none_left()


@pytest.mark.parametrize("kind, how", [(k, h) for k in ("daemon", "joined") for h in ("sigint", "caught", "exit")
                                       if (k, h) != ("joined", "exit")])  # that host waits: see below
def test_host_with_line_threads(proc, tmp_path, kind, how):
    """Two lines burning on threads of a Python host, both in their reset programs: Ctrl-C to the
    host (caught or not), or its main thread returning while its lines are daemons. The host ends,
    its pipes close, nothing of either program is left; lines that the host still joins end with
    the break code. (A host that returns from its main thread waits for its other threads: their
    resets run to their own end, test_host_ends_while_lines_burn.)"""
    line = Line(proc, tmp_path, lines=2)
    line.arm()
    host = line.popen([sys.executable, "-c", HOST, str(line.config), "2", kind, how, str(line.state)])
    try:
        line.wait_started(2, host)
        if how != "exit":
            host.send_signal(signal.SIGINT)
        out, err = host.communicate(timeout=60)
        assert line.none_left()
    finally:
        if host.poll() is None:
            host.kill()
            host.communicate()
        line.cleanup()
    results = sorted(l for l in out.splitlines() if l.startswith("line "))
    broken = ["line %d: 0x%x" % (i, Halvreth.DownloadBreakError) for i in range(2)]
    if how == "caught":
        assert host.returncode == 0 and "interrupted" in out, err
    if how == "caught":
        assert results == broken, out + err
    else:
        # the lines that end before the interpreter does end with the break (the one whose
        # join() the interrupt hit is not waited for by this interpreter)
        assert set(results) <= set(broken), out + err
    assert host.returncode in (0, -signal.SIGINT, 1), err
    assert "terminate called" not in err and "Fatal Python error" not in err, err
    line.next_burn_exact()


@pytest.mark.parametrize("moment, sig, want", [
    ("import", signal.SIGINT, "Tarvok: interrupted"),
    ("ResetBoardExtern start", signal.SIGINT, None),
    ("TryDownload agentboot success", signal.SIGINT, None),
    ("sync", signal.SIGINT, None),                  # the LPC sync right after the agent's download
    ("Burn OK!", signal.SIGINT, None),
    ("Burn OK!", signal.SIGTERM, None),
    ("Burn OK!", signal.SIGHUP, None),
])
def test_ctrl_c_moments(proc, tmp_path, moment, sig, want):
    """A signal that lands at a given moment of `tarvok burn`: one "Tarvok:" line, status 3, the
    break's code (never the sync's failure code), no traceback."""
    line = Line(proc, tmp_path)
    p = line.tarvok("burn", TARVOK_TEST_SIGNAL_AT=moment, TARVOK_TEST_SIGNAL=str(int(sig)))
    out, err = p.communicate(timeout=120)
    assert (tmp_path / "fired").exists()
    assert p.returncode == 3, err
    if want:
        assert [l for l in err.splitlines() if l.startswith("Tarvok:")] == [want] and err.endswith(want + "\n"), err
        assert "Traceback" not in err
    else:
        assert one_failed_line(err), err
        assert "Agentboot connection break" not in err and "0x%08x" % Halvreth.AgentBootSyncErr not in err
    line.next_burn_exact()


# A host whose line runs its reset program while another thread forks the host once the program
# is up (os.fork, or a process of multiprocessing's fork start method); the fork lives on. The
# reset's result goes to the file "ret" of the state folder, the fork's pid to "fork".
FORKING_HOST = """import multiprocessing, os, sys, threading, time, types
import Tarvok
how, script, state = sys.argv[1], sys.argv[2], sys.argv[3]


def put(name, text):
    with open(os.path.join(state, name + ".tmp"), "w") as f:
        f.write(text)
    os.rename(os.path.join(state, name + ".tmp"), os.path.join(state, name))


def fork_when_up():
    while not os.path.exists(os.path.join(state, "up")):
        time.sleep(0.01)
    if how == "os.fork":
        pid = os.fork()
        if pid == 0:
            time.sleep(300)
            os._exit(0)
    else:
        child = multiprocessing.get_context("fork").Process(target=time.sleep, args=(300,), daemon=True)
        child.start()
        pid = child.pid
    put("fork", str(pid))


Tarvok.tLogMgr.AddMod("Thread0")
line = Tarvok.LineControl(types.SimpleNamespace(ModName="Thread0"))
threading.Thread(target=fork_when_up, daemon=True).start()
args = types.SimpleNamespace(ser=types.SimpleNamespace(port="/dev/ttyUSB0"), externreset="/bin/sh " + script, reset=0)
put("ret", str(line.ResetBoardExtern(args, None, 1)))
os._exit(0)  # not the interpreter's end, which would wait for a multiprocessing child
"""

# Leaves a helper that notes a TERM and ends on it, writes its pids, then ends with 7 once the
# host forked ("ends"), or waits ("waits").
FORKED_RESET = """(trap 'echo TERM > {state}/term; exit 0' TERM; while :; do sleep 0.05; done) &
echo $$ $! > {state}/pids.tmp && mv {state}/pids.tmp {state}/pids
touch {state}/up
while [ ! -e {state}/fork ]; do sleep 0.01; done
{end}
"""


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):  # gone, or reaped while read
        return False


def wait_for(path, host):
    for _ in range(6000):
        if path.exists() or host.poll() is not None:
            break
        time.sleep(0.01)
    return path.exists()


@pytest.mark.parametrize("how", ["os.fork", "multiprocessing"])
@pytest.mark.parametrize("end", ["program ends", "host killed"])
def test_a_fork_of_the_host_keeps_nothing_alive(tmp_path, how, end):
    """The host forks while its line runs the reset program, and the fork lives on with copies of
    the host's descriptors. A program that ends by itself ends the reset with its own status while
    the fork still runs; a host killed (SIGKILL) leaves nothing of the program's group. Either way
    what is left of the group is stopped with TERM, not KILL."""
    state = tmp_path / "state"
    state.mkdir()
    script = tmp_path / "rst.sh"
    script.write_text(FORKED_RESET.format(state=state, end="exit 7" if end == "program ends" else "sleep 60"))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    with open(tmp_path / "out", "w") as out:
        host = subprocess.Popen([sys.executable, "-c", FORKING_HOST, how, str(script), str(state)], env=env,
                                stdout=out, stderr=subprocess.STDOUT)
    fork = None
    try:
        assert wait_for(state / "fork", host), (tmp_path / "out").read_text()
        fork = int((state / "fork").read_text())
        started = [int(p) for p in (state / "pids").read_text().split()]
        if end == "host killed":
            host.kill()
        host.wait(60)
        if end == "program ends":
            assert host.returncode == 0, (tmp_path / "out").read_text()
            assert (state / "ret").read_text() == "7"
            assert not any(alive(p) for p in started)
        else:
            for _ in range(3000):  # stopped by the guard after the host's end: a bound, no timing claim
                if not any(alive(p) for p in started):
                    break
                time.sleep(0.01)
            assert not any(alive(p) for p in started)
        assert (state / "term").read_text() == "TERM\n"
        assert alive(fork)
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()
        if fork is not None:
            os.kill(fork, signal.SIGKILL)


# A host burning two lines to the end, on daemon threads, on threads it never joins itself
# (Python waits for them) or on a ThreadPoolExecutor whose module it imported before Tarvok.
# Once both lines are at the moment (inside their gated resets, or inside the system image's
# transfer: the host's own hook on the download's progress), it prints "reached" and ends: by
# sys.exit, by its main thread returning, or it waits for its lines and the test sends Ctrl-C.
# The gate opens from a hook of Python's own end registered before Tarvok's import, where the
# interpreter is about to wait for its threads. argv: configuration, kind, end, moment, state.
HOST_END = """import argparse, glob, os, sys, threading
cfg, kind, end, moment, state = sys.argv[1:]
if kind == "pool":
    import concurrent.futures.thread
threading._register_atexit(lambda: open(os.path.join(state, "open"), "w").close())
import Download, Tarvok
assert Tarvok.SetTopCfgFile(cfg) == 0
assert Tarvok.do_main("loadpara", argparse.Namespace()) == 0
reached = threading.Semaphore(0)
if moment == "transfer":
    progress = Download.DLDManage.SetDLDProcSize
    seen = set()

    def hooked(self, imginfo, done):
        ret = progress(self, imginfo, done)
        if imginfo.bodypath.endswith("system.bin") and done > 0 and id(self) not in seen:
            seen.add(id(self))
            reached.release()
        return ret
    Download.DLDManage.SetDLDProcSize = hooked


def run(i):
    ret = Tarvok.do_main("burn", argparse.Namespace(lineid=i))
    os.write(1, b"line %d: 0x%x\\n" % (i, ret))


if kind == "pool":
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=2)
    threads = [pool.submit(run, i) for i in range(2)]
else:
    threads = [threading.Thread(target=run, args=(i,), daemon=kind == "daemon") for i in range(2)]
    for t in threads:
        t.start()
if moment == "reset":
    while len(glob.glob(os.path.join(state, "started.*"))) < 2:
        threading.Event().wait(0.01)
else:
    reached.acquire()
    reached.acquire()
os.write(1, b"reached\\n")
if end == "exit":
    sys.exit(0)
if end == "sigint":
    for t in threads:
        t.result() if kind == "pool" else t.join()
"""

_FAULTS = (signal.SIGABRT, signal.SIGSEGV, signal.SIGBUS, signal.SIGILL, signal.SIGFPE)


@pytest.mark.parametrize("moment", ["reset", "transfer"])
@pytest.mark.parametrize("end", ["exit", "return", "sigint"])
@pytest.mark.parametrize("kind", ["daemon", "joined", "pool"])
def test_host_ends_while_lines_burn(proc, tmp_path, kind, end, moment):
    """However a host with two burning lines ends, and at whichever moment: it ends by itself
    (no abort, no crash, nothing fatal on stderr), nothing of a reset program is left, and the
    lines it waits for report their own results: a reset or a transfer runs to its end and the
    board holds exactly the three images, but for Ctrl-C inside the resets, which breaks them."""
    line = Line(proc, tmp_path, lines=2)
    if moment == "reset":
        (line.state / "gated").touch()
    # two boards whose burns share one simulator: its turns need the longer protocol time-outs
    host = line.popen([sys.executable, "-c", HOST_END, str(line.config), kind, end, moment, str(line.state)],
                      ZENTOR_TIME_SCALE=str(SHARED_SIM_SCALE))
    early = ""  # what a line printed before the other reached the moment
    try:
        if end == "sigint":
            for text in iter(host.stdout.readline, ""):
                if text == "reached\n":
                    break
                early += text
            host.send_signal(signal.SIGINT)
        out, err = host.communicate(timeout=120)
        out = early + out
        assert line.none_left()
    finally:
        if host.poll() is None:
            host.kill()
            host.communicate()
        line.cleanup()
    assert -host.returncode not in _FAULTS, err
    # Ctrl-C ends the host through its KeyboardInterrupt (which may leave a wait of Python's own
    # library in an error of its own: status 1)
    assert host.returncode in ((-signal.SIGINT, 1) if end == "sigint" else (0,)), err
    for text in ("FATAL", "Fatal Python error", "Segmentation", "terminate called"):
        assert text not in err, err
    if kind == "daemon":
        return  # not waited for: the interpreter stops them where they are
    results = dict(l.split(": ") for l in out.splitlines() if l.startswith("line "))
    want = "0x%x" % Halvreth.DownloadBreakError if end == "sigint" and moment == "reset" else "0x0"
    if end == "sigint":
        # Ctrl-C ends the host's own wait; a line whose join() it hit is not waited for (this
        # interpreter takes it for ended), the others are, and report
        assert results and set(results.values()) == {want}, out + err
    else:
        assert results == {"line 0": want, "line 1": want}, out + err
    for name in results:
        assert want != "0x0" or line.exact(int(name.split()[1]))


# A host whose descriptor limit is low (a container's, a service manager's LimitNOFILE) burning
# two lines on threads. argv: configuration, limit.
HOST_LOW_LIMIT = """import argparse, resource, sys, threading
limit = int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_NOFILE, (limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
import Tarvok
assert Tarvok.SetTopCfgFile(sys.argv[1]) == 0
assert Tarvok.do_main("loadpara", argparse.Namespace()) == 0
rets = [None, None]


def run(i):
    rets[i] = Tarvok.do_main("burn", argparse.Namespace(lineid=i))


threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(" ".join("0x%x" % r for r in rets))
"""


def test_a_two_line_burn_under_a_low_descriptor_limit(proc, tmp_path):
    """A limit of 64 leaves the reset programs their own status and output: both lines burn to
    the end, byte-exact, and nothing of a reset program is left."""
    line = Line(proc, tmp_path, lines=2)
    (line.state / "escape").touch()  # the program prints a line before it resets the board
    host = line.popen([sys.executable, "-c", HOST_LOW_LIMIT, str(line.config), "64"],
                      ZENTOR_TIME_SCALE=str(SHARED_SIM_SCALE))
    try:
        out, err = host.communicate(timeout=120)
        assert line.none_left(exclude=line.escaped())
    finally:
        if host.poll() is None:
            host.kill()
            host.communicate()
        line.cleanup()
    assert host.returncode == 0, err
    assert out.splitlines() == ["reset program output"] * 2 + ["0x0 0x0"], out + err
    assert line.exact(0) and line.exact(1)
