import hashlib
import os

import pytest

import Halvreth
import Image
from imghelp import args, head_hash_ok, record

DKB, OBM, FLX = Image.DKBIDENTIFIER, Image.OBMIDENTIFIER, Image.FLEXIDENTIFIER
FNE = Halvreth.FileNotExistErr


def leftovers(folder):
    return sorted(n for n in os.listdir(folder) if n.endswith(".tmp"))


def built_head(path, imgid):
    r = record(path)
    assert r.GenImgHdBuf(args(imgid=imgid)) == 0
    return r.imghd.to_bytes()


def test_configured_head_file_is_used(images, keys, tmp_path, log):
    head = built_head(images["system.bin"], DKB)
    hfile = tmp_path / "sys_cfg_head.bin"
    hfile.write_bytes(head)
    r = record(str(tmp_path / "no-body-needed.bin"), str(hfile))
    r.headcfgsrc = 1
    obj = r.imghd
    assert r.GenImghd(args(imgid=DKB, genhead=1, **keys)) == 0
    assert r.imghd is obj and r.imghd.to_bytes() == head and r.genimghdflag == 1
    assert log() == [("logDebug", "GenImghd Branch1"), ("log", "genimghd load buf from head path: %s exist" % hfile)]
    assert [n for n in os.listdir(tmp_path) if n.endswith("_head.bin")] == ["sys_cfg_head.bin"]


def test_configured_head_file_faults(images, tmp_path, log):
    r = record(images["system.bin"], str(tmp_path / "missing_head.bin"))
    r.headcfgsrc = 1
    assert r.GenImghd(args(imgid=DKB)) == FNE and r.genimghdflag == 0
    assert log()[-1] == ("logError", "genimghd failed, head path: %s does not exist" % r.headpath)
    r.headpath = images["dir.bin"]
    log.clear()
    assert r.GenImghd(args(imgid=DKB)) == FNE and log() == [("logDebug", "GenImghd Branch1")]
    short = tmp_path / "short_head.bin"
    short.write_bytes(built_head(images["system.bin"], DKB)[:100])
    r.headpath = str(short)
    with pytest.raises(IndexError):
        r.GenImghd(args(imgid=DKB))
    assert r.genimghdflag == 0


def test_empty_configured_path_builds(images, log):
    r = record(images["system.bin"])
    r.headcfgsrc = 1
    assert r.GenImghd(args(imgid=DKB)) == 0
    assert log.texts() == ["GenImghd Branch2", "GenHeadBin skip"] and r.genimghdflag == 1


@pytest.mark.parametrize("extra", [{}, {"genhead": 0}])
def test_without_genhead_nothing_is_written(images, tmp_path, log, extra):
    before = sorted(os.listdir(tmp_path))
    r = record(images["system.bin"])
    assert r.GenImghd(args(imgid=DKB, **extra)) == 0
    assert r.genimghdflag == 1 and "GenHeadBin skip" in log.texts() and sorted(os.listdir(tmp_path)) == before


def test_genhead_writes_the_head_file(images, tmp_path, log):
    r = record(images["system.bin"])
    assert r.GenImghd(args(imgid=DKB, genhead=1)) == 0
    name = str(tmp_path / "system_head.bin")
    assert r.headpath == name and r.genimghdflag == 1 and r.headcfgsrc == 0
    data = open(name, "rb").read()
    assert data == r.imghd.to_bytes() and len(data) == 272 and head_hash_ok(data)
    assert log.texts()[-2:] == ["GenHeadBin bodypath %s" % images["system.bin"], "GenHeadBin %s success" % name]
    # read back: the head file and the body load and verify
    back = record(images["system.bin"], name)
    assert back.LoadImageFile(None) == 0
    assert leftovers(tmp_path) == []


def test_genhead_into_an_unwritable_name(images, tmp_path):
    (tmp_path / "system_head.bin").mkdir()
    r = record(images["system.bin"])
    old = r.imghd
    assert r.GenImghd(args(imgid=DKB, genhead=1)) == FNE
    assert r.genimghdflag == 0 and r.imghd is not old and r.headpath == ""
    assert leftovers(tmp_path) == []


def test_flexible_heads_write_no_file(images, tmp_path, log):
    cfg = tmp_path / "cfg_head.bin"
    cfg.write_bytes(b"never read")
    r = record(images["flex0.bin"], str(cfg))
    r.headcfgsrc = 1
    assert r.GenImghd(args(imgid=FLX, genhead=1)) == 0
    assert r.genimghdflag == 1 and r.imghd.imgbody.imageid == FLX and r.headpath == str(cfg)
    assert not (tmp_path / "flex0_head.bin").exists() and log() == []
    log.clear()
    old = r.imghd
    assert r.GenImghdForce(args(imgid=FLX)) == 0 and r.imghd is old
    assert log() == [("log", "genimghd skip,  file with imgid FLEXIDENTIFIER does not need genimghd file")]


