"""Bad input and hostile surroundings: every failure ends early, says why, and sends nothing."""
import functools
import os
import select
import shutil
import signal
import stat
import subprocess
import threading
import time

import pytest

from peer_client import Peer, config
from simline import PtyLine
from waits import bound
from zentorpro_helpers import EXE, Proc, make_package


def job(env, *extra, com=5):
    return Proc(["-com:%d" % com] + list(extra), env)


def untouched(board):
    """The board saw no host at all: the port was never opened, no byte arrived."""
    return not board.events("host_open") and not board.events("rx")


def _fifo(base):
    p = os.path.join(base, "fifo")
    os.mkfifo(p)
    return p


def _folder(base):
    p = os.path.join(base, "folder")
    os.mkdir(p)
    return p


def _huge(base):
    p = os.path.join(base, "huge.fwpkg")
    with open(p, "wb") as f:
        f.truncate(300 * 1024 * 1024)  # sparse: no disk used
    return p


def _over_32_bits(base, name="over32.bin"):
    """A file 100 bytes longer than a 32-bit length can say; sparse, so it takes no disk."""
    p = os.path.join(base, name)
    with open(p, "wb") as f:
        f.truncate((1 << 32) + 100)
    return p


TOO_LARGE = ('"{}" is too large to send: a length of 4294967396 bytes, more than the 4294967295 one image '
             'can hold')


def _past_eof(base):
    p = os.path.join(base, "past.fwpkg")
    make_package(p, "--v1", "--loader", "loader.bin:66:2000", "--image", "App:1:0x10000:0x2000:3000:11",
                 "--image", "Data:1:0x20000:0x1000:1024:12", "--entry-past-eof")
    return p


def _zero_length(base):
    p = os.path.join(base, "zero.fwpkg")
    make_package(p, "--v1", "--loader", "loader.bin:66:2000", "--image", "App:1:0x10000:0x2000:3000:11",
                 "--image", "Data:1:0x20000:0x1000:0:12")
    return p


def _empty_plain(base):
    p = os.path.join(base, "empty.bin")
    open(p, "wb").close()
    return p


# (id, -bin: value made in the test folder, chip option, exit code, the one stderr line)
PACKAGE_ROWS = [
    ("missing", lambda b: os.path.join(b, "none.fwpkg"), None, 52, 'Package "{}" cannot be used: missing'),
    ("empty-value", lambda b: "", None, 52, 'Package "" cannot be used: missing'),
    ("folder", _folder, None, 52, 'Package "{}" cannot be used: not a regular file'),
    ("fifo", _fifo, None, 52, 'Package "{}" cannot be used: not a regular file'),
    ("device", lambda b: "/dev/zero", None, 52, 'Package "{}" cannot be used: not a regular file'),
    ("300MB", _huge, None, 52, 'Package "{}" cannot be used: too large'),
    ("entry-past-eof", _past_eof, None, 16,
     'Image 3 "Data" of "{}" lies past the end of the file: bytes 5216 to 10336 of a 6240-byte file, '
     '4096 bytes short'),
    ("console-fifo", _fifo, "-chip:qx4630", 16, 'Image 1 of "{}" cannot be read: not a regular file'),
    # the images before it are not burned either: the job ends before the port opens
    ("zero-length-entry", _zero_length, None, 16, 'Image 3 "Data" of "{}" has a length of 0: nothing to burn'),
    ("console-empty-file", _empty_plain, "-chip:qx4630", 16, 'Image 1 of "{}" has a length of 0: nothing to burn'),
    # sent whole, its length would go out as 100
    ("console-4GiB+100", _over_32_bits, "-chip:qx4630", 16, "Image 1 of " + TOO_LARGE),
]


@pytest.mark.parametrize("make,chip,code,line", [r[1:] for r in PACKAGE_ROWS], ids=[r[0] for r in PACKAGE_ROWS])
def test_unusable_package_ends_before_the_board_is_touched(env, frame_board, make, chip, code, line):
    board = frame_board()
    path = make(env["_BASE"])
    p = job(env, *([chip] if chip else []), "-bin:" + path)
    assert p.wait(timeout=10) == code  # a FIFO or device never blocks the open
    assert p.stderr == line.format(path) + "\n"
    assert p.stdout == ""
    assert untouched(board)


