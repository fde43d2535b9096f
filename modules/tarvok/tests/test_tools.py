"""Tool commands: keys, key source, head files, eFuse files, port listing and search, do_init."""
import fcntl
import hashlib
import os
import stat
import sys
import types

import pytest
import serial
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, utils

import Dornvik
import Halvreth
import Image
import Pyrnask
import Selvian
import Tarvok
import Veskor
from ostrel_fixture import texts
from pin_serial import PinSerial
from simline import PtyLine
from tarvok_helpers import FakeLine, ns, write_config


class FakeKeys:
    def __init__(self, ret=0):
        self.calls, self.ret = [], ret

    def GenKeyUnion(self, *a):
        self.calls.append(("union",) + a)
        return self.ret

    def GenKeyPair(self, *a):
        self.calls.append(("pair",) + a)
        return self.ret

    def GenKeyCSrcFile(self, args):
        self.calls.append(("csrc", args))
        return self.ret


class NoPairPaths:
    """A namespace whose key-pair paths must not be read."""
    use_key_union = 1
    gkeyfile = "u.pem"

    def __getattr__(self, name):
        raise AssertionError("read " + name)


@pytest.mark.parametrize("union, call", [
    (1, ("union", "u.pem")), (True, ("union", "u.pem")),
    (0, ("pair", "priv.pem", "pub.pem")), ("", ("pair", "priv.pem", "pub.pem"))])
def test_genkey_dispatch(monkeypatch, tmp_path, union, call):
    fake = FakeKeys(ret=Halvreth.FileCheckErr)
    monkeypatch.setattr(Tarvok, "Dornvik", fake)
    (tmp_path / "key.pem").write_text("key")
    args = ns(use_key_union=union, gkeyfile="u.pem", gprivkeyfile="priv.pem", gpubkeyfile="pub.pem",
              input=str(tmp_path / "key.pem"))
    assert Tarvok.genkey(args) == Halvreth.FileCheckErr
    assert fake.calls == [call]
    fake.calls.clear()
    assert Tarvok.genkey(NoPairPaths()) == Halvreth.FileCheckErr and fake.calls == [("union", "u.pem")]
    assert Tarvok.genkeycsrc(args) == Halvreth.FileCheckErr and fake.calls[-1] == ("csrc", args)


@pytest.mark.parametrize("tool, field", [("genkeycsrc", "input"), ("efusegen", "xsdfile"), ("efusegen", "xmlfile"),
                                         ("cfgtoxml", "xsdfile")])
@pytest.mark.parametrize("kind", ["fifo", "folder", "missing", "nul"])
def test_tool_inputs_must_be_regular_files(tmp_path, monkeypatch, ostrel_capture, tool, field, kind):
    """Refused before the outside module sees the namespace: a FIFO would block it for ever."""
    calls = []
    monkeypatch.setattr(Tarvok, "Dornvik", ns(GenKeyCSrcFile=lambda a: calls.append(a)))
    monkeypatch.setattr(Tarvok, "EFuseGen", ns(Generate=lambda a: calls.append(a), CfgToXml=lambda a: calls.append(a)))
    for name in ("key.pem", "e.xsd", "e.xml"):
        (tmp_path / name).write_text("x")
    os.mkfifo(tmp_path / "fifo")
    bad = {"fifo": str(tmp_path / "fifo"), "folder": str(tmp_path), "missing": str(tmp_path / "none"),
           "nul": "a\0b"}[kind]
    args = ns(input=str(tmp_path / "key.pem"), output=str(tmp_path / "k.c"), xsdfile=str(tmp_path / "e.xsd"),
              xmlfile=str(tmp_path / "e.xml"), outfile=str(tmp_path / "e.bin"))
    setattr(args, field, bad)
    assert getattr(Tarvok, tool)(args) == Halvreth.FileNotExistErr
    assert calls == []
    assert texts(ostrel_capture, "RadivUva", "logError") == ["%s: %s %s is not a readable regular file" % (tool, field, bad)]


