"""Helpers of the Tarvok tests: configurations on disk, stand-in lines and the time scale."""
import pathlib
import types

import Selvian
from flash_line import NO_BOARD_PORT, scaled


def time_scale():
    """ZENTOR_TIME_SCALE as the modules read it: 1 unless a number above 0 and up to 1000."""
    return scaled(1.0)


def ns(**kw):
    return types.SimpleNamespace(**kw)


class FakeLine:
    """A created line as the product line sees it: its run state and its download-state reset."""

    StatTypeEnd, StatTypeStart = 0, 1

    def __init__(self, busy=False, port=None):
        self.Stat = self.StatTypeStart if busy else self.StatTypeEnd
        self.resets = 0
        if port is not None:
            self.CurPort = port

    def IsBusy(self):
        return self.Stat == self.StatTypeStart

    def ResetDldStat(self):
        self.resets += 1


def write_config(folder, ports=(NO_BOARD_PORT,), flex=(), extra="", security=False, top=True):
    """A production configuration with seeded image files in `folder`; flex is a list of
    (section number, exists) pairs. Names it Selvian's top configuration file."""
    folder = pathlib.Path(folder)
    (folder / "img").mkdir(parents=True, exist_ok=True)
    for i, name in enumerate(("agentboot.bin", "bootloader.bin", "system.bin")):
        (folder / "img" / name).write_bytes(bytes([i + 1]) * (300 + i))
    lines = ["[config]", "linenum = %d" % len(ports)]
    lines += ["line_%d_com = %s" % (i, p) for i, p in enumerate(ports)]
    lines += ["baud = 115200", "agbaud = 1500000", ""]
    if security:
        lines += ["[security]", "hashtype = 1", "use_key_union = 0", ""]
    lines += ["[agentboot]", "agpath = img/agentboot.bin", "",
              "[bootloader]", "headpath = img/bl_head.bin" if security else "headpath =", "blpath = img/bootloader.bin", "",
              "[system]", "headpath =", "syspath = img/system.bin", "burnaddr = 16384", "",
              "[control]", "detect = 0", "msg_waittime = 2", ""]
    for num, exists in flex:
        path = folder / "img" / ("flex%d.bin" % num)
        if exists:
            path.write_bytes(bytes([0x40 + num]) * 100)
        lines += ["[flexfile%d]" % num, "filepath = img/flex%d.bin" % num, "burnaddr = 0x%x" % (0x100000 * (num + 1)), ""]
    path = folder / "config.ini"
    path.write_text("\n".join(lines) + "\n" + extra, encoding="utf-8")
    if top:
        assert Selvian.SetTopCfgFile(str(path)) == 0
    return path
