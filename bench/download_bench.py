#!/usr/bin/python3
"""Download efficiency against the line rate, beside the protocol's own ceiling.

Runs the Download module against the simulated target (own process, paced 8N1 line):
  1. the agent boot image (first-stage mode, TryDownload) at 115200 baud;
  2. a system image in CRC mode (TryDownloadForm, 64 KB parts) at the agent speed;
then the same CRC-mode image without pacing, for the host's floor in exchanges per second.

For each paced run it prints:
  payload efficiency = body bits / (baud x elapsed)
  wire efficiency    = all bits on the wire / (baud x elapsed)
  ceiling            = the protocol's own limit on this link: wire time + L per round trip +
                       the fixed pauses (0.15 s per part in CRC mode), as measured from the target's
                       event log; "model" is the same figure computed from the frame sizes alone
  host overhead      = (elapsed - ceiling) / ceiling, and the residue per exchange.

Usage: download_bench.py [--build DIR] [--agent-baud 1500000] [--latency 0.002]
                         [--buffer 4096] [--size 1048576] [--agent-size 30000]
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


sys.path.insert(0, os.path.join(ROOT, "testing"))
from bench_paths import setup_path  # noqa: E402


class Head:
    def __init__(self, imagesize):
        self.imgbody = type("Body", (), {"imagesize": imagesize})()

    def lenth(self):
        return 272


class Image:
    def __init__(self, imgtype, body, imageid, make_image):
        self.imgtype = imgtype
        self.data = make_image(body, imageid)
        self.size = len(self.data)
        self.imghd = Head(len(body))
        self.bodypath = "bench/%s.bin" % imgtype

    def GetTotalSize(self):
        return self.size


class Line:
    ModName = "Bench0"

    def GetDetectPara(self):
        return 0


def model(body, hdsize, baud, bufl, latency, crc, part=0x10000):
    """Seconds the protocol needs on an ideal host: wire bytes, round trips, pauses."""
    pieces = [hdsize]
    if crc:
        left = body
        while left > 0:
            pieces.append(min(part, left))
            left -= pieces[-1]
    else:
        pieces.append(body)
    fixed = 116 if crc else 84          # preamble, version, select, verify, done (both ways)
    per_frame = 52 if crc else 40       # data head both ways + data frame overhead
    wire = rounds = 0
    for p in pieces:
        n = max(1, -(-p // bufl))
        wire += p + fixed + per_frame * n
        rounds += 5 + 2 * n
    pauses = 0.15 * (len(pieces) - 1) if crc else 0.0
    return wire * 10.0 / baud + rounds * latency + pauses, wire, rounds


def timed_serial_class():
    import serial

    class TimedSerial(serial.Serial):
        """Adds up the host's own time between an answer's last read and the next write."""
        host_time = 0.0
        _last_read = None

        def write(self, data):
            if self._last_read is not None:
                self.host_time += time.monotonic() - self._last_read
                self._last_read = None
            return super().write(data)

        def read(self, size=1):
            data = super().read(size)
            self._last_read = time.monotonic()
            return data

    return TimedSerial


def measure(proc, args, crc, paced):
    import Download
    from download_target import make_image

    baud = args.agent_baud if crc else 115200
    body = os.urandom(args.size if crc else args.agent_size)
    t = proc.target(mode="AGENT" if crc else "BOOT", baud="auto", paced=paced,
                    latency=args.latency if paced else 0.0, buffer_len=args.buffer if crc else 1024)
    try:
        s = timed_serial_class()(t.port, baudrate=baud, timeout=2.0)
        m = Download.DLDManage(Line())
        img = Image("system" if crc else "agentboot", body,
                    Download.DKBIDENTIFIER if crc else Download.OBMIDENTIFIER, make_image)
        m.DLDStatInit(img)
        t0, c0 = time.monotonic(), time.process_time()
        ret = m.TryDownloadForm(s, img, Download.DKBIDENTIFIER) if crc else m.TryDownload(s, img, 0)
        elapsed, cpu = time.monotonic() - t0, time.process_time() - c0
        host_time = s.host_time - (0.15 * (-(-len(body) // 0x10000)) if crc else 0.0)
        s.close()
        events = t.get("events")
        counts = t.get("counts")
        ok = ret == 0 and t.get("images")[-1]["body"] == body
    finally:
        t.stop()
    return {"ok": ok, "ret": ret, "elapsed": elapsed, "events": events, "echoes": counts["echo"],
            "host_time": host_time, "cpu": cpu,
            "baud": baud, "body": len(body), "crc": crc}


def report(name, r, args):
    baud, elapsed = r["baud"], r["elapsed"]
    ev = r["events"]
    frames = len(ev)
    exchanges = frames + r["echoes"]
    wire_bytes = sum(e["nin"] + e["nout"] for e in ev) + 12 * r["echoes"]
    wire_s = wire_bytes * 10.0 / baud
    parts = (-(-r["body"] // 0x10000)) if r["crc"] else 0
    pauses = 0.15 * parts
    lat = args.latency * exchanges
    ceiling = wire_s + lat + pauses
    predicted, _, _ = model(r["body"], 272, baud, args.buffer if r["crc"] else 1024, args.latency, r["crc"])
    payload_eff = r["body"] * 10.0 / (baud * elapsed)
    print("%s: %s, %d body bytes at %d baud, L = %.1f ms, %s" % (
        name, "ok" if r["ok"] else "FAILED ret=0x%x" % r["ret"], r["body"], baud, args.latency * 1e3,
        "BufferLen %d" % (args.buffer if r["crc"] else 1024)))
    print("  elapsed %.3f s; payload efficiency %.1f %%, wire efficiency %.1f %%" % (
        elapsed, 100 * payload_eff, 100 * wire_s / elapsed))
    print("  protocol ceiling %.3f s (payload efficiency %.1f %%); model %.3f s (%.1f %%)" % (
        ceiling, 100 * r["body"] * 10.0 / baud / ceiling, predicted, 100 * r["body"] * 10.0 / baud / predicted))
    print("  breakdown: wire %.3f s (%d bytes), pauses %.3f s (%d parts x 0.15), latency %.3f s (%d round trips)"
          % (wire_s, wire_bytes, pauses, parts, lat, exchanges))
    over = elapsed - ceiling
    # Time the simulated target itself lost against its own schedule (first byte in to last
    # byte out, minus wire and latency): the target's imperfection, not the host's.
    sim = sum(max(0.0, (e["t_end"] - e["t_first"]) - (e["nin"] + e["nout"]) * 10.0 / baud - args.latency)
              for e in ev if e["t_sent"] is not None)
    host = over - sim
    print("  above the ceiling: %.3f s = %.2f %% (%.3f ms per exchange): simulated target %.3f s, host and pty"
          " %.3f s" % (over, 100 * over / ceiling, 1e3 * over / exchanges, sim, host))
    print("  host's own time (answer read -> next frame written, pauses excluded): %.3f s = %.2f %% of the"
          " ceiling (%.3f ms per exchange); host CPU %.3f s" % (
              r["host_time"], 100 * r["host_time"] / ceiling, 1e3 * r["host_time"] / exchanges, r["cpu"]))
    return r["ok"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.environ.get("ZENTOR_BUILD_DIR", os.path.join(ROOT, "build-download")))
    ap.add_argument("--agent-baud", type=int, default=1500000)
    ap.add_argument("--latency", type=float, default=0.002)
    ap.add_argument("--buffer", type=int, default=4096)
    ap.add_argument("--size", type=int, default=1 << 20)
    ap.add_argument("--agent-size", type=int, default=30000)
    args = ap.parse_args()
    os.environ.pop("ZENTOR_TIME_SCALE", None)   # the pauses are part of what is measured
    setup_path(args.build)
    from download_target import TargetProcess

    ok = True
    with TargetProcess() as proc:
        ok &= report("first stage (agent boot)", measure(proc, args, crc=False, paced=True), args)
        ok &= report("CRC mode (system image)", measure(proc, args, crc=True, paced=True), args)
        r = measure(proc, args, crc=True, paced=False)
        n = len(r["events"]) + r["echoes"]
        busy = r["elapsed"] - 0.15 * (-(-r["body"] // 0x10000))
        print("host floor, unpaced CRC mode: %d exchanges in %.3f s without the pauses = %.0f exchanges/s (%s)" % (
            n, busy, n / busy, "ok" if r["ok"] else "FAILED"))
        ok &= r["ok"]
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
