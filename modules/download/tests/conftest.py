"""Fixtures of the Download tests: the simulated target process, ports, the module's switches."""
import pytest
import serial

from download_helpers import READ_TIMEOUT
from download_target import TargetProcess
from ostrel_fixture import ostrel_capture, ostrel_logdir  # noqa: F401
from record_log import recording_records

import Download


@pytest.fixture(scope="session")
def targets():
    with TargetProcess() as proc:
        yield proc


@pytest.fixture
def open_port():
    ports = []

    def opener(target, baud=115200, timeout=READ_TIMEOUT, cls=serial.Serial):
        s = cls(target.port, baudrate=baud, timeout=timeout, exclusive=True)
        ports.append(s)
        return s

    yield opener
    for s in ports:
        s.close()


@pytest.fixture
def fresh_download():
    """Trace switches and the test selector back to their import values after the test."""
    saved = {k: getattr(Download, k) for k in dir(Download) if k.startswith("Trace") or k == "TestProtocol"}
    yield Download
    for k, v in saved.items():
        setattr(Download, k, v)


@pytest.fixture
def target(targets):
    """Makes targets in the control process; stops them after the test."""
    made = []

    def make(**kw):
        t = targets.target(**kw)
        made.append(t)
        return t

    yield make
    for t in made:
        t.stop()


@pytest.fixture
def record_log(monkeypatch):
    """The log of every change the module makes to an image record (record_log.py)."""
    return recording_records(monkeypatch, Download)
