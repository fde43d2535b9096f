import hashlib
import os
import stat
import threading
import time
import types

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

import Dornvik
import Halvreth
import Image
import Quorvath
from blocking import bounded
from imghelp import GX, N, args, pub_from_field, pub_from_file, record, verify_head_sig, xy_le

DKB, OBM, FLX = Image.DKBIDENTIFIER, Image.OBMIDENTIFIER, Image.FLEXIDENTIFIER


class RecordingDornvik:
    """Wraps the stand-in and records ECCInit(args, name), GetPubkey(args, path) and the value
    signed; optionally sleeps between loading the key and signing with it."""

    def __init__(self, pause=0.0):
        self.n = Dornvik.n
        self.calls = []
        self.privkey = None
        self.pause = pause

    def ECCInit(self, a, name):
        self.calls.append(("ECCInit", name))
        Dornvik.ECCInit(a, name)
        key = Dornvik.privkey
        outer = self

        class Key:
            def sign(self, value, k):
                outer.calls.append(("sign", value))
                return key.sign(value, k)
        self.privkey = Key()
        time.sleep(self.pause)
        return 0

    def randrange(self, a, b):
        time.sleep(self.pause)
        return Dornvik.randrange(a, b)

    def GetPubkey(self, a, path):
        self.calls.append(("GetPubkey", path))
        return Dornvik.GetPubkey(a, path)


@pytest.fixture
def fake(monkeypatch):
    f = RecordingDornvik()
    monkeypatch.setattr(Image, "Dornvik", f)
    return f


def build(body_path, **kw):
    r = record(body_path)
    assert r.GenImgHdBuf(args(**kw)) == 0
    return r.imghd.to_bytes()


def body_of(path):
    return open(path, "rb").read()


def test_system_pair_signs_with_appkey(images, keys, fake, log):
    head = build(images["system.bin"], imgid=DKB, **keys)
    body = body_of(images["system.bin"])
    verify_head_sig(head, body, pub_from_file(keys["pubkeyfile"]))
    with pytest.raises(InvalidSignature):
        verify_head_sig(head, body, pub_from_file(keys["pubkeyfilebl"]))
    assert head[192:256] == bytes(64)
    e = int.from_bytes(hashlib.sha256(body).digest(), "little")
    assert fake.calls == [("ECCInit", "appkey"), ("sign", e)]
    sign_line = [t for t in log.texts("log") if t.startswith("GenImgHdBuf ECC Sign:")]
    assert sign_line == ["GenImgHdBuf ECC Sign:" + Image.trans(head[128:192])]
    assert len(sign_line[0]) == len("GenImgHdBuf ECC Sign:") + 259


def test_bootloader_pair_carries_the_system_key(images, keys, fake):
    head = build(images["bootloader.bin"], imgid=OBM, **keys)
    verify_head_sig(head, body_of(images["bootloader.bin"]), pub_from_file(keys["pubkeyfilebl"]))
    assert head[192:256] == xy_le(pub_from_file(keys["pubkeyfile"]))
    assert [c[0] for c in fake.calls] == ["ECCInit", "sign", "GetPubkey"]
    assert fake.calls[0] == ("ECCInit", "blkey") and fake.calls[2] == ("GetPubkey", keys["pubkeyfile"])


def test_union_files_ignore_the_pairs(images, keys, fake, tmp_path):
    union = dict(keyfile=keys["keyfile"], keyfilebl=keys["keyfilebl"], use_key_union=1,
                 privkeyfile=str(tmp_path / "none"), pubkeyfile="", privkeyfilebl="", pubkeyfilebl="")
    sys_head = build(images["system.bin"], imgid=DKB, **union)
    verify_head_sig(sys_head, body_of(images["system.bin"]), pub_from_file(keys["keyfile"]))
    bl_head = build(images["bootloader.bin"], imgid=OBM, **union)
    verify_head_sig(bl_head, body_of(images["bootloader.bin"]), pub_from_file(keys["keyfilebl"]))
    # the system key in the boot-loader head, taken from the union file, checks the system head
    verify_head_sig(sys_head, body_of(images["system.bin"]), pub_from_field(bl_head[192:256]))
    assert ("GetPubkey", keys["keyfile"]) in fake.calls


