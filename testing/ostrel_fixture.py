"""pytest fixtures around Ostrel.capture() for the modules' tests.

Use it from a test folder's conftest.py:

    from ostrel_fixture import ostrel_capture, ostrel_logdir  # noqa: F401

or load it as a plugin: `python3 -m pytest -p ostrel_fixture ...`.
"""
import pytest

import Ostrel


@pytest.fixture
def ostrel_capture():
    """A list that collects (name, method, text) for every line logged during the test,
    e.g. ("Thread0", "logError", "Rsp.RecvRsp:"); `.clear()` it to start a new section."""
    with Ostrel.capture() as lines:
        yield lines


@pytest.fixture
def ostrel_logdir(tmp_path, monkeypatch):
    """Points Ostrel's log folder at a private temporary folder for the test."""
    d = tmp_path / "logs"
    monkeypatch.setenv("OSTREL_LOG_DIR", str(d))
    return d


def texts(lines, name=None, method=None):
    """The texts of captured lines, optionally only those of one name and/or method."""
    return [t for (n, m, t) in lines if (name is None or n == name) and (method is None or m == method)]
