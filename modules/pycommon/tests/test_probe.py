import os
import signal
import subprocess
import sys
import threading
import time
import types

import pytest

import pycommon_probe as P
from module_suite import run_python


def run(code, **env):
    e = dict(os.environ, **env)
    return subprocess.run([sys.executable, "-c", code], env=e, capture_output=True, text=True)


def test_class_is_plain_and_methods_bind_self():
    assert P.Thing.__bases__ == (object,)
    assert P.Thing.__module__ == "pycommon_probe" and P.Thing.__qualname__ == "Thing"
    assert P.Thing(v=5).Init == 5
    t = P.Thing()
    with pytest.raises(AttributeError):
        t.Scaled(1)
    t.Reset()
    assert t.__dict__ == {"Init": None, "Value": 0}
    assert t.Scaled(5) == 10
    with pytest.raises(TypeError):
        t.Scaled(x=5)          # positional-only
    P.Factor = 3                # read at each use
    assert t.Scaled(5) == 15
    assert P.Thing.Scaled(t, 1) == 3


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


def test_values():
    assert P.length(b"abc") == 3 and P.length(bytearray(4)) == 4 and P.length(memoryview(b"xy")) == 2
    with pytest.raises(TypeError):
        P.length("abc")
    assert P.byte(255) == 255 and P.u32(0xFFFFFFFF) == 0xFFFFFFFF
    assert (P.byte(True), P.byte(False), P.u32(0), P.u32(Index(7))) == (1, 0, 0, 7)
    for bad in (-1, 256, 1 << 80, Index(-(1 << 70))):
        with pytest.raises(OverflowError, match=r"byte out of range 0\.\.255"):
            P.byte(bad)
    # each side of the long long and unsigned long long ranges
    for bad in (-1, 1 << 32, -(1 << 90), -(1 << 63), -(1 << 63) - 1, (1 << 64) - 1, 1 << 64):
        with pytest.raises(OverflowError, match=r"u32 out of range 0\.\.4294967295"):
            P.u32(bad)
    with pytest.raises(TypeError):
        P.u32(1.5)
    for v in (-1, 0x1000008, 1 << 70, -(1 << 70) + 5):
        assert P.mask24(v) == v & 0xFFFFFF
    assert P.sat(5) == (5, 0) and P.sat(1 << 70)[1] == 1 and P.sat(-(1 << 70))[1] == -1


class Woken(Exception):
    pass


def _wake(*_):
    raise Woken()


def _noop(*_):
    pass


@pytest.mark.parametrize("meth,handler", [("Sleep", _wake), ("NativeSleep", _noop)])
def test_sleeps_release_the_gil(meth, handler):
    """While this thread is inside the sleep's system call another thread runs Python: it sees
    the sleep in /proc and ends it with a signal. Had the sleep kept the GIL, the other thread
    could not look until the sleep (30 s) had ended."""
    main, main_id = threading.get_native_id(), threading.get_ident()
    seen = []

    def watch():
        give_up = time.monotonic() + 30
        while time.monotonic() < give_up:
            with open("/proc/self/task/%d/syscall" % main) as f:
                call = f.read().split()[0]
            if call in ("35", "230"):          # nanosleep, clock_nanosleep
                seen.append(call)
                signal.pthread_kill(main_id, signal.SIGUSR1)
                return
            time.sleep(0.001)

    # time.sleep goes on after a signal whose handler returns, so its wake-up raises; the
    # native sleep ends at any signal.
    old = signal.signal(signal.SIGUSR1, handler)
    th = threading.Thread(target=watch)
    try:
        th.start()
        try:
            getattr(P.Thing(), meth)(30.0)
        except Woken:
            pass
        th.join()
    finally:
        signal.signal(signal.SIGUSR1, old)
    assert seen


@pytest.mark.parametrize("end", ["sys.exit(0)", "pass"])
def test_waiting_daemon_threads_survive_the_interpreter_s_end(end):
    """Daemon threads that wait in a sleep, without the GIL in C++, in a log line and in a port
    read while the interpreter ends (by sys.exit, or its main thread returning): the
    interpreter ends them when they ask for the GIL again; each parks where it asked, and the
    process exits 0 with nothing fatal on stderr."""
    r = run_python("""
import sys, threading, pycommon_probe as P
class Port:
    def read(self, n):
        P.time.sleep(0.001)
        return b"x" * n
class Log:
    def ModLog(self, name):
        return self
    def logError(self, text):
        P.time.sleep(0.001)
P.tLogMgr, port, waits = Log(), Port(), []
def loop(wait):
    while True:
        wait()
for wait in (lambda: P.Thing().Sleep(0.001), lambda: P.Thing().NativeSleep(0.001),
             lambda: P.log_error("Probe", "waits"), lambda: P.port_read(port, 3)):
    for _ in range(3):
        threading.Thread(target=loop, args=(wait,), daemon=True).start()
P.time.sleep(0.05)
%s
""" % end)
    assert r.returncode == 0, r.stderr
    for text in ("FATAL", "Fatal Python error", "terminate called", "Segmentation"):
        assert text not in r.stderr, r.stderr


