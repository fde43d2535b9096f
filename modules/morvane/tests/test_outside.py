"""The outside stand-ins the modules rely on: Halvreth's code rules and Ostrel's logging."""
import os
import stat
import subprocess
import sys
import textwrap

import Halvreth
import Ostrel


def test_halvreth_codes():
    codes = {n: v for n, v in vars(Halvreth).items()
             if not n.startswith("_") and isinstance(v, int) and not n.startswith("g")}
    assert len(codes) == 25
    assert len(set(codes.values())) == len(codes)
    assert all(0x100 <= v <= 0xFFFFFFFF and v != 0x70 for v in codes.values())
    states = [getattr(Halvreth, n) for n in ("gdldidle", "gdldstart", "gdldsuccess", "gdldfail", "gdldskip",
                                             "gdldfailsyning", "gdldfailsynsuc", "gdldfailsynfail")]
    assert len(set(states)) == 8
    assert isinstance(Halvreth.TestProtocolMagic, str) and Halvreth.TestProtocolMagic
    assert (Halvreth.gMaxLineNum, Halvreth.gMaxDldFileNum) == (8, 16)


def test_ostrel_capture_registry_and_off():
    mgr, other = Ostrel.LogMgr(), Ostrel.LogMgr()
    mgr.AddMod("Para")
    mgr.AddMod("Para")
    with Ostrel.capture() as lines:
        assert other.ModLog("Para") is mgr.ModLog("Para")
        other.ModLog("Para").logDebug("d %s")
        other.ModLog("Para").setOff()
        mgr.ModLog("Para").logError("hidden")
        mgr.ModLog("Para").setOn()
        assert mgr.ModLog("Para").logCritical("c") is None
        mgr.ModLog("").log("empty")
        mgr.ModLog("NotRegistered").logWarn("w")   # lenient: the Ostrel warning is not captured
    assert lines == [("Para", "logDebug", "d %s"), ("Para", "logCritical", "c"), ("", "log", "empty"),
                     ("NotRegistered", "logWarn", "w")]


def test_ostrel_loadconfig_files(tmp_path):
    logdir = tmp_path / "logs"
    cfg = tmp_path / "ostrel.ini"
    cfg.write_text("[ostrel]\nconsole = CRITICAL\n[levels]\nQuiet = ERROR\n")
    code = """
        import Ostrel
        m = Ostrel.LogMgr()
        m.AddMod("Board0"); m.AddMod("Quiet")
        Ostrel.LogMgr.loadconfig(); Ostrel.LogMgr.loadconfig()
        m.ModLog("Board0").logDebug("dump line %d")
        m.ModLog("Quiet").log("not written")
        m.ModLog("Quiet").logError("written")
    """
    env = dict(os.environ, OSTREL_LOG_DIR=str(logdir), OSTREL_CONFIG=str(cfg))
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    files = list(logdir.iterdir())
    assert len(files) == 1 and files[0].name.startswith("modules-") and files[0].name.endswith(".log")
    assert stat.S_IMODE(logdir.stat().st_mode) == 0o700
    assert stat.S_IMODE(files[0].stat().st_mode) == 0o600
    raw = files[0].read_bytes()
    lines = raw.split(b"\r\n")
    assert lines[-1] == b"" and len(lines) == 3
    assert lines[0].endswith(b"DEBUG [Board0] MainThread: dump line %d")
    assert lines[1].endswith(b"ERROR [Quiet] MainThread: written")


def test_ostrel_refuses_a_shared_folder(tmp_path):
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o777)
    code = "import Ostrel; Ostrel.LogMgr.loadconfig(); Ostrel.LogMgr().ModLog('X').logError('still shown')"
    env = dict(os.environ, OSTREL_LOG_DIR=str(shared))
    env.pop("OSTREL_CONFIG", None)
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert r.returncode == 0
    assert "log folder writable by others" in r.stderr and "still shown" in r.stderr
    assert list(shared.iterdir()) == []


def test_ostrel_embed_exe_format():
    code = ("import Ostrel; Ostrel.LogMgr.SetEmbedExeFormat(None); m = Ostrel.LogMgr(); m.AddMod('R');"
            "m.ModLog('R').log('plain line'); m.ModLog('R').logDebug('not shown')")
    env = dict(os.environ)
    env.pop("OSTREL_CONFIG", None)
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert r.returncode == 0 and r.stderr == "plain line\n"
