"""Fixtures of the Download tests: the simulated target process, ports, image records."""
import types

import pytest
import serial

from download_target import TargetProcess, make_image
from ostrel_fixture import ostrel_capture, ostrel_logdir  # noqa: F401

import Download
import Halvreth

READ_TIMEOUT = 0.3


class Head:
    def __init__(self, hdlen, imagesize):
        self._len = hdlen
        self.imgbody = types.SimpleNamespace(imagesize=imagesize)

    def lenth(self):
        return self._len


class Image:
    """The part of an image record the download manager reads."""

    def __init__(self, imgtype, body, imageid, patch=b"", bodypath=None):
        self.imgtype = imgtype
        self.data = make_image(body, imageid, patch)
        self.size = len(self.data)
        self.body = body
        self.imghd = Head(272 + len(patch), len(body))
        self.bodypath = bodypath or "images/%s.bin" % imgtype
        self.total = self.size

    def GetTotalSize(self):
        return self.total


class Line:
    def __init__(self, n=0, detect=0):
        self.ModName = "Thread%d" % n
        self.detect = detect

    def GetDetectPara(self):
        if isinstance(self.detect, Exception):
            raise self.detect
        return self.detect


@pytest.fixture(scope="session")
def targets():
    with TargetProcess() as proc:
        yield proc


@pytest.fixture
def open_port():
    ports = []

    def opener(target, baud=115200, timeout=READ_TIMEOUT):
        s = serial.Serial(target.port, baudrate=baud, timeout=timeout, exclusive=True)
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


def codes():
    return Halvreth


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
