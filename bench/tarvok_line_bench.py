#!/usr/bin/python3
"""Tarvok production line: parallel burns from host threads through do_main, in one run.

Sixteen whole simulated boards (testing/board_target.py), each in a simulator process of its
own (so a board never answers late because another board's simulator is busy), paced at the
host's line speed; agent 16 KiB at 115200, boot loader 64 KiB and system image at the agent's
1 500 000 baud; reset policy 1, so every burn resets its board and downloads the agent again;
the module's own waits at their real length. After a warm-up burn, for each N, N host threads
are released together, each running `burn` on its own line; T(N) is release to last return.

Printed, every figure a ratio or a per-MiB cost:
  line rate     W / T(1): W = wire time of every stage at its speed + the fixed waits on the path
  efficiency    E(N) = T(1) / T(N) = aggregate throughput against N times one line
  CPU per line  the burn threads' own CPU per line and burn;
  CPU per MiB   the burn threads' own CPU per MiB burned, also as a share of the lines' time
                CPU / (N * T(1)); beside it the whole host process (poller and ticker included)
                and the simulator processes together, per MiB
  polls         a poller cycles the seven status accessors over all lines every 20 ms; per
                accessor p50 / p99 / max at each N as a ratio to its idle baseline; and a pure
                Python 1 ms ticker's p99 overshoot
  unpaced       the same E(N) with pacing off: the host-bound ceiling (GIL and lock contention)
  validity      how late the boards computed their answers (p99), and the image lock's waits on
                the first burn after a load and in each run
Every burn must return 0 and every board must hold byte-exact images, or the run fails.

Usage: tarvok_line_bench.py [--build DIR] [--system-kib 256] [--lines 1,4,8,16]
"""
import argparse
import contextlib
import os
import pathlib
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
ACCESSORS = ("GetLineDldStat", "GetLineDldErrV", "GetDLDProcSize", "GetDLDTotalSize", "GetBatchDLDTotalSize",
             "GetLineDetStat", "GetLineATResetRsp")


sys.path.insert(0, os.path.join(ROOT, "testing"))
from bench_paths import setup_path  # noqa: E402


