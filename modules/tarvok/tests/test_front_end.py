"""do_main: the dispatch, the line-command frame and the tool commands, with the line operations
and tools replaced by fakes (the board runs are in test_line_board.py)."""
import functools
import os
import threading

import pytest

import Halvreth
import Tarvok
from ostrel_fixture import texts
from tarvok_helpers import ns, write_config
from test_product_line import lock_free, locks_free

LINES = 4


@pytest.fixture
def loaded(tmp_path, tarvok_env):
    write_config(tmp_path / "line", ports=["/dev/ttyS%d" % (20 + i) for i in range(LINES)])
    cmdargs = ns()
    assert Tarvok.do_main("loadpara", cmdargs) == 0
    return cmdargs


def radiv(lines):
    """(method, text) of the front end's lines, the thread tag cut off after its line number."""
    out = []
    for n, m, t in lines:
        if n == "RadivUva":
            out.append((m, t.split("[")[0]))
    return out


class Op:
    """A fake line operation: returns `ret`, or raises it when it is an exception."""

    def __init__(self, ret=0):
        self.ret, self.calls = ret, []

    def __get__(self, line, cls):              # bound like a method of the line
        return self if line is None else functools.partial(self, line)

    def __call__(self, line, args):
        self.calls.append((line, args))
        if isinstance(self.ret, BaseException):
            raise self.ret
        return self.ret


# cmd, operation, required fields, failure prefix, success text
LINE_COMMANDS = [
    ("burn", "Burn", {}, "burn", None),
    ("burnone", "BurnOne", {"imgtype": "flexfile1"}, "burn", None),
    ("burnag", "BurnAg", {}, "burn", None),
    ("detect", "IdleSyncDetect", {}, "detect", None),
    ("efuseread", "EfuseRead", {"efuserbf": "rb.bin"}, "efuseread", None),
    ("efuseburn", "EfuseBurn", {"efusebin": "fuse.bin"}, "efuseburn", None),
    ("memread", "MemRead", {"memaddr": 0x400000, "memlen": 0x100, "memrbf": "rb.bin"}, "memread", "memread finish"),
    ("memwrite", "MemWrite", {"memaddr": 0x10, "wrdata": b"\x01", "memwrf": ""}, "memwrite", "memwrite finish"),
    ("flasherase", "FlashErase", {"memaddr": 0, "memlen": 0x10000}, "flasherase", "flasherase finish"),
    ("sysreset", "SysReset", {}, "sysreset", "sysreset finish"),
]


@pytest.mark.parametrize("cmd,op,fields,prefix,success", LINE_COMMANDS, ids=[c[0] for c in LINE_COMMANDS])
def test_line_commands(loaded, tarvok_env, ostrel_capture, monkeypatch, cmd, op, fields, prefix, success):
    pl = tarvok_env.pl
    fake = Op(0)
    monkeypatch.setattr(Tarvok.FlashLineOne, op, fake)
    extra = {"reset": 1, "cli_port": "", "skipconnect": 2, "erasetype": 1, "flhstep64k": 1, "other": 9}
    ostrel_capture.clear()
    assert Tarvok.do_main(cmd, ns(lineid=LINES - 1, **fields, **extra)) == 0
    line, args = fake.calls[0]
    assert line is pl.FindLineById(LINES - 1) and args is not pl.args and args.LineId == LINES - 1
    assert all(getattr(args, k) == v for k, v in fields.items())
    assert (args.reset, args.skipconnect, args.erasetype, hasattr(args, "other")) == (1, 2, 1, False)
    assert hasattr(args, "flhstep64k") == (cmd == "memread")
    tail = ", Thread%d" % (LINES - 1)
    assert radiv(ostrel_capture) == [("log", "do_main: cmd %s%s" % (cmd, tail))] + (
        [("log", success + tail)] if success else [])
    assert pl.GetPLStat() == 0 and not line.IsBusy()

    # a failing operation, then the refusals: past the lines, negative, no lineid, busy
    fake.ret = 5
    ostrel_capture.clear()
    assert Tarvok.do_main(cmd, ns(lineid=0, **fields)) == 5
    assert radiv(ostrel_capture)[-1] == ("logError", "%s failed, ret=0x00000005, Thread0" % prefix)
    for lineid, shown in ((LINES, LINES), (-1, -1)):
        ostrel_capture.clear()
        assert Tarvok.do_main(cmd, ns(lineid=lineid, **fields)) == Halvreth.LineNoNumError
        assert radiv(ostrel_capture)[-1] == ("logError", "%s failed, ret=0x00000303, Thread%d" % (prefix, shown))
    nolineid = ns(**fields)
    assert Tarvok.do_main(cmd, nolineid) == Halvreth.LineNoNumError and nolineid.lineid == 0xFFFFFFFF
    assert sorted(l.LineId for l in pl.FlashLineList) == [0, LINES - 1]
    busy = pl.GetLineById(1)
    assert pl.TryLockLine(busy) == 0
    ostrel_capture.clear()
    assert Tarvok.do_main(cmd, ns(lineid=1, **fields)) == Halvreth.LineBusyError
    assert radiv(ostrel_capture)[-1] == ("logError", "%s failed, ret=0x00000301, Thread1" % prefix)
    assert len(fake.calls) == 2 and busy.IsBusy()
    pl.UnLockLine(busy)