@pytest.mark.parametrize("imgid, change", [
    (DKB, dict(privkeyfile="MISSING")),
    (DKB, dict(privkeyfile="FOLDER")),
    (DKB, dict(pubkeyfile="")),
    (DKB, dict(privkeyfile=None)),
    (OBM, dict(pubkeyfilebl=None)),
    (OBM, dict(privkeyfilebl="FOLDER")),
    (DKB, dict(use_key_union=1, keyfile="MISSING")),  # the pair exists but is not looked at
    (OBM, dict(use_key_union=1, keyfilebl=None)),
    (DKB, dict(use_key_union="")),  # malformed setting: the pairs, here incomplete
    (DKB, dict(pubkeyfile="MISSING", privkeyfile="FIFO")),  # the test stops before the FIFO
    (FLX, dict(privkeyfile="FIFO", keyfile="FIFO")),
])
def test_unusable_keys_build_unsigned_heads(images, keys, fake, tmp_path, imgid, change):
    a = dict(keys)
    if change.get("use_key_union") == "":
        a["privkeyfile"] = ""
    os.mkfifo(tmp_path / "key.fifo")
    for k, v in change.items():
        a[k] = {"MISSING": str(tmp_path / "missing.pem"), "FOLDER": images["dir.bin"],
                "FIFO": str(tmp_path / "key.fifo")}.get(v, v)
    r = record(images["flex0.bin"])
    assert bounded(r.GenImgHdBuf, args(imgid=imgid, **a)) == 0
    head = r.imghd.to_bytes()
    assert head[128:256] == bytes(128) and fake.calls == []


@pytest.mark.parametrize("imgid, change, named, kind", [
    (DKB, dict(privkeyfile="FIFO"), "privkeyfile", "a FIFO"),
    (DKB, dict(pubkeyfile="DEVICE"), "pubkeyfile", "a character device"),
    (OBM, dict(privkeyfilebl="FIFO"), "privkeyfilebl", "a FIFO"),
    (OBM, dict(pubkeyfile="FIFO"), "pubkeyfile", "a FIFO"),  # the system key a boot-loader head carries
    (DKB, dict(use_key_union=1, keyfile="FIFO"), "keyfile", "a FIFO"),
    (OBM, dict(use_key_union=1, keyfile="FIFO"), "keyfile", "a FIFO"),
    (OBM, dict(use_key_union=1, keyfilebl="DEVICE"), "keyfilebl", "a character device"),
])
def test_key_that_is_no_regular_file_refuses_the_head(images, keys, fake, tmp_path, log, imgid, change, named, kind):
    """A FIFO or a device where a key would be read: the key is never loaded, the head is not
    built (the record keeps its old one) and one error line names the path: FileNotExistErr,
    never a head with a zero signature."""
    a = dict(keys)
    os.mkfifo(tmp_path / "key.fifo")
    for k, v in change.items():
        a[k] = {"FIFO": str(tmp_path / "key.fifo"), "DEVICE": "/dev/null"}.get(v, v)
    r = record(images["flex0.bin"])
    before = r.imghd
    assert bounded(r.GenImgHdBuf, args(imgid=imgid, **a)) == Halvreth.FileNotExistErr
    assert r.imghd is before and fake.calls == []
    assert log.texts("logError") == ["genimghd failed, key path: %s is %s, not a regular file" % (a[named], kind)]


def test_key_tests(keys, tmp_path):
    r = Image.ImageInfo()
    a = args(**keys)
    assert r.IsSysKeyExist(a) == 1 and r.IsBlKeyExist(args=a) == 1
    a.pubkeyfile = None
    assert r.IsSysKeyExist(a) == 0
    a.use_key_union = 1
    assert r.IsSysKeyExist(a) == 1
    a.keyfilebl = str(tmp_path)
    assert r.IsBlKeyExist(a) == 0


def test_flexible_images_run_no_key_test(images, keys, fake, monkeypatch):
    def refuse(self, a):
        raise AssertionError("key test ran")
    monkeypatch.setattr(Image.ImageInfo, "IsSysKeyExist", refuse)
    monkeypatch.setattr(Image.ImageInfo, "IsBlKeyExist", refuse)
    head = build(images["flex0.bin"], imgid=FLX, **keys)
    assert head[64:68] == FLX.to_bytes(4, "little") and head[128:192] == bytes(64)