def verify_head(head, body, pub):
    hv = head[96:128]
    assert hv == hashlib.sha256(body).digest()
    r = int.from_bytes(head[128:160], "little")
    s = int.from_bytes(head[160:192], "little")
    pub.verify(utils.encode_dss_signature(r, s), hv[::-1], ec.ECDSA(utils.Prehashed(hashes.SHA256())))


def test_generated_keys_are_private_and_sign_with_image(tmp_path, monkeypatch):
    monkeypatch.setattr(os, "umask", os.umask)  # restored umask after the test
    old = os.umask(0o022)
    try:
        d = tmp_path / "new" / "keys"
        args = ns(use_key_union=0, gprivkeyfile=str(d / "priv.pem"), gpubkeyfile=str(d / "pub.pem"))
        assert Tarvok.genkey(args) == 0
        assert Tarvok.genkey(ns(use_key_union=1, gkeyfile=str(d / "union.pem"))) == 0
    finally:
        os.umask(old)
    assert stat.S_IMODE(d.stat().st_mode) == 0o700
    for name in ("priv.pem", "union.pem"):
        assert stat.S_IMODE((d / name).stat().st_mode) == 0o600
        assert (d / name).read_bytes().startswith(b"-----BEGIN PRIVATE KEY-----")
    pub = serialization.load_pem_public_key((d / "pub.pem").read_bytes())
    body = tmp_path / "system.bin"
    body.write_bytes(os.urandom(1000))
    rec = Image.ImageInfo()
    rec.bodypath = str(body)
    hd_args = ns(imgid=Image.DKBIDENTIFIER, use_key_union=0, keyfile="", keyfilebl="", privkeyfile=args.gprivkeyfile,
                 pubkeyfile=args.gpubkeyfile, privkeyfilebl="", pubkeyfilebl="", gpppkg=0, ghash=0, sysburnaddr=0,
                 agbaud=0, headpath="", bodypath="")
    assert rec.GenImgHdBuf(hd_args) == 0
    verify_head(rec.imghd.to_bytes(), body.read_bytes(), pub)

    # the C source holds exactly the public point, X then Y little-endian
    out = tmp_path / "VerifyKey.c"
    assert Tarvok.genkeycsrc(ns(input=str(d / "priv.pem"), output=str(out))) == 0
    text = out.read_text()
    xy = bytes(int(t, 16) for t in text.split("{")[1].split("}")[0].replace(",", " ").split())
    n = pub.public_numbers()
    assert xy == n.x.to_bytes(32, "little") + n.y.to_bytes(32, "little") and "PRIVATE" not in text


def test_key_source_byte_order_vector(tmp_path):
    key = ec.derive_private_key(1, ec.SECP256R1())   # public point = the generator
    pem = tmp_path / "g.pem"
    pem.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
    out = tmp_path / "g.c"
    assert Tarvok.genkeycsrc(ns(input=str(pem), output=str(out))) == 0
    xy = bytes(int(t, 16) for t in out.read_text().split("{")[1].split("}")[0].replace(",", " ").split())
    assert xy[:8] == bytes([0x96, 0xc2, 0x98, 0xd8, 0x45, 0x39, 0xa1, 0xf4])
    assert xy[32:40] == bytes([0xf5, 0x51, 0xbf, 0x37, 0x68, 0x40, 0xb6, 0xcb])


def test_key_files_replace_atomically(tmp_path, monkeypatch):
    d = tmp_path / "k"
    d.mkdir()
    victim = tmp_path / "victim"
    victim.write_text("keep")
    os.symlink(victim, d / "union.pem")
    assert Tarvok.genkey(ns(use_key_union=1, gkeyfile=str(d / "union.pem"))) == 0
    assert victim.read_text() == "keep" and not (d / "union.pem").is_symlink()
    first = (d / "union.pem").read_bytes()

    def broken_fsync(fd):
        raise OSError(5, "I/O error")

    monkeypatch.setattr(Dornvik.os, "fsync", broken_fsync)
    assert Tarvok.genkey(ns(use_key_union=1, gkeyfile=str(d / "union.pem"))) == Halvreth.FileNotExistErr
    assert (d / "union.pem").read_bytes() == first and sorted(os.listdir(d)) == ["union.pem"]


