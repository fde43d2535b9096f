"""Selvian benchmark: the cost of a configuration load and of the per-command deep copy,
against the wire time of 1 KiB at 115200 on a paced simulated line (measured in the same run).
Run: PYTHONPATH=<build>/pymodules:modules/outside:testing python3 -m pytest -s -m bench <this folder>"""
import copy
import threading
import time
import types

import pytest
import serial

import Halvreth
import Ostrel
import Selvian
from simline import SimLine

pytestmark = pytest.mark.bench


def wire_time_1k():
    line = SimLine(baud=115200)
    try:
        port = serial.Serial(line.port, 115200, timeout=2)
        t0 = time.perf_counter()
        writer = threading.Thread(target=line.write, args=(b"\x55" * 1024,))
        writer.start()
        got = b""
        while len(got) < 1024:
            got += port.read(1024 - len(got))
        elapsed = time.perf_counter() - t0
        writer.join()
        port.close()
        return elapsed
    finally:
        line.stop()


def config_text(lines, linenum):
    parts = ["[config]", "linenum = %d" % linenum]
    parts += ["line_%d_com = %s" % (i, p) for i, p in enumerate(lines)]
    parts += ["[security]", "privkeyfilebl = k/a", "pubkeyfilebl = k/b", "privkeyfile = k/c",
              "pubkeyfile = k/d", "[bootloader]", "headpath =", "blpath = img/bl.bin",
              "blloadskip = 0", "[system]", "headpath =", "syspath = img/sys.bin",
              "sysloadskip = 0", "[control]", "msg_waittime = 3"]
    for i in range(Halvreth.gMaxDldFileNum):
        parts += ["[flexfile%d]" % i, "filepath = img/f%d.bin" % i, "burnaddr = 0x%x" % (0x100000 * (i + 1))]
    return "\n".join(parts) + "\n"


def per_call(fn, n):
    fn()
    t0 = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - t0) / n


def test_load_and_copy_against_wire_time(tmp_path, monkeypatch):
    Ostrel.LogMgr().AddMod("Para")
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setattr(Selvian, "__file__", str(home / "Selvian.so"))
    (tmp_path / "img").mkdir()
    for i in range(Halvreth.gMaxDldFileNum):
        (tmp_path / "img" / ("f%d.bin" % i)).write_bytes(b"\0" * 64)
    ports = ["/dev/ttySIM%d" % i for i in range(Halvreth.gMaxLineNum)]
    wire = wire_time_1k()

    results = {}
    for linenum in (16, 4294967295):
        path = tmp_path / ("cfg%d.ini" % linenum)
        path.write_text(config_text(ports, linenum))
        assert Selvian.SetTopCfgFile(str(path)) == 0
        master = types.SimpleNamespace(cfgfile=str(path))
        assert Selvian.LoadParaToArgs(master) == 0
        assert len(master.lineconfig.tLineList) == Halvreth.gMaxLineNum
        assert len(master.flexlist) == Halvreth.gMaxDldFileNum
        load = per_call(lambda: Selvian.LoadParaToArgs(types.SimpleNamespace(cfgfile=str(path))), 50)
        dcopy = per_call(lambda: copy.deepcopy(master), 200)
        results[linenum] = (load, dcopy)

    print("\nSelvian: 1 KiB at 115200 on the paced line: %.1f ms" % (wire * 1e3))
    for linenum, (load, dcopy) in results.items():
        print("  linenum %-10d load %.3f ms (ratio %.4f)   deepcopy of master %.3f ms (ratio %.4f)"
              % (linenum, load * 1e3, load / wire, dcopy * 1e3, dcopy / wire))


def test_load_time_grows_linearly_with_the_line_keys(tmp_path, monkeypatch):
    Ostrel.LogMgr().AddMod("Para")
    monkeypatch.setattr(Selvian, "__file__", str(tmp_path / "Selvian.so"))
    per_key = {}
    for n in (5000, 20000):
        path = tmp_path / ("lines%d.ini" % n)
        path.write_text(config_text(["/dev/ttySIM%d" % i for i in range(n)], n + 1))
        assert Selvian.SetTopCfgFile(str(path)) == 0
        load = per_call(lambda: Selvian.LoadParaToArgs(types.SimpleNamespace(cfgfile=str(path))), 3)
        per_key[n] = load / n
        print("\nSelvian: %d line keys load in %.3f s" % (n, load))
    print("  time per key, 20000 keys against 5000: ratio %.2f (1 is linear)" % (per_key[20000] / per_key[5000]))
