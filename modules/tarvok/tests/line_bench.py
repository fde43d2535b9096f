"""A production line on whole simulated boards, driven the host's way through do_main.

    line = LineBench(proc, tmp_path, monkeypatch, lines=4)
    line.run(2, "burn")                          # do_main("burn", Namespace(lineid=2))
    line.exact(2)                                # what board 2 received, against the image files

Boards are testing/board_target.py's FullBoard in one target process; the configuration names
their ports; ports are PinSerial, so the boards see the reset pins; the module's sleeps run at
`scale` of their length through a recording clock. Used by the tests and the benchmark.
"""
import argparse
import itertools

import serial

import Image
import Tarvok
from board_target import full_board
from conftest import write_config
from flash_bench import image_files
from flash_line import Clock
from pin_serial import PinSerial

OBMI, DKBI = Image.OBMIDENTIFIER, Image.DKBIDENTIFIER
SIZES = {"agentboot": 3000, "bootloader": 5000, "system": 70000}

_links = itertools.count(500)


def configure(path, control):
    """Replaces the [control] keys write_config wrote by `control` (detect 0, msg_waittime 2 kept
    unless given)."""
    ctl = {"detect": 0, "msg_waittime": 2}
    ctl.update(control or {})
    text = path.read_text().replace("[control]\ndetect = 0\nmsg_waittime = 2\n",
                                    "[control]\n" + "".join("%s = %s\n" % kv for kv in ctl.items()))
    path.write_text(text)


class LineBench:
    def __init__(self, proc, tmp_path, monkeypatch, lines=1, control=None, sizes=None, board=None, scale=0.02,
                 boards=None):
        self.boards = boards or [full_board(proc, next(_links), **(board or {})) for _ in range(lines)]
        self.folder = tmp_path / "line"
        self.config = write_config(self.folder, ports=[b.link for b in self.boards])
        configure(self.config, control)
        self.bodies = image_files(self.folder, sizes or SIZES)
        PinSerial.reset()
        PinSerial.sock_path = proc.pin_socket
        monkeypatch.setattr(serial, "Serial", PinSerial)
        self.clock = Clock(scale)
        monkeypatch.setattr(Tarvok, "time", self.clock)
        self.cmdargs = argparse.Namespace()
        assert Tarvok.do_main("loadpara", self.cmdargs) == 0

    def run(self, i, cmd="burn", **fields):
        return Tarvok.do_main(cmd, argparse.Namespace(lineid=i, **fields))

    def received(self, i):
        return [(im["mode"], im["imageid"], im["body"]) for im in self.boards[i].get("images")]

    def exact(self, i):
        """Whether board i received exactly the agent, the boot loader and the system image."""
        b = self.bodies
        return self.received(i) == [("BOOT", OBMI, b["agentboot"]), ("AGENT", OBMI, b["bootloader"]),
                                    ("AGENT", DKBI, b["system"])]
