import glob
import hashlib
import os
import random

import pytest

import Image
import Quorvath
from imghelp import FRESH, FRESH_SHA, OPTH


def test_fresh_head_is_the_golden_bytes():
    h = Image.ImageHead()
    assert h.to_bytes() == FRESH
    assert h.lenth() == 272
    assert hashlib.sha256(FRESH).hexdigest() == FRESH_SHA
    h.UpdateHashIH(0)
    assert h.hashih.hex() == FRESH_SHA
    assert h.gpppkg is None
    # every part serialises on its own as well
    assert h.verinfo.to_bytes() == FRESH[0:16] and h.verinfo.lenth() == 16
    assert h.ctlinfo.to_bytes() == FRESH[20:24]
    assert h.imgbody.to_bytes() == FRESH[64:256] and h.imgbody.lenth() == 192
    assert h.reservearea.to_bytes() == bytes(16) and h.reservearea.lenth() == 16


@pytest.mark.parametrize("area_id, size, length", [
    (Image.WTPRESERVEDAREAID, 5, 277), (0x12345678, 5, 272), (Image.WTPRESERVEDAREAID, 0, 272), (0, 0, 272)])
def test_package_mark_decides_the_length(area_id, size, length):
    h = Image.ImageHead()
    h.reservearea.ReservedAreaId = area_id
    h.reservearea.ReservedAreaSize = size
    h.gpppkg = b"\x01\x02\x03\x04\x05"
    out = h.to_bytes()
    assert len(out) == h.lenth() == length
    assert out[256:260] == area_id.to_bytes(4, "little")
    if length == 277:
        assert out[272:] == b"\x01\x02\x03\x04\x05"


@pytest.mark.parametrize("path, value, error", [
    ("ctlinfo.hashtype", 256, OverflowError),
    ("ctlinfo.baudratectrl", 0x10000, OverflowError),
    ("imgnum", 2 ** 32, OverflowError),
    ("imgnum", -1, OverflowError),
    ("imgnum", "1", TypeError),
    ("imgnum", 1.0, TypeError),
    ("reservearea.Reserved0_1", 2 ** 64, OverflowError),
    ("reserved0.byte3", 256, OverflowError),       # the flag word passes 32 bits
    ("reserved0.byte0_bit7_2", -1, OverflowError),  # the flag word goes negative
    ("imgbody.hashv", "text", TypeError),
    ("imgbody.pubkey", None, TypeError),
])
def test_fields_are_checked_when_serialised(path, value, error):
    h = Image.ImageHead()
    *owner, name = path.split(".")
    obj = h
    for o in owner:
        obj = getattr(obj, o)
    setattr(obj, name, value)
    with pytest.raises(error):
        h.to_bytes()
    with pytest.raises(error):
        h.lenth()


def test_marked_package_without_bytes_is_a_type_error():
    h = Image.ImageHead()
    h.reservearea.ReservedAreaId = Image.WTPRESERVEDAREAID
    h.reservearea.ReservedAreaSize = 3
    with pytest.raises(TypeError):
        h.to_bytes()
    h.gpppkg = bytearray(b"abc")  # any buffer will do
    assert h.to_bytes()[272:] == b"abc"


def test_byte_fields_are_written_at_their_own_length():
    h = Image.ImageHead()
    h.imgbody.SetHashValue(memoryview(b"\xAA" * 4))
    h.imgbody.SetSign(b"")
    h.hashih = bytearray(b"\x01" * 33)
    out = h.to_bytes()
    assert len(out) == h.lenth() == 272 - 28 - 64 + 1
    assert out[32:65] == b"\x01" * 33 and out[65 + 32:65 + 36] == b"\xAA" * 4  # body at 65, hashv after 16 + 16