@pytest.mark.parametrize("cmd,op,fields,prefix,success", LINE_COMMANDS, ids=[c[0] for c in LINE_COMMANDS])
def test_line_command_without_loaded_parameters(tmp_path, tarvok_env, ostrel_capture, monkeypatch, cmd, op, fields,
                                                 prefix, success):
    """Never loaded, then a refused load (its incomplete namespace is the product line's): a
    result and one line, the line neither made nor locked; a good load lets the command run."""
    pl = tarvok_env.pl
    fake = Op(0)
    monkeypatch.setattr(Tarvok.FlashLineOne, op, fake)
    config = write_config(tmp_path / "line", ports=["/dev/ttyS20", "/dev/ttyS21"])
    good = config.read_text()
    for load in ("never", "refused"):
        if load == "refused":
            config.write_text(good.replace("baud = 115200\n", "baud = 0\n", 1))
            assert Tarvok.do_main("loadpara", ns()) == Halvreth.FileCheckErr and hasattr(pl, "args")
        ostrel_capture.clear()
        assert Tarvok.do_main(cmd, ns(lineid=0, **fields)) == Halvreth.FileNotExistErr
        assert radiv(ostrel_capture) == [("log", "do_main: cmd %s, Thread0" % cmd),
                                         ("logError", "%s failed, parameters not loaded, ret=0x%08x, Thread0"
                                          % (cmd, Halvreth.FileNotExistErr))]
        assert pl.FlashLineList == [] and locks_free(pl) and fake.calls == []
    config.write_text(good)
    assert Tarvok.do_main("loadpara", ns()) == 0
    assert Tarvok.do_main(cmd, ns(lineid=0, **fields)) == 0 and len(fake.calls) == 1


@pytest.mark.parametrize("cmd", ["burn", "detect", "memread"])
@pytest.mark.parametrize("error", [RuntimeError("x"), ValueError("bad value"), OSError("port")])
def test_raising_operations(loaded, tarvok_env, ostrel_capture, capsys, monkeypatch, cmd, error):
    op = {"burn": "Burn", "detect": "IdleSyncDetect", "memread": "MemRead"}[cmd]
    monkeypatch.setattr(Tarvok.FlashLineOne, op, Op(error))
    fields = {"memaddr": 0, "memlen": 4, "memrbf": "x"} if cmd == "memread" else {}
    ostrel_capture.clear()
    ret = Tarvok.do_main(cmd, ns(lineid=2, **fields))
    if cmd == "detect" and isinstance(error, ValueError):
        assert ret == 0 and capsys.readouterr().out == "bad value\n"
        assert radiv(ostrel_capture) == [("log", "do_main: cmd detect, Thread2")]
    else:
        assert ret == Halvreth.LineExceptError
        assert radiv(ostrel_capture)[-1] == ("logError", "%s except, ret=0x00000302, Thread2" % cmd)
    assert not tarvok_env.pl.FindLineById(2).IsBusy() and locks_free(tarvok_env.pl)


