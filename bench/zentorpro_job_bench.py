"""zentorpro as a process on a paced simulated line: transfer ratio of a command-line job
(event-driven reads against -forceread:10) at 115200 and 921600 baud, the console engine's
ratio, service against job, start-up latency, and removal to reconnect.

transfer ratio = ideal line time (image bytes x 10 / baud) / time on the board from the first
header block to the last reply. Ratios taken in one run cancel machine load; compare them.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
os.environ.setdefault("ZENTOR_SOURCE_DIR", ROOT)
sys.path[:0] = [os.path.join(ROOT, "zentorpro", "app", "pytests"), os.path.join(ROOT, "testing")]
import peer_client  # noqa: E402
from zentorpro_helpers import BOARD_SIM, CONSOLE_BOARD, EXE, Board, make_package  # noqa: E402

REPORT_LAG = (float("nan"), 0)


def environment(base):
    e = dict(os.environ)
    for k in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "ZENTOR_TIME_SCALE"):
        e.pop(k, None)
    run = os.path.join(base, "r")
    os.makedirs(run, mode=0o700, exist_ok=True)
    e.update(ZENTOR_HOME=os.path.join(base, "home"), ZENTOR_PORTS_DIR=os.path.join(base, "ports"),
             XDG_RUNTIME_DIR=run)
    os.makedirs(e["ZENTOR_PORTS_DIR"], exist_ok=True)
    e["_BASE"] = base
    return e


def frame_board(env, *options):
    return Board(BOARD_SIM, env, 5, ["--chip-code", "66"] + list(options))


def package(base, image_kib):
    path = os.path.join(base, "bench-%d.fwpkg" % image_kib)
    make_package(path, "--v1", "--loader", "loader.bin:66:2000",
                 "--image", "A:1:0x10000:0x100000:%d:1" % (image_kib * 512),
                 "--image", "B:1:0x90000:0x100000:%d:2" % (image_kib * 512))
    return path


def run_job(env, args, timeout=120):
    p = subprocess.Popen([EXE] + args, env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    rc = p.wait(timeout)
    return rc


def ratio(board, baud):
    headers = board.events("header")
    replies = board.events("reply")
    images = board.events("transfer_done")
    nbytes = sum(e["size"] for e in images)
    span = replies[-1]["t"] - headers[0]["t"]
    return nbytes * 10.0 / baud / span, nbytes, span


def bench_job(env, base, baud, image_kib, extra):
    pkg = package(base, image_kib)
    board = frame_board(env, "--pace")
    try:
        rc = run_job(env, ["-com:5", "-baud:%d" % baud, "-bin:" + pkg] + extra)
        assert rc == 0, rc
        return ratio(board, baud)
    finally:
        board.stop()


def bench_console(env, base, baud, kib):
    fw = os.path.join(base, "console.bin")
    with open(fw, "wb") as f:
        f.write(os.urandom(kib * 1024 - 100))
    board = Board(CONSOLE_BOARD, env, 5, ["--pace", "--baud", str(baud)])
    try:
        rc = run_job(env, ["-com:5", "-chip:qx4630", "-baud:%d" % baud, "-bin:" + fw])
        assert rc == 0, rc
        h = board.events("header")[0]["t"]
        img = board.events("transfer_done")[0]
        return img["size"] * 10.0 / baud / (img["t"] - h)
    finally:
        board.stop()


def bench_service(env, base, baud, image_kib):
    pkg = package(base, image_kib)
    board = frame_board(env, "--pace")
    try:
        peer = peer_client.Peer(lambda a: subprocess.Popen([EXE] + a, env=env,
                                                           stdout=subprocess.DEVNULL,
                                                           stderr=subprocess.DEVNULL),
                                [], 7, env["XDG_RUNTIME_DIR"])
        peer.request(1, peer_client.config(5, pkg.encode(), baud=baud), 1)
        peer.request(2, bytes(4), 2)
        peer.wait_until(lambda st: (3, 0) in st, timeout=120)
        r = ratio(board, baud)
        # Report lag: the board's ACK of data block k against the peer's receipt of the
        # progress report k+1 that the next block's sending produced.
        acks = [e["t"] for e in board.events("block") if not e["repeat"]]
        lags = []
        for t, (state, kb) in peer.report_times:
            if state in (11, 12) and 1 <= kb <= len(acks):
                lag = t - acks[kb - 1]
                if 0 <= lag < 1:
                    lags.append(lag)
        global REPORT_LAG
        REPORT_LAG = (statistics.median(lags) if lags else float("nan"), len(lags))
        peer.request(4, bytes(4), 3)
        peer.proc.wait(10)
        peer.close()
        os.unlink(os.path.join(env["XDG_RUNTIME_DIR"], "zentor", "zentor-peer-7.sock"))
        return r
    finally:
        board.stop()


def bench_startup(env, base, runs=5):
    pkg = package(base, 4)
    lat = []
    for _ in range(runs):
        board = frame_board(env, "--silent-connect")
        try:
            t0 = time.monotonic()
            p = subprocess.Popen([EXE, "-com:5", "-bin:" + pkg], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            while not board.events("handshake") and time.monotonic() - t0 < 5:
                time.sleep(0.001)
            lat.append(board.events("handshake")[0]["t"] - t0)
            p.terminate()
            p.wait(10)
        finally:
            board.stop()
    return statistics.median(lat)


def bench_reconnect(env, base):
    pkg = package(base, 4)
    board = frame_board(env, "--remove-after", "0", "--replace-after", "0")
    try:
        peer = peer_client.Peer(lambda a: subprocess.Popen([EXE] + a, env=env,
                                                           stdout=subprocess.DEVNULL,
                                                           stderr=subprocess.DEVNULL),
                                [], 8, env["XDG_RUNTIME_DIR"])
        peer.request(1, peer_client.config(5, pkg.encode()), 1)
        peer.request(2, bytes(4), 2)
        peer.wait_until(lambda st: (3, -3) in st, timeout=60)
        end = time.monotonic() + 5
        while len(board.events("connect_accepted")) < 2 and time.monotonic() < end:
            time.sleep(0.005)
        removed = board.events("removed")[0]["t"]
        again = board.events("connect_accepted")[1]["t"]
        peer.request(4, bytes(4), 3)
        peer.proc.wait(10)
        peer.close()
        return again - removed
    finally:
        board.stop()


def main():
    base = tempfile.mkdtemp(prefix="zb-", dir="/tmp")
    env = environment(base)
    print("zentorpro job benchmark (paced simulated line, loader + 2 images)")
    for baud, kib in ((115200, 32), (921600, 256)):
        ev, n, span = bench_job(env, base, baud, kib, [])
        po, _, span_p = bench_job(env, base, baud, kib, ["-forceread:10"])
        print("  %7d baud, %4d KiB: transfer ratio event %.3f (%.2f s)  -forceread:10 %.3f "
              "(%.2f s)  polling/event %.2f" % (baud, n // 1024, ev, span, po, span_p, po / ev))
    for baud in (115200, 921600):
        print("  console engine %7d baud, 64 KiB: transfer ratio %.3f"
              % (baud, bench_console(env, base, baud, 64)))
    job, _, _ = bench_job(env, base, 921600, 256, [])
    svc, _, _ = bench_service(env, base, 921600, 256)
    print("  service/job at 921600: %.3f (service %.3f, job %.3f)" % (svc / job, svc, job))
    print("  report lag (board ACK -> peer receives the progress report), median of %d: %.2f ms"
          % (REPORT_LAG[1], REPORT_LAG[0] * 1000))
    print("  start-up latency (exec to first handshake byte, median of 5): %.1f ms"
          % (bench_startup(env, base) * 1000))
    print("  removal to reconnect (board gone -> next accepted handshake): %.0f ms"
          % (bench_reconnect(env, base) * 1000))


if __name__ == "__main__":
    main()
