"""The command line: the `tarvok` launcher in a subprocess (statuses, messages, a burn into a
simulated board with an external reset), and main()/_main() in process with patched operations."""
import itertools
import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import Dornvik
import Halvreth
import sim_extreset
import Tarvok
from board_target import TargetProcess, full_board
from flash_bench import image_files
from line_bench import OBMI, DKBI, SIZES, LineBench, configure
from ostrel_fixture import texts
from tarvok_helpers import write_config
from waits import until

LAUNCHER = os.path.join(os.path.dirname(Tarvok.__file__), "tarvok")
SIM_EXTRESET = os.path.abspath(sim_extreset.__file__)


def tarvok(*argv, env=None, cwd=None):
    full = dict(os.environ)
    full["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    full.update(env or {})
    return subprocess.run([LAUNCHER, *argv], env=full, cwd=cwd, capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("argv,status,message", [
    ((), 1, None),
    (("-h",), 0, None),
    (("burn", "-h"), 0, None),
    (("flasherase", "0", "100000000"), 2, "argument memlen: invalid StringToInt value: '100000000'"),
    (("genkey", "a"), 2, "the following arguments are required: gpubkeyfile"),
    (("list_com", "--baud", "5"), 2, "unrecognized arguments"),
    (("Burn",), 2, "invalid choice"),
    (("-b", "1e5", "list_com"), 2, "invalid arg_auto_int value"),
    (("--lineid", "0x1", "burn"), 2, "invalid int value"),
])
def test_parser_statuses(tmp_path, argv, status, message):
    r = tarvok(*argv, cwd=tmp_path)
    assert r.returncode == status, r.stderr
    if status == 1:
        assert r.stdout.startswith("usage: Tarvok") and "Tarvok.py" in r.stdout
        assert "list all useful com ports." in r.stdout and 'burn the binary file "bootloader"' in r.stdout
    if status == 0:
        assert "usage: Tarvok" in r.stdout
    if message:
        assert message in r.stderr and "usage: Tarvok" in r.stderr


def test_failed_sub_commands_exit_with_3(tmp_path):
    path = write_config(tmp_path / "line", ports=["/dev/ttyS30"], top=False)
    r = tarvok("--cfgfile", str(tmp_path / "missing.ini"), "burn", cwd=tmp_path)
    assert r.returncode == 3 and r.stderr.endswith("Tarvok: burn failed, ret=0x%08x\n" % Halvreth.FileNotExistErr)
    r = tarvok("--cfgfile", str(path), "--lineid", "-1", "burn", cwd=tmp_path)
    assert r.returncode == 3 and "Tarvok: burn failed, ret=0x%08x" % Halvreth.LineNoNumError in r.stderr
    r = tarvok("--cfgfile", str(path), "genimghd", "nothing", cwd=tmp_path)
    assert r.returncode == 3 and "Tarvok: genimghd failed, ret=0x%08x" % Halvreth.UnknownImageError in r.stderr
    r = tarvok("--cfgfile", str(path), "list_com", cwd=tmp_path)
    assert r.returncode == 0, r.stderr


@pytest.fixture(scope="module")
def proc():
    with TargetProcess() as p:
        yield p


def test_burns_into_simulated_boards(proc, tmp_path):
    boards = [full_board(proc, 700 + i) for i in range(3)]
    path = write_config(tmp_path / "line", ports=[b.link for b in boards[:2]], top=False)
    configure(path, {"externreset": "/usr/bin/python3 %s" % SIM_EXTRESET})
    bodies = image_files(tmp_path / "line", SIZES)
    env = {"SIM_PIN_SOCKET": proc.pin_socket, "ZENTOR_TIME_SCALE": "0.01"}
    want = [("BOOT", OBMI, bodies["agentboot"]), ("AGENT", OBMI, bodies["bootloader"]),
            ("AGENT", DKBI, bodies["system"])]

    def received(b):
        return [(im["mode"], im["imageid"], im["body"]) for im in b.get("images")]

    r = tarvok("--cfgfile", str(path), "--lineid", "1", "burn", env=env, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert received(boards[1]) == want and received(boards[0]) == []
    # -p names another board for this run; the configured port is used without it
    r = tarvok("--cfgfile", str(path), "-p", boards[2].link, "burn", env=env, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert received(boards[2]) == want and received(boards[0]) == []


# A reset program that leaves a helper behind while it runs: the helper ignores TERM, writes to
# the caller's output and resets the board every 0.2 s for as long as it lives. Unarmed, it only
# resets the board.
LINGERING_RESET = """#!/bin/sh
state="$(dirname "$0")"
if [ -e "$state/armed" ]; then
    ( trap '' TERM; while :; do sleep 0.2; echo still here; /usr/bin/python3 "$SIM_EXTRESET" "$@"; done ) &
    echo $$ $! > "$state/pids.tmp" && mv "$state/pids.tmp" "$state/pids"
    sleep 60
fi
exec /usr/bin/python3 "$SIM_EXTRESET" "$@"
"""


def running(pid):
    """Whether pid is a process that is neither gone nor a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def test_ctrl_c_during_the_reset_program(proc, tmp_path):
    """Ctrl-C while the line waits for its reset program: one line, status 3, no traceback; the
    program's whole group is gone at once (its helper too), so the caller's pipes close and the
    next burn on the line is not reset under its feet."""
    board = full_board(proc, 710)
    path = write_config(tmp_path / "line", ports=[board.link], top=False)
    rst = tmp_path / "rst"
    rst.mkdir()
    script = rst / "reset.sh"
    script.write_text(LINGERING_RESET)
    script.chmod(0o755)
    configure(path, {"externreset": str(script)})
    bodies = image_files(tmp_path / "line", SIZES)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), SIM_PIN_SOCKET=proc.pin_socket,
               SIM_EXTRESET=SIM_EXTRESET, ZENTOR_TIME_SCALE="0.01")
    (rst / "armed").touch()
    pids = []
    host = subprocess.Popen([LAUNCHER, "--cfgfile", str(path), "burn"], env=env, cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        until(lambda: (rst / "pids").exists(), "the reset program's pid file", 30, proc=host, interval=0.01)
        pids = [int(p) for p in (rst / "pids").read_text().split()]
        (rst / "armed").unlink()
        assert all(running(p) for p in pids)
        interrupted = time.monotonic()
        host.send_signal(signal.SIGINT)
        while any(running(p) for p in pids) and time.monotonic() - interrupted < 2:
            time.sleep(0.01)
        assert not any(running(p) for p in pids)
        out, err = host.communicate(timeout=60)      # no process of the program holds the pipes
    finally:
        for p in pids:
            if running(p):
                os.kill(p, signal.SIGKILL)
        if host.poll() is None:
            host.kill()
            host.communicate()
    assert host.returncode == 3
    # as a Ctrl-C in the middle of a download ends: the break's code on one line
    assert err.endswith("Tarvok: burn failed, ret=0x%08x\n" % Halvreth.DownloadBreakError), err
    assert err.count("failed, ret=") == 1 and "Traceback" not in out + err and "KeyboardInterrupt" not in err

    r = tarvok("--cfgfile", str(path), "burn", cwd=tmp_path, env=env)
    assert r.returncode == 0, r.stderr
    assert [(im["mode"], im["imageid"], im["body"]) for im in board.get("images")] == [
        ("BOOT", OBMI, bodies["agentboot"]), ("AGENT", OBMI, bodies["bootloader"]), ("AGENT", DKBI, bodies["system"])]


@pytest.fixture
def cli(tmp_path, tarvok_env, monkeypatch):
    """main() in process: argv set, the operations recording their namespace."""
    path = write_config(tmp_path / "line", ports=["/dev/ttyS31", "/dev/ttyS32"], security=True)
    seen = {}

    def record(name, ret=0):
        def f(args):
            seen[name] = args
            return ret
        monkeypatch.setattr(Tarvok, name, f)

    def run(*argv):
        monkeypatch.setattr(sys, "argv", ["tarvok", *argv])
        return Tarvok.main()

    return path, seen, record, run


def test_main_in_process(cli, tarvok_env, monkeypatch):
    path, seen, record, run = cli
    for name in ("list_com", "efusegen", "genkey"):
        record(name)
    assert run("--skipconnect", "3", "--baud", "0x1c200", "list_com") == 0
    a = seen["list_com"]
    assert (a.agskip, a.port, a.operation, a.baud) == (3, "COM1", "list_com", 115200)
    assert tarvok_env.pl.args is a
    assert run("--skipconnect", "0", "list_com") == 0 and getattr(seen["list_com"], "agskip", None) != 3
    assert run("efusegen") == 0
    a = seen["efusegen"]
    assert (a.xsdfile, a.xmlfile, a.outfile) == ("efuse_config.xsd", "efuse_config.xml", "efuse_config.bin")
    path.write_text(path.read_text().replace("use_key_union = 0", "use_key_union = 1"))
    assert run("genkey", "priv.pem", "pub.pem") == 0 and seen["genkey"].gkeyfile == "priv.pem"

    # the line sub-commands go through do_main with the command line's record
    calls = []
    monkeypatch.setattr(Tarvok, "do_main", lambda cmd, cmdargs: calls.append((cmd, vars(cmdargs))) or 0)
    assert run("--lineid", "1", "flasherase", "0x10", "200") == 0
    assert run("-p", "/dev/ttyS9", "efuseread") == 0
    assert calls == [
        ("flasherase", {"lineid": 1, "cli_flag": 1, "skipconnect": 0, "cli_port": "", "memaddr": 0x10, "memlen": 0x200}),
        ("efuseread", {"lineid": 0, "cli_flag": 1, "skipconnect": 0, "cli_port": "/dev/ttyS9",
                       "efuserbf": "efuse_rbf.bin"})]


def test_fatal_error_and_failed_operation(cli, ostrel_capture, monkeypatch, capsys):
    _, _, record, run = cli

    def fatal(args):
        raise Tarvok.FatalError("board on fire")

    monkeypatch.setattr(Tarvok, "list_com", fatal)
    monkeypatch.setattr(sys, "argv", ["tarvok", "list_com"])
    with pytest.raises(SystemExit) as e:
        Tarvok._main()
    assert e.value.code == 2
    assert texts(ostrel_capture, "RadivUva", "logCritical") == ["\n A fatal error occurred: board on fire"]
    record("genkeycsrc", 5)
    monkeypatch.setattr(sys, "argv", ["tarvok", "genkeycsrc"])
    with pytest.raises(SystemExit) as e:
        Tarvok._main()
    assert e.value.code == 3 and capsys.readouterr().err == "Tarvok: genkeycsrc failed, ret=0x00000005\n"
    record("genkeycsrc", 0)
    assert Tarvok._main() is None


def test_second_process_on_a_burning_line(proc, tmp_path, monkeypatch):
    """Line A burns (its external reset program held open by a gate); a second `tarvok burn` on
    the same line in another process fails at once on the port's hold, without running the reset
    program or touching the board; A's burn then completes byte-exact."""
    gate, runs = tmp_path / "gate", tmp_path / "extreset.jsonl"
    monkeypatch.setenv("SIM_PIN_SOCKET", proc.pin_socket)
    monkeypatch.setenv("SIM_EXTRESET_LOG", str(runs))
    monkeypatch.setenv("SIM_EXTRESET_GATE", str(gate))
    line = LineBench(proc, tmp_path, monkeypatch, control={"externreset": "/usr/bin/python3 %s" % SIM_EXTRESET})
    result = []
    a = threading.Thread(target=lambda: result.append(line.run(0)))
    a.start()
    try:
        started = tmp_path / "gate.started"
        for _ in range(3000):                       # A is inside its reset, holding the port
            if started.exists():
                break
            time.sleep(0.01)
        assert started.exists()
        r = tarvok("--cfgfile", str(line.config), "--lineid", "0", "burn", cwd=tmp_path,
                   env={"SIM_EXTRESET_GATE": "", "ZENTOR_TIME_SCALE": "0.01"})
        assert a.is_alive()                         # B ended while A still held its reset
    finally:
        gate.touch()
        a.join(60)
    assert r.returncode == 3
    assert r.stderr.endswith("Tarvok: burn failed, ret=0x%08x\n" % Halvreth.ComOpenFailErr), r.stderr
    assert "Could not exclusively lock port" in r.stderr
    assert result == [0] and line.exact(0)
    assert len(runs.read_text().splitlines()) == 1  # A's program only


GARBAGE_PEM = "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n"
XSD_TEXT = ('<efuse><field name="Flags" default="0x3"/><field name="LockBits" default="0"/>'
            '<field name="KeyHash" default="%s"/></efuse>' % ("ab" * 24))


@pytest.mark.parametrize("argv, code, refusal", [
    (("genkeycsrc", "--input", "/nonexistent"), "FileNotExistErr", "genkeycsrc: input /nonexistent is not"),
    (("genkeycsrc",), "FileNotExistErr", "genkeycsrc: input  is not"),
    (("genkeycsrc", "--input", "{fifo}"), "FileNotExistErr", "genkeycsrc: input {fifo} is not"),
    (("genkeycsrc", "--input", "{dir}"), "FileNotExistErr", "genkeycsrc: input {dir} is not"),
    (("genkeycsrc", "--input", "{garbage}"), "FileCheckErr", "genkeycsrc: input {garbage} holds no usable key (ValueError: "),
    (("genkeycsrc", "--input", "{big}"), "FileCheckErr",
     "genkeycsrc: input {big} is larger than the 65536 bytes a key file may hold"),
    (("genkey", "/proc/priv.pem", "/proc/pub.pem"), "FileNotExistErr",
     "genkey failed on gprivkeyfile /proc/priv.pem, gpubkeyfile /proc/pub.pem: [Errno 2] No such file or directory"),
    (("efusegen", "-s", "{xsd}", "-m", "/nonexistent"), "FileNotExistErr", "efusegen: xmlfile /nonexistent is not"),
    (("efusegen", "-s", "{fifo}"), "FileNotExistErr", "efusegen: xsdfile {fifo} is not"),
    (("efusegen", "-s", "{xsd}", "-m", "{garbage}"), "FileCheckErr", None),
    (("efusegen", "-s", "{xsd}", "-m", "{xml}", "-o", "/proc/e.bin"), "FileNotExistErr", None),  # the tool's code
    (("efusegen", "-s", "{xsd}", "-m", "{xml}", "-o", "{dir}"), "FileNotExistErr",
     "efusegen failed on outfile {dir}: [Errno 21] Is a directory"),
])
def test_tool_failures_give_one_failed_line_and_status_3(tmp_path, argv, code, refusal):
    """Missing, unusable or garbage input and unwritable output: the sub-command fails with a
    code, one log line saying why and one "failed" line, never a traceback or a hang."""
    path = write_config(tmp_path / "line", ports=["/dev/ttyS30"], top=False)
    names = {"fifo": str(tmp_path / "fifo"), "dir": str(tmp_path), "garbage": str(tmp_path / "garbage"),
             "xsd": str(tmp_path / "e.xsd"), "xml": str(tmp_path / "e.xml"), "big": str(tmp_path / "big.pem")}
    os.mkfifo(names["fifo"])
    (tmp_path / "garbage").write_text(GARBAGE_PEM)
    Dornvik.GenKeyUnion(names["big"])
    with open(names["big"], "r+b") as f:
        f.truncate(1 << 30)  # a good key at the start of 1 GB (sparse)
    (tmp_path / "e.xsd").write_text(XSD_TEXT)
    (tmp_path / "e.xml").write_text("<efuse><Flags>1</Flags><LockBits>0</LockBits><KeyHash>%s</KeyHash></efuse>"
                                    % ("ab" * 24))
    r = tarvok("--cfgfile", str(path), *[a.format(**names) for a in argv], cwd=tmp_path)
    failed = "Tarvok: %s failed, ret=0x%08x\n" % (argv[0], getattr(Halvreth, code))
    assert r.returncode == 3, r.stderr
    assert r.stderr.endswith(failed) and r.stderr.count("failed, ret=") == 1
    assert "Traceback" not in r.stderr + r.stdout
    if refusal:
        assert [l for l in r.stderr.splitlines() if refusal.format(**names) in l], r.stderr
    assert not (tmp_path / "VerifyKeyFile.c").exists()


_lines = itertools.count(740)


def simulated_line(proc, tmp_path):
    """A whole board (on the next free line number), a configuration naming it with an external
    reset, and the environment a `tarvok` run needs for it."""
    board = full_board(proc, next(_lines))
    path = write_config(tmp_path / "line", ports=[board.link], top=False)
    configure(path, {"externreset": "/usr/bin/python3 %s" % SIM_EXTRESET})
    image_files(tmp_path / "line", SIZES)
    return board, path, {"SIM_PIN_SOCKET": proc.pin_socket, "ZENTOR_TIME_SCALE": "0.01"}


def key_agent(path):
    """A key agent feeding a key into the FIFO `path`: blocked in its open until some reader opens
    the FIFO."""
    def run():
        try:
            with open(path, "wb") as f:
                f.write(b"-----BEGIN PRIVATE KEY-----\n")
        except BrokenPipeError:
            pass
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


@pytest.mark.parametrize("fifo_key, union, refused, imgtype", [
    ("privkeyfile", 0, DKBI, "system"),
    ("privkeyfilebl", 0, OBMI, "bootloader"),
    ("keyfile", 1, OBMI, "system"),  # the system's union key: the boot loader's head carries its public half
])
def test_key_fed_through_a_fifo_refuses_the_head(proc, tmp_path, fifo_key, union, refused, imgtype):
    """A key file that is a FIFO fed by a key agent: `burn` and `genimghd` fail with
    FileNotExistErr and a line naming the path, the image whose head needs the key never reaches
    the board, no head with a zero signature does, and the FIFO is never opened (the agent is
    still waiting)."""
    board, path, env = simulated_line(proc, tmp_path)
    k = tmp_path / "k"
    Dornvik.GenKeyPair(str(k / "bl_priv.pem"), str(k / "bl_pub.pem"))
    Dornvik.GenKeyPair(str(k / "priv.pem"), str(k / "pub.pem"))
    Dornvik.GenKeyUnion(str(k / "bl_union.pem"))
    keys = ({"keyfilebl": k / "bl_union.pem", "keyfile": k / "union.pem"} if union else
            {"privkeyfilebl": k / "bl_priv.pem", "pubkeyfilebl": k / "bl_pub.pem",
             "privkeyfile": k / "priv.pem", "pubkeyfile": k / "pub.pem"})
    fifo = tmp_path / "agent.fifo"
    os.mkfifo(fifo)
    keys[fifo_key] = fifo
    section = "[security]\nuse_key_union = %d\n" % union + "".join("%s = %s\n" % kv for kv in keys.items())
    path.write_text(path.read_text().replace("[agentboot]\n", section + "\n[agentboot]\n", 1))
    agent = key_agent(fifo)
    try:
        refusal = "genimghd failed, key path: %s is a FIFO, not a regular file" % fifo
        for argv in (("burn",), ("genimghd", imgtype)):
            r = tarvok("--cfgfile", str(path), *argv, env=env, cwd=tmp_path)  # bounded by its time-out
            assert r.returncode == 3, r.stderr
            assert r.stderr.endswith("Tarvok: %s failed, ret=0x%08x\n" % (argv[0], Halvreth.FileNotExistErr))
            assert len([l for l in r.stderr.splitlines() if l.endswith(refusal)]) == 1, r.stderr
        heads = [(im["imageid"], im["head"]) for im in board.get("images") if im["mode"] == "AGENT"]
        assert refused not in [i for i, _ in heads]
        assert all(head[128:192] != bytes(64) for _, head in heads)
        assert agent.is_alive()
    finally:
        fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # lets the agent go
        agent.join(10)
        os.close(fd)


def bad_key(path, kind, good):
    """A key file at path: "empty", "truncated" (a good PEM cut in its middle), "garbage", "over
    bound" (a good key padded one byte past the key bound), "1 GB" (a good key at the start of a
    sparse 1 GB file), "at bound" (a good key padded to the bound)."""
    pem = open(good, "rb").read()
    data = {"empty": b"", "truncated": pem[:len(pem) // 2], "garbage": os.urandom(300),
            "over bound": pem.ljust(KEY_BOUND + 1, b"\n"), "at bound": pem.ljust(KEY_BOUND, b"\n")}.get(kind, pem)
    with open(path, "wb") as f:
        f.write(data)
        if kind == "1 GB":
            f.truncate(1 << 30)


KEY_BOUND = 64 << 10
UNUSABLE = "genimghd failed, key path: {} holds no usable key (ValueError: {}: "
TOO_LARGE = "genimghd failed, key path: {} is larger than the 65536 bytes a key file may hold"


@pytest.mark.parametrize("field, union, kind, imgtype, refused, line", [
    ("privkeyfile", 0, "empty", "system", DKBI, UNUSABLE),
    ("privkeyfile", 0, "truncated", "system", DKBI, UNUSABLE),
    ("privkeyfile", 0, "garbage", "system", DKBI, UNUSABLE),
    ("privkeyfilebl", 0, "truncated", "bootloader", OBMI, UNUSABLE),
    ("pubkeyfile", 0, "garbage", "bootloader", OBMI, UNUSABLE),  # the system key the boot loader's head carries
    ("keyfile", 1, "empty", "system", OBMI, UNUSABLE),           # the same through the union file
    ("privkeyfile", 0, "over bound", "system", DKBI, TOO_LARGE),
    ("privkeyfile", 0, "1 GB", "system", DKBI, TOO_LARGE),
    ("keyfilebl", 1, "1 GB", "bootloader", OBMI, TOO_LARGE),
    ("privkeyfile", 0, "at bound", "system", None, None),
])
def test_unusable_key_names_its_cause_for_burn_and_genimghd(proc, tmp_path, field, union, kind, imgtype, refused,
                                                            line):
    """A key file that is empty, cut short, garbage or larger than any key: `burn` and `genimghd`
    fail with FileCheckErr and the same one line naming the file and the cause; the image whose
    head needs the key never reaches the board and no unsigned head does; an oversized file is
    refused by its size, never read (no process of the run holds 100 MB). A key padded to the
    bound still burns, byte-exact and signed."""
    board, path, env = simulated_line(proc, tmp_path)
    k = tmp_path / "k"
    Dornvik.GenKeyPair(str(k / "bl_priv.pem"), str(k / "bl_pub.pem"))
    Dornvik.GenKeyPair(str(k / "priv.pem"), str(k / "pub.pem"))
    Dornvik.GenKeyUnion(str(k / "bl_union.pem"))
    Dornvik.GenKeyUnion(str(k / "union.pem"))
    keys = ({"keyfilebl": k / "bl_union.pem", "keyfile": k / "union.pem"} if union else
            {"privkeyfilebl": k / "bl_priv.pem", "pubkeyfilebl": k / "bl_pub.pem",
             "privkeyfile": k / "priv.pem", "pubkeyfile": k / "pub.pem"})
    bad = tmp_path / "bad.pem"
    bad_key(bad, kind, keys[field])
    keys[field] = bad
    section = "[security]\nuse_key_union = %d\n" % union + "".join("%s = %s\n" % kv for kv in keys.items())
    path.write_text(path.read_text().replace("[agentboot]\n", section + "\n[agentboot]\n", 1))
    full = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **env)
    for argv in (("burn",), ("genimghd", imgtype)):
        p = subprocess.run([sys.executable, "-c", PEAK, LAUNCHER, "--cfgfile", str(path), *argv], env=full,
                           cwd=tmp_path, capture_output=True, text=True, timeout=600)
        status, _, err, peak_kib = json.loads(p.stdout)
        assert peak_kib < PEAK_BOUND_KIB
        if refused is None:
            assert status == 0, err
            continue
        assert status == 3, err
        assert err.endswith("Tarvok: %s failed, ret=0x%08x\n" % (argv[0], Halvreth.FileCheckErr)), err
        assert len([l for l in err.splitlines() if line.format(bad, bad) in l]) == 1, err
        assert "Traceback" not in err
    images = board.get("images")
    heads = [(im["imageid"], im["head"]) for im in images if im["mode"] == "AGENT"]
    assert all(head[128:192] != bytes(64) for _, head in heads)
    if refused is None:
        bodies = image_files(tmp_path / "line", SIZES)  # the same bytes again
        assert [(im["mode"], im["imageid"], im["body"]) for im in images] == [
            ("BOOT", OBMI, bodies["agentboot"]), ("AGENT", OBMI, bodies["bootloader"]), ("AGENT", DKBI, bodies["system"])]
    else:
        assert refused not in [i for i, _ in heads]


HEAD_BOUND = 1 << 20


@pytest.mark.parametrize("kind, code, line", [
    ("at bound", None, None),
    ("over bound", "FileCheckErr", "genimghd failed, head path: {} is larger than the 1048576 bytes a head file may hold"),
    ("1 GB", "FileCheckErr", "genimghd failed, head path: {} is larger than the 1048576 bytes a head file may hold"),
    ("/proc/self/mem", "FileNotExistErr", "genimghd failed, head path: {} cannot be read: Input/output error"),
])
def test_configured_head_file_is_read_within_its_bound_by_burn(proc, tmp_path, kind, code, line):
    """The system image's configured head file, written by `genimghd` and then padded or swapped:
    up to the bound `burn` takes its head and burns byte-exact; a larger file is refused by its
    size, never read, and one that cannot be read is named, each with its code and one line,
    and the system image never reaches the board."""
    board, path, env = simulated_line(proc, tmp_path)
    head = tmp_path / "sys_head.bin"
    text = path.read_text().replace("[agentboot]\n", "[security]\nuse_key_union = 0\n\n[agentboot]\n", 1)
    path.write_text(text.replace("[system]\nheadpath =\n", "[system]\nheadpath = %s\n" % head, 1))
    r = tarvok("--cfgfile", str(path), "genimghd", "system", env=env, cwd=tmp_path)
    assert r.returncode == 0 and len(head.read_bytes()) == 272, r.stderr
    with open(head, "r+b") as f:
        f.truncate({"at bound": HEAD_BOUND, "over bound": HEAD_BOUND + 1, "1 GB": 1 << 30}.get(kind, 272))
    if kind == "/proc/self/mem":
        path.write_text(path.read_text().replace("headpath = %s\n" % head, "headpath = /proc/self/mem\n", 1))
        head = kind
    full = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **env)
    p = subprocess.run([sys.executable, "-c", PEAK, LAUNCHER, "--cfgfile", str(path), "burn"], env=full,
                       cwd=tmp_path, capture_output=True, text=True, timeout=600)
    status, _, err, peak_kib = json.loads(p.stdout)
    assert peak_kib < PEAK_BOUND_KIB
    images = [(im["mode"], im["imageid"]) for im in board.get("images")]
    if code is None:
        assert status == 0, err
        bodies = image_files(tmp_path / "line", SIZES)  # the same bytes again
        assert [im["body"] for im in board.get("images")] == [bodies[n] for n in ("agentboot", "bootloader", "system")]
        assert images == [("BOOT", OBMI), ("AGENT", OBMI), ("AGENT", DKBI)]
        return
    assert status == 3 and err.endswith("Tarvok: burn failed, ret=0x%08x\n" % getattr(Halvreth, code)), err
    assert len([l for l in err.splitlines() if l.endswith(line.format(head))]) == 1, err
    assert ("AGENT", DKBI) not in images


# Runs argv and prints its status, output and the peak memory of it and its children (KiB).
PEAK = """import json, resource, subprocess, sys
r = subprocess.run(sys.argv[1:], capture_output=True, text=True, timeout=300)
print(json.dumps([r.returncode, r.stdout, r.stderr, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss]))
"""

# One line command through do_main after a parameter load, as the host runs it; prints its result.
DO_MAIN = """import argparse, json, sys
import Tarvok
assert Tarvok.SetTopCfgFile(sys.argv[1]) == 0
assert Tarvok.do_main("loadpara", argparse.Namespace()) == 0
print(Tarvok.do_main(sys.argv[2], argparse.Namespace(lineid=0, **json.loads(sys.argv[3]))))
"""


# The most a process of such a run may hold. A sanitizer build's interpreter (ASan preloaded)
# holds about 100 MB of shadow memory and quarantine before it reads anything; there the bound is
# higher, still well short of that plus the smallest input read whole.
PEAK_BOUND_KIB = (150 if "libasan" in os.environ.get("LD_PRELOAD", "") else 100) * 1024


@pytest.mark.parametrize("case", ["configuration", "efuseburn", "efusedump", "memwrite"])
def test_large_inputs_are_refused_by_their_size_in_little_memory(proc, tmp_path, case):
    """A 100 MB configuration, a 1 GB eFuse file and a 200 MB memory-write file (sparse): each
    command fails with its code and one line saying why, and no process of the run ever holds
    100 MB."""
    board, path, env = simulated_line(proc, tmp_path)
    big = tmp_path / "big.bin"
    size = {"configuration": 100 << 20, "memwrite": 200 << 20}.get(case, 1 << 30)
    with open(big, "wb") as f:
        f.truncate(size)
    if case == "configuration":
        argv = [LAUNCHER, "--cfgfile", str(big), "burn"]
        code, line = "FileNotExistErr", "LoadPara failed, cfgfile(%s) is larger than 4194304 bytes" % big
    elif case == "efuseburn":
        argv = [LAUNCHER, "--cfgfile", str(path), "efuseburn", str(big)]
        code, line = "FileCheckErr", "LPCEFuseBurn EFuseBurnCell get data failed from efusebin(%s). " % big
    elif case == "efusedump":
        argv = [sys.executable, "-c", DO_MAIN, str(path), "efusedump", json.dumps({"efusebin": str(big)})]
        code, line = "FileCheckErr", "LPCEFuseBurnDumpFile efusebin(%s) except. " % big
    else:
        argv = [sys.executable, "-c", DO_MAIN, str(path), "memwrite",
                json.dumps({"memaddr": 0, "memwrf": str(big), "wrdata": None})]
        code, line = "CmdParaError", ("Write error, file %s holds 0x%x bytes, more than the 0x100000 that mem "
                                      "addr:0x0 can take." % (big, size))
    full = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **env)
    p = subprocess.run([sys.executable, "-c", PEAK, *argv], env=full, cwd=tmp_path, capture_output=True, text=True,
                       timeout=600)
    status, out, err, peak_kib = json.loads(p.stdout)
    want = getattr(Halvreth, code)
    if argv[0] == LAUNCHER:
        assert status == 3 and err.endswith("failed, ret=0x%08x\n" % want), err
    else:
        assert status == 0 and out.splitlines()[-1] == str(want), err
    assert len([l for l in err.splitlines() if l.endswith(line)]) == 1, err
    assert peak_kib < PEAK_BOUND_KIB
    assert [c for c, _, _ in board.lpc_frames() if c in (0x22, 0x32)] == []  # no memory write, no eFuse burn