def _no_images(base):
    p = os.path.join(base, "empty.fwpkg")
    make_package(p, "--v1")  # a package head with no entries
    return p


# (id, package made in the test folder, peer's chip, job's chip option, peer's first image):
# everything the job refuses before its port opens, the service refuses at connect the same way
SERVICE_ROWS = [
    ("missing", lambda b: os.path.join(b, "none.fwpkg"), 2, None, None),
    ("missing-with-first-image", lambda b: os.path.join(b, "none.fwpkg"), 2, None, "first.bin"),
    ("fifo", _fifo, 2, None, None),
    ("folder", _folder, 2, None, None),
    ("device", lambda b: "/dev/zero", 2, None, None),
    ("300MB", _huge, 2, None, None),
    ("no-images", _no_images, 2, None, None),
    ("entry-past-eof", _past_eof, 2, None, None),
    ("zero-length-entry", _zero_length, 2, None, None),
    ("console-fifo", _fifo, 0, "-chip:qx4630", None),
    ("console-empty-file", _empty_plain, 0, "-chip:qx4630", None),
    ("console-4GiB+100", _over_32_bits, 0, "-chip:qx4630", None),
]


@pytest.mark.parametrize("make,chip,job_chip,first", [r[1:] for r in SERVICE_ROWS],
                         ids=[r[0] for r in SERVICE_ROWS])
def test_service_refuses_an_unusable_package_before_the_board_hears_anything(env, frame_board, make, chip,
                                                                             job_chip, first):
    zero = bytes(4)
    board = frame_board()
    base = env["_BASE"]
    path = make(base)
    first_path = b""
    if first:
        with open(os.path.join(base, first), "wb") as f:
            f.write(os.urandom(3000))
        first_path = os.path.join(base, first).encode()
    j = job(env, *([job_chip] if job_chip else []), "-bin:" + path)
    assert j.wait(timeout=10) in (52, 16)  # the job refuses it
    p = Peer(lambda a: Proc(a, env), [], 7, env["XDG_RUNTIME_DIR"])
    try:
        assert p.request(1, config(5, path.encode(), first=first_path, chip=chip), 11) == (0, 11, 1, zero)
        assert p.request(2, zero, 12) == (0, 12, 2, zero)
        p.wait_state((3, 16))
        assert p.request(3, zero, 13) == (p.handle, 13, 3, zero)
        p.wait_state((0, -1))
        assert p.request(4, zero, 14) == (p.handle, 14, 4, zero)
        assert p.proc.wait() == 0
    finally:
        p.close()
    assert p.states == [(3, 16), (0, -1)]  # the refusal, then idle: no connect state at all
    assert p.proc.stderr == j.stderr  # the job's lines for the same package, word for word
    assert p.proc.stdout == ""
    assert untouched(board)


def test_service_refuses_a_first_image_too_large_to_send_before_the_board_hears_anything(env, frame_board,
                                                                                          package):
    """The peer's first image is sent whole after the loader: at 4 GiB + 100 bytes its length
    would go out as 100 and the board would take a 100-byte image for a good burn."""
    zero = bytes(4)
    board = frame_board()
    path, _ = package
    first = _over_32_bits(env["_BASE"], "first.bin")
    p = Peer(lambda a: Proc(a, env), [], 7, env["XDG_RUNTIME_DIR"])
    try:
        assert p.request(1, config(5, path.encode(), first=first.encode()), 11) == (0, 11, 1, zero)
        assert p.request(2, zero, 12) == (0, 12, 2, zero)
        p.wait_state((3, 16))
        assert p.request(3, zero, 13) == (p.handle, 13, 3, zero)
        p.wait_state((0, -1))
        assert p.request(4, zero, 14) == (p.handle, 14, 4, zero)
        assert p.proc.wait() == 0
    finally:
        p.close()
    assert p.states == [(3, 16), (0, -1)]
    # The job's line for the same entry: image 2, after the package's loader.
    assert p.proc.stderr == "Image 2 of " + TOO_LARGE.format(first) + "\n"
    assert p.proc.stdout == ""
    assert untouched(board)


