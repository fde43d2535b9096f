"""ECC key package (stand-in for the maker's module): key loading, signing and key generation.

Built on python3-cryptography. Nothing runs at import.

Choices shared with the Image module, Tarvok's key commands and the simulated target:
- curve NIST P-256; `n` is its order;
- a private key file is unencrypted PEM PKCS#8 ("-----BEGIN PRIVATE KEY-----"); a public key file
  is PEM SubjectPublicKeyInfo; a union key file is the private-key PEM (the public key is derived);
- `ECCInit(args, "appkey")` loads `args.keyfile` when `args.use_key_union == 1`, else
  `args.privkeyfile`; "blkey" loads `keyfilebl` or `privkeyfilebl`;
- a public key travels as X || Y, each coordinate 32 bytes little-endian (the byte order of the
  signature's r and s);
- `privkey.sign(value, k)` is ECDSA over the integer `value` with the nonce `k`:
  r = x(kG) mod n, s = k^-1 (value + r d) mod n;
- nonces come from the OS CSPRNG (`randrange`); a predictable nonce would disclose the key.

Key material never reaches a log, an exception text or a repr. Generated key files are written
mode 0600 (folders created 0700) through a temporary file and a rename.
"""
import errno
import os
import secrets
import stat
import tempfile

from cryptography.exceptions import UnsupportedAlgorithm
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

n = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551

# The key of the last ECCInit; None before, and while a load is in progress or has failed.
privkey = None

_KEY_NAMES = {
    "appkey": ("keyfile", "privkeyfile"),
    "blkey": ("keyfilebl", "privkeyfilebl"),
}


class Signature:
    """An ECDSA signature: the integers r and s."""

    __slots__ = ("r", "s")

    def __init__(self, r, s):
        self.r = r
        self.s = s

    def __repr__(self):
        return "Signature(r=0x%064x, s=0x%064x)" % (self.r, self.s)


class PrivateKey:
    """A loaded P-256 signing key."""

    __slots__ = ("_key", "_d")

    def __init__(self, key):
        if not isinstance(key, ec.EllipticCurvePrivateKey) or not isinstance(key.curve, ec.SECP256R1):
            raise ValueError("not a P-256 private key")
        self._key = key
        self._d = key.private_numbers().private_value

    def __repr__(self):
        return "<Dornvik.PrivateKey P-256>"

    def sign(self, value, k):
        """ECDSA signature of the integer `value` with nonce `k` (1 <= k < n)."""
        if not isinstance(value, int) or not isinstance(k, int):
            raise TypeError("value and k must be integers")
        if not 1 <= k < n:
            raise ValueError("nonce out of range")
        r = ec.derive_private_key(k, ec.SECP256R1()).public_key().public_numbers().x % n
        if r == 0:
            raise ValueError("nonce gives r = 0")
        s = pow(k, -1, n) * (value + r * self._d) % n
        if s == 0:
            raise ValueError("nonce gives s = 0")
        return Signature(r, s)

    def public_bytes(self):
        return _xy_le(self._key.public_key())


def _xy_le(public_key):
    nums = public_key.public_numbers()
    return nums.x.to_bytes(32, "little") + nums.y.to_bytes(32, "little")


def _read_regular(path):
    """The bytes of a regular file. The open never blocks: a FIFO, a device or a folder raises
    OSError (EINVAL) instead of hanging the caller or never ending."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(errno.EINVAL, "not a regular file", path)
        os.set_blocking(fd, True)
        with os.fdopen(fd, "rb") as f:
            fd = -1
            return f.read()
    finally:
        if fd >= 0:
            os.close(fd)



def _load_private(path):
    try:
        key = serialization.load_pem_private_key(_read_regular(path), password=None)
    except (ValueError, TypeError, UnsupportedAlgorithm):
        # the library's text could quote the file; keep only the path
        raise ValueError("%s: not an unencrypted PEM P-256 private key" % (path,)) from None
    return PrivateKey(key)


def _load_public(path):
    """The public key in a public-key PEM, or derived from a private-key (union) PEM."""
    data = _read_regular(path)
    try:
        key = serialization.load_pem_public_key(data)
    except (ValueError, TypeError, UnsupportedAlgorithm):
        try:
            key = serialization.load_pem_private_key(data, password=None).public_key()
        except (ValueError, TypeError, UnsupportedAlgorithm):
            raise ValueError("%s: holds no P-256 key" % (path,)) from None
    if not isinstance(key, ec.EllipticCurvePublicKey) or not isinstance(key.curve, ec.SECP256R1):
        raise ValueError("%s: holds no P-256 key" % (path,))
    return key


def ECCInit(args, name):
    """Loads the signing key `name` ("appkey" or "blkey") from the files `args` names.

    `privkey` is None during the load and stays None when it fails (the error is raised), so a
    failed load never signs with an earlier key."""
    global privkey
    privkey = None
    try:
        union_attr, pair_attr = _KEY_NAMES[name]
    except KeyError:
        raise ValueError("unknown key name %r" % (name,)) from None
    path = getattr(args, union_attr) if args.use_key_union == 1 else getattr(args, pair_attr)
    privkey = _load_private(path)
    return 0


def randrange(a, b):
    """A uniformly random integer a <= k < b from the OS CSPRNG."""
    return a + secrets.randbelow(b - a)


def GetPubkey(args, path):
    """X || Y (32 bytes each, little-endian) of the key in `path`; None when there is no file
    (None, "", a missing path or a folder). A file that holds no P-256 key raises ValueError."""
    if path is None or path == "" or not os.path.exists(path) or os.path.isdir(path):
        return None
    return _xy_le(_load_public(path))


def _write_private_file(path, data, mode=0o600):
    """Writes data to path through a temporary file in the same folder and a rename; a missing
    folder is created 0700."""
    path = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, mode=0o700, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(path) + ".", suffix=".tmp")
    try:
        os.fchmod(fd, mode)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def _new_key():
    return ec.generate_private_key(ec.SECP256R1())


def _private_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def _public_pem(key):
    return key.public_key().public_bytes(serialization.Encoding.PEM,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)


def GenKeyUnion(keyfile):
    """Writes a new union key file (the private-key PEM). Returns 0."""
    _write_private_file(keyfile, _private_pem(_new_key()))
    return 0


def GenKeyPair(privkeyfile, pubkeyfile):
    """Writes a new private-key file and its public-key file. Returns 0."""
    key = _new_key()
    _write_private_file(privkeyfile, _private_pem(key))
    _write_private_file(pubkeyfile, _public_pem(key))
    return 0


def GenKeyCSrcFile(args):
    """Writes `args.output`, a C source holding the verification key of the key file
    `args.input` (a public-key, private-key or union PEM): X || Y, 32 bytes each,
    little-endian, as the image heads carry it. Only the public key is written. Returns 0."""
    xy = _xy_le(_load_public(args.input))
    rows = []
    for i in range(0, 64, 8):
        rows.append("    " + ", ".join("0x%02x" % b for b in xy[i:i + 8]) + ",")
    text = ("/* Image verification key: NIST P-256 public key, X then Y, */\n"
            "/* 32 bytes each, little-endian. */\n"
            "const unsigned char VerifyKey[64] = {\n" + "\n".join(rows) + "\n};\n")
    _write_private_file(args.output, text.encode("ascii"), mode=0o644)
    return 0