def test_flag_word():
    h = Image.ImageHead()
    h.from_bytes(FRESH[:24] + bytes.fromhex("79563412") + FRESH[28:])
    r = h.reserved0
    assert (r.byte0_bit0_pullup_qspi, r.byte0_bit7_2, r.byte1, r.byte2, r.byte3) == (1, 0x3C, 0x56, 0x34, 0x12)
    assert r.reserved0 == 0x12345679 and r.byte0 == 0  # byte0 waits for the next to_bytes
    assert r.to_bytes() == bytes.fromhex("79563412") and r.byte0 == 0x79
    r.set_pullup_qspi(2)
    assert r.to_bytes() == bytes.fromhex("78563412")
    r.set_pullup_qspi(3)
    assert r.byte0_bit0_pullup_qspi == 1
    r.byte0_bit7_2 = 128  # parts are added, not masked: carries into byte1
    assert r.to_bytes() == bytes.fromhex("01573412")


@pytest.mark.parametrize("start,stop,field,value", [
    (264, 272, lambda h: h.reservearea.Reserved0_1, 0x0807060504030201),   # 64-bit word
    (80, 96, lambda h: h.imgbody.reserve0_3, bytes(range(1, 17))),         # body bytes
])
def test_reserved_fields_are_read_and_kept(start, stop, field, value):
    data = bytearray(FRESH)
    data[start:stop] = bytes(range(1, stop - start + 1))
    h = Image.ImageHead()
    h.from_bytes(bytes(data))
    assert field(h) == value
    assert h.to_bytes() == bytes(data)


def test_random_heads_without_package_survive_parse_and_serialise():
    rnd = random.Random(11)
    for i in range(300):
        data = bytearray(rnd.randbytes(272))
        if i % 3 == 0:
            data[256:264] = OPTH + bytes(4)  # the id alone marks nothing
        elif data[256:260] == OPTH:
            data[256] ^= 1
        h = Image.ImageHead()
        h.from_bytes(bytes(data))
        assert h.to_bytes() == bytes(data)


def test_partial_parse_keeps_what_was_read():
    data = bytearray(FRESH)
    data[16:20] = (7).to_bytes(4, "little")
    data[96:100] = b"\x11\x22\x33\x44"
    h = Image.ImageHead()
    with pytest.raises(IndexError):
        h.from_bytes(bytes(data[:100]))
    assert h.imgnum == 7
    assert h.imgbody.hashv == b"\x11\x22\x33\x44"
    assert h.imgbody.ecdsasign == b"" and h.imgbody.pubkey == b""
    assert h.reservearea.ReservedAreaId == 0 and h.gpppkg is None
    # a part parsed alone behaves the same way
    v = Image.VersionInfo()
    with pytest.raises(IndexError):
        v.from_bytes(b"\x05\x00\x00\x00\x06\x00")
    assert v.version == 5 and v.identifier == Image.TIMIDENTIFIER


def test_package_shorter_than_declared_is_refused():
    data = FRESH[:256] + OPTH + (10).to_bytes(4, "little") + bytes(8) + b"\x01\x02\x03\x04"
    assert len(data) == 276
    h = Image.ImageHead()
    with pytest.raises(IndexError):
        h.from_bytes(data)
    assert h.reservearea.ReservedAreaSize == 10 and h.gpppkg is None


def test_package_head_parses_whole():
    h = Image.ImageHead()
    Quorvath.package = b"\x01\x02\x03\x04\x05"
    h.UpdateGpp()
    h.UpdateHashIH(0)
    data = h.to_bytes()
    assert len(data) == 277 and data[256:264] == OPTH + b"\x05\x00\x00\x00"
    assert h.hashih.hex() == "9b1e9e1b3967a706fea56408eafd93637f2c04a237013a8f643bd7cff9b9727f"
    g = Image.ImageHead()
    g.from_bytes(data + b"trailing bytes are ignored")
    assert g.gpppkg == b"\x01\x02\x03\x04\x05" and g.to_bytes() == data


def test_small_functions():
    assert Image.getint32(bytes.fromhex("0000010405")) == 0x04010000
    assert Image.getint32(bytes.fromhex("01020304")) == 67305985
    assert Image.ImageInfo().getint32(b"\x01\x02\x03\x04") == 67305985
    with pytest.raises(IndexError):
        Image.getint32(b"\x01\x02\x03")
    assert Image.GetImgName("dir/sys.bin") == "dir/sys.img"
    assert Image.GetImgName("dir/sys") == "dir/sys.img"
    assert Image.GetImgName("dir/.hidden") == "dir/.hidden.img"
    assert Image.GetImgPath("a.img") == "a.bin"
    t = Image.trans(bytes(32))
    assert len(t) == 131 and t == "b'" + "\\x00" * 32 + "'"
    assert Image.trans(b"") == "b''" and Image.trans(b"\x01\xab") == "b'\\x01\\xab'"


