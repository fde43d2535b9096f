"""Helpers of the Morvane tests: trace masks, the test protocol, a scripted port, commands,
captured texts."""
import threading
import types

import Halvreth
import Morvane
import ostrel_fixture

SWITCHES = ["TraceCmdFlag", "TraceRspData", "TraceSendData", "TraceTimeFlag", "TraceCfgRawData",
            "TraceDeltaTimeFlag", "TraceMsgEnable", "TracePreambleDisable"]


def set_mask(mask, test_protocol=""):
    Morvane.SetTraceInfo(types.SimpleNamespace(trace="%x" % mask, test_protocol=test_protocol))


def test_mode_on():
    Morvane.TestProtocol = Halvreth.TestProtocolMagic


class FakeTime:
    """Stands in for the module's `time`: records pauses instead of sleeping."""

    def __init__(self):
        self.sleeps = []

    def sleep(self, s):
        self.sleeps.append(round(s, 6))


class PauseWitness:
    """Stands in for the module's `time`, through which the module pauses: each pause starts a
    thread that calls `work` (the module itself, for instance) and lasts until that thread has
    finished. A pause that let no other thread run would never see it finish; the wait gives up
    after 30 s. `pauses` holds (length, whether the other thread finished inside the pause)."""

    def __init__(self, work):
        self.work = work
        self.pauses = []

    def sleep(self, s):
        done = threading.Event()
        th = threading.Thread(target=lambda: (self.work(), done.set()))
        th.start()
        self.pauses.append((round(s, 6), done.wait(30)))
        th.join(30)


class FakePort:
    """read(n) fed from a script of pieces (never more than n bytes), a recording write, a
    scripted in_waiting, flushInput() and flush()."""

    def __init__(self, pieces=(), waiting=0):
        self.pieces = [bytes(p) for p in pieces if len(p)]
        self.writes = []
        self.reads = []
        self.waiting = waiting
        self.flushed_input = 0
        self.flushed = 0
        self.returned = []

    def feed(self, *pieces):
        self.pieces.extend(bytes(p) for p in pieces if len(p))

    def read(self, n):
        self.reads.append(n)
        out = b""
        while self.pieces and len(out) < n:
            p = self.pieces[0]
            take = p[: n - len(out)]
            out += take
            if len(take) < len(p):
                self.pieces[0] = p[len(take):]
            else:
                self.pieces.pop(0)
            break                      # one piece per read at most: short reads stay short
        self.returned.append(out)
        return out

    @property
    def in_waiting(self):
        return self.waiting

    def write(self, data):
        self.writes.append(bytes(data))
        return len(data)

    def flushInput(self):
        self.flushed_input += 1

    def flush(self):
        self.flushed += 1


def new_cmd(parent, command, data=None):
    c = Morvane.LPCCmd(parent)
    c.Reset()
    c.Command = command
    if data is not None:
        c.Data = data
        c.Lenth = len(data)
    return c


def texts(lines, method=None):
    """The captured texts, optionally only those of one method (any logger's)."""
    return ostrel_fixture.texts(lines, method=method)
