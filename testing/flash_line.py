"""Host-side helpers for driving Tarvok's flash engine without the product line's front end.

- Line(num, detect): a Tarvok.FlashOperation with the hooks a production line supplies (the
  product line's image lock, a recorded size snapshot in `snaps`, the detection mode); its log
  name "Thread<num>" is registered.
- Clock(scale): a module's `time` that records every pause (`sleeps`) and sleeps `scale` of it.
- scaled(s): a pause of s seconds as the module passes it to its `time` (ZENTOR_TIME_SCALE;
  time_scale's, shared with the other suites).
- NO_BOARD_PORT: a port name for lines with no board, private to this process: a line command
  locks its port exclusively, and a shared name such as /dev/null would make two test processes
  refuse each other's lines.

Import it after Tarvok is importable (the build's pymodules on sys.path).
"""
import atexit
import os
import shutil
import tempfile
import threading
import time

import Tarvok
from time_scale import scaled

__all__ = ["Line", "Clock", "scaled", "NO_BOARD_PORT"]

_scratch = tempfile.mkdtemp(prefix="tarvok-tests-")
atexit.register(shutil.rmtree, _scratch, True)
NO_BOARD_PORT = os.path.join(_scratch, "no-board")
open(NO_BOARD_PORT, "wb").close()


class Clock:
    def __init__(self, scale=1.0):
        self.scale = scale
        self.sleeps = []
        self._lock = threading.Lock()

    def sleep(self, s):
        with self._lock:
            self.sleeps.append(s)
        time.sleep(s * self.scale)

    def __getattr__(self, name):
        return getattr(time, name)


class Line(Tarvok.FlashOperation):
    def __init__(self, num, detect=0):
        self.ModName = "Thread%d" % num
        Tarvok.tLogMgr.AddMod(self.ModName)
        self.snaps = []
        self.detect = detect
        Tarvok.FlashOperation.__init__(self)

    def ImageLock(self):
        Tarvok.tProductLine.ImageLock()

    def ImageUnLock(self):
        Tarvok.tProductLine.ImageUnLock()

    def LineOpSnap(self, op):
        self.snaps.append(op)

    def GetDetectPara(self):
        return self.detect