class Worded(Exception):
    def __str__(self):
        return "w\u00f6rds of the host"


def raiser(error):
    def f():
        raise error
    return f


@pytest.mark.parametrize("f, line", [
    (raiser(ValueError("bad value")), "ValueError: bad value"),
    (raiser(KeyError("k")), "KeyError: 'k'"),
    (raiser(Worded()), "Worded: w\u00f6rds of the host"),
    (raiser(KeyboardInterrupt()), "KeyboardInterrupt: "),
    (lambda: None, None),
    (None, "no callable"),     # a C++ error: its own text
])
def test_a_caught_failure_is_read_after_the_handler(f, line):
    assert P.failure_line(f) == line


def test_a_noted_error_is_raised_again_whole(monkeypatch):
    lines = []
    monkeypatch.setattr(P, "tLogMgr", types.SimpleNamespace(ModLog=lambda name: types.SimpleNamespace(
        logError=lambda text: lines.append(text))), raising=False)
    monkeypatch.setattr(P, "ModName", "Probe", raising=False)
    error = Worded()
    with pytest.raises(Worded) as raised:
        P.note_and_raise(raiser(error))
    assert raised.value is error and lines == ["Worded: w\u00f6rds of the host"]
    P.note_and_raise(lambda: None)
    assert len(lines) == 1


def test_a_failed_release_is_reported_as_unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((u.exc_type, str(u.exc_value), u.err_msg,
                                                                      u.object)))
    P.release_quietly(raiser(ValueError("lock gone")))
    P.release_quietly(lambda: None)
    assert seen == [(ValueError, "lock gone", None, "probe release")]


def test_threads_the_host_ends_while_they_read_a_caught_failure():
    """Daemon threads inside the host's code that a caught failure runs when the interpreter ends:
    an error's text that never comes, an unraisable hook that never returns, a text made while
    the error is held. Each thread is there before the main thread ends; it parks (the error it
    holds is never dropped without the GIL), and the process exits 0 with nothing fatal."""
    r = run_python("""
import sys, threading, time, pycommon_probe as P
inside = threading.Semaphore(0)
def wait_for_good(*a):
    inside.release()
    while True:
        time.sleep(0.0002)  # asks for the GIL again and again, so the interpreter's end meets it
class Stuck(Exception):
    __str__ = wait_for_good
def fail():
    raise Stuck()
def fail_plain():
    raise ValueError("release failed")
class Unprintable:
    __str__ = wait_for_good
sys.unraisablehook = wait_for_good
P.tLogMgr, P.ModName = None, "Probe"
for f in (lambda: P.failure_line(fail), lambda: P.note_and_raise(fail), lambda: P.release_quietly(fail_plain),
          lambda: P.str_while_noted(fail_plain, Unprintable())):
    threading.Thread(target=f, daemon=True).start()
for _ in range(4):
    inside.acquire()
print("inside", flush=True)
""")
    assert r.stdout == "inside\n" and r.returncode == 0, r.stderr
    for text in ("FATAL", "Fatal Python error", "terminate called", "Segmentation"):
        assert text not in r.stderr, r.stderr


def test_global_time_is_read_at_use():
    slept = []

    class FakeTime:
        def sleep(self, s):
            slept.append(s)

    real = P.time
    P.time = FakeTime()
    try:
        P.Thing().Sleep(7.0)
    finally:
        P.time = real
    assert slept == [7.0]


def test_log_text_and_codes_read_globals_at_use(monkeypatch):
    lines = []

    class Logger:
        def __init__(self, name):
            self.name = name

        def logError(self, text):
            lines.append((self.name, text))

    class Mgr:
        def ModLog(self, name):
            return Logger(name)

    monkeypatch.setattr(P, "tLogMgr", Mgr(), raising=False)
    monkeypatch.setattr(P, "ModName", "Probe", raising=False)
    P.say(None)
    P.ModName = "Other"
    P.say((1, 2))          # one tuple is one value, as in Python's `%`
    P.say("%d")            # a value is data, never a format
    assert lines == [("Probe", "value None / 7"), ("Other", "value (1, 2) / 7"), ("Other", "value %d / 7")]
    monkeypatch.setattr(P, "Halvreth", types.SimpleNamespace(FileNotExistErr=0x123), raising=False)
    assert P.code("FileNotExistErr") == 0x123
    with pytest.raises(AttributeError):
        P.code("Nope")