def test_port_closed_before_release_and_interrupts(loaded, tarvok_env, monkeypatch):
    pl = tarvok_env.pl
    seen = []

    class Port:
        is_open = True

        def close(self):
            seen.append(pl.IsLineBusy(pl.FindLineById(0)))
            self.is_open = False

    def burn(line, args):
        args.ser = Port()
        line.CurPort = "/dev/ttyS20"
        return 0

    monkeypatch.setattr(Tarvok.FlashLineOne, "Burn", burn)
    assert Tarvok.do_main("burn", ns(lineid=0)) == 0
    assert seen == [True] and pl.FindLineById(0).CurPort is None

    # an interrupt reaches the host after the port is closed and the line released
    def interrupted(line, args):
        args.ser = Port()
        raise KeyboardInterrupt

    monkeypatch.setattr(Tarvok.FlashLineOne, "Burn", interrupted)
    with pytest.raises(KeyboardInterrupt):
        Tarvok.do_main("burn", ns(lineid=0))
    assert seen == [True, True] and not pl.FindLineById(0).IsBusy() and pl.GetPLStat() == 0

    # a port whose close fails is logged and the line is released all the same
    class BadPort(Port):
        def close(self):
            raise OSError("gone")

    monkeypatch.setattr(Tarvok.FlashLineOne, "Burn", lambda line, args: setattr(args, "ser", BadPort()) or 0)
    assert Tarvok.do_main("burn", ns(lineid=0)) == 0 and pl.GetPLStat() == 0


def test_errors_raised_before_any_lock(tmp_path, tarvok_env, ostrel_capture, monkeypatch):
    pl = tarvok_env.pl
    for cmd in ("efusedump", "genimghd", "cfgtoxml"):   # no parameters loaded yet
        with pytest.raises(AttributeError):
            Tarvok.do_main(cmd, ns(lineid=0, efusebin="f", imgtype="system", xsdfile="s", xmlfile="m"))
    monkeypatch.setattr(Tarvok, "efusegen", lambda args: 0)
    assert Tarvok.do_main("efusegen", ns(xsdfile="a", xmlfile="b", outfile="c")) == 0
    path = write_config(tmp_path / "line", ports=["/dev/ttyS20", "/dev/ttyS21"])
    path.unlink()
    failed = ns()
    assert Tarvok.do_main("loadpara", failed) == Halvreth.FileNotExistErr
    assert not hasattr(failed, "lineconfig") and not hasattr(failed, "detect")
    assert Tarvok.do_main("burn", ns(lineid=0)) == Halvreth.FileNotExistErr   # a failed load: nothing to run with
    write_config(tmp_path / "line", ports=["/dev/ttyS20", "/dev/ttyS21"])
    cmdargs = ns(mului_async_load_en=1)
    ostrel_capture.clear()
    assert Tarvok.do_main("loadpara", cmdargs) == 0
    assert ("log", "Async para load enable") in radiv(ostrel_capture)
    assert cmdargs.lineconfig.linenum == 2 and cmdargs.detect == 0
    cmdargs.lineconfig.linenum = 99                           # the host's copy is its own
    assert pl.args.lineconfig.linenum == 2
    for cmd, fields in (("memwrite", {"wrdata": b"1"}), ("burnone", {}), ("memread", {"memaddr": 0, "memlen": 1}),
                        ("genkey", {"privkeyfile": "k"})):
        with pytest.raises(AttributeError):
            Tarvok.do_main(cmd, ns(lineid=0, **fields))
    for lineid in ("1", 1.5):
        with pytest.raises(TypeError):
            Tarvok.do_main("burn", ns(lineid=lineid))
    with pytest.raises(TypeError):
        Tarvok.do_main("burn")
    with pytest.raises(TypeError):
        Tarvok.do_main(cmd="burn", args=ns())
    assert pl.FlashLineList == [] and locks_free(pl)


def test_unknown_commands(loaded, ostrel_capture):
    for cmd in ("Burn", "burn ", "flash", None):
        ostrel_capture.clear()
        assert Tarvok.do_main(cmd, ns(lineid=0)) == Halvreth.CmdParaError
        assert radiv(ostrel_capture) == [("logError", "do_main: unknown cmd %s" % cmd)]
    # a name of any length is quoted cut to 64 characters
    for cmd, shown in (("x" * 64, "x" * 64), ("é" * 65, "é" * 64 + "... (65 characters)"),
                       ("a" * (1 << 20), "a" * 64 + "... (1048576 characters)"),
                       (b"\x00" * 100, str(b"\x00" * 100)[:64] + "... (403 characters)")):
        ostrel_capture.clear()
        assert Tarvok.do_main(cmd, ns(lineid=0)) == Halvreth.CmdParaError
        assert radiv(ostrel_capture) == [("logError", "do_main: unknown cmd %s" % shown)]