def test_genimghd(tmp_path, ostrel_capture, monkeypatch):
    write_config(tmp_path / "line", flex=[(0, True)])
    assert Tarvok.LoadParaToArgs(ns()) == 0
    Tarvok.InitLoadImgInfo(Tarvok.tProductLine.args)
    args = Tarvok.GetCopyFromPLArgs()

    args.imgtype = "agentboot"
    held = []
    real = Image.ImageInfo.GenImghdForce

    def spy(self, a):
        held.append(Tarvok.tProductLine.tImageLock.locked())
        return real(self, a)

    monkeypatch.setattr(Image.ImageInfo, "GenImghdForce", spy)
    assert Tarvok.genimghd(args) == 0
    assert args.imgid == Image.OBMIDENTIFIER and held == [True]
    assert not Tarvok.tProductLine.tImageLock.locked()
    head = tmp_path / "line" / "img" / "agentboot_head.bin"
    assert len(head.read_bytes()) == 272

    args.imgtype = "flexfile0"
    before = sorted(os.listdir(tmp_path / "line" / "img"))
    assert Tarvok.genimghd(args) == 0 and sorted(os.listdir(tmp_path / "line" / "img")) == before

    ostrel_capture.clear()
    args.imgtype = "nosuch"
    assert Tarvok.genimghd(args) == Halvreth.UnknownImageError
    assert [(m, t) for (n, m, t) in ostrel_capture if n == "RadivUva"] == [
        ("logDebug", "genimghd nosuch"), ("logError", "genimghd: GetGLImgInfoByType fail, args.imgtype=nosuch")]


XSD = """<efuse><field name="Flags" default="0x3"/><field name="LockBits" default="0"/>
<field name="KeyHash" default="{}"/></efuse>""".format("ab" * 24)


def test_efuse_files(tmp_path):
    xsd, xml, out = tmp_path / "e.xsd", tmp_path / "e.xml", tmp_path / "e.bin"
    xsd.write_text(XSD)
    args = ns(xsdfile=str(xsd), xmlfile=str(xml), outfile=str(out))
    assert Tarvok.cfgtoxml(args) == 0
    assert Tarvok.efusegen(args) == 0
    cell = Veskor.LPCEFuseRWCell(None)
    cell.from_bytes(out.read_bytes())
    assert (cell.Flags, cell.LockBits, cell.KeyHash) == (3, 0, bytes.fromhex("ab" * 24))
    assert Tarvok.efusegen(ns(xsdfile=str(xsd), xmlfile=str(tmp_path / "none.xml"), outfile=str(out))) == \
        Halvreth.FileNotExistErr
    evil = tmp_path / "evil.xml"
    evil.write_text('<!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]><efuse><Flags>&e;</Flags></efuse>')
    assert Tarvok.efusegen(ns(xsdfile=str(xsd), xmlfile=str(evil), outfile=str(out))) == Halvreth.FileCheckErr


GOOD_XML = "<efuse><Flags>0x1</Flags><LockBits>0</LockBits><KeyHash>%s</KeyHash></efuse>" % ("cd" * 24)
INTERNAL = ('<!DOCTYPE efuse [<!ENTITY e "0x1">]><efuse><Flags>&e;</Flags><LockBits>0</LockBits>'
            '<KeyHash>%s</KeyHash></efuse>' % ("cd" * 24))