@pytest.mark.parametrize("baud, word, error_line", [
    (115200, 0x8480, False), (921600, 0xA400, False), (1500000, 0xBA98, False), (3200000, 0xFD00, False),
    (4000000, 0x9C40, True), (3276800, 0x8000, True), (99, 0x8000, False)])
def test_set_baud(log, baud, word, error_line):
    h = Image.ImageHead()
    h.SetBaud(baud)
    assert h.ctlinfo.baudratectrl == word
    expected = [("log", "SetBaud %d" % baud)]
    if error_line:
        expected.append(("logError", "SetBaud agbaud %d large than 3200000" % baud))
    assert log() == expected


def test_set_baud_zero_and_get_baud(log):
    h = Image.ImageHead()
    h.ctlinfo.baudratectrl = 5
    h.SetBaud(agbaud=0)
    assert h.ctlinfo.baudratectrl == 0 and log() == []
    h.SetBaud(1500000)
    log.clear()
    assert h.GetBaud() == 0xBA98 == 47768
    assert log() == [("log", "GetBaudCtrl 0xba98")]


def test_update_hash_ih():
    for sel, code in [(1, 0xAA), (2, 0xDD), (0, 0xEE), (3, 0xEE), (-1, 0xEE)]:
        h = Image.ImageHead()
        h.imgbody.imagesize = 12345
        h.UpdateHashIH(hashtype=sel)
        out = h.to_bytes()
        assert out[20] == code
        assert hashlib.sha256(out[:32] + bytes(32) + out[64:]).digest() == h.hashih
        first = h.hashih
        h.UpdateHashIH(sel)
        assert h.hashih == first
    h = Image.ImageHead()
    h.imgnum = -1
    with pytest.raises(OverflowError):
        h.UpdateHashIH(2)
    assert h.hashih == bytes(32) and h.ctlinfo.hashtype == 0xDD


def test_update_gpp(log, capsys):
    Quorvath.package = bytes(range(256)) * 3 + bytes(232)
    h = Image.ImageHead()
    h.UpdateGpp()
    assert (h.reservearea.ReservedAreaId, h.reservearea.ReservedAreaSize) == (0x4F505448, 1000)
    assert log() == [("log", "UpdateGpp size 1000")]
    assert h.lenth() == 1272
    h.UpdateHashIH(0)
    out = h.to_bytes()
    assert len(out) == 1272 and hashlib.sha256(out[:32] + bytes(32) + out[64:]).digest() == h.hashih

    log.clear()
    Quorvath.package = b""
    e = Image.ImageHead()
    e.UpdateGpp()
    assert capsys.readouterr().out == "UpdateGpp: no general package info\n"
    assert e.gpppkg == b"" and e.reservearea.ReservedAreaSize == 0 and e.lenth() == 272 and log() == []

    Quorvath.package = None
    with pytest.raises(TypeError):
        e.UpdateGpp()
    assert e.gpppkg is None and e.reservearea.ReservedAreaId == 0


def test_fuzz_seeds_and_random_bytes_parse_safely():
    seed_dir = os.environ.get("ZENTOR_IMAGE_FUZZ_SEEDS",
                                os.path.join(os.path.dirname(__file__), "..", "fuzz", "seeds", "head"))
    inputs = [open(p, "rb").read() for p in sorted(glob.glob(os.path.join(seed_dir, "*")))]
    assert inputs, "fuzz seeds missing"
    rnd = random.Random(5)
    inputs += [rnd.randbytes(rnd.randrange(0, 400)) for _ in range(500)]
    for data in inputs:
        h = Image.ImageHead()
        try:
            h.from_bytes(data)
        except IndexError:
            continue
        out = h.to_bytes()
        assert data.startswith(out)