# The commands in the order do_main compares them, each with whether its first line goes
# through the call's tag (else the module's log).
COMMANDS = [("loadpara", False), ("burn", True), ("burnone", True), ("burnag", True), ("detect", True),
            ("efuseread", True), ("efuseburn", True), ("efusedump", False), ("genkey", False),
            ("genkeycsrc", False), ("genimghd", False), ("efusegen", False), ("memread", True),
            ("memwrite", True), ("flasherase", True), ("getimginfo", False), ("setcfgfile", False),
            ("sysreset", True), ("cfgtoxml", True)]


class Probe(str):
    """A command name that records every name it is compared with and equals only `match`."""

    def __new__(cls, match, seen):
        p = str.__new__(cls, "probe")
        p.match, p.seen = match, seen
        return p

    def __eq__(self, other):
        self.seen.append(other)
        return other == self.match

    __hash__ = str.__hash__


def test_dispatch_order_and_first_lines(loaded, ostrel_capture, monkeypatch):
    seen = []
    assert Tarvok.do_main(Probe(None, seen), ns(lineid=0)) == Halvreth.CmdParaError
    assert seen == [c for c, _ in COMMANDS]

    for tool in ("genkey", "genkeycsrc", "genimghd", "efusegen", "cfgtoxml"):
        monkeypatch.setattr(Tarvok, tool, lambda args: 0)
    monkeypatch.setattr(Tarvok.FlashLineOne, "EfuseDump", lambda line, args: 0)
    for cmd, tagged in COMMANDS:
        seen = []
        # every field any command copies; the line number past the lines stops each line command
        cmdargs = ns(lineid=LINES, imgtype="nothing", efusebin="f", efuserbf="r", memaddr=0, memlen=1, memrbf="r",
                     wrdata=b"", memwrf="", privkeyfile="p", pubkeyfile="q", input="i", output="o", xsdfile="s",
                     xmlfile="m", outfile="o", cfgfile="")
        ostrel_capture.clear()
        Tarvok.do_main(Probe(cmd, seen), cmdargs)
        assert seen[-1] == cmd and len(seen) == [c for c, _ in COMMANDS].index(cmd) + 1
        assert radiv(ostrel_capture)[0] == ("log", "do_main: cmd " + cmd + (", Thread%d" % LINES if tagged else ""))