# (options, -baud: value, the speed as said): the speed the board would be told (ROM boot's
# connect frame) and the speed the port itself would run at (the console engine), both read as a
# signed 32-bit number: above 2147483647 is negative, and so is a negative value
SPEED_ROWS = [
    pytest.param(chip, baud, said, id="%s-%s" % (where, baud))
    for where, chip in (("connect-frame", []), ("port-speed", ["-chip:qx4630"]))
    for baud, said in (("0", "0"), ("3000000000", "-1294967296"), ("-9600", "-9600"))
]


@pytest.mark.parametrize("chip,baud,said", SPEED_ROWS)
def test_speed_no_port_runs_at_is_refused_before_the_board_hears_anything(env, frame_board, package, chip,
                                                                          baud, said):
    path, _ = package
    board = frame_board()
    p = job(env, *chip, "-baud:" + baud, "-bin:" + path)
    assert p.wait(timeout=10) == 17  # as for a port that does not open: it is never opened
    assert p.stderr == "Com5 cannot run at %s baud\n" % said
    assert "Connecting" not in p.stdout
    assert untouched(board)


def _chown_other(path):
    os.chown(path, 65534, 65534)


NEEDS_ROOT = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to chown")

# mode of the ports folder, its owner change, the refusal
PORTS_ROWS = [
    pytest.param(0o777, None, "is writable by other users", id="writable-by-others"),
    pytest.param(0o775, None, "is writable by other users", id="group-writable"),
    pytest.param(0o755, _chown_other, "is not owned by this user", id="other-owner", marks=NEEDS_ROOT),
]


@pytest.mark.parametrize("mode,chown,why", PORTS_ROWS)
def test_ports_folder_others_can_plant_in_is_not_used(env, frame_board, package, mode, chown, why):
    path, _ = package
    board = frame_board()
    ports = env["ZENTOR_PORTS_DIR"]
    os.chmod(ports, mode)
    if chown:
        chown(ports)
    p = job(env, "-bin:" + path)
    assert p.wait() == 17
    assert "ports folder %s %s, its ports are not used\n" % (ports, why) in p.stderr
    assert "Com5 open fail" in p.stderr
    assert untouched(board)


NO_ACCOUNT_UID = 40000 + os.getpid() % 20000


@pytest.fixture
def no_account(env, package):
    """A job run as a user without HOME nor account entry; its /tmp/zentor-<uid> is removed after."""
    if os.geteuid() != 0:
        pytest.skip("needs root to run as a user without an account")
    import pwd
    with pytest.raises(KeyError):
        pwd.getpwuid(NO_ACCOUNT_UID)
    folder = "/tmp/zentor-%d" % NO_ACCOUNT_UID
    shutil.rmtree(folder, ignore_errors=True)
    os.chmod(env["_BASE"], 0o755)
    os.chmod(package[0], 0o644)
    e = {k: v for k, v in env.items() if k not in ("HOME", "ZENTOR_HOME", "ZENTOR_PORTS_DIR", "_BASE")}

    def run(*args):
        p = subprocess.run([EXE, "-com:5", "-bin:" + package[0]] + list(args), env=e, capture_output=True,
                           timeout=bound(20), preexec_fn=lambda: (os.setgid(NO_ACCOUNT_UID), os.setuid(NO_ACCOUNT_UID)))
        return p.returncode, p.stderr.decode()
    yield folder, run
    shutil.rmtree(folder, ignore_errors=True)


