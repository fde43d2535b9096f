"""Service mode: the program driven by a peer over its local socket."""
import fcntl
import os
import socket
import struct
import subprocess
import sys

import pytest

from peer_client import Peer, config, listen, send, send_raw
from zentorpro_helpers import Proc, make_package, rewrite_in_place

ZERO = bytes(4)


def subsequence(seq, wanted):
    it = iter(seq)
    return all(any(x == w for x in it) for w in wanted)


@pytest.fixture
def peer(env):
    peers = []

    def make(argv=(), n=7, time_scale=None):
        penv = env if time_scale is None else dict(env, ZENTOR_TIME_SCALE=time_scale)
        p = Peer(lambda a: Proc(a, penv), list(argv), n, env["XDG_RUNTIME_DIR"])
        peers.append(p)
        return p
    yield make
    for p in peers:
        p.close()
        if p.proc.p.poll() is None:
            p.proc.p.kill()
        p.proc.wait(10)


def test_hello_configure_connect_burn_removal_disconnect_exit(env, peer, frame_board, package):
    path, entries = package
    board = frame_board(remove_after=2)
    p = peer()
    assert p.handle == p.proc.p.pid
    assert p.request(1, config(5, path.encode()), 11) == (0, 11, 1, ZERO)
    assert p.request(2, ZERO, 12) == (0, 12, 2, ZERO)
    # Burned, then the board is removed: -3, and connecting starts again.
    p.wait_until(lambda st: subsequence(st, [(2, -1), (7, -1), (3, -2), (3, 0), (8, -1), (3, -3),
                                             (7, -1), (2, -1)]))
    assert len(board.images()) == len(entries)
    progress = [v for s, v in p.states if s in (9, 10, 11, 12) and v >= 0]
    assert progress == sorted(progress) and progress
    assert p.request(3, ZERO, 13) == (p.handle, 13, 3, ZERO)
    p.wait_state((0, -1))
    assert p.request(4, ZERO, 14) == (p.handle, 14, 4, ZERO)
    assert p.proc.wait() == 0
    fd = os.open(board.port, os.O_RDWR | os.O_NOCTTY)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    os.close(fd)


def test_malformed_records_are_dropped_and_the_next_request_is_answered(env, peer):
    p = peer()
    s = p.s
    bad = [
        lambda t: send_raw(s, 0, t, 0, b''),                                    # cbData 0
        lambda t: send_raw(s, 0, t, 7, bytes(7)),                               # cbData 7
        lambda t: send_raw(s, 0, t, 12, struct.pack('<II', 2, 5) + ZERO),       # length > cbData-8
        lambda t: send_raw(s, 0, t, 12, struct.pack('<II', 2, 0xFFFFFFF8) + ZERO),
        lambda t: send(s, 1, bytes(559), tag=t),
        lambda t: send(s, 1, bytes(561), tag=t),
        lambda t: send(s, 2, bytes(8), tag=t),
        lambda t: send(s, 0, ZERO, tag=t),
        lambda t: send(s, 5, ZERO, tag=t),
        lambda t: send(s, 6, bytes(8), tag=t),
        lambda t: send(s, 1, config(5, b'/x', chip=1), tag=t),                  # no engine: no reply
    ]
    for i, make_bad in enumerate(bad):
        make_bad(100 + i)
        assert p.request(2, ZERO, 200 + i) == (0, 200 + i, 2, ZERO), i
    # Bytes past the payload are ignored.
    send_raw(s, 0, 300, 8 + 4 + 6, struct.pack('<II', 3, 4) + ZERO + bytes(6))
    assert p.next() == (p.handle, 300, 3, ZERO)
    assert p.states == []
    assert p.request(4, ZERO, 301) == (p.handle, 301, 4, ZERO)
    assert p.proc.wait() == 0


def test_oversized_record_closes_and_the_service_ends(env, peer):
    p = peer()
    send_raw(p.s, 0, 1, 65537, b'')
    p.s.settimeout(5)
    assert p.s.recv(100) == b''
    assert p.proc.wait() == 0


def test_peer_leaving_ends_the_service_and_frees_the_port(env, peer, console_board, tmp_path):
    fw = tmp_path / "c.bin"
    fw.write_bytes(os.urandom(1500))
    board = console_board()
    p = peer()
    assert p.request(1, config(5, str(fw).encode(), chip=0), 1) == (0, 1, 1, ZERO)
    assert p.request(2, ZERO, 2) == (0, 2, 2, ZERO)
    p.wait_state((3, 0))
    # A console service burns again after the reset line.
    board.wait_event("transfer_done", 2)
    assert [img for _, img in board.images()[:2]] == [fw.read_bytes()] * 2
    p.close()
    assert p.proc.wait() == 0
    fd = os.open(board.port, os.O_RDWR | os.O_NOCTTY)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    os.close(fd)


