"""Fixtures of the Morvane tests: the module's globals restored after each test, a recording
clock and a parent line. The helpers the tests import live in morvane_helpers."""
import types

import pytest

import Morvane
from morvane_helpers import SWITCHES, FakeTime
from ostrel_fixture import ostrel_capture, ostrel_logdir  # noqa: F401

_GLOBALS = ["TraceFlag", "TestProtocol", "StartTimeRecord", "time", "datetime", "Veskor"] + SWITCHES


@pytest.fixture(autouse=True)
def morvane_state():
    """Every test starts from the import values of the module globals it may change."""
    saved = {n: getattr(Morvane, n) for n in _GLOBALS}
    yield Morvane
    for n, v in saved.items():
        setattr(Morvane, n, v)


@pytest.fixture
def fake_time(monkeypatch):
    monkeypatch.setenv("ZENTOR_TIME_SCALE", "1")
    ft = FakeTime()
    Morvane.time = ft
    return ft


@pytest.fixture
def parent():
    return types.SimpleNamespace(ModName="Thread0")