def cpu_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def quantiles(xs):
    xs = sorted(xs)
    if not xs:
        return (0.0, 0.0, 0.0)
    return (xs[len(xs) // 2], xs[min(len(xs) - 1, int(len(xs) * 0.99))], xs[-1])


class Background:
    """A thread running self.run() from `with` entry until exit."""

    def __init__(self):
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(10)


class Poller(Background):
    """Calls the seven accessors for every line every `period` s (50 Hz); latencies per accessor."""

    def __init__(self, Tarvok, lines, period=0.02):
        self.T, self.lines, self.period = Tarvok, lines, period
        self.lat = {a: [] for a in ACCESSORS}
        super().__init__()

    def run(self):
        T, pc = self.T, time.perf_counter
        calls = [(a, getattr(T, a)) for a in ACCESSORS]
        nxt = time.monotonic()
        while not self.stop.is_set():
            for i in range(self.lines):
                for name, fn in calls:
                    t0 = pc()
                    fn(i, 1) if name in ("GetLineDldStat", "GetLineDldErrV") else fn(i)
                    self.lat[name].append(pc() - t0)
            nxt += self.period
            time.sleep(max(0.0, nxt - time.monotonic()))


class Ticker(Background):
    """A pure Python 1 ms ticker: how late each tick wakes."""

    def __init__(self):
        self.late = []
        super().__init__()

    def run(self):
        nxt = time.monotonic()
        while not self.stop.is_set():
            nxt += 0.001
            time.sleep(max(0.0, nxt - time.monotonic()))
            self.late.append(max(0.0, time.monotonic() - nxt))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.environ.get("ZENTOR_BUILD_DIR", os.path.join(ROOT, "build")))
    ap.add_argument("--system-kib", type=int, default=256)
    ap.add_argument("--lines", default="1,4,8,16")
    opts = ap.parse_args()
    setup_path(os.path.abspath(opts.build), os.path.join(ROOT, "modules", "tarvok", "tests"))
    counts = [int(x) for x in opts.lines.split(",")]
    nmax = max(counts)
    work = pathlib.Path(tempfile.mkdtemp(prefix="tarvok-line-bench-"))
    os.environ.setdefault("OSTREL_LOG_DIR", str(work / "logs"))

    import pytest
    import Tarvok
    from board_target import TargetProcess
    from line_bench import LineBench

    sizes = {"agentboot": 16 * 1024, "bootloader": 64 * 1024, "system": opts.system_kib * 1024}
    mib = sum(sizes.values()) / 2 ** 20
    parts = 2 + (sizes["bootloader"] + 65535) // 65536 + (sizes["system"] + 65535) // 65536
    # wire time per stage (8N1) + reset pulses (2 x 0.5 s) + 0.15 s after every part
    w_model = sizes["agentboot"] * 10 / 115200 + (sizes["bootloader"] + sizes["system"]) * 10 / 1500000 \
        + 1.0 + 0.15 * parts

    mp = pytest.MonkeyPatch()
    with contextlib.ExitStack() as stack:
        procs = [stack.enter_context(TargetProcess()) for _ in range(nmax)]
        line = LineBench(procs, work, mp, lines=nmax, control={"reset": 1}, sizes=sizes, scale=1.0,
                         board={"paced": True, "latency": 0.0005})
        boards = line.boards
        sim_pids = [p._proc.pid for p in procs]

        def sim_cpu():
            return sum(cpu_of(pid) for pid in sim_pids)

        # the image lock's waits: the lines queue there on the first burn after a load, while
        # the heads are made and the images read
        waits, waits_lock = [], threading.Lock()

        def timed_image_lock(pl):
            t0 = time.perf_counter()
            pl.tImageLock.acquire()
            with waits_lock:
                waits.append(time.perf_counter() - t0)

        mp.setattr(Tarvok.ProductLine, "ImageLock", timed_image_lock)

        def lateness(n):
            """p99 of how late the boards' answers were computed against their due time."""
            late = [max(0.0, e["t_sent"] - e["t_ready"]) for b in boards[:n] for e in b.get("events")
                    if e["t_sent"] is not None and e["t_ready"] is not None]
            return quantiles(late)[1]

        def run(n):
            del waits[:]
            for b in boards[:n]:
                b.set(images=[], events=[])
            results, cpu = [None] * n, [0.0] * n
            barrier = threading.Barrier(n + 1)

            def one(i):
                barrier.wait()
                c0 = time.thread_time()
                results[i] = line.run(i)
                cpu[i] = time.thread_time() - c0

            threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
            for t in threads:
                t.start()
            h0, s0 = os.times(), sim_cpu()
            barrier.wait()
            t0 = time.monotonic()
            for t in threads:
                t.join()
            elapsed = time.monotonic() - t0
            h1, s1 = os.times(), sim_cpu()
            if results != [0] * n or not all(line.exact(i) for i in range(n)):
                raise SystemExit("invalid run at N=%d: results %s" % (n, results))
            process = (h1.user - h0.user) + (h1.system - h0.system)
            return elapsed, sum(cpu), process, s1 - s0

        run(nmax)                                       # warm-up: heads, loads, every line made
        fresh = sorted(waits)
        with Poller(Tarvok, nmax) as idle:
            time.sleep(0.5)
        base = {a: quantiles(v)[0] or 1e-9 for a, v in idle.lat.items()}

        print("Tarvok line bench: agent %d KiB @115200, boot loader %d KiB + system %d KiB @1500000, "
              "%.2f MiB per burn, paced" % (sizes["agentboot"] // 1024, sizes["bootloader"] // 1024,
                                            sizes["system"] // 1024, mib))
        print("image lock wait on the first burn of %d lines after a load: p50 %.1f ms, max %.1f ms (%d waits)" % (
            nmax, fresh[len(fresh) // 2] * 1e3, fresh[-1] * 1e3, len(fresh)))
        print("idle poll baseline p50 (us): " + ", ".join("%s %.1f" % (a, base[a] * 1e6) for a in ACCESSORS))
        t1 = None
        for paced in (True, False):
            for b in boards:
                b.set(paced=paced)
            if not paced:
                print("-- pacing off (host-bound ceiling)")
                t1 = None
            for n in counts:
                with Poller(Tarvok, nmax) as poll, Ticker() as tick:
                    elapsed, host, process, sim = run(n)
                t1 = elapsed if t1 is None else t1
                total = n * mib
                line_head = "N=%2d  T=%6.2fs  E=%.3f" % (n, elapsed, t1 / elapsed)
                if paced and n == 1:
                    line_head += "  W/T(1)=%.3f (W modelled)" % (w_model / elapsed)
                print("%s  CPU per line %.3f s  burn CPU %.3f s/MiB (%.1f%% of line time)  process %.3f s/MiB  sim %.3f s/MiB"
                      "  ticker p99 +%.2f ms  sim answers late p99 %.2f ms  image lock wait max %.2f ms" % (
                          line_head, host / n, host / total, 100.0 * host / (n * t1), process / total, sim / total,
                          quantiles(tick.late)[1] * 1e3, lateness(n) * 1e3, max(waits) * 1e3))
                if paced:
                    print("      polls p50/p99/max vs idle: " + ", ".join(
                        "%s %.1f/%.1f/%.1f" % ((a,) + tuple(q / base[a] for q in quantiles(poll.lat[a])))
                        for a in ACCESSORS))
    mp.undo()


if __name__ == "__main__":
    main()