def test_tool_commands(loaded, tarvok_env, ostrel_capture, capsys, monkeypatch, tmp_path):
    pl = tarvok_env.pl
    calls = {}

    def tool(name, ret):
        def f(args):
            calls[name] = args
            return ret
        monkeypatch.setattr(Tarvok, name, f)

    # genkey: the pair reads pubkeyfile first; the union only privkeyfile
    tool("genkey", 0)
    assert Tarvok.do_main("genkey", ns(privkeyfile="p.pem", pubkeyfile="q.pem")) == 0
    assert (calls["genkey"].gprivkeyfile, calls["genkey"].gpubkeyfile) == ("p.pem", "q.pem")
    pl.args.use_key_union = 1
    assert Tarvok.do_main("genkey", ns(privkeyfile="u.pem")) == 0 and calls["genkey"].gkeyfile == "u.pem"
    tool("genkey", 7)
    ostrel_capture.clear()
    assert Tarvok.do_main("genkey", ns(privkeyfile="u.pem")) == 7
    assert radiv(ostrel_capture) == [("log", "do_main: cmd genkey"), ("logError", "genkey failed, ret=0x00000007")]

    tool("genkeycsrc", 5)
    ostrel_capture.clear()
    assert Tarvok.do_main("genkeycsrc", ns(lineid=1, input="k.pem", output="k.c", reset=1)) == 5
    a = calls["genkeycsrc"]
    assert (a.LineId, a.input, a.output, a.reset) == (1, "k.pem", "k.c", 1)
    assert capsys.readouterr().out == "genkeycsrc failed, ret=0x00000005\n"
    assert radiv(ostrel_capture) == [("log", "do_main: cmd genkeycsrc")]

    tool("efusegen", 3)
    assert Tarvok.do_main("efusegen", ns(xsdfile="s", xmlfile="m", outfile="o")) == 3
    assert vars(calls["efusegen"]) == {"xsdfile": "s", "xmlfile": "m", "outfile": "o"}

    # cfgtoxml returns the tool's result and logs a failure through the tag
    tool("cfgtoxml", 4)
    ostrel_capture.clear()
    assert Tarvok.do_main("cfgtoxml", ns(lineid=2, xsdfile="s", xmlfile="m")) == 4
    assert radiv(ostrel_capture) == [("log", "do_main: cmd cfgtoxml, Thread2"),
                                     ("logError", "cfgtoxml failed, ret=0x00000004, Thread2")]

    # genimghd: unknown type gives two error lines
    ostrel_capture.clear()
    assert Tarvok.do_main("genimghd", ns(imgtype="nothing")) == Halvreth.UnknownImageError
    assert [t for m, t in radiv(ostrel_capture) if m == "logError"] == [
        "genimghd: GetGLImgInfoByType fail, args.imgtype=nothing", "genimghd failed, ret=0x0000030a"]

    # getimginfo hands over the live record
    cmdargs = ns(imgtype="system")
    ostrel_capture.clear()
    assert Tarvok.do_main("getimginfo", cmdargs) == 0 and cmdargs.imginfo is Tarvok.imglist[2]
    assert radiv(ostrel_capture)[1:] == [("log", "imginfo.imghd.burnaddr 0"), ("log", "imginfo.burnaddr 4000")]
    cmdargs.imgtype = "nothing"
    assert Tarvok.do_main("getimginfo", cmdargs) == Halvreth.UnknownImageError
    assert cmdargs.imginfo is Tarvok.imglist[2]

    # setcfgfile names the file the next load reads
    assert Tarvok.do_main("setcfgfile", ns(cfgfile="")) == Halvreth.FileNotExistErr
    assert Tarvok.do_main("setcfgfile", ns(cfgfile=str(tmp_path / "line" / "config.ini"))) == 0

    # efusedump: any number >= 0 gets a line, no lock; negative gets none
    dumps = []
    monkeypatch.setattr(Tarvok.FlashLineOne, "EfuseDump", lambda line, args: dumps.append(line.LineId) or 0)
    assert Tarvok.do_main("efusedump", ns(efusebin="f.bin")) == 0 and dumps == [0xFFFFFFFF]
    busy = pl.GetLineById(3)
    assert pl.TryLockLine(busy) == 0
    assert Tarvok.do_main("efusedump", ns(lineid=3, efusebin="f.bin")) == 0 and dumps[-1] == 3
    pl.UnLockLine(busy)
    ostrel_capture.clear()
    assert Tarvok.do_main("efusedump", ns(lineid=-2, efusebin="f.bin")) == Halvreth.LineNotExistError
    assert radiv(ostrel_capture)[-1] == ("logError", "efusedump failed, ret=0x00000304, Thread-2")
    monkeypatch.setattr(Tarvok.FlashLineOne, "EfuseDump", lambda line, args: Halvreth.FileCheckErr)
    ostrel_capture.clear()
    assert Tarvok.do_main("efusedump", ns(lineid=0, efusebin="f.bin")) == Halvreth.FileCheckErr
    assert radiv(ostrel_capture)[-1] == ("logError", "efusedump failed, ret=0x%08x" % Halvreth.FileCheckErr)
    assert locks_free(pl)


def test_busy_line_is_refused_at_once(loaded, tarvok_env, monkeypatch):
    pl = tarvok_env.pl
    started, release = threading.Event(), threading.Event()

    def held(line, args):
        started.set()
        assert release.wait(10)
        return 0

    monkeypatch.setattr(Tarvok.FlashLineOne, "Burn", held)
    result = []
    t = threading.Thread(target=lambda: result.append(Tarvok.do_main("burn", ns(lineid=1))))
    t.start()
    assert started.wait(10)
    assert Tarvok.do_main("burn", ns(lineid=1)) == Halvreth.LineBusyError
    # the reload is refused while a line runs; the product line is busy
    assert Tarvok.do_main("loadpara", ns()) == Halvreth.LineBusyError and pl.GetPLStat() == 1
    release.set()
    t.join(10)
    assert result == [0] and pl.GetPLStat() == 0 and lock_free(pl.tPLLock)


