"""Helpers of the Selvian tests: configurations and keys on disk, the "Para" records."""
import os
import pathlib
import types

import Selvian

FIXTURES = pathlib.Path(__file__).parent / "fixtures"


class SwitchRecord(list):
    """setOn/setOff calls of the "Para" logger, in order ("on"/"off")."""


def para_lines(lines):
    """(method, text) of the "Para" records."""
    return [(m, t) for (n, m, t) in lines if n == "Para"]


def write_cfg(folder, text, name="config.ini", top=True):
    """Writes a configuration (str as UTF-8, bytes as they are) and names it the top file."""
    path = pathlib.Path(folder) / name
    path.write_bytes(text if isinstance(text, bytes) else text.encode("utf-8"))
    if top:
        assert Selvian.SetTopCfgFile(str(path)) == 0
    return types.SimpleNamespace(cfgfile=str(path))


def write_keys(folder):
    """A boot-loader and a system key pair, generated now, in a new 0700 folder (files 0600)."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec

    folder.mkdir(mode=0o700)
    for stem in ("bl", "sys"):
        key = ec.generate_private_key(ec.SECP256R1())
        priv = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                 serialization.NoEncryption())
        pub = key.public_key().public_bytes(serialization.Encoding.PEM,
                                            serialization.PublicFormat.SubjectPublicKeyInfo)
        for name, data in ((stem + "_priv.pem", priv), (stem + "_pub.pem", pub)):
            fd = os.open(folder / name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(fd, "wb") as f:
                f.write(data)
