#!/usr/bin/python3
"""LPC link efficiency of Morvane against the line rate, on a paced simulated link.

Runs the real module over a pseudo-terminal against the simulated agent (paced 8N1 at the
port's speed, optional agent latency L) and prints, per operation:
  ratio      measured time / wire time (bytes both ways x 10 / baud); 1.0 is the wire limit
  eff        payload bits / (baud x elapsed)
  model      payload time / (frame time + L): what a stop-and-wait link can reach
  residue    (elapsed - wire time - exchanges x L) per exchange: host and agent turnaround
Then the same read with the trace mask 0x7F against 0, an unpaced run (the host's floor in
exchanges per second), and frames built, sent and checked per second on an in-memory port,
divided by the frame rate of a 921600 line.

Environment: ZENTOR_BUILD_DIR (default "build") holds pymodules/.
"""
import os
import sys
import tempfile
import time
import types
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
BUILD = os.path.abspath(os.environ.get("ZENTOR_BUILD_DIR", os.path.join(SRC, "build")))
sys.path[:0] = [os.path.join(BUILD, "pymodules"), os.path.join(SRC, "modules", "outside"),
                os.path.join(SRC, "testing")]
os.environ["ZENTOR_TIME_SCALE"] = "1"

import serial  # noqa: E402

import Morvane  # noqa: E402
from lpc_agent import LpcAgent  # noqa: E402


class Line:
    ModName = "Bench0"


def rig(baud, latency, paced=True):
    agent = LpcAgent(baud="auto" if paced else None, flash=(0, 0x100000), restart_time=0.0).start()
    agent.turnaround = latency
    port = serial.Serial(agent.port, baud, timeout=10)
    args = types.SimpleNamespace(ser=port, LineId=0, trace="0", test_protocol="", agbaud=baud,
                                 memrbf="bench.bin", memwrf=None)
    Morvane.SetTraceInfo(args)
    return agent, port, args, Morvane.LPCManage(Line())