def test_soak_mixed_commands_reloads_and_polls(loaded, tarvok_env, monkeypatch):
    """Many threads for a bounded time: every call ends, every lock ends free, every line idle."""
    import faulthandler
    import random
    import time

    pl = tarvok_env.pl

    def op(line, args):
        time.sleep(random.random() * 0.003)
        return 0

    for name in ("Burn", "MemRead", "IdleSyncDetect", "EfuseDump"):
        monkeypatch.setattr(Tarvok.FlashLineOne, name, op)
    faulthandler.dump_traceback_later(60, exit=True)
    stop, bad = threading.Event(), []
    commands = [("burn", {}), ("memread", {"memaddr": 0, "memlen": 4, "memrbf": "m"}), ("detect", {}),
                ("efusedump", {"efusebin": "f"})]

    def worker(seed):
        rnd = random.Random(seed)
        while not stop.is_set():
            cmd, fields = rnd.choice(commands)
            r = Tarvok.do_main(cmd, ns(lineid=rnd.randrange(LINES + 1), **fields))
            if r not in (0, Halvreth.LineBusyError, Halvreth.LineNoNumError):
                bad.append((cmd, r))

    def reloader():
        while not stop.is_set():
            r = Tarvok.do_main("loadpara", ns(mului_async_load_en=random.choice([0, 1])))
            if r not in (0, Halvreth.LineBusyError):
                bad.append(("loadpara", r))

    def poller():
        while not stop.is_set():
            for i in range(LINES + 1):
                Tarvok.GetLineDldStat(i, 1), Tarvok.GetDLDProcSize(i), Tarvok.GetLineDetStat(i)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    threads += [threading.Thread(target=reloader), threading.Thread(target=poller)]
    try:
        for t in threads:
            t.start()
        time.sleep(1.5)
        stop.set()
        for t in threads:
            t.join(20)
    finally:
        faulthandler.cancel_dump_traceback_later()
    assert not any(t.is_alive() for t in threads) and bad == []
    assert pl.GetPLStat() == 0 and not any(l.IsBusy() for l in pl.FlashLineList) and locks_free(pl)


def test_tool_commands_with_the_real_tools(loaded, tmp_path):
    """genkey, genkeycsrc, cfgtoxml, efusegen and efusedump through do_main with the real tools."""
    import stat

    from test_tools import XSD

    keys = tmp_path / "keys"
    assert Tarvok.do_main("genkey", ns(privkeyfile=str(keys / "p.pem"), pubkeyfile=str(keys / "q.pem"))) == 0
    assert stat.S_IMODE((keys / "p.pem").stat().st_mode) == 0o600
    out = tmp_path / "Verify.c"
    assert Tarvok.do_main("genkeycsrc", ns(input=str(keys / "p.pem"), output=str(out))) == 0
    assert "PRIVATE" not in out.read_text()
    xsd, xml, fuse = tmp_path / "e.xsd", tmp_path / "e.xml", tmp_path / "e.bin"
    xsd.write_text(XSD)
    assert Tarvok.do_main("cfgtoxml", ns(lineid=0, xsdfile=str(xsd), xmlfile=str(xml))) == 0
    assert Tarvok.do_main("efusegen", ns(xsdfile=str(xsd), xmlfile=str(xml), outfile=str(fuse))) == 0
    assert Tarvok.do_main("efusedump", ns(lineid=0, efusebin=str(fuse))) == 0
    assert Tarvok.do_main("efusedump", ns(lineid=0, efusebin=str(tmp_path / "none"))) == Halvreth.FileNotExistErr


