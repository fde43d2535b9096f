"""Boot detection (stand-in for the maker's module): one QuellmarMgr per production line.

Nothing runs at import and nothing is logged then. A manager keeps only its line's log name
and its detection status.

- Status values: `tDetClearStat` (-2) after BootDetClearStat() and at start, `tDetSuccessStat`
  (-3) and `tDetFailStat` (-4) for a finished detection; all negative, so none is an attempt
  index (0, 1, 2, ...) nor -1 (the host's value for a line that does not exist).
- BootDetMgrMain(args) is one detection attempt on `args.ser` (open, at `args.baud`): until a
  deadline of `args.prempt_detect_time` s (the module global DetectDeadline overrides it when
  set), it writes the boot code's first-stage idle word 00 D3 02 2B twice and reads 4 bytes
  within 50 ms. The exact echo: 20 ms for a late second echo, input dropped, 0. The global-reset
  word 2B 02 D3 EE: DownloadBreakError. Other bytes are dropped and the next try follows. At the
  deadline: PreambleNoRspErr. The port's read time-out is restored on every way out.
"""
import threading
import time

import Halvreth

__all__ = ["QuellmarMgr", "DETECT_WORD", "DetectDeadline"]

DETECT_WORD = bytes.fromhex("00d3022b")
RESET_WORD = bytes.fromhex("2b02d3ee")
DetectDeadline = None


class QuellmarMgr:
    tDetClearStat = -2
    tDetSuccessStat = -3
    tDetFailStat = -4

    def __init__(self, line):
        self.ModName = line.ModName
        self._lock = threading.Lock()
        self._stat = self.tDetClearStat

    def BootDetClearStat(self):
        with self._lock:
            self._stat = self.tDetClearStat

    def BootDetMarkStat(self, stat):
        with self._lock:
            self._stat = stat

    def BootDetGetStat(self):
        with self._lock:
            return self._stat

    def BootDetMgrMain(self, args):
        ser = args.ser
        old = ser.timeout
        try:
            ser.timeout = 0.05
            ser.flushInput()
            limit = DetectDeadline if DetectDeadline is not None else args.prempt_detect_time
            deadline = time.monotonic() + limit
            while True:
                ser.write(DETECT_WORD * 2)
                got = ser.read(4)
                if got == DETECT_WORD:
                    time.sleep(0.02)
                    ser.flushInput()
                    return 0
                if got == RESET_WORD:
                    return Halvreth.DownloadBreakError
                if got:
                    ser.flushInput()
                if time.monotonic() >= deadline:
                    return Halvreth.PreambleNoRspErr
        finally:
            ser.timeout = old