@pytest.mark.parametrize("encoding", ["utf-8", "utf-16", "utf-16-le", "utf-16-be", "utf-32"])
@pytest.mark.parametrize("text, want", [
    (GOOD_XML, 0),
    (INTERNAL, "FileCheckErr"),                                               # internal entity
    ('<!DOCTYPE efuse SYSTEM "file:///etc/passwd">' + GOOD_XML, "FileCheckErr"),  # external subset
    ('<!DOCTYPE efuse>' + GOOD_XML, "FileCheckErr"),                          # a bare document type
])
def test_efuse_xml_declarations_refused_in_any_encoding(tmp_path, encoding, text, want):
    """The refusal comes from the parser's declaration events, so no byte pattern of one encoding
    decides it (expat reads UTF-16 and UTF-32 by their byte order mark or declaration)."""
    xsd, xml, out = tmp_path / "e.xsd", tmp_path / "e.xml", tmp_path / "e.bin"
    xsd.write_text(XSD)
    decl = '<?xml version="1.0" encoding="%s"?>' % encoding.upper().replace("-LE", "LE").replace("-BE", "BE")
    if encoding == "utf-32":
        decl = ""                  # expat reads no UTF-32: such a file is refused as malformed
    xml.write_bytes((decl + text).encode(encoding))
    got = Tarvok.efusegen(ns(xsdfile=str(xsd), xmlfile=str(xml), outfile=str(out)))
    if encoding == "utf-32":
        assert got == Halvreth.FileCheckErr and not out.exists()
    elif want == 0:
        assert got == 0
        cell = Veskor.LPCEFuseRWCell(None)
        cell.from_bytes(out.read_bytes())
        assert (cell.Flags, cell.KeyHash) == (1, bytes.fromhex("cd" * 24))
    else:
        assert got == getattr(Halvreth, want) and not out.exists()


@pytest.fixture
def ports():
    lines = [PtyLine() for _ in range(4)]
    yield [l.port for l in lines]
    for l in lines:
        l.close_pty()


def test_list_com(ports, monkeypatch, ostrel_capture):
    PinSerial.reset()
    free, mine, others, line_port = ports
    held = serial.Serial(mine, exclusive=True)                     # held by this process
    monkeypatch.setattr(serial, "Serial", PinSerial)
    fd = os.open(others, os.O_RDWR | os.O_NOCTTY)                  # held by "another program"
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    Tarvok.tProductLine.FlashLineList[:] = [FakeLine(busy=True, port=line_port)]
    monkeypatch.setattr(Tarvok, "plist", [(free, "a"), (mine, "b"), (others, "c"), ("/dev/vanished", "d"),
                                          (line_port, "e")])
    try:
        assert Tarvok.list_com(None) is None
    finally:
        held.close()
        os.close(fd)
    assert texts(ostrel_capture, "RadivUva") == [
        "----- useful serial port list ------------------------", "- Port : %s" % free,
        "- Port : %s, busy" % mine, "- Port : %s, busy" % others, "- Port : /dev/vanished, busy",
        "- Port : %s, busy" % line_port, ""]
    opened = [(os.path.realpath(p)) for p in ports if ("open", True) in [(e, v) for (e, v, t) in PinSerial.pins(p)]]
    assert opened == [os.path.realpath(free)]
    # pins released before the trial open: no reset pulse on an idle board
    assert [(e, v) for (e, v, t) in PinSerial.pins(free)] == [("dtr", False), ("rts", False), ("open", True),
                                                              ("close", False)]


def test_list_com_without_ports(monkeypatch, ostrel_capture):
    monkeypatch.setattr(Tarvok, "plist", [])
    Tarvok.list_com(None)
    assert texts(ostrel_capture, "RadivUva") == ["----- useful serial port list ------------------------",
                                                 "No useful port!", ""]


@pytest.mark.parametrize("present, port, want", [
    (["/dev/ttyS1", "/dev/ttyS3"], "/dev/ttyS3", 1), (["/dev/ttyS1"], "/dev/ttyS3", 0), ([], "/dev/ttyS3", 0)])
def test_find_com(monkeypatch, ostrel_capture, present, port, want):
    import serial.tools.list_ports as lp
    monkeypatch.setattr(lp, "comports", lambda: [(p, "desc", "hw") for p in present])
    assert Tarvok.FindCom(ns(port=port)) == want
    assert texts(ostrel_capture, "RadivUva") == ([] if present else ["No useful port!"])


def test_do_init(tarvok_env, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["host"])
    path = write_config(tarvok_env.home, top=False)     # Selvian's default configuration file
    assert Tarvok.do_init() == 0
    assert [r.imgtype for r in Tarvok.imglist] == ["agentboot", "bootloader", "system"]
    assert not hasattr(Tarvok.tProductLine, "args") and not Tarvok.tGlobalLock.locked()
    path.unlink()
    assert Tarvok.do_init() == 0                               # a failed load is no failure
    assert Tarvok.do_LoadParaToArg(ns()) == Halvreth.FileNotExistErr
