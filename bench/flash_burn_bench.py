#!/usr/bin/python3
"""One full burn of a Tarvok line against the protocol's own ceiling and the line rate.

A whole simulated board (testing/board_target.py, own process, paced 8N1 line at the speed the
host set) is burnt through Tarvok's FlashOperation with reset policy 1, so every burn is full:
normal-mode reset, agent boot in first-stage mode at `baud`, agent speed, LPC sync, boot loader
and system image in CRC mode. Printed:

  cold / warm        one burn with the image tables fresh (heads built, files read and hashed)
                     and one more; the difference is the preparation cost
  ceiling            fixed pauses (the engine's, the download manager's and the LPC manager's
                     sleeps, as they ran) + every byte on the wire in both directions at 10 bits
                     per byte at the speed it went at; T_meas / T_ceiling is the host's overhead
  line rate          payload bits / (speed x phase time), for the first stage and the agent phase
  sleeps             share of the burn spent in those pauses
  turnaround         host time from an answer's last byte to its next command's first byte
  reopens            port opens during the burn
  parallel           N lines burnt at once: T(N) / T(1) (about 1 when nothing is serialised)
  detection, skip    a burn with detect 1 and the AT reset; a command with skipconnect 1

Usage: flash_burn_bench.py [--build DIR] [--agent KB] [--bl KB] [--sys KB] [--lines N]
"""
import argparse
import copy
import hashlib
import os
import statistics
import sys
import tempfile
import threading
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


sys.path.insert(0, os.path.join(ROOT, "testing"))
from bench_paths import setup_path  # noqa: E402


class Clock:
    """A module's `time` that records the pauses it takes (real length)."""

    def __init__(self, mod):
        self.mod, self.sleeps, self.lock = mod, [], threading.Lock()

    def sleep(self, s):
        t0 = time.monotonic()
        time.sleep(s)
        with self.lock:
            self.sleeps.append((threading.get_ident(), t0, time.monotonic() - t0))

    def __getattr__(self, name):
        return getattr(time, name)