def test_force_writes_to_the_configured_or_generated_name(images, tmp_path, log, monkeypatch):
    # empty headpath: the generated name
    r = record(images["bootloader.bin"])
    assert r.GenImghdForce(args(imgid=OBM)) == 0
    assert r.headpath == str(tmp_path / "bootloader_head.bin") and r.genimghdflag == 0
    assert open(r.headpath, "rb").read() == r.imghd.to_bytes()

    # a folder: warned, then the generated name
    log.clear()
    r = record(images["system.bin"], images["dir.bin"])
    assert r.GenImghdForce(args(imgid=DKB)) == 0
    assert ("logWarn", "path %s is dir, will be ignored!!!" % images["dir.bin"]) in log()
    assert r.headpath == str(tmp_path / "system_head.bin")

    # a missing folder: warned with the absolute folder
    log.clear()
    monkeypatch.chdir(tmp_path)
    r = record(images["system.bin"], "out/../nowhere/h.bin")
    assert r.GenImghdForce(args(imgid=DKB)) == 0
    assert ("logWarn", "%s do not exist , will be ignored!!!" % (tmp_path / "nowhere")) in log()

    # a relative path whose folder exists under the current folder
    (tmp_path / "out").mkdir()
    log.clear()
    r = record(images["system.bin"], "out/h.bin")
    assert r.GenImghdForce(args(imgid=DKB)) == 0 and r.headpath == "out/h.bin"
    assert open(tmp_path / "out" / "h.bin", "rb").read() == r.imghd.to_bytes()
    assert log()[-1] == ("log", "GenImghdForce file out/h.bin success")

    # the agent-boot record gets a head of GenImgHdBuf: no baud word
    r = record(images["agentboot.bin"], str(tmp_path / "ag_head.bin"))
    assert r.GenImghdForce(args(imgid=OBM, agbaud=1500000, pullup_qspi=1)) == 0
    data = open(tmp_path / "ag_head.bin", "rb").read()
    assert data[22:25] == bytes(3)
    assert leftovers(tmp_path) == [] and leftovers(tmp_path / "out") == []


def test_force_replaces_a_planted_symlink(images, tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_bytes(b"keep me")
    link = tmp_path / "h.bin"
    os.symlink(victim, link)
    r = record(images["system.bin"], str(link))
    assert r.GenImghdForce(args(imgid=DKB)) == 0
    assert victim.read_bytes() == b"keep me"
    assert not os.path.islink(link) and link.read_bytes() == r.imghd.to_bytes()


def test_head_file_with_a_package(images, tmp_path, monkeypatch):
    import Quorvath
    monkeypatch.setattr(Quorvath, "package", b"\xAB" * 10)
    r = record(images["bootloader.bin"])
    assert r.GenImghd(args(imgid=OBM, gpppkg=1, genhead=1)) == 0
    data = open(r.headpath, "rb").read()
    assert len(data) == 282 and data[272:] == b"\xAB" * 10 and head_hash_ok(data)


@pytest.mark.parametrize("body, head", [
    ("sys.old.bin", "sys.old_head.bin"), ("sys", "sys_head.bin"), (".hidden", ".hidden_head.bin"),
    ("..x", "..x_head.bin"), (".a.b", ".a_head.bin"), ("a.", "a_head.bin")])
def test_generated_names(tmp_path, body, head):
    (tmp_path / body).write_bytes(b"x")
    r = record(str(tmp_path / body))
    assert r.GenHeadBin(Image.ImageHead()) == 0 and r.headpath == str(tmp_path / head)
    assert (tmp_path / head).read_bytes() == Image.ImageHead().to_bytes()
    assert r.GenHeadBinSkip(None) == 0


HEAD_BOUND = 1 << 20


def head_file(path, kind, body):
    """A head file of the given kind: "at bound" (a head whose body hash covers the padding after
    it, padded to the bound, so both readers accept it), "over bound" (the same one byte longer),
    "1 GB" (a good head at the start of a sparse 1 GB file), "/proc/self/mem" (opens, cannot be
    read)."""
    if kind == "/proc/self/mem":
        return kind
    pad = bytes(HEAD_BOUND - 272 + (kind == "over bound"))
    head = Image.ImageHead()
    head.imgbody.SetIdentifier(DKB)
    head.imgbody.SetHashValue(hashlib.sha256(pad + body).digest())
    with open(path, "wb") as f:
        f.write(head.to_bytes() + (pad if kind != "1 GB" else b""))
        if kind == "1 GB":
            f.truncate(1 << 30)
    return str(path)


@pytest.mark.parametrize("kind, code, line", [
    ("at bound", 0, None),
    ("over bound", Halvreth.FileCheckErr, "%s failed, head path: {} is larger than the 1048576 bytes a head file may hold"),
    ("1 GB", Halvreth.FileCheckErr, "%s failed, head path: {} is larger than the 1048576 bytes a head file may hold"),
    ("/proc/self/mem", FNE, "%s failed, head path: {} cannot be read: Input/output error"),
])
@pytest.mark.parametrize("step", ["genimghd", "LoadImageFile"])
def test_head_file_is_read_within_its_bound(images, tmp_path, log, step, kind, code, line):
    """A configured head file (GenImghd) or a head file loaded with its body (LoadImageFile) is
    read up to the bound: a larger one is refused by its size before it is read, one that cannot
    be read is named, each with its code and one error line; the record is left as it was."""
    body = open(images["system.bin"], "rb").read()
    path = head_file(tmp_path / "cfg_head.bin", kind, body)
    r = record(images["system.bin"], path)
    r.headcfgsrc = 1
    before = r.imghd.to_bytes()
    run = (lambda: r.GenImghd(args(imgid=DKB))) if step == "genimghd" else (lambda: r.LoadImageFile(None))
    assert run() == code
    if line is None:
        assert log.texts("logError") == [] and r.imghd.imgbody.GetIdentifier() == DKB
        if step == "LoadImageFile":
            assert r.size == HEAD_BOUND + len(body)
    else:
        assert log.texts("logError") == [line.format(path) % step]
        assert r.imghd.to_bytes() == before and r.genimghdflag == 0 and not hasattr(r, "data")
