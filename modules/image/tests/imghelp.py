"""Helpers shared by the Image tests: golden bytes, args, fixtures on disk, signature checks."""
import hashlib
import random
import types

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, utils

import Image

N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
GX = 0x6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296

FRESH = (bytes.fromhex("01000010" "484d4954" "07051820" "00000000" "01000000" "ee000000")
         + bytes(40)
         + bytes.fromhex("494d424f" "00000000" "00000104" "00000000")
         + bytes(176 + 16))
FRESH_SHA = "c1ed717a4a0a36e43459e0a60b4b3cbc1eee58294e422cf4653edf2d1f68c377"
OPTH = bytes.fromhex("4854504f")

IMAGE_SIZES = {"agentboot.bin": 3000, "bootloader.bin": 70000, "system.bin": 200000,
               "flex0.bin": 1000, "empty.bin": 0}


def image_lines(captured):
    return [(m, t) for (n, m, t) in captured if n == "Image"]


def args(**kw):
    """A parameter namespace with the fields the head builders read (no burnaddr, genhead or
    pullup_qspi unless given)."""
    base = dict(imgid=Image.OBMIDENTIFIER, use_key_union=0, keyfile="", keyfilebl="",
                privkeyfile="", pubkeyfile="", privkeyfilebl="", pubkeyfilebl="",
                gpppkg=0, ghash=0, sysburnaddr=0, agbaud=0, headpath="", bodypath="")
    base.update(kw)
    return types.SimpleNamespace(**base)


def make_images(folder, seed=7):
    """The seeded images and a folder named dir.bin; returns {name: path}."""
    out = {}
    for i, (name, size) in enumerate(sorted(IMAGE_SIZES.items())):
        p = folder / name
        p.write_bytes(random.Random(seed + i).randbytes(size))
        out[name] = str(p)
    (folder / "dir.bin").mkdir()
    out["dir.bin"] = str(folder / "dir.bin")
    return out


def record(bodypath, headpath=""):
    info = Image.ImageInfo()
    info.bodypath = bodypath
    info.headpath = headpath
    return info


def head_hash_ok(head):
    """hashih recomputed with bytes 32-63 zeroed, package included."""
    return hashlib.sha256(head[:32] + bytes(32) + head[64:]).digest() == head[32:64]


def pub_from_field(f):
    """A public key from a 64-byte X||Y little-endian field."""
    return ec.EllipticCurvePublicNumbers(int.from_bytes(f[:32], "little"),
                                         int.from_bytes(f[32:], "little"), ec.SECP256R1()).public_key()


def pub_from_file(path):
    data = open(path, "rb").read()
    try:
        return serialization.load_pem_public_key(data)
    except ValueError:
        return serialization.load_pem_private_key(data, password=None).public_key()


def xy_le(pub):
    n = pub.public_numbers()
    return n.x.to_bytes(32, "little") + n.y.to_bytes(32, "little")


def verify_head_sig(head, body, pub):
    """Independent check of a head's signature; raises InvalidSignature."""
    hv = head[96:128]
    assert hv == hashlib.sha256(body).digest()
    r = int.from_bytes(head[128:160], "little")
    s = int.from_bytes(head[160:192], "little")
    pub.verify(utils.encode_dss_signature(r, s), hv[::-1], ec.ECDSA(utils.Prehashed(hashes.SHA256())))
