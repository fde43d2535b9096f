#!/usr/bin/python3
"""Image preparation against the line it feeds; one run, figures printed as ratios.

1. Preparation ratio: GenImgHdBuf + LoadImage of an 8 MiB body (unsigned and signed heads),
   divided by the body's transfer time at the agent speed, S x 10 / agbaud (26.2 s at
   3,200,000). Below 0.01 means preparing an image costs nothing next to sending it.
2. Line check: a simulated paced line (testing/simline.py) at the same speed sends 256 KiB;
   measured bytes/s over the nominal agbaud/10 confirms the rate used in (1).
3. GIL: a Python counter thread's rate during a 64 MiB LoadImage over its idle rate.
4. Memory: tracemalloc peak during that LoadImage over the body size (one copy = about 1.0).

Usage: image_bench.py [--build DIR] [--agbaud 3200000] [--size MiB]
"""
import argparse
import os
import sys
import tempfile
import threading
import time
import tracemalloc
import types

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))


sys.path.insert(0, os.path.join(ROOT, "testing"))
from bench_paths import setup_path  # noqa: E402


def make_args(imgid, keys=None):
    a = dict(imgid=imgid, use_key_union=0, keyfile="", keyfilebl="", privkeyfile="", pubkeyfile="",
             privkeyfilebl="", pubkeyfilebl="", gpppkg=0, ghash=2, sysburnaddr=0x4000, agbaud=0)
    a.update(keys or {})
    return types.SimpleNamespace(**a)


def write_body(path, size):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(size >> 20):
            f.write(block)


def prep_time(Image, path, args, repeat=3):
    best = None
    for _ in range(repeat):
        r = Image.ImageInfo()
        r.bodypath = path
        t0 = time.perf_counter()
        assert r.GenImgHdBuf(args) == 0
        assert r.LoadImage(args) == 0
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return best


def paced_rate(baud, size=256 * 1024):
    import serial
    from simline import SimLine

    class Sender(SimLine):
        def serve(self):
            self.read_first(1)            # the host's go
            self.write(bytes(size))

    line = Sender(baud=baud, name="bench").start()
    try:
        port = serial.Serial(line.port, baudrate=115200, timeout=5)
        port.write(b"g")
        t0 = time.perf_counter()
        got = 0
        first = None
        while got < size:
            chunk = port.read(min(65536, size - got))
            if not chunk:
                break
            if first is None:
                first = time.perf_counter()
            got += len(chunk)
        dt = time.perf_counter() - t0
        port.close()
    finally:
        line.stop()
    return got / dt if dt > 0 else 0.0, got


def counter_rate(call=None, idle=0.3):
    state = {"n": 0, "stop": False}

    def run():
        while not state["stop"]:
            state["n"] += 1
    t = threading.Thread(target=run)
    t.start()
    time.sleep(0.05)
    n0, t0 = state["n"], time.perf_counter()
    if call is None:
        time.sleep(idle)
    else:
        call()
    n1, t1 = state["n"], time.perf_counter()
    state["stop"] = True
    t.join()
    return (n1 - n0) / (t1 - t0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("ZENTOR_BUILD_DIR", os.path.join(ROOT, "build")))
    ap.add_argument("--agbaud", type=int, default=3200000)
    ap.add_argument("--size", type=int, default=8, help="body size in MiB for (1)")
    opts = ap.parse_args()
    setup_path(opts.build)
    import Dornvik
    import Image
    Image.tLogMgr.AddMod("Image")  # registered by Tarvok in a real host

    with tempfile.TemporaryDirectory() as d:
        body = os.path.join(d, "system.bin")
        write_body(body, opts.size << 20)
        keys = {"privkeyfile": os.path.join(d, "k", "priv.pem"), "pubkeyfile": os.path.join(d, "k", "pub.pem")}
        Dornvik.GenKeyPair(keys["privkeyfile"], keys["pubkeyfile"])
        transfer = (opts.size << 20) * 10 / opts.agbaud
        print("1. body %d MiB, transfer at %d baud: %.1f s" % (opts.size, opts.agbaud, transfer))
        for label, a in (("unsigned", make_args(Image.DKBIDENTIFIER)),
                         ("signed", make_args(Image.DKBIDENTIFIER, keys))):
            t = prep_time(Image, body, a)
            print("   GenImgHdBuf + LoadImage, %-8s: %.3f s  ratio %.5f" % (label, t, t / transfer))

        rate, got = paced_rate(opts.agbaud)
        print("2. paced line at %d: %d bytes at %.0f B/s = %.3f of agbaud/10" % (opts.agbaud, got, rate,
                                                                                  rate / (opts.agbaud / 10)))

        big = os.path.join(d, "big.bin")
        write_body(big, 64 << 20)
        r = Image.ImageInfo()
        r.bodypath = big
        assert r.GenImgHdBuf(make_args(Image.DKBIDENTIFIER)) == 0
        idle = counter_rate()
        during = counter_rate(lambda: r.LoadImage(None))
        print("3. counter thread during a 64 MiB LoadImage: %.2f of its idle rate" % (during / idle))

        tracemalloc.start()
        r.LoadImage(None)
        _, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        print("4. tracemalloc peak during LoadImage: %.3f x body size" % (peak / (64 << 20)))


if __name__ == "__main__":
    main()
