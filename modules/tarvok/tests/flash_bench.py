"""A test bench for the flash engine: boards of testing/board_target.py in a target process, a
production configuration naming their ports, and one engine object per line.

    bench = Bench(proc, tmp_path, monkeypatch, lines=2, control={"detect": 1})
    r = bench.run(0, "Burn")                   # the command's own parameter copy, like do_main
    bench.boards[0].get("images")

`proc` may be a list of target processes, one per board (board i in proc[i]), so that no board
waits for another's simulator; boards that share one make the bench run at a ZENTOR_TIME_SCALE of
at least SHARED_SIM_SCALE. Line objects are testing/flash_line.Line. Sleeps of the engine and the
line control go through a recording clock that runs them at `scale` of their length; the port
class is PinSerial, so the boards see the pins.
"""
import copy
import hashlib
import itertools
import os
import types

import serial

import Tarvok
from board_target import full_board
from flash_line import Clock, Line, scaled
from pin_serial import PinSerial
from tarvok_helpers import write_config

_links = itertools.count(100)

# Boards that share a simulator process take turns on its interpreter, and on a busy machine one
# can wait a few hundred ms for its turn. The agent's LPC sync gives a board sixteen echo windows
# of 0.5 s scaled: 80 ms in all at the suite's 0.01, 0.8 s at this scale, which such a bench
# runs at (at least).
SHARED_SIM_SCALE = 0.1


def image_files(folder, sizes):
    """Rewrites the configuration's image bodies with distinct bytes of the given sizes."""
    out = {}
    for name, size in sizes.items():
        data = hashlib.sha256(name.encode()).digest() * (size // 32 + 1)
        path = folder / "img" / ("%s.bin" % name)
        path.write_bytes(data[:size])
        out[name] = data[:size]
    return out


class Bench:
    def __init__(self, proc, tmp_path, monkeypatch, lines=1, control=None, sizes=None, board=None, scale=0.02):
        board = board or {}
        procs = proc if isinstance(proc, (list, tuple)) else [proc] * lines
        if lines > len({id(p) for p in procs[:lines]}) and scaled(1.0) < SHARED_SIM_SCALE:
            monkeypatch.setenv("ZENTOR_TIME_SCALE", str(SHARED_SIM_SCALE))
        self.boards = [full_board(procs[i], next(_links), **board) for i in range(lines)]
        folder = tmp_path / "line"
        path = write_config(folder, ports=[b.link for b in self.boards])
        ctl = {"detect": 0, "msg_waittime": 2}
        ctl.update(control or {})
        text = path.read_text().replace("[control]\ndetect = 0\nmsg_waittime = 2\n",
                                        "[control]\n" + "".join("%s = %s\n" % kv for kv in ctl.items()))
        path.write_text(text)
        self.bodies = image_files(folder, sizes or {"agentboot": 3000, "bootloader": 5000, "system": 70000})
        PinSerial.reset()
        PinSerial.sock_path = procs[0].pin_socket
        PinSerial.sock_paths = {os.path.realpath(b.link): p.pin_socket for b, p in zip(self.boards, procs)}
        monkeypatch.setattr(serial, "Serial", PinSerial)
        self.clock = Clock(scale)
        monkeypatch.setattr(Tarvok, "time", self.clock)
        self.master = types.SimpleNamespace()
        assert Tarvok.LoadParaToArgs(self.master) == 0
        Tarvok.InitLoadImgInfo(self.master)
        self.lines = [Line(i, self.master.detect) for i in range(lines)]
        self.last = [None] * lines

    def args(self, i, **fields):
        a = copy.deepcopy(self.master)
        a.LineId = i
        for k, v in fields.items():
            setattr(a, k, v)
        return a

    def run(self, i, op, **fields):
        """Runs one line operation with a fresh parameter copy (kept in self.last[i]); the
        previous command's port of the line is closed first, as the command frame does."""
        if self.last[i] is not None and hasattr(self.last[i], "ser"):
            self.last[i].ser.close()
        a = self.last[i] = self.args(i, **fields)
        return getattr(self.lines[i], op)(a)

    def port_open(self, i):
        return self.last[i].ser.is_open

    def close(self):
        for a in self.last:
            if a is not None and hasattr(a, "ser"):
                a.ser.close()
