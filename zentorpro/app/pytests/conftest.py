"""Fixtures of the zentorpro process tests: a private environment, simulated boards, a package.
The helpers the tests import live in zentorpro_helpers."""
import os
import shutil
import sys
import tempfile

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from zentorpro_helpers import BOARD_SIM, CONSOLE_BOARD, Board, board_options, make_package  # noqa: E402


@pytest.fixture
def env():
    """A private ZENTOR_HOME, ports folder and (short) runtime folder; no display."""
    base = tempfile.mkdtemp(prefix="zp-", dir="/tmp")
    run = os.path.join(base, "r")
    os.makedirs(run, mode=0o700)
    e = dict(os.environ)
    for k in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
        e.pop(k, None)
    e.update(ZENTOR_HOME=os.path.join(base, "home"), ZENTOR_PORTS_DIR=os.path.join(base, "ports"),
             XDG_RUNTIME_DIR=run, ZENTOR_TIME_SCALE=os.environ.get("ZENTOR_TIME_SCALE", "0.01"))
    os.makedirs(e["ZENTOR_PORTS_DIR"])
    e["_BASE"] = base
    yield e
    shutil.rmtree(base, ignore_errors=True)


def _board_fixture(env, script, defaults):
    boards = []

    def make(com=5, **kw):
        b = Board(script, env, com, board_options(dict(defaults, **kw)))
        boards.append(b)
        return b
    return make, boards


@pytest.fixture
def frame_board(env):
    """Factory: a frame-family board (board_sim.py) linked as COM<n>; options as keywords."""
    make, boards = _board_fixture(env, BOARD_SIM, {"chip_code": 66})
    yield make
    for b in boards:
        b.stop()


@pytest.fixture
def console_board(env):
    make, boards = _board_fixture(env, CONSOLE_BOARD, {})
    yield make
    for b in boards:
        b.stop()


@pytest.fixture
def package(env):
    """A version 1 package: a loader and three images (App, Data, Radio)."""
    path = os.path.join(env["_BASE"], "sample.fwpkg")
    entries = make_package(path, "--v1", "--loader", "loader.bin:66:2000",
                           "--image", "App:1:0x10000:0x2000:3000:11",
                           "--image", "Data:1:0x20000:0x1000:1024:12",
                           "--image", "Radio:13:0x30000:0x800:700:13")
    return path, entries