def test_known_answer_with_a_fixed_nonce(images, keys, monkeypatch):
    monkeypatch.setattr(Dornvik, "randrange", lambda a, b: 1)
    head = build(images["system.bin"], imgid=DKB, **keys)
    d = serialization.load_pem_private_key(open(keys["privkeyfile"], "rb").read(), None).private_numbers().private_value
    e = int.from_bytes(hashlib.sha256(body_of(images["system.bin"])).digest(), "little")
    r = ec.derive_private_key(1, ec.SECP256R1()).public_key().public_numbers().x % N
    assert r == GX
    assert head[128:160] == r.to_bytes(32, "little")
    assert head[160:192] == ((e + r * d) * pow(1, -1, N) % N).to_bytes(32, "little")


def test_every_build_draws_a_new_nonce(images, keys):
    a = build(images["system.bin"], imgid=DKB, **keys)
    b = build(images["system.bin"], imgid=DKB, **keys)
    assert a[128:192] != b[128:192] and a[32:64] != b[32:64]
    assert a[64:128] == b[64:128]


def test_empty_body_is_signed(images, keys):
    head = build(images["empty.bin"], imgid=OBM, **keys)
    assert int.from_bytes(head[76:80], "little") == 0
    verify_head_sig(head, b"", pub_from_file(keys["pubkeyfilebl"]))


@pytest.mark.parametrize("imgid, extra, burnaddr", [
    (DKB, {}, 16384), (OBM, {}, 0), (FLX, {}, 0),
    (DKB, {"burnaddr": 0x10000}, 0x10000), (OBM, {"burnaddr": 0x10000}, 0x10000), (FLX, {"burnaddr": 0x10000}, 0x10000)])
def test_burn_address(images, imgid, extra, burnaddr):
    head = build(images["flex0.bin"], imgid=imgid, sysburnaddr=16384, **extra)
    assert int.from_bytes(head[68:72], "little") == burnaddr


def test_package_only_on_bootloader_heads(images):
    Quorvath.package = b"\x01\x02\x03\x04\x05"
    bl = build(images["bootloader.bin"], imgid=OBM, gpppkg=1)
    assert len(bl) == 277 and bl[272:] == Quorvath.package and bl[256:260] == b"HTPO"
    for imgid, gpppkg in [(DKB, 1), (OBM, 0), (FLX, 1)]:
        assert len(build(images["bootloader.bin"], imgid=imgid, gpppkg=gpppkg)) == 272


def test_system_head_golden_for_abc(tmp_path):
    p = tmp_path / "abc.bin"
    p.write_bytes(b"abc")
    head = build(str(p), imgid=DKB, sysburnaddr=16384, ghash=2)
    assert head[20] == 0xDD and head[68:72] == b"\x00\x40\x00\x00" and head[76:80] == b"\x03\x00\x00\x00"
    assert head[96:128].hex() == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
    assert head[32:64].hex() == "9ca3d234ff8013c1f7be31b51d57cd6b04689c64e4a14faf191dc3c85e6c7250"


@pytest.mark.parametrize("pullup, imgid, agbaud, flag, word, line", [
    (None, OBM, 1500000, 0, 0xBA98, None),
    (0, OBM, 1500000, 0, 0xBA98, None),
    (2, OBM, 0, 1, 0, "pullup_qspi 2"),
    (1, DKB, 1500000, 1, 0, "pullup_qspi 1"),  # baud word only with OBM
])
def test_agent_head(tmp_path, keys, fake, log, pullup, imgid, agbaud, flag, word, line):
    p = tmp_path / "abc.bin"
    p.write_bytes(b"abc")
    extra = {} if pullup is None else {"pullup_qspi": pullup}
    r = record(str(p))
    assert r.GenAgImgHdBuf(args(imgid=imgid, agbaud=agbaud, burnaddr=0x1000, gpppkg=1, **keys, **extra)) == 0
    head = r.imghd.to_bytes()
    assert head[24] == flag and int.from_bytes(head[22:24], "little") == word
    assert head[68:72] == bytes(4) and head[128:256] == bytes(128) and len(head) == 272 and fake.calls == []
    assert ("log", line) in log() if line else not any(t.startswith("pullup") for t in log.texts())