def test_data_folder_fallback_is_private_and_a_planted_one_is_refused(no_account, frame_board):
    folder, run = no_account
    board = frame_board()
    # Fresh: created 0700 whatever the umask, the user's own; no port planted, none found.
    old = os.umask(0)
    try:
        code, err = run()
    finally:
        os.umask(old)
    st = os.lstat(folder)
    assert code == 17 and (st.st_uid, stat.S_IMODE(st.st_mode)) == (NO_ACCOUNT_UID, 0o700), err
    assert "refused" not in err
    shutil.rmtree(folder)

    # Planted by another user (here root) with a link to the board: never opened.
    os.makedirs(os.path.join(folder, "ports"))
    os.symlink(board.port, os.path.join(folder, "ports", "COM5"))
    os.chmod(board.port, 0o666)
    for owner, mode, why in [(0, 0o755, "is not owned by this user"),
                             (NO_ACCOUNT_UID, 0o777, "is writable by other users")]:
        os.chown(folder, owner, owner)
        os.chmod(folder, mode)
        code, err = run()
        assert code == 17
        assert "data folder %s %s; refused\n" % (folder, why) in err
        assert untouched(board)


def test_unreadable_package_says_so(env, package):
    path, _ = package
    os.chmod(env["_BASE"], 0o755)
    os.chmod(path, 0)
    # Root reads any file: the job then runs as an ordinary user.
    demote = (lambda: (os.setgid(65534), os.setuid(65534))) if os.geteuid() == 0 else None
    e = {k: v for k, v in env.items() if k != "_BASE"}
    r = subprocess.run([EXE, "-com:5", "-bin:" + path], env=e, capture_output=True, timeout=bound(20), preexec_fn=demote)
    assert r.returncode == 52
    assert r.stderr.decode() == 'Package "%s" cannot be used: unreadable\n' % path


class FloodPeer:
    """A pseudo-terminal linked as COM5 whose far end writes `pattern` for ever: as fast as the
    line takes it (rate 0) or paced to `rate` bytes a second."""

    def __init__(self, env, pattern, rate=0):
        self.line = PtyLine(keep_slave=False)
        self.master = self.line.master
        os.symlink(self.line.port, os.path.join(env["ZENTOR_PORTS_DIR"], "COM5"))
        self.pattern, self.rate, self.running = pattern, rate, True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        os.set_blocking(self.master, False)  # never stuck in a write: close() joins this thread
        step = self.rate // 100 if self.rate else len(self.pattern)
        while self.running:
            select.select([], [self.master], [], 0.05)
            try:
                os.write(self.master, self.pattern[:step])
            except BlockingIOError:
                continue
            except OSError:
                time.sleep(0.005)  # no one has the port open (EIO): keep trying
                continue
            if self.rate:
                time.sleep(0.01)

    def close(self):
        self.running = False
        self.thread.join(5)
        self.line.close_pty()


def resident_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


@functools.lru_cache(maxsize=None)
def asan_build():
    """The program is instrumented by AddressSanitizer. Told by the file, not the running
    process, whose sanitizer runtime may not be mapped yet when it is first looked at."""
    with open(EXE, "rb") as f:
        return b"__asan_init" in f.read()


def watch_memory(p, until):
    """Peak resident size (MB) of the job while it runs, up to `until` seconds; 0 for a job of
    a sanitizer build, whose shadow memory and freed-block quarantine alone pass the bound."""
    peak, end = 0.0, time.monotonic() + until
    while p.p.poll() is None and time.monotonic() < end:
        try:
            peak = max(peak, resident_mb(p.p.pid))
        except (FileNotFoundError, ProcessLookupError):
            break
        time.sleep(0.02)
    return 0.0 if asan_build() else peak


RSS_BOUND_MB = 64

# (id, bytes the peer repeats, bytes a second; 0 as fast as the line takes them)
FLOOD_ROWS = [
    ("random", os.urandom(65536), 0),
    ("C", b"C" * 65536, 0),
    ("random-150KB/s", os.urandom(65536), 150000),
]


@pytest.fixture
def flood(env):
    peers = []

    def make(pattern, rate=0):
        peers.append(FloodPeer(env, pattern, rate))
        return peers[-1]
    yield make
    for f in peers:
        f.close()


