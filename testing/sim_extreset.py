#!/usr/bin/python3
"""A board reset program for tests of the external reset command.

    sim_extreset.py [own args...] --portnum <port> [--cfgfile <path>]

Appends {"argv": [...], "start": t, "end": t} (monotonic times) as one JSON line to
$SIM_EXTRESET_LOG, resets the board on <port> (found by realpath through the simulator's pin
socket $SIM_PIN_SOCKET) into $SIM_EXTRESET_MODE ("download", the default, or "normal"), then
sleeps $SIM_EXTRESET_SLEEP s, and ends: killed by signal $SIM_EXTRESET_SIGNAL when set, hanging
when $SIM_EXTRESET_HANG is set, else with exit code $SIM_EXTRESET_EXIT (default 0).
With $SIM_EXTRESET_GATE set to a path, it first creates <path>.started and then waits (up to
60 s) until <path> exists, so a test can act while a line is inside its reset.
With $SIM_EXTRESET_GATHER set to <folder>:<n>, it then makes a file of its own in <folder> and
waits (up to 60 s) until the folder holds n, so that n programs are seen running at the same
time; its log line then has "gathered": whether they all came.
"""
import json
import os
import signal
import socket
import sys
import time


def main(argv):
    start = time.monotonic()
    env = os.environ
    gate = env.get("SIM_EXTRESET_GATE")
    if gate:
        open(gate + ".started", "w").close()
        deadline = time.monotonic() + 60
        while not os.path.exists(gate) and time.monotonic() < deadline:
            time.sleep(0.01)
    gathered = None
    gather = env.get("SIM_EXTRESET_GATHER")
    if gather:
        folder, n = gather.rsplit(":", 1)
        open(os.path.join(folder, str(os.getpid())), "w").close()
        deadline = time.monotonic() + 60
        while not (gathered := len(os.listdir(folder)) >= int(n)) and time.monotonic() < deadline:
            time.sleep(0.01)
    port = argv[argv.index("--portnum") + 1] if "--portnum" in argv[:-1] else None
    sock = env.get("SIM_PIN_SOCKET")
    if sock and port:
        rec = {"port": os.path.realpath(port), "ev": "extreset", "v": env.get("SIM_EXTRESET_MODE", "download"),
               "t": time.monotonic()}
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            try:
                s.sendto(json.dumps(rec).encode(), sock)
            except OSError:
                pass
    time.sleep(float(env.get("SIM_EXTRESET_SLEEP", "0")))
    log = env.get("SIM_EXTRESET_LOG")
    if log:
        with open(log, "a", encoding="utf-8") as f:
            rec = {"argv": argv, "start": start, "end": time.monotonic()}
            if gathered is not None:
                rec["gathered"] = gathered
            f.write(json.dumps(rec) + "\n")
    if env.get("SIM_EXTRESET_SIGNAL"):
        os.kill(os.getpid(), int(env["SIM_EXTRESET_SIGNAL"]))
    if env.get("SIM_EXTRESET_HANG"):
        while True:
            signal.pause()
    return int(env.get("SIM_EXTRESET_EXIT", "0"))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
