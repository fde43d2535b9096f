"""Helpers of the zentorpro process tests (and the job benchmark): where the program and the
package maker are, the program as a child process, simulated boards, packages."""
import json
import os
import subprocess
import sys
import tempfile
import threading

from waits import bound, until

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("ZENTOR_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "../../..")))
BUILD = os.environ.get("ZENTOR_BUILD_DIR", os.path.join(SRC, "build"))

EXE = os.path.join(BUILD, "zentorpro", "app", "zentorpro")
PKGGEN = os.path.join(BUILD, "testing", "pkggen", "zentor-pkggen")


class Proc:
    """The program as a child process; stdout and stderr drained on threads all along."""

    def __init__(self, args, env, stdout=subprocess.PIPE):
        self.args = [EXE] + list(args)
        self.p = subprocess.Popen(self.args, env=env, stdin=subprocess.DEVNULL,
                                  stdout=stdout, stderr=subprocess.PIPE)
        self.out = bytearray()
        self.err = bytearray()
        self._threads = []
        if stdout is subprocess.PIPE:
            self._threads.append(self._drain(self.p.stdout, self.out))
        self._threads.append(self._drain(self.p.stderr, self.err))

    def _drain(self, pipe, buf):
        def run():
            while True:
                data = pipe.read1(65536)
                if not data:
                    return
                buf.extend(data)
        t = threading.Thread(target=run, daemon=True)
        t.start()
        return t

    def wait(self, timeout=20):
        """The exit code once the program ends by itself (the bound: waits.bound(timeout))."""
        try:
            rc = self.p.wait(bound(timeout))
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait(5)
            raise AssertionError("zentorpro did not end within %ss; %s" % (bound(timeout), self.output()))
        for t in self._threads:
            t.join(bound(5))
        return rc

    def wait_stdout(self, text, timeout=10):
        """Whether `text` shows on standard output; False at once when the program has ended
        without it."""
        try:
            until(lambda: text in self.out, "zentorpro's output %r" % text, timeout, proc=self.p, interval=0.005)
        except AssertionError:
            self._drained()
            return text in self.out
        return True

    def _drained(self):
        """Once the program has ended: all it wrote taken from its pipes."""
        if self.p.poll() is not None:
            for t in self._threads:
                t.join(bound(5))

    def output(self):
        """The ends of what the program wrote (all of it once it has ended), for a failure message."""
        self._drained()
        return "stdout=%r stderr=%r" % (bytes(self.out[-2000:]), bytes(self.err[-2000:]))

    @property
    def stdout(self):
        return bytes(self.out).decode("latin-1")

    @property
    def stderr(self):
        return bytes(self.err).decode("latin-1")


BOARD_SIM = os.path.join(SRC, "testing", "board_sim", "board_sim.py")
CONSOLE_BOARD = os.path.join(SRC, "testing", "board_sim", "console_board.py")


class Board:
    """The simulated board as its own process on a pseudo-terminal linked as COM<n>."""

    def __init__(self, script, env, com, options):
        self.dir = tempfile.mkdtemp(prefix="b", dir=env["_BASE"])
        self.transcript = os.path.join(self.dir, "t.jsonl")
        self.link = os.path.join(env["ZENTOR_PORTS_DIR"], "COM%d" % com)
        args = [sys.executable, script, "--com", str(com), "--ports-dir", env["ZENTOR_PORTS_DIR"],
                "--transcript", self.transcript, "--out-dir", self.dir] + options
        self.p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        ready = self.p.stdout.readline()
        assert ready.startswith("READY"), (ready, self.p.stderr.read() if self.p.poll() else "")
        self.port = os.path.realpath(self.link)

    def events(self, ev=None):
        try:
            with open(self.transcript) as f:
                recs = [json.loads(l) for l in f if l.endswith("\n")]
        except FileNotFoundError:
            return []
        return [r for r in recs if ev is None or r["ev"] == ev]

    def images(self):
        out = []
        for e in self.events("transfer_done"):
            with open(e["file"], "rb") as f:
                out.append((e["name"], f.read()))
        return out

    def wait_event(self, ev, count=1, timeout=10):
        """The transcript's `ev` records once there are `count` of them (the bound:
        waits.bound(timeout)); fails at once when the simulator has ended."""
        return until(lambda: len(self.events(ev)) >= count and self.events(ev),
                     "%d %r event(s)" % (count, ev), timeout, proc=self.p,
                     output=lambda: "transcript %r" % (self.events()[-10:],), interval=0.01)

    def control(self, cmd):
        self.p.stdin.write(cmd + "\n")
        self.p.stdin.flush()

    def stop(self):
        if self.p.poll() is None:
            try:
                self.control("quit")
                self.p.wait(5)
            except (OSError, subprocess.TimeoutExpired):
                self.p.kill()
                self.p.wait(5)
        err = self.p.stderr.read()
        assert "Traceback" not in err, err


def board_options(kw):
    opts = []
    for k, v in kw.items():
        flag = "--" + k.replace("_", "-")
        if v is True:
            opts.append(flag)
        elif v is not False and v is not None:
            opts += [flag, str(v)]
    return opts


def make_package(path, *spec):
    """zentor-pkggen; returns [(name, offset, length, type)] of the entries."""
    out = subprocess.run([PKGGEN, path] + list(spec), check=True, capture_output=True, text=True,
                         timeout=30).stdout
    entries = []
    for line in out.splitlines():
        name, off, length, _addr, _size, typ = line.split()
        entries.append((name, int(off), int(length), int(typ)))
    return entries


def image_bytes(path, offset, length):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(length)


def rewrite_in_place(path, offset, length):
    """Same size, same table, other image bytes: only the content tells the versions apart."""
    with open(path, "r+b") as f:
        f.seek(offset)
        old = f.read(length)
        f.seek(offset)
        f.write(bytes(b ^ 0xFF for b in old))
