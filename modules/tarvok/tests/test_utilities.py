"""trans, the number conversions, FatalError, version, TestLog and the thread log tag."""
import hashlib
import threading

import pytest

import Tarvok
from ostrel_fixture import texts


@pytest.mark.parametrize("fn, arg, want", [
    ("trans", b"\x00\xd3\x02\x2b", "b'\\x00\\xd3\\x02\\x2b'"),
    ("trans", b"", "b''"),
    ("trans", bytearray(b"\xff"), "b'\\xff'"),
    ("StringToInt", "FFFFFFFF", 4294967295),
    ("StringToInt", "0x400000", 4194304),
    ("StringToInt", " 10 ", 16),
    ("StringToInt", "-1", -1),
    ("StringToInt", "0X1f", 31),
    ("arg_auto_int", "115200", 115200),
    ("arg_auto_int", "0x1C200", 115200),
    ("arg_auto_int", "0b101", 5),
    ("arg_auto_int", "0o17", 15),
])
def test_conversions(fn, arg, want):
    assert getattr(Tarvok, fn)(arg) == want


@pytest.mark.parametrize("fn, arg, exc, text", [
    ("trans", "ab", TypeError, None),
    ("StringToInt", "100000000", ValueError, "100000000 large than int32"),
    ("StringToInt", "xyz", ValueError, None),
    ("arg_auto_int", "010", ValueError, None),
    ("arg_auto_int", 10, TypeError, None),
])
def test_conversion_errors(fn, arg, exc, text):
    with pytest.raises(exc) as info:
        getattr(Tarvok, fn)(arg)
    if text:
        assert str(info.value) == text


def test_trans_of_a_digest_has_131_characters():
    assert len(Tarvok.trans(hashlib.sha256(b"x").digest())) == 131


@pytest.mark.parametrize("result, tail", [(42, "0x2a"), (-1, "-0x1"), (0, "0x0")])
def test_fatal_error_with_result(result, tail):
    err = Tarvok.FatalError.WithResult("abc", result)
    assert type(err) is Tarvok.FatalError and isinstance(err, RuntimeError)
    assert str(err) == "abc (result was %s)" % tail and err.args == ("abc (result was %s)" % tail,)


def test_fatal_error_arguments():
    assert Tarvok.FatalError("boom").args == ("boom",)
    for bad in ((), ("a", "b")):
        with pytest.raises(TypeError):
            Tarvok.FatalError(*bad)
    with pytest.raises(TypeError):
        Tarvok.FatalError.WithResult("abc", "1")


def test_version_and_testlog(ostrel_capture):
    assert Tarvok.version(None) is None
    Tarvok.TestLog("RadivUva", 12)
    Tarvok.TestLog("RadivUva", (1, 2))
    assert ostrel_capture == [("RadivUva", "log", "1.0"), ("RadivUva", "log", " lineno: 12 "),
                              ("RadivUva", "log", " lineno: (1, 2) ")]


def test_thread_tag(ostrel_capture):
    tags = {}

    def make(key, lid):
        tags[key] = (Tarvok.TopThreadMsg("RadivUva", lid), threading.get_ident())

    make("b", 3)   # the main thread, alive while "a" is made: identifiers differ
    for key, lid in (("a", 3), ("c", 0xFFFFFFFF), ("d", None)):
        t = threading.Thread(target=make, args=(key, lid))
        t.start()
        t.join(5)
    for key, lid in (("a", 3), ("c", 4294967295), ("d", None)):
        tag, ident = tags[key]
        assert tag.strid == ", Thread%s[%d]" % (lid, ident) and tag.ModName == "RadivUva"
    assert tags["a"][0].strid != tags["b"][0].strid

    tag = tags["a"][0]
    tag.log("abc")                     # used on another thread: the creator's identifier stays
    tag.logError(msg="e")
    tag.logDebug("d")
    tag.logWarn("w")
    with pytest.raises(TypeError):
        tag.log(5)
    s = tag.strid
    assert ostrel_capture == [("RadivUva", "log", "abc" + s), ("RadivUva", "logError", "e" + s),
                              ("RadivUva", "logDebug", "d" + s), ("RadivUva", "logWarn", "w" + s)]


def test_thread_tag_unknown(ostrel_capture):
    class Bad:
        def __str__(self):
            raise ValueError("no text")

    tag = Tarvok.TopThreadMsg(ModName="RadivUva", id=Bad())
    assert tag.strid == ", Thread unknown"
    tag.log("x")
    assert texts(ostrel_capture) == ["x, Thread unknown"]
