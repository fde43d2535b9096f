"""The INI dialect of a load, checked differentially against the host's configparser.

Each snippet is loaded through Selvian; a recording CfgGetOpt keeps the parser object the load
built. The same bytes are parsed independently (strict UTF-8, universal newlines, default
ConfigParser), and the two must agree on whether the read fails, on the sections, on every raw
value and on every expanded value (or both fail to expand). Some snippets also pin the value
that reaches the namespace."""
import configparser
import io

import pytest

import Halvreth
import Selvian
from selvian_helpers import FIXTURES, write_cfg

SAMPLE = (FIXTURES / "config.ini.in").read_text(encoding="utf-8").replace(
    "{PORT0}", "/dev/pts/90").replace("{PORT1}", "/dev/pts/91")

# (name, bytes or text, {namespace attribute: value} or None)
SNIPPETS = [
    ("sample", SAMPLE, {"baud": 115200, "msg_waittime": 2}),
    ("sample crlf", SAMPLE.replace("\n", "\r\n"), {"agbaud": 921600, "ports": ["/dev/pts/90", "/dev/pts/91"]}),
    ("sample lone cr", SAMPLE.replace("\n", "\r"), {"sysburnaddr": 16384, "ports": ["/dev/pts/90", "/dev/pts/91"]}),
    ("no inline comment", "[config]\nline_0_com = /dev/x ; c\nline_1_com = /dev/y # d\n",
     {"ports": ["/dev/x ; c", "/dev/y # d"]}),
    ("comments", "  # indented\n;top\n[config]\n\t; tabbed\nbaud=9600\n#x = 1\n", {"baud": 9600}),
    ("text after header", "[config] trailing\nbaud = 9600\n", {"baud": 9600}),
    ("blanks in header", "[ config ]\nbaud = 9600\n", {"baud": 115200}),
    ("case of header", "[Config]\nbaud = 9600\n", {"baud": 115200}),
    ("colon and first delimiter", "[config]\nbaud: 9600\nline_0_com = a=b:c\n", {"baud": 9600, "ports": ["a=b:c"]}),
    ("continuation", "[config]\nline_0_com = a\n  [system]\n  b\n", {"ports": ["a\n[system]\nb"]}),
    ("unicode blanks", "[config]\nbaud =\u00a09600\u3000\n", {"baud": 9600}),
    ("empty value", "[config]\nline_0_com =\nline_1_com = B\n", {"ports": ["B"]}),
    ("DEFAULT twice", "[DEFAULT]\nbaud = 9600\n[DEFAULT]\nagbaud = 921600\n[config]\n",
     {"baud": 9600, "agbaud": 921600}),
    ("DEFAULT without section", "[DEFAULT]\nbaud = 9600\n", {"baud": 115200}),
    ("percent forms", "[control]\ntrace = 1%%\nexternreset = %(trace)s/run\natreset = 5%\n",
     {"trace": "1%", "externreset": "1%/run", "atreset": ""}),
    ("deep interpolation", "[control]\n" + "".join("k%d = %%(k%d)s\n" % (i, i + 1) for i in range(12))
     + "k12 = x\nexternreset = %(k0)s\n", {"externreset": ""}),
    ("section twice", "[config]\n[config]\n", None),
    ("key first", "baud = 1\n[config]\n", None),
    ("no delimiter", "[config]\nline_0_com\n", None),
    ("key twice", "[config]\nbaud = 1\nBaud = 2\n", None),
    ("key twice in DEFAULT", "[DEFAULT]\nbaud = 1\n[DEFAULT]\nbaud = 2\n", None),
    ("bom", b"\xef\xbb\xbf[config]\n", None),
    ("latin-1", b"[config]\nline_0_com = caf\xe9\n", None),
    ("utf-8", "[config]\nline_0_com = café\n", {"ports": ["café"]}),
]


def independent(data):
    cfg = configparser.ConfigParser()
    try:
        cfg.read_file(io.TextIOWrapper(io.BytesIO(data), encoding="utf-8"))
    except Exception:
        return None
    return cfg


def dump(cfg):
    """Everything a parser holds: sections, raw values and expanded values (or the error type)."""
    out = {"sections": cfg.sections(), "defaults": dict(cfg.defaults())}
    for s in cfg.sections():
        for k in cfg.options(s):
            try:
                expanded = cfg.get(s, k)
            except Exception as e:
                expanded = type(e).__name__
            out[(s, k)] = (cfg.get(s, k, raw=True), expanded)
    return out


@pytest.mark.parametrize("name,text,expect", SNIPPETS, ids=[s[0] for s in SNIPPETS])
def test_reading_matches_configparser(name, text, expect, tmp_path, monkeypatch):
    data = text if isinstance(text, bytes) else text.encode("utf-8")
    (tmp_path / "img").mkdir()
    (tmp_path / "img" / "flex0.bin").write_bytes(b"1")
    args = write_cfg(tmp_path, data)

    seen = []
    real = Selvian.CfgGetOpt

    def recording(cfg, section, option, default, datatype):
        seen.append(cfg)
        return real(cfg, section, option, default, datatype)

    monkeypatch.setattr(Selvian, "CfgGetOpt", recording)
    result = Selvian.LoadParaToArgs(args)

    reference = independent(data)
    if reference is None:
        assert result == Halvreth.FileNotExistErr
        assert seen == []
        assert expect is None
        return
    assert result == 0
    assert seen and all(c is seen[0] for c in seen)
    assert dump(seen[0]) == dump(reference)
    for key, want in (expect or {}).items():
        if key == "ports":
            assert [l.port for l in args.lineconfig.tLineList] == want
        else:
            assert getattr(args, key) == want, key
