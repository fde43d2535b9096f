"""Fixtures of the Tarvok tests.

Tarvok is imported once per test process (a second initialisation is refused), so every test
starts from a clean product line: no master parameters, no lines, idle, empty image tables,
Selvian with no top configuration file and its default folder in tmp_path.
The helpers the tests import live in tarvok_helpers.
"""
import types

import pytest

import Ostrel
import Selvian
import Tarvok
from ostrel_fixture import ostrel_capture  # noqa: F401
from tarvok_helpers import write_config


@pytest.fixture(autouse=True)
def tarvok_env(tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setattr(Selvian, "__file__", str(home / "Selvian.cpython-311-x86_64-linux-gnu.so"))
    monkeypatch.setattr(Selvian, "hisdigesetval", None)
    monkeypatch.setattr(Selvian, "TopCfgFile", None)
    monkeypatch.setattr(Selvian, "flexflist", [])
    Ostrel.LogMgr().ModLog("Para").setOn()
    pl = Tarvok.tProductLine
    if hasattr(pl, "args"):
        del pl.args
    pl.FlashLineList[:] = []
    pl.Stat = 0
    monkeypatch.setattr(Tarvok, "imglist", [])
    monkeypatch.setattr(Tarvok, "fleximglist", [])
    yield types.SimpleNamespace(home=home, pl=pl)
    if hasattr(pl, "args"):
        del pl.args
    pl.FlashLineList[:] = []
    pl.Stat = 0


@pytest.fixture
def config(tmp_path):
    return write_config(tmp_path / "line")