def test_agent_head_golden_for_abc(tmp_path):
    p = tmp_path / "abc.bin"
    p.write_bytes(b"abc")
    r = record(str(p))
    assert r.GenAgImghd(args(imgid=OBM, pullup_qspi=1, agbaud=1500000, ghash=0)) == 0
    assert r.imghd.hashih.hex() == "f26ab539c0e1d6eed13fe4ae96c3942808f590d290acecbb39468c59d95a09e4"
    assert r.genimghdflag == 0


def test_missing_or_unreadable_body(images, keys, fake, tmp_path, log):
    for path, logged in [(str(tmp_path / "none.bin"), True), (images["dir.bin"], False), ("", True)]:
        log.clear()
        r = record(path)
        old = r.imghd
        for build_fn in (r.GenImgHdBuf, r.GenAgImgHdBuf):
            assert build_fn(args(imgid=DKB, **keys)) == Halvreth.FileNotExistErr
        assert r.imghd is old and fake.calls == []
        expected = ["genimghd failed, src bin body path: %s does not exist" % path] * 2 if logged else []
        assert log.texts() == expected


KEY_BOUND = 64 << 10


def key_file(path, kind, keys):
    """A key file of the given kind at path: "empty", "truncated" (a PEM cut in its middle),
    "garbage", "at bound" (a good key padded to the bound), "over bound" (a good key padded one
    byte past it), "1 GB" (a good key at the start of a sparse 1 GB file)."""
    pem = open(keys["privkeyfile"], "rb").read()
    data = {"empty": b"", "truncated": pem[:len(pem) // 2], "garbage": b"\x8f" * 300,
            "at bound": pem.ljust(KEY_BOUND, b"\n"), "over bound": pem.ljust(KEY_BOUND + 1, b"\n")}.get(kind, pem)
    with open(path, "wb") as f:
        f.write(data)
        if kind == "1 GB":
            f.truncate(1 << 30)
    return str(path)


@pytest.mark.parametrize("imgid, field, kind", [
    (DKB, "privkeyfile", "empty"),
    (DKB, "privkeyfile", "truncated"),
    (DKB, "privkeyfile", "garbage"),
    (OBM, "privkeyfilebl", "garbage"),
    (DKB, "keyfile", "truncated"),                  # union key
    (OBM, "pubkeyfile", "garbage"),                 # the system key a boot-loader head carries
    (DKB, "privkeyfile", "over bound"),
    (DKB, "privkeyfile", "1 GB"),
    (DKB, "pubkeyfile", "1 GB"),                    # tested for the key test, refused before any read
    (OBM, "keyfilebl", "1 GB"),
    (OBM, "pubkeyfile", "over bound"),
])
def test_unusable_key_file_refuses_the_head_with_its_cause(images, keys, tmp_path, log, monkeypatch, imgid, field,
                                                           kind):
    """A key file the key package cannot use, or one larger than any key: the head is not built
    (the record keeps its former head, the package holds no key), FileCheckErr and one error line
    naming the file; an oversized file is refused by its size before the package reads it."""
    union = field in ("keyfile", "keyfilebl")
    a = dict(keys, use_key_union=1 if union else 0)
    a[field] = key_file(tmp_path / "bad.pem", kind, keys)
    r = record(images["system.bin"])
    assert r.GenImgHdBuf(args(imgid=imgid, **keys)) == 0
    before = r.imghd
    log.clear()
    reads = []
    real = Dornvik._read_regular
    monkeypatch.setattr(Dornvik, "_read_regular", lambda p: reads.append(p) or real(p))
    assert bounded(r.GenImgHdBuf, args(imgid=imgid, **a)) == Halvreth.FileCheckErr
    assert r.imghd is before
    errors = log.texts("logError")
    if kind in ("over bound", "1 GB"):
        assert errors == ["genimghd failed, key path: %s is larger than the %d bytes a key file may hold"
                          % (a[field], KEY_BOUND)]
        assert reads == []
    else:
        assert len(errors) == 1, errors
        assert errors[0].startswith("genimghd failed, key path: %s holds no usable key (ValueError: " % a[field])
        if field != "pubkeyfile":
            assert Dornvik.privkey is None  # a failed load never signs with an earlier key


def test_key_file_at_the_bound_signs(images, keys, tmp_path):
    a = dict(keys, privkeyfile=key_file(tmp_path / "padded.pem", "at bound", keys))
    head = build(images["system.bin"], imgid=DKB, **a)
    verify_head_sig(head, body_of(images["system.bin"]), pub_from_file(keys["pubkeyfile"]))


def test_key_lock_serialises_concurrent_builds(images, keys, monkeypatch):
    monkeypatch.setattr(Image, "Dornvik", RecordingDornvik(pause=0.01))
    jobs = [("system.bin", DKB, keys["pubkeyfile"]), ("bootloader.bin", OBM, keys["pubkeyfilebl"])]
    results, errors = {name: [] for name, _, _ in jobs}, []

    def worker(name, imgid):
        try:
            for _ in range(6):
                r = record(images[name])
                assert r.GenImgHdBuf(args(imgid=imgid, **keys)) == 0
                results[name].append(r.imghd.to_bytes())
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(n, i)) for n, i, _ in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for name, _, pub in jobs:
        assert len(results[name]) == 6
        for head in results[name]:
            verify_head_sig(head, body_of(images[name]), pub_from_file(pub))