@pytest.mark.parametrize("pattern,rate", [r[1:] for r in FLOOD_ROWS], ids=[r[0] for r in FLOOD_ROWS])
def test_flooded_line_keeps_memory_bounded_and_the_connect_time_out(env, package, flood, pattern, rate):
    flood(pattern, rate)
    p = job(env, "-timeout:3000", "-bin:" + package[0])  # connect time-out 2 s (tick count)
    peak = watch_memory(p, 30)
    assert p.wait(timeout=10) == 1
    assert "Wait connect success flag (korbinite) overtime." in p.stdout
    assert peak < RSS_BOUND_MB, peak


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_stop_signal_ends_a_flooded_job_at_once(env, package, flood, sig):
    flood(os.urandom(65536))
    p = job(env, "-bin:" + package[0])  # connect time-out 40 s: only the signal ends it
    assert p.wait_stdout(b"Connecting, please reset device")  # its stop handlers are in place
    peak = watch_memory(p, 1.0)
    assert p.p.poll() is None
    p.p.send_signal(sig)
    assert p.wait(timeout=5) == 253
    assert peak < RSS_BOUND_MB, peak


def full_scale(env):
    e = dict(env)
    e["ZENTOR_TIME_SCALE"] = "1"  # the state time-outs are minutes: only the lost port ends the job
    return e


def _kill_mid_transfer(board):
    board.wait_event("block")
    board.p.kill()


def _kill_while_connecting(board):
    board.wait_event("handshake")
    board.p.kill()


def _console_image(env):
    path = os.path.join(env["_BASE"], "console.bin")
    with open(path, "wb") as f:
        f.write(os.urandom(4096))
    return ["-chip:qx4630", "-bin:" + path]


# (id, board fixture, its options, job options, moment of the kill, exit code, the line of the
# state's time-out)
VANISHED_ROWS = [
    ("frame-mid-transfer", "frame_board", dict(block_delay=200), None, _kill_mid_transfer, 6,
     "Sending file overtime"),
    ("frame-connecting", "frame_board", dict(silent_connect=True), None, _kill_while_connecting, 1,
     "Wait connect success flag (korbinite) overtime."),
    ("console-mid-transfer", "console_board", dict(block_delay=200), _console_image, _kill_mid_transfer, 6,
     "Sending file overtime"),
]


@pytest.mark.parametrize("fixture,opts,args,kill,code,line", [r[1:] for r in VANISHED_ROWS],
                         ids=[r[0] for r in VANISHED_ROWS])
def test_vanished_port_acts_as_the_state_time_out_at_once(request, env, package, fixture, opts, args, kill, code,
                                                          line):
    board = request.getfixturevalue(fixture)(**opts)
    p = Proc(["-com:5"] + (args(env) if args else ["-bin:" + package[0]]), full_scale(env))
    kill(board)
    assert p.wait(timeout=10) == code
    assert line in p.stdout
    assert p.stderr.count("ReadFile()") == 1, p.stderr


def test_vanished_port_reports_the_time_out_result_to_the_service_peer(env, frame_board, package):
    board = frame_board(block_delay=200)
    e = full_scale(env)
    p = Peer(lambda a: Proc(a, e), [], 7, env["XDG_RUNTIME_DIR"])
    try:
        assert p.request(1, config(5, package[0].encode()), 11) == (0, 11, 1, bytes(4))
        assert p.request(2, bytes(4), 12) == (0, 12, 2, bytes(4))
        _kill_mid_transfer(board)
        p.wait_state((3, 6), timeout=10)
        assert p.request(4, bytes(4), 14) == (p.handle, 14, 4, bytes(4))
        assert p.proc.wait() == 0
    finally:
        p.close()
    assert p.proc.stderr.count("ReadFile()") == 1


def test_a_speed_without_a_standard_constant_is_tried_and_the_line_put_back(env, frame_board, package):
    # The check of a rate the line may not make must leave the line at the connect speed: the
    # board sees 115200 until it accepts, then the offered rate.
    path, entries = package
    board = frame_board()
    p = job(env, "-baud:250000", "-bin:" + path)
    assert p.wait() == 0, p.stderr
    assert [e["baud"] for e in board.events("host_speed")] == [115200, 250000]
    assert len(board.images()) == len(entries)