def test_job_options_before_server_run_the_job_after_exit(env, peer, frame_board, package):
    path, entries = package
    board = frame_board()
    p = peer(["-com:5", "-bin:" + path])
    assert p.request(4, ZERO, 1) == (p.handle, 1, 4, ZERO)
    assert p.proc.wait() == 0
    assert len(board.images()) == len(entries)


def test_open_folder_and_zero_number_are_refused(env):
    run = env["XDG_RUNTIME_DIR"]
    ls = listen(run, 7)
    os.chmod(os.path.join(run, "zentor"), 0o755)
    p = Proc(["-server:7"], env)
    assert p.wait() == 0
    assert "open to other users" in p.stderr
    ls.settimeout(0.2)
    with pytest.raises(socket.timeout):
        ls.accept()
    os.chmod(os.path.join(run, "zentor"), 0o700)
    ls.close()
    os.unlink(os.path.join(run, "zentor", "zentor-peer-7.sock"))
    ls = listen(run, 0)
    p = Proc(["-server:0"], env)
    assert p.wait() == 0
    ls.settimeout(0.2)
    with pytest.raises(socket.timeout):
        ls.accept()
    ls.close()


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to listen under another uid")
def test_peer_of_another_user_is_refused(env):
    run = env["XDG_RUNTIME_DIR"]
    d = os.path.join(run, "zentor")
    os.makedirs(d, mode=0o700)
    sock = os.path.join(d, "zentor-peer-9.sock")
    # Bind as root, then listen (and so be seen) as nobody.
    code = ("import os,socket,sys,time\n"
            "s=socket.socket(socket.AF_UNIX);s.bind(sys.argv[1]);os.setuid(65534);s.listen(1)\n"
            "print('up',flush=True);s.settimeout(10)\n"
            "try:\n c,_=s.accept();print('accepted',flush=True);time.sleep(2)\n"
            "except Exception: pass\n")
    other = subprocess.Popen([sys.executable, "-c", code, sock], stdout=subprocess.PIPE, text=True)
    try:
        assert other.stdout.readline().strip() == "up"
        p = Proc(["-server:9"], env)
        assert p.wait() == 0
        assert "uid 65534, refused" in p.stderr
    finally:
        other.kill()
        other.wait(5)


def test_a_round_with_nothing_to_burn_reports_no_pass(env, peer, frame_board):
    path = os.path.join(env["_BASE"], "loader-only.fwpkg")
    make_package(path, "--v1", "--loader", "loader.bin:33:2000")  # the board reports code 66
    board = frame_board()
    p = peer()
    assert p.request(1, config(5, path.encode()), 11) == (0, 11, 1, ZERO)
    assert p.request(2, ZERO, 12) == (0, 12, 2, ZERO)
    assert p.proc.wait_stdout(b"No image to burn")
    assert p.request(3, ZERO, 13) == (p.handle, 13, 3, ZERO)
    p.wait_state((0, -1))
    assert (7, -1) in p.states
    assert not [v for s, v in p.states if s == 3 and v != -1]  # no result at all, so no 0
    assert not board.images() and not board.events("command")
    assert p.request(4, ZERO, 14) == (p.handle, 14, 4, ZERO)
    assert p.proc.wait() == 0


def test_a_package_changed_on_the_wire_is_cancelled_and_reported_as_16(env, peer, frame_board, package):
    path, entries = package
    _, app_off, app_len, _ = entries[1]
    board = frame_board(hold_block=1, fault_transfer=2)  # App's first block waits for "release"
    p = peer(time_scale="0.2")  # the held block's time-out outlasts the change on a busy machine
    assert p.request(1, config(5, path.encode()), 11) == (0, 11, 1, ZERO)
    assert p.request(2, ZERO, 12) == (0, 12, 2, ZERO)
    board.wait_event("held", timeout=20)
    rewrite_in_place(path, app_off, app_len)
    board.control("release")
    p.wait_state((3, 16), timeout=20)
    assert p.proc.wait_stdout(b"File changed since the burn was prepared: " + path.encode())
    # The board was told the transfer is over; only the loader was taken whole; no pass.
    assert [e["name"] for e in board.wait_event("transfer_cancelled")] == ["App"]
    assert [n for n, _ in board.images()] == ["loader.bin"]
    assert (3, 0) not in p.states
    assert p.request(3, ZERO, 13) == (p.handle, 13, 3, ZERO)
    p.wait_state((0, -1))
    assert p.request(4, ZERO, 14) == (p.handle, 14, 4, ZERO)
    assert p.proc.wait() == 0
