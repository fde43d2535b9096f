"""A production line on whole simulated boards, driven the host's way through do_main.

    line = LineBench(proc, tmp_path, monkeypatch, lines=4)
    line.run(2, "burn")                          # do_main("burn", Namespace(lineid=2))
    line.exact(2)                                # what board 2 received, against the image files

Boards are testing/board_target.py's FullBoard in a target process (one process each when `proc`
is a list); the configuration names their ports; ports are PinSerial, so the boards see the
reset pins; the module's sleeps run at `scale` of their length through a recording clock. Used by the tests and the benchmark.
"""
import argparse

import Image
import Tarvok
from flash_bench import Bench

OBMI, DKBI = Image.OBMIDENTIFIER, Image.DKBIDENTIFIER
SIZES = {"agentboot": 3000, "bootloader": 5000, "system": 70000}


def configure(path, control):
    """Replaces the [control] keys write_config wrote by `control` (detect 0, msg_waittime 2 kept
    unless given)."""
    ctl = {"detect": 0, "msg_waittime": 2}
    ctl.update(control or {})
    text = path.read_text().replace("[control]\ndetect = 0\nmsg_waittime = 2\n",
                                    "[control]\n" + "".join("%s = %s\n" % kv for kv in ctl.items()))
    path.write_text(text)


class LineBench(Bench):
    """The flash engine's bench (boards, configuration, images, pins, clock) with the parameters
    loaded by do_main("loadpara") and the commands run through do_main on the product line."""

    def __init__(self, proc, tmp_path, monkeypatch, lines=1, control=None, sizes=None, board=None, scale=0.02):
        super().__init__(proc, tmp_path, monkeypatch, lines=lines, control=control, sizes=sizes or SIZES,
                         board=board, scale=scale)
        self.folder = tmp_path / "line"
        self.config = self.folder / "config.ini"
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
