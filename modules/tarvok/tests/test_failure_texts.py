"""A failure's text is the host's own code (an exception's __str__), and a line thread may be
inside it when the host ends. The line looks at what it caught only after leaving the handler,
so the host's end of that thread neither aborts the host nor changes the text of an ordinary
failure."""
import os
import subprocess
import sys

import pytest

# A host whose daemon line thread meets a failure whose text never comes: its __str__ signals and
# then waits for good, so the thread is in there when the main thread ends the interpreter.
# argv: the row (the failure's way into the line).
HOST = r"""
import sys, threading, time, types
import serial, Image, Tarvok
from flash_line import Line, NO_BOARD_PORT

row = sys.argv[1]
entered = threading.Event()


class Stuck:
    def __str__(self):
        entered.set()
        while True:
            time.sleep(0.0002)  # asks for the GIL again and again, so the interpreter's end meets it


class StuckError(Stuck, Exception):
    pass


class StuckSerial(Stuck, serial.SerialException):
    pass


class Mgr:
    # Every method returns 0, or the value (called when it is a function) or error given for it.
    def __init__(self, **answers):
        self.answers = answers

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)

        def call(*a):
            v = self.answers.get(name, 0)
            if isinstance(v, BaseException):
                raise v
            return v(*a) if callable(v) else v
        return call


class Img:
    def __init__(self, imgtype, imgid=Image.OBMIDENTIFIER):
        self.imgtype, self.imgid, self.burnaddr = imgtype, imgid, 0
        self.headpath, self.bodypath = "", "/img/%s.bin" % imgtype
        self.imghd = types.SimpleNamespace(imgbody=types.SimpleNamespace(GetIdentifier=lambda: imgid))

    def GetGenImgHdFlag(self):
        return 0

    GetLoadImgFlag = GetGenImgHdFlag

    def GenAgImghd(self, args):
        return 0

    GenImghd = LoadImage = GenAgImghd


class Port:
    # A port whose opening fails with StuckSerial (at `fail_baud` only, when given).
    def __init__(self, port=NO_BOARD_PORT, baudrate=115200, fail_baud=None, **kw):
        self.port, self.baudrate, self.fail_baud, self.is_open = port, baudrate, fail_baud, False

    def open(self):
        if self.fail_baud in (None, self.baudrate):
            raise StuckSerial()
        self.is_open = True

    def close(self):
        self.is_open = False

    def flush(self):
        pass

    flushInput = flush


Tarvok.imglist = [Img("agentboot"), Img("bootloader"), Img("system", Image.DKBIDENTIFIER)]
Tarvok.Morvane.SetTraceInfo = Tarvok.Download.SetTraceInfo = lambda a: None
line = Line(0)
line.tLineControl = Mgr(BoardStatusVar=0, OpenSer=lambda a: (a.ser.open(), 0)[1], CloseSer=lambda a: a.ser.close())
line.tDLDMgr = Mgr(TryDownloadForm=StuckError())
line.tLPCMgr = Mgr(GetSyncStat=1)
line.tBootDetMgr = Mgr()
args = types.SimpleNamespace(detect=1, detcnt=3, atreset="at\r\n", atbaud=9600, baud=115200, agbaud=1500000,
                             msg_waittime=2, port=NO_BOARD_PORT, blskip=0, sysskip=0, gpppkg=0, LineId=0,
                             imgtype="bootloader", reset=0, externreset="", ser=Port(fail_baud=-1),
                             lineconfig=types.SimpleNamespace(tLineList=[types.SimpleNamespace(idx=0,
                                                                                               port=NO_BOARD_PORT)]))
if row == "transfer":       # the image transfer's failure line
    run = lambda: line.DownloadBurn(args)
elif row == "at-reset":     # the AT reset's port that does not open at the AT speed
    serial.Serial = lambda **kw: Port(fail_baud=9600, **kw)
    run = lambda: line.BootDetATResetSel(args)
else:                       # the reset's port that does not open
    Tarvok.tLogMgr.AddMod("Thread1")
    lc = Tarvok.LineControl(types.SimpleNamespace(ModName="Thread1"))
    args.ser, args.detect = Port(), 0
    run = lambda: lc.ResetBoardForce(args, args.ser)
threading.Thread(target=run, daemon=True).start()
entered.wait()
print("inside", flush=True)
"""


@pytest.mark.parametrize("row", ["transfer", "at-reset", "port-reset"])
def test_host_ends_while_a_line_reads_a_failure_s_text(row):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, "-c", HOST, row], capture_output=True, text=True, timeout=120, env=env)
    assert r.stdout == "inside\n", r.stderr
    assert r.returncode == 0, r.stderr
    for text in ("terminate called", "FATAL", "Fatal Python error", "Traceback"):
        assert text not in r.stderr, r.stderr