def test_dornvik_stand_in(keys, tmp_path):
    a = types.SimpleNamespace(**keys)
    assert Dornvik.GetPubkey(a, keys["pubkeyfile"]) == xy_le(pub_from_file(keys["privkeyfile"]))
    assert Dornvik.GetPubkey(a, keys["keyfile"]) == xy_le(pub_from_file(keys["keyfile"]))
    for nothing in [None, "", str(tmp_path / "missing"), str(tmp_path)]:
        assert Dornvik.GetPubkey(a, nothing) is None
    junk = tmp_path / "junk.pem"
    junk.write_bytes(b"junk")
    with pytest.raises(ValueError):
        Dornvik.GetPubkey(a, str(junk))
    p256 = serialization.load_pem_private_key(open(keys["keyfile"], "rb").read(), None)
    other = ec.generate_private_key(ec.SECP384R1()).public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
    (tmp_path / "p384.pem").write_bytes(other)
    with pytest.raises(ValueError):
        Dornvik.GetPubkey(a, str(tmp_path / "p384.pem"))
    for f in ("privkeyfile", "pubkeyfile", "keyfile"):
        assert stat.S_IMODE(os.stat(keys[f]).st_mode) == 0o600
    a.use_key_union = 1
    Dornvik.ECCInit(a, "appkey")
    for k in (0, N):
        with pytest.raises(ValueError):
            Dornvik.privkey.sign(1, k)
    assert "PRIVATE" not in repr(Dornvik.privkey) and str(p256.private_numbers().private_value) not in repr(Dornvik.privkey)
    ks = {Dornvik.randrange(1, N) for _ in range(50)}
    assert len(ks) == 50 and all(1 <= k < N for k in ks)
    # C source of the verification key: X || Y little-endian
    out = tmp_path / "src" / "VerifyKeyFile.c"
    assert Dornvik.GenKeyCSrcFile(types.SimpleNamespace(input=keys["pubkeyfile"], output=str(out))) == 0
    text = out.read_text()
    xy = bytes(int(tok, 16) for tok in text.split("{")[1].split("}")[0].replace(",", " ").split())
    assert xy == xy_le(pub_from_file(keys["pubkeyfile"])) and "PRIVATE" not in text


def test_no_public_key_leaves_the_field_zero(images, keys, monkeypatch):
    fake = RecordingDornvik()
    fake.GetPubkey = lambda a, path: None
    monkeypatch.setattr(Image, "Dornvik", fake)
    head = build(images["bootloader.bin"], imgid=OBM, **keys)
    assert head[192:256] == bytes(64)
    verify_head_sig(head, body_of(images["bootloader.bin"]), pub_from_file(keys["pubkeyfilebl"]))
