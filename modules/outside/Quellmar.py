"""Boot detection (stand-in for the maker's module): one QuellmarMgr per production line.

Nothing runs at import and nothing is logged then. A manager keeps only its line's log name
and its detection status.

- Status values: `tDetClearStat` after BootDetClearStat(), `tDetSuccessStat` and `tDetFailStat`
  for a finished detection; none of them is -1 (a line that does not exist) or an attempt
  index (0, 1, 2, ...).
- BootDetMgrMain(args) is one detection attempt on `args.ser` (open, at `args.baud`): it writes
  the boot code's first-stage idle word 00 D3 02 2B and returns 0 when the boot code echoes it
  within the port's read time-out (capped at 1 s), else 1.
"""
import threading

__all__ = ["QuellmarMgr", "DETECT_WORD"]

DETECT_WORD = bytes.fromhex("00d3022b")


class QuellmarMgr:
    tDetClearStat = 0x7FFF0000
    tDetSuccessStat = 0x7FFF0001
    tDetFailStat = 0x7FFF0002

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
            ser.timeout = min(old if old is not None else 1.0, 1.0)
            ser.reset_input_buffer()
            ser.write(DETECT_WORD)
            got = b""
            while len(got) < len(DETECT_WORD):
                piece = ser.read(len(DETECT_WORD) - len(got))
                if not piece:
                    break
                got += piece
                if not DETECT_WORD.startswith(got):
                    got = got[1:]  # resynchronise on noise ahead of the echo
        finally:
            ser.timeout = old
        return 0 if got == DETECT_WORD else 1