def test_calls_pass_keyword_arguments_after_the_positional_ones():
    assert P.call_with_keywords(lambda *a, **k: (a, k), 1, "x") == ((1,), {"key": "x", "other": 3})
    with pytest.raises(TypeError, match="unexpected keyword argument 'key'"):
        P.call_with_keywords(lambda a, other: None, 1, "x")

    def fails(a, key, other):
        raise ValueError("from the callee %s %s %s" % (a, key, other))
    with pytest.raises(ValueError, match="from the callee 1 x 3"):
        P.call_with_keywords(fails, 1, "x")


def test_import_from():
    assert P.from_import("os", "sep") == os.sep
    with pytest.raises(ImportError, match="cannot import name 'nope' from 'os'"):
        P.from_import("os", "nope")


@pytest.mark.parametrize("env,expect", [
    ({"PROBE_DEP": "no_such_dep_mod"}, "ModuleNotFoundError: No module named 'no_such_dep_mod'"),
    ({"PROBE_CXX_FAIL": "1"}, "ImportError: probe body failed"),
])
def test_import_errors_pass_through_and_retry(env, expect):
    code = (
        "import sys, os\n"
        "try:\n    import pycommon_probe\nexcept Exception as e:\n"
        "    print(type(e).__name__ + ': ' + str(e))\n"
        "assert 'pycommon_probe' not in sys.modules\n"
        "for k in ('PROBE_DEP', 'PROBE_CXX_FAIL'): os.environ.pop(k, None)\n"
        "import pycommon_probe\nprint('retry ok')\n"
    )
    r = run(code, **env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [expect, "retry ok"]


# Why read_up_to refused a file, as the probe gives it.
NONE, MISSING, NOT_REGULAR, TOO_LARGE = 0, 1, 2, 4


def test_read_up_to_regular_files_and_refusals(tmp_path):
    data = bytes(range(256)) * 4
    (tmp_path / "f.bin").write_bytes(data)
    (tmp_path / "empty.bin").write_bytes(b"")
    f = str(tmp_path / "f.bin")
    for path, limit, expected in [
        (f, 1 << 62, (data, NONE, 1024)),
        (f, 1024, (data, NONE, 1024)),
        (f, 1023, (None, TOO_LARGE, 1024)),
        (str(tmp_path / "empty.bin"), 0, (b"", NONE, 0)),
        (str(tmp_path / "none.bin"), 10, (None, MISSING, 0)),
        (str(tmp_path), 10, (None, NOT_REGULAR, 0)),
        ("f\0.bin", 10, (None, MISSING, 0)),
    ]:
        assert P.read_up_to(path, limit) == expected, (path, limit)


def test_read_up_to_a_file_that_grows_while_it_is_read():
    # A /proc file is regular and 0 bytes long at open; its content comes only as it is read.
    path = "/proc/self/cmdline"
    whole = open(path, "rb").read()
    assert os.stat(path).st_size == 0 and whole
    assert P.read_up_to(path, 1 << 62) == (whole, NONE, 0)
    assert P.read_up_to(path, len(whole)) == (whole, NONE, 0)
    assert P.read_up_to(path, len(whole) - 1) == (None, TOO_LARGE, 0)
    assert P.read_up_to(path, 0) == (None, TOO_LARGE, 0)


def test_read_up_to_a_file_that_grows_by_more_than_a_read_chunk():
    # the environment block of a child with 1.2 MB of variables, read at each side of its length
    # and of the first 1 MiB
    big = {"PROBE_BIG%d" % i: chr(ord("a") + i) * 100000 for i in range(12)}
    r = run_python("""
        import pycommon_probe as P
        path = "/proc/self/environ"
        whole = open(path, "rb").read()
        assert len(whole) > (1 << 20) + 1
        for limit in (1 << 62, len(whole), len(whole) - 1, (1 << 20) + 1, 1 << 20, (1 << 20) - 1):
            data, why, size = P.read_up_to(path, limit)
            expected = (whole, 0) if limit >= len(whole) else (None, 4)
            assert (data, why, size) == expected + (0,), (limit, why)
        print("ok")
    """, env=big)
    assert r.stdout == "ok\n", r.stderr


SYSFS = "/sys/devices/system/cpu/online"


@pytest.mark.skipif(not os.path.isfile(SYSFS), reason="no sysfs")
def test_read_up_to_a_file_shorter_than_its_size_at_open():
    # A sysfs attribute says 4096 bytes at open and holds only a few.
    whole = open(SYSFS, "rb").read()
    size = os.stat(SYSFS).st_size
    assert 0 < len(whole) < size
    assert P.read_up_to(SYSFS, size) == (whole, NONE, size)
