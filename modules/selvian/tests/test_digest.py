"""The configuration fingerprint: "cfg.digest" in the default folder, the "Para" log switch it
drives, and the atomic rewrite of the file."""
import hashlib
import os
import types

import pytest

import Selvian
from selvian_helpers import para_lines, write_cfg


def sha(text):
    return hashlib.sha256(text.encode()).digest()


def load(path):
    return Selvian.LoadParaToArgs(types.SimpleNamespace(cfgfile=str(path)))


def ino(path):
    return os.stat(path).st_ino


def test_repeated_loads_switch_the_log(tmp_path, home, switches):
    args = write_cfg(tmp_path, "[config]\nbaud = 9600\n")
    digest_file = home / "cfg.digest"
    cur = sha("[config]\nbaud = 9600\n")

    assert load(args.cfgfile) == 0                       # nothing stored: a change
    assert switches == ["on"] and Selvian.hisdigesetval is None
    assert digest_file.read_bytes() == cur
    first = ino(digest_file)

    assert load(args.cfgfile) == 0                       # unchanged, nothing remembered yet
    assert switches == ["on", "on"] and Selvian.hisdigesetval == cur
    second = ino(digest_file)
    assert second != first                               # rewritten (a new file each time)

    assert load(args.cfgfile) == 0                       # unchanged and remembered
    assert switches == ["on", "on", "off"]
    assert ino(digest_file) == second                    # untouched

    write_cfg(tmp_path, "[config]\nbaud = 9601\n")       # one byte changed
    assert load(args.cfgfile) == 0
    assert switches[-1] == "on"
    assert digest_file.read_bytes() == sha("[config]\nbaud = 9601\n")
    assert Selvian.hisdigesetval == cur                  # remembered once, never changed
    assert sorted(os.listdir(home)) == ["cfg.digest"]


def test_two_files_in_turn_are_always_a_change(tmp_path, home, switches):
    a = write_cfg(tmp_path, "[config]\n", name="a.ini")
    b = write_cfg(tmp_path, "[config]\n\n", name="b.ini")   # differs only by a blank line
    for path, text in [(a, "[config]\n"), (b, "[config]\n\n")] * 2:
        assert load(path.cfgfile) == 0
        assert (home / "cfg.digest").read_bytes() == sha(text)
    assert switches == ["on"] * 4 and Selvian.hisdigesetval is None


@pytest.mark.parametrize("stored,expect", [
    ("match", ["on", "off"]),        # first load remembers, second switches off
    (b"", ["on", "on", "off"]),      # an empty file equals nothing
    (b"12345678", ["on", "on", "off"]),
])
def test_stored_fingerprint_at_start(stored, expect, tmp_path, home, switches):
    text = "[control]\ntrace = 1f\n"
    args = write_cfg(tmp_path, text)
    (home / "cfg.digest").write_bytes(sha(text) if stored == "match" else stored)
    for _ in expect:
        assert load(args.cfgfile) == 0
    assert switches == expect
    assert (home / "cfg.digest").read_bytes() == sha(text)


def test_folder_at_cfg_digest_keeps_the_log_on(tmp_path, home, switches, ostrel_capture):
    (home / "cfg.digest").mkdir()
    args = write_cfg(tmp_path, "[config]\n")
    for _ in range(3):
        assert load(args.cfgfile) == 0
    assert switches == ["on"] * 3
    path = str(home / "cfg.digest")
    recs = para_lines(ostrel_capture)
    assert recs.count(("log", "GetHisDigest failed, file :%s" % path)) == 3
    assert recs.count(("log", "UpdateNewDigest fail,  file :%s" % path)) == 3
    assert sorted(os.listdir(home)) == ["cfg.digest"]     # no temporary file left behind


def test_symlink_at_cfg_digest_is_replaced_not_followed(tmp_path, home):
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep me")
    os.symlink(victim, home / "cfg.digest")
    args = write_cfg(tmp_path, "[config]\n")
    assert load(args.cfgfile) == 0
    assert victim.read_bytes() == b"keep me"
    assert not os.path.islink(home / "cfg.digest")
    assert (home / "cfg.digest").read_bytes() == sha("[config]\n")


def test_fingerprint_functions(tmp_path, home, ostrel_capture):
    assert Selvian.GetHisDigest() is None
    (home / "cfg.digest").write_bytes(b"")
    assert Selvian.GetHisDigest() == b""

    big = tmp_path / "big.ini"
    data = bytes(range(256)) * 700                     # several 64 KiB chunks
    big.write_bytes(data)
    assert Selvian.GetCurDigest(str(big)) == hashlib.sha256(data).digest()
    assert Selvian.GetCurDigest(str(tmp_path / "missing")) == b"12345678"
    assert Selvian.GetCurDigest(str(tmp_path)) == b"12345678"       # a folder cannot be read

    for digest in (hashlib.sha256(b"x").digest(), b"12345678", bytearray(b"\x00\xff")):
        assert Selvian.UpdateNewDigest(digest) is None
        assert (home / "cfg.digest").read_bytes() == bytes(digest)
        assert Selvian.GetHisDigest() == bytes(digest)
    assert para_lines(ostrel_capture)[-1] == (
        "log", "update digest file :%s/cfg.digest, digest:b'\\x00\\xff' " % home)

    # A value that is not bytes is a failed store: logged, not raised, old file intact.
    assert Selvian.UpdateNewDigest("text") is None
    assert para_lines(ostrel_capture)[-1] == ("log", "UpdateNewDigest fail,  file :%s/cfg.digest" % home)
    assert (home / "cfg.digest").read_bytes() == b"\x00\xff"
    assert sorted(os.listdir(home)) == ["cfg.digest"]


def test_hisdigestname_is_read_at_each_use(home, monkeypatch):
    monkeypatch.setattr(Selvian, "hisdigestname", "other.digest")
    Selvian.UpdateNewDigest(b"abc")
    assert (home / "other.digest").read_bytes() == b"abc"
    assert Selvian.GetHisDigest() == b"abc"


@pytest.mark.skipif(os.geteuid() == 0, reason="root ignores permissions")
def test_read_only_folder_and_unreadable_digest(tmp_path, home, switches, ostrel_capture):
    args = write_cfg(tmp_path, "[config]\n")
    (home / "cfg.digest").write_bytes(b"old")
    os.chmod(home, 0o500)
    try:
        assert load(args.cfgfile) == 0
        assert load(args.cfgfile) == 0
        assert switches == ["on", "on"]
        assert (home / "cfg.digest").read_bytes() == b"old"
        assert ("log", "UpdateNewDigest fail,  file :%s/cfg.digest" % home) in para_lines(ostrel_capture)
    finally:
        os.chmod(home, 0o700)
    os.chmod(home / "cfg.digest", 0)
    try:
        assert Selvian.GetHisDigest() is None
        assert para_lines(ostrel_capture)[-1] == ("log", "GetHisDigest failed, file :%s/cfg.digest" % home)
    finally:
        os.chmod(home / "cfg.digest", 0o600)
