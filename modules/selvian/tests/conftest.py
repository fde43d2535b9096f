"""Fixtures of the Selvian tests.

Every test gets a private default folder (Selvian.__file__ points into tmp_path, so
"cfg.digest" never lands in the build tree), a fresh fingerprint memory, "Para" registered and
switched on, and a record of the "Para" log switch calls.
"""
import sys
import types

import pytest

import Ostrel
import Selvian
from ostrel_fixture import ostrel_capture  # noqa: F401
from selvian_helpers import FIXTURES, SwitchRecord, write_cfg, write_keys
from simline import PtyLine


@pytest.fixture(autouse=True)
def selvian_env(tmp_path, monkeypatch):
    Ostrel.LogMgr().AddMod("Para")
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setattr(Selvian, "__file__", str(home / "Selvian.cpython-311-x86_64-linux-gnu.so"))
    monkeypatch.delattr(sys, "frozen", raising=False)
    monkeypatch.setattr(Selvian, "hisdigesetval", None)
    monkeypatch.setattr(Selvian, "TopCfgFile", None)
    monkeypatch.setattr(Selvian, "flexflist", [])
    para = Ostrel.LogMgr().ModLog("Para")
    para.setOn()
    switches = SwitchRecord()
    real_on, real_off = para.setOn, para.setOff

    def on():
        switches.append("on")
        real_on()

    def off():
        switches.append("off")
        real_off()

    monkeypatch.setattr(para, "setOn", on, raising=False)
    monkeypatch.setattr(para, "setOff", off, raising=False)
    yield types.SimpleNamespace(home=home, switches=switches, para=para)
    real_on()


@pytest.fixture
def home(selvian_env):
    return selvian_env.home


@pytest.fixture
def switches(selvian_env):
    return selvian_env.switches


@pytest.fixture
def sample(tmp_path):
    """The sample production configuration in tmp_path/line, with two simulated lines, seeded
    images and generated keys; it is the top configuration file and args.cfgfile."""
    lines = [PtyLine() for _ in range(2)]
    cfgdir = tmp_path / "line"
    (cfgdir / "img").mkdir(parents=True)
    for i, name in enumerate(("agentboot.bin", "bootloader.bin", "system.bin", "flex0.bin")):
        (cfgdir / "img" / name).write_bytes(bytes([i]) * (256 + i))
    write_keys(cfgdir / "keys")
    text = (FIXTURES / "config.ini.in").read_text(encoding="utf-8")
    text = text.replace("{PORT0}", lines[0].port).replace("{PORT1}", lines[1].port)
    args = write_cfg(cfgdir, text)
    yield types.SimpleNamespace(args=args, dir=cfgdir, path=args.cfgfile, text=text,
                                ports=[l.port for l in lines])
    for l in lines:
        l.close_pty()