# cmd, the command's fields ({dir}: a folder, {key}: a good key, {garbage}: no key, {big}: a good key
# padded past the key bound), code, the start of the one error line naming the cause
BAD_FILES = [
    ("efusedump", {"efusebin": "/proc/self/mem"}, "FileNotExistErr",
     "LPCEFuseBurnDumpFile efusebin(/proc/self/mem) cannot be read (Input/output error), dump fail."),
    ("efusedump", {"efusebin": "/proc/self/pagemap"}, "FileNotExistErr",
     "LPCEFuseBurnDumpFile efusebin(/proc/self/pagemap) cannot be read (Invalid argument), dump fail."),
    ("efusedump", {"efusebin": "{dir}"}, "FileNotExistErr", "LPCEFuseBurnDumpFile efusebin({dir}) is not a regular file"),
    ("genkey", {"privkeyfile": "{dir}", "pubkeyfile": "{dir}/q.pem"}, "FileNotExistErr",
     "genkey failed on gprivkeyfile {dir}, gpubkeyfile {dir}/q.pem: [Errno 21] Is a directory"),
    ("genkey", {"privkeyfile": "/proc/self/mem", "pubkeyfile": "{dir}/q.pem"}, "FileNotExistErr",
     "genkey failed on gprivkeyfile /proc/self/mem, gpubkeyfile {dir}/q.pem: "),
    ("genkeycsrc", {"input": "{key}", "output": "{dir}"}, "FileNotExistErr",
     "genkeycsrc failed on input {key}, output {dir}: [Errno 21] Is a directory"),
    ("genkeycsrc", {"input": "/proc/self/mem", "output": "{dir}/k.c"}, "FileNotExistErr",
     "genkeycsrc failed on input /proc/self/mem, output {dir}/k.c: [Errno 5] Input/output error"),
    ("genkeycsrc", {"input": "{garbage}", "output": "{dir}/k.c"}, "FileCheckErr",
     "genkeycsrc: input {garbage} holds no usable key (ValueError: "),
    ("genkeycsrc", {"input": "{big}", "output": "{dir}/k.c"}, "FileCheckErr",
     "genkeycsrc: input {big} is larger than the 65536 bytes a key file may hold"),
    ("efusegen", {"xsdfile": "{xsd}", "xmlfile": "{xml}", "outfile": "{dir}"}, "FileNotExistErr",
     "efusegen failed on outfile {dir}: [Errno 21] Is a directory"),
    ("cfgtoxml", {"xsdfile": "{xsd}", "xmlfile": "{dir}"}, "FileNotExistErr",
     "cfgtoxml failed on xmlfile {dir}: [Errno 21] Is a directory"),
]


@pytest.mark.parametrize("cmd, fields, code, line", BAD_FILES, ids=lambda v: v if isinstance(v, str) else None)
def test_bad_files_give_a_code_and_a_line_never_an_exception(loaded, tmp_path, ostrel_capture, capsys, cmd, fields,
                                                             code, line):
    """A file a tool command or the eFuse dump cannot read, write or use: do_main returns the code
    and one error line names the file and the cause; no OSError or ValueError reaches the host
    and nothing is left at the bad name."""
    import Dornvik
    from test_tools import XSD

    d = tmp_path / "files"
    d.mkdir()
    names = {"dir": str(d), "key": str(tmp_path / "k.pem"), "garbage": str(tmp_path / "garbage.pem"),
             "big": str(tmp_path / "big.pem"), "xsd": str(tmp_path / "e.xsd"), "xml": str(tmp_path / "e.xml")}
    Dornvik.GenKeyUnion(names["key"])
    key = open(names["key"], "rb").read()
    open(names["garbage"], "wb").write(key[:len(key) // 2])
    open(names["big"], "wb").write(key.ljust((64 << 10) + 1, b"\n"))
    (tmp_path / "e.xsd").write_text(XSD)
    assert Tarvok.do_main("cfgtoxml", ns(lineid=0, xsdfile=names["xsd"], xmlfile=names["xml"])) == 0
    ostrel_capture.clear()
    cmdargs = ns(lineid=0, **{k: v.format(**names) for k, v in fields.items()})
    assert Tarvok.do_main(cmd, cmdargs) == getattr(Halvreth, code)
    errors = [t for _, m, t in ostrel_capture if m == "logError"]
    named = [t for t in errors if t.startswith(line.format(**names))]
    assert len(named) == 1, errors
    assert os.listdir(d) == []
