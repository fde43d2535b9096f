#!/usr/bin/python3
"""Line control and parameter figures; one run, printed as ratios.

1. Parallel scaling: N lines on N threads each run ResetBoard (normal mode, 1.0 s of pulses),
   OpenSer, ConfigAgentBaud(1500000) and CloseSer on the board simulator; wall(N) / wall(1).
   Near 1.0 means no wait holds the interpreter lock.
2. Pulse fidelity: reset (0.5 s) and boot (1.0 s from reset start) widths measured from the pin
   events, over nominal: idle (one line) and during (1).
3. Poller latency: a status call every 10 ms during (1); p99 lateness over the 10 ms period.
4. Copy under reload: the GetCopyFromPLArgs wait when started during a load of a large
   configuration, over that load's time (<= 1: a copy waits at most one load).
5. Reopen cost: ConfigAgentBaud's close + reopen in byte times at 1500000 (10 bits a byte);
   the spawn overhead of an instantly exiting reset program over the 0.5 s pause after it.
6. Reset CPU: the host's CPU per external reset of `true` beside a subprocess.run of the same
   shell command, in 25 rounds of a block of 20 runs each; medians over the rounds: the host
   process alone, and with its reaped children (the guard, the shell).

Usage: tarvok_bench.py [--build DIR] [--lines 8]
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
os.environ["ZENTOR_TIME_SCALE"] = "1"    # the pulses and pauses are what is measured


sys.path.insert(0, os.path.join(ROOT, "testing"))
from bench_paths import setup_path  # noqa: E402


def line_args(serial, port):
    ser = serial.Serial(None, 115200, timeout=0.5, exclusive=True)
    ser.port = port
    return types.SimpleNamespace(ser=ser, port=port, detect=0, reset=1, externreset="", agbaud=1500000,
                                 msg_waittime=2)


def run_lines(Tarvok, serial, boards):
    def one(i):
        lc = Tarvok.LineControl(types.SimpleNamespace(ModName="Thread%d" % i))
        args = line_args(serial, boards[i].link)
        lc.ResetBoard(args, args.ser, 1)
        lc.OpenSer(args)
        lc.ConfigAgentBaud(args)
        lc.CloseSer(args)

    t0 = time.monotonic()
    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(boards))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    return time.monotonic() - t0


def pulse_widths(PinSerial, ports):
    """(reset width / 0.5, boot width / 1.0) of every port's first reset."""
    out = []
    for p in ports:
        ev = PinSerial.pins(p)
        t_dtr_on = next(t for (e, v, t) in ev if e == "dtr" and v)
        t_dtr_off = next(t for (e, v, t) in ev if e == "dtr" and not v and t > t_dtr_on)
        t_rts_on = next(t for (e, v, t) in ev if e == "rts" and v)
        t_rts_off = next(t for (e, v, t) in ev if e == "rts" and not v and t > t_rts_on)
        out.append(((t_dtr_off - t_dtr_on) / 0.5, (t_rts_off - t_rts_on) / 1.0))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("ZENTOR_BUILD_DIR", os.path.join(ROOT, "build")))
    ap.add_argument("--lines", type=int, default=8)
    opts = ap.parse_args()
    setup_path(opts.build)
    import serial
    import Selvian
    import Tarvok
    from download_target import TargetProcess
    from pin_serial import PinSerial

    serial.Serial = PinSerial
    Tarvok.tLogMgr.AddMod("Thread0")
    with TargetProcess() as sim:
        PinSerial.sock_path = sim.pin_socket
        boards = [sim.board(i, preamble_window=0.1) for i in range(opts.lines)]

        PinSerial.reset()
        PinSerial.sock_path = sim.pin_socket
        wall1 = run_lines(Tarvok, serial, boards[:1])
        idle = pulse_widths(PinSerial, [boards[0].link])

        PinSerial.reset()
        PinSerial.sock_path = sim.pin_socket
        lateness, stop = [], threading.Event()

        def poller():
            nxt = time.monotonic()
            while not stop.is_set():
                nxt += 0.01
                time.sleep(max(0.0, nxt - time.monotonic()))
                lateness.append(max(0.0, time.monotonic() - nxt))
                Tarvok.GetImgInfoByIdx(0)

        pt = threading.Thread(target=poller)
        pt.start()
        walln = run_lines(Tarvok, serial, boards)
        stop.set()
        pt.join(5)
        busy = pulse_widths(PinSerial, [b.link for b in boards])

        print("1. parallel scaling: wall(%d)/wall(1) = %.3f  (%.3f s / %.3f s)" % (opts.lines, walln / wall1, walln, wall1))
        print("2. pulse fidelity idle: reset %.3f, boot %.3f" % idle[0])
        print("   during (1): reset %.3f..%.3f, boot %.3f..%.3f" % (
            min(r for r, b in busy), max(r for r, b in busy), min(b for r, b in busy), max(b for r, b in busy)))
        lat = sorted(lateness)
        print("3. poller p99 lateness / 10 ms = %.3f  (%d samples)" % (lat[int(0.99 * (len(lat) - 1))] / 0.01, len(lat)))

        # 5a. reopen cost
        lc = Tarvok.LineControl(types.SimpleNamespace(ModName="Thread0"))
        args = line_args(serial, boards[0].link)
        args.reset, costs = 0, []
        lc.OpenSer(args)
        for _ in range(20):
            t0 = time.monotonic()
            lc.ConfigAgentBaud(args)
            costs.append(time.monotonic() - t0)
        args.ser.close()
        byte_time = 10 / 1500000
        print("5. reopen: median %.0f byte times at 1500000 (%.3f ms)" % (
            statistics.median(costs) / byte_time, statistics.median(costs) * 1e3))

        # 5b. spawn overhead of an instantly exiting program, over the 0.5 s pause
        class NoSleep:
            @staticmethod
            def sleep(s):
                pass
        Tarvok.time = NoSleep
        ext = types.SimpleNamespace(ser=types.SimpleNamespace(port="/dev/null"), externreset="true", reset=0)
        spawn = []
        for _ in range(10):
            t0 = time.monotonic()
            lc.ResetBoardExtern(ext, None, 1)
            spawn.append(time.monotonic() - t0)
        print("   spawn overhead / 0.5 s pause = %.4f" % (statistics.median(spawn) / 0.5))

        # 6. host CPU per reset of `true`, beside subprocess.run of the same command line, run in
        # alternating blocks so that both see the same machine
        def used():
            own = resource.getrusage(resource.RUSAGE_SELF)
            kids = resource.getrusage(resource.RUSAGE_CHILDREN)
            return own.ru_utime + own.ru_stime, kids.ru_utime + kids.ru_stime

        def cpu_side_by_side(runs, rounds=25, block=20):
            """Per round, a block of each run back to back: the CPU per call of the host alone and
            with its reaped children. A block now and then shares a core with its children, or
            the machine is busier, so the figures are medians over the rounds, and the ratio the
            median of the rounds' ratios."""
            own, all_ = [[] for _ in runs], [[] for _ in runs]
            for _ in range(rounds):
                for i, run in enumerate(runs):
                    own0, kids0 = used()
                    for _ in range(block):
                        run()
                    own1, kids1 = used()
                    own[i].append((own1 - own0) / block)
                    all_[i].append((own1 - own0 + kids1 - kids0) / block)
            ratio = [statistics.median(a / b for a, b in zip(f[0], f[1])) for f in (own, all_)]
            return [statistics.median(f) * 1e3 for f in own + all_] + ratio
        reset_own, run_own, reset_all, run_all, ratio_own, ratio_all = cpu_side_by_side([
            lambda: lc.ResetBoardExtern(ext, None, 1),
            lambda: subprocess.run(["/bin/sh", "-c", 'true "$@"', "sh", "--portnum", "/dev/null"])])
        Tarvok.time = time
        print("6. host CPU per reset of true: %.3f ms, subprocess.run of it: %.3f ms, ratio %.2f" % (
            reset_own, run_own, ratio_own))
        print("   with reaped children: %.3f ms / %.3f ms, ratio %.2f" % (reset_all, run_all, ratio_all))

    # 4. copy under reload
    with tempfile.TemporaryDirectory() as d:
        Selvian.__file__ = os.path.join(d, "Selvian.so")
        for n in range(1, 2001):
            open(os.path.join(d, "f%d.bin" % n), "wb").write(b"x")
        text = "[config]\nlinenum = 1\nline_0_com = /dev/null\n\n" + "".join(
            "[flexfile%d]\nfilepath = f%d.bin\nburnaddr = 0x%x\n\n" % (n, n, 0x1000 * n) for n in range(1, 2001))
        cfg = os.path.join(d, "config.ini")
        open(cfg, "w").write(text)
        Selvian.SetTopCfgFile(cfg)
        Tarvok.LoadParaToArgs(types.SimpleNamespace())
        ratios = []
        for _ in range(5):
            waits = []
            t0 = time.monotonic()
            loader = threading.Thread(target=Tarvok.LoadParaToArgs, args=(types.SimpleNamespace(),))
            loader.start()
            time.sleep(0.001)
            t1 = time.monotonic()
            Tarvok.GetCopyFromPLArgs()
            waits.append(time.monotonic() - t1)
            loader.join(30)
            load = time.monotonic() - t0
            ratios.append(waits[0] / load)
        print("4. copy wait during a load / load time: max %.3f over 5 loads (load %.3f s)" % (max(ratios), load))


if __name__ == "__main__":
    main()
