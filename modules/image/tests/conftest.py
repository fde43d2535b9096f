import os
import stat
import sys

import pytest

# "Image" is a generic module name: the built modules' folder goes first on sys.path.
_pymod = os.path.join(os.environ.get("ZENTOR_BUILD_DIR", ""), "pymodules")
if os.path.isdir(_pymod):
    sys.path[:] = [_pymod] + [p for p in sys.path if os.path.abspath(p or ".") != os.path.abspath(_pymod)]

from ostrel_fixture import ostrel_capture, ostrel_logdir  # noqa: E402,F401

import Dornvik  # noqa: E402
import Image  # noqa: E402
import Quorvath  # noqa: E402

from imghelp import image_lines, make_images  # noqa: E402

Image.tLogMgr.AddMod("Image")  # the host (Tarvok) registers the name at its import


@pytest.fixture
def log(ostrel_capture):
    """Lines logged under "Image" as (method, text); the capture list itself stays live."""
    class View:
        def __call__(self, method=None):
            return [(m, t) for (m, t) in image_lines(ostrel_capture) if method is None or m == method]

        def texts(self, method=None):
            return [t for (_, t) in self(method)]

        def clear(self):
            ostrel_capture.clear()
    return View()


@pytest.fixture
def images(tmp_path):
    """The body files of imghelp.make_images in the test's folder."""
    return make_images(tmp_path)


@pytest.fixture(autouse=True)
def _restore_outside(monkeypatch):
    """Tests swap Image.Dornvik and Quorvath.package; put them back afterwards."""
    monkeypatch.setattr(Image, "Dornvik", Image.Dornvik)
    monkeypatch.setattr(Image, "Quorvath", Image.Quorvath)
    monkeypatch.setattr(Quorvath, "package", b"")
    yield


@pytest.fixture(scope="session")
def keys(tmp_path_factory):
    """Keys generated at test time in a 0700 folder (files 0600): a boot-loader pair, a system
    pair and two union files."""
    d = tmp_path_factory.mktemp("k") / "keys"
    k = {
        "privkeyfile": str(d / "sys_priv.pem"), "pubkeyfile": str(d / "sys_pub.pem"),
        "privkeyfilebl": str(d / "bl_priv.pem"), "pubkeyfilebl": str(d / "bl_pub.pem"),
        "keyfile": str(d / "sys_union.pem"), "keyfilebl": str(d / "bl_union.pem"),
    }
    assert Dornvik.GenKeyPair(k["privkeyfile"], k["pubkeyfile"]) == 0
    assert Dornvik.GenKeyPair(k["privkeyfilebl"], k["pubkeyfilebl"]) == 0
    assert Dornvik.GenKeyUnion(k["keyfile"]) == 0
    assert Dornvik.GenKeyUnion(k["keyfilebl"]) == 0
    assert stat.S_IMODE(os.stat(d).st_mode) == 0o700
    return k