def run_op(kind, baud, latency, size, mask=0, paced=True):
    agent, port, args, mgr = rig(baud, latency, paced)
    args.trace = "%x" % mask
    Morvane.SetTraceInfo(args)
    try:
        if kind == "write":
            args.memaddr, args.wrdata = 0x400000, os.urandom(size)
            t0 = time.perf_counter()
            ret = mgr.LPCMemWr(args)
            elapsed = time.perf_counter() - t0
            n = -(-size // 128)
            wire_bytes = size + n * (20 + 10)
            payload_per = 128
            frame_per = 148 + 10
        elif kind == "read":
            args.memaddr, args.memlen = 0x400000, size
            t0 = time.perf_counter()
            ret = mgr.LPCMemRd(args)
            elapsed = time.perf_counter() - t0
            n = -(-size // 240)
            wire_bytes = size + n * (20 + 10)
            payload_per = 240
            frame_per = 20 + 250
        else:
            agent.mem_write(0x10000, os.urandom(size))
            args.memaddr, args.memlen, args.flhstep64k = 0x10000, size, 1
            t0 = time.perf_counter()
            ret = mgr.LPCMemRd(args)
            elapsed = time.perf_counter() - t0
            n = -(-size // 0x10000)
            wire_bytes = n * (0x10000 + 20 + 10)
            payload_per = 0x10000
            frame_per = 20 + 0x10000 + 10
    finally:
        port.close()
        agent.stop()
    assert ret == 0, (kind, ret)
    wire = wire_bytes * 10.0 / baud
    model = (payload_per * 10.0 / baud) / (frame_per * 10.0 / baud + latency)
    return {"elapsed": elapsed, "wire": wire, "n": n, "ratio": elapsed / wire,
            "eff": size * 10.0 / (baud * elapsed), "model": model,
            "residue_ms": (elapsed - wire - n * latency) / n * 1e3}


class MemPort:
    """An in-memory port answering every command with a canned acknowledgement."""

    def __init__(self, answer):
        self.answer = answer
        self.buf = b""
        self.timeout = 1

    def write(self, data):
        self.buf = self.answer

    def read(self, n):
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    in_waiting = 0

    def flushInput(self):
        pass

    def flush(self):
        pass


def frames_per_second(seconds=1.0):
    ack = bytes([0x22, 0, 0x4C, 0xB3, 0, 0])
    ack += zlib.crc32(ack).to_bytes(4, "little")
    port = MemPort(ack)
    parent = Line()
    payload = bytes(136)
    n = 0
    t_end = time.perf_counter() + seconds
    t0 = time.perf_counter()
    while time.perf_counter() < t_end:
        for _ in range(100):
            cmd, rsp = Morvane.LPCCmd(parent), Morvane.LPCRsp(parent)
            cmd.Reset()
            rsp.Reset()
            cmd.Command, cmd.Data, cmd.Lenth = 0x22, payload, 136
            cmd.Send(port)
            if rsp.RecvRsp(port, cmd) or rsp.CheckRsp(cmd):
                raise SystemExit("in-memory exchange failed")
            n += 1
    return n / (time.perf_counter() - t0)


def line(name, r):
    print("  %-28s %7.3f s  wire %7.3f s  ratio %5.2f  eff %5.1f %%  model %5.1f %%  residue %6.3f ms/exch (%d exch)"
          % (name, r["elapsed"], r["wire"], r["ratio"], 100 * r["eff"], 100 * r["model"], r["residue_ms"], r["n"]))


def main():
    os.chdir(tempfile.mkdtemp(prefix="morvane-bench-"))
    print("Morvane LPC over a paced pty (agent latency L as given)")
    for baud, latency in ((115200, 0.0), (921600, 0.0), (1500000, 0.002)):
        print(" baud %d, L %.1f ms" % (baud, latency * 1e3))
        line("write 16 KiB (128 B chunks)", run_op("write", baud, latency, 16 * 1024))
        line("read 64 KiB (240 B chunks)", run_op("read", baud, latency, 64 * 1024))
        line("read 64 KiB (64 KiB blocks)" if baud >= 921600 else "read 64 KiB (block, slow line)",
             run_op("block", max(baud, 921600) if baud >= 921600 else 921600, latency, 64 * 1024)
             if baud >= 921600 else run_block_slow(baud))
    print(" trace mask 0x7F against 0 (921600, read 64 KiB in chunks)")
    r0 = run_op("read", 921600, 0.0, 64 * 1024, mask=0)
    r7 = run_op("read", 921600, 0.0, 64 * 1024, mask=0x7F)
    print("  mask 0: %.3f s, mask 0x7F: %.3f s, ratio %.2f" % (r0["elapsed"], r7["elapsed"], r7["elapsed"] / r0["elapsed"]))
    print(" unpaced (host floor)")
    r = run_op("read", 921600, 0.0, 64 * 1024, paced=False)
    print("  read chunks: %.0f exchanges/s (%.3f ms per exchange)" % (r["n"] / r["elapsed"], r["elapsed"] / r["n"] * 1e3))
    r = run_op("write", 921600, 0.0, 16 * 1024, paced=False)
    print("  write chunks: %.0f exchanges/s (%.3f ms per exchange)" % (r["n"] / r["elapsed"], r["elapsed"] / r["n"] * 1e3))
    fps = frames_per_second()
    line_fps = 921600 / 10.0 / (148 + 10)
    print(" in-memory port: %.0f write-chunk exchanges/s built, sent and checked; %.1f x the frame rate of a 921600 line (%.0f/s)"
          % (fps, fps / line_fps, line_fps))


def run_block_slow(baud):
    """One 64 KiB block at a slow line (the manager only uses blocks from 921600 on, so the
    frame layer is driven directly)."""
    agent = LpcAgent(baud="auto").start()
    port = serial.Serial(agent.port, baud, timeout=10)
    try:
        cmd, rsp, info = Morvane.LPCCmd(Line()), Morvane.LPCRsp(Line()), Morvane.LPCInfo(Line())
        for o in (cmd, rsp, info):
            o.Reset()
        cell = Morvane.LPCFlhBlkRdCell()
        cell.Assign(0x10000)
        cmd.Command, cmd.Data, cmd.Lenth = Morvane.LpcFlhBlkRead, cell.to_bytes(), 8
        mgr = Morvane.LPCManage(Line())
        t0 = time.perf_counter()
        ret = mgr.MsgProcess(port, cmd, rsp, info)
        elapsed = time.perf_counter() - t0
    finally:
        port.close()
        agent.stop()
    assert ret == 0
    wire = (0x10000 + 30) * 10.0 / baud
    return {"elapsed": elapsed, "wire": wire, "n": 1, "ratio": elapsed / wire,
            "eff": 0x10000 * 10.0 / (baud * elapsed), "model": 0x10000 / (0x10000 + 30.0),
            "residue_ms": (elapsed - wire) * 1e3}


if __name__ == "__main__":
    main()