def write_config(folder, ports, sizes, control):
    os.makedirs(os.path.join(folder, "img"), exist_ok=True)
    bodies = {}
    for name, size in sizes.items():
        data = (hashlib.sha256(name.encode()).digest() * (size // 32 + 1))[:size]
        with open(os.path.join(folder, "img", name + ".bin"), "wb") as f:
            f.write(data)
        bodies[name] = data
    lines = ["[config]", "linenum = %d" % len(ports)] + ["line_%d_com = %s" % (i, p) for i, p in enumerate(ports)]
    lines += ["baud = 115200", "agbaud = 1500000", "",
              "[agentboot]", "agpath = img/agentboot.bin", "",
              "[bootloader]", "headpath =", "blpath = img/bootloader.bin", "",
              "[system]", "headpath =", "syspath = img/system.bin", "burnaddr = 16384", "",
              "[control]"] + ["%s = %s" % kv for kv in control.items()]
    path = os.path.join(folder, "config.ini")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path, bodies


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("ZENTOR_BUILD_DIR", os.path.join(ROOT, "build")))
    ap.add_argument("--agent", type=int, default=32)
    ap.add_argument("--bl", type=int, default=64)
    ap.add_argument("--sys", type=int, default=256)
    ap.add_argument("--lines", type=int, default=8)
    opt = ap.parse_args()
    setup_path(os.path.abspath(opt.build))
    os.environ.pop("ZENTOR_TIME_SCALE", None)      # the protocol's own pauses

    import serial
    import Download
    import Morvane
    import Selvian
    import Tarvok
    from board_target import TargetProcess, full_board
    from flash_line import Line
    from pin_serial import PinSerial

    sizes = {"agentboot": opt.agent * 1024, "bootloader": opt.bl * 1024, "system": opt.sys * 1024}
    tmp = tempfile.mkdtemp(prefix="flashbench-")
    Selvian.__file__ = os.path.join(tmp, "Selvian.so")
    clocks = {m: Clock(m) for m in ("Tarvok", "Download", "Morvane")}
    Tarvok.time, Download.time, Morvane.time = clocks["Tarvok"], clocks["Download"], clocks["Morvane"]
    serial.Serial = PinSerial

    with TargetProcess() as proc:
        PinSerial.sock_path = proc.pin_socket
        n = max(1, opt.lines)
        boards = [full_board(proc, i, paced=True, buffer_len=None) for i in range(n)]

        def load(control, count):
            path, bodies = write_config(os.path.join(tmp, "cfg%d" % len(os.listdir(tmp))),
                                        [b.link for b in boards[:count]], sizes, control)
            assert Selvian.SetTopCfgFile(path) == 0
            master = types.SimpleNamespace()
            assert Tarvok.LoadParaToArgs(master) == 0
            Tarvok.InitLoadImgInfo(master)
            return master, bodies

        def burn(line, master, i, op="Burn", **fields):
            a = copy.deepcopy(master)
            a.LineId = i
            for k, v in fields.items():
                setattr(a, k, v)
            t0 = time.monotonic()
            ret = getattr(line, op)(a)
            dt = time.monotonic() - t0
            a.ser.close()
            if ret != 0:
                raise SystemExit("%s failed: 0x%x" % (op, ret))
            return t0, dt

        master, bodies = load({"reset": 1, "detect": 0, "msg_waittime": 2}, n)
        lines = [Line(i, 0) for i in range(n)]
        b0 = boards[0]

        _, cold = burn(lines[0], master, 0)
        for c in clocks.values():
            c.sleeps.clear()
        mark = len(b0.get("transcript"))
        t0, warm = burn(lines[0], master, 0)
        tr = [e for e in b0.get("transcript")[mark:] if e[0] >= t0]

        # the ceiling: pauses as they ran plus every byte at the speed it went at
        pauses = sum(d for c in clocks.values() for (_, _, d) in c.sleeps)
        wire = sum(len(d[0]) * 10.0 / d[1] for (_, k, d) in tr if k in ("rx", "tx") and d[1])
        ceiling = pauses + wire

        def phase(speed):
            ts = [t for (t, k, d) in tr if k in ("rx", "tx") and d[1] == speed]
            return max(ts) - min(ts) if ts else float("nan")
        first_rate = len(bodies["agentboot"]) * 10.0 / 115200 / phase(115200)
        agent_rate = (len(bodies["bootloader"]) + len(bodies["system"])) * 10.0 / 1500000 / phase(1500000)

        # the host's own time between an answer and the next command: the gap less the pauses in it
        slept = [(t, d) for c in clocks.values() for (_, t, d) in c.sleeps]
        turn, last_tx = [], None
        for (t, k, d) in tr:
            if k == "tx":
                last_tx = t + len(d[0]) * 10.0 / (d[1] or 1)   # the answer's last byte on the wire
            elif k == "rx" and last_tx is not None:
                inside = sum(dd for (ts, dd) in slept if last_tx <= ts < t)
                turn.append(max(0.0, t - last_tx - inside))
                last_tx = None
        turn.sort()
        reopens = sum(1 for (_, k, _) in tr if k == "open")

        print("image sizes: agent %d KiB, boot loader %d KiB, system %d KiB" % (opt.agent, opt.bl, opt.sys))
        print("cold burn          %.3f s" % cold)
        print("warm burn          %.3f s   (preparation cost %.3f s)" % (warm, cold - warm))
        print("ceiling            %.3f s   = pauses %.3f s + wire %.3f s" % (ceiling, pauses, wire))
        print("T_meas / T_ceiling %.3f" % (warm / ceiling))
        print("line rate          first stage %.1f %%, agent phase %.1f %% (payload bits / speed x phase)"
              % (100 * first_rate, 100 * agent_rate))
        print("whole burn         %.1f %% of the payload's time at the two line rates"
              % (100 * (len(bodies["agentboot"]) * 10.0 / 115200 +
                        (len(bodies["bootloader"]) + len(bodies["system"])) * 10.0 / 1500000) / warm))
        print("sleeps             %.1f %% of the burn" % (100 * pauses / warm))
        if turn:
            print("turnaround         median %.3f ms, p99 %.3f ms over %d exchanges"
                  % (1000 * statistics.median(turn), 1000 * turn[min(len(turn) - 1, int(0.99 * len(turn)))], len(turn)))
        print("reopens            %d" % reopens)

        if n > 1:
            times = [None] * n

            def run(i):
                times[i] = burn(lines[i], master, i)[1]
            ths = [threading.Thread(target=run, args=(i,)) for i in range(n)]
            t_all = time.monotonic()
            for th in ths:
                th.start()
            for th in ths:
                th.join()
            print("parallel           %d lines: slowest %.3f s, T(N)/T(1) %.3f (wall %.3f s)"
                  % (n, max(times), max(times) / warm, time.monotonic() - t_all))

        # detection with the AT reset: a board whose pin-reset window is missed
        master, _ = load({"reset": 1, "detect": 1, "atreset": "at+ecrst=delay,200", "msg_waittime": 2}, 1)
        b0.set(pin_window=0.0)
        line = Line(100, 1)
        _, det = burn(line, master, 0)
        b0.set(pin_window=None)
        print("detect 1 + AT      %.3f s (one burn)" % det)
        # a straight download: no reset, no detection, no agent download; 2 s before the LPC sync
        master, _ = load({"reset": 0, "detect": 2, "msg_waittime": 2}, 1)
        line = Line(101, 2)
        for c in clocks.values():
            c.sleeps.clear()
        _, skip = burn(line, master, 0, skipconnect=1, blskip=1, sysskip=1)
        print("skipconnect        %.3f s (burn with both images skipped; pauses %.3f s)"
              % (skip, sum(d for c in clocks.values() for (_, _, d) in c.sleeps)))


if __name__ == "__main__":
    main()
