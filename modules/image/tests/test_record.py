import hashlib
import os
import types

import pytest

import Halvreth
import Image
import Quorvath
from imghelp import FRESH, OPTH, args, record


def test_new_record():
    r = Image.ImageInfo()
    assert (r.imgtype, r.imgid, r.headpath, r.bodypath, r.headcfgsrc) == ("Normal", 0, "", "", 0)
    assert (r.loadimgflag, r.genimghdflag, r.size, r.totalsize, r.processize, r.dldstate, r.dlderrval) == (0,) * 7
    assert not hasattr(r, "data")
    assert r.imghd.to_bytes() == Image.ImageHead().to_bytes() and r.imghd is not Image.ImageInfo().imghd


@pytest.mark.parametrize("headpath, bodypath, expect_head, cfgsrc", [
    ("   ", " /fw/sys.bin\t\n", "", 0),
    (" head.bin ", "b", "head.bin", 1),
    ("\u3000x\u2003", "", "x", 1),
])
def test_init_info_trims_paths(headpath, bodypath, expect_head, cfgsrc):
    r = Image.ImageInfo()
    r.InitInfo(types.SimpleNamespace(headpath=headpath, bodypath=bodypath), "system")
    assert (r.headpath, r.bodypath.strip(), r.headcfgsrc) == (expect_head, bodypath.strip(), cfgsrc)
    assert r.bodypath == bodypath.strip() and r.imgtype == "system" and r.imgid == Image.DKBIDENTIFIER


def test_init_info_without_paths_fails_after_the_type():
    r = Image.ImageInfo()
    with pytest.raises(AttributeError):
        r.InitInfo(types.SimpleNamespace(bodypath="b"), "bootloader")
    assert r.imgtype == "bootloader" and r.imgid == 0


@pytest.mark.parametrize("name, expected", [
    ("agentboot", Image.OBMIDENTIFIER), ("bootloader", Image.OBMIDENTIFIER), ("system", Image.DKBIDENTIFIER),
    ("flexfile12", Image.FLEXIDENTIFIER), ("flexfileA", Image.FLEXIDENTIFIER),
    ("flexfile", 77), ("Flexfile1", 77), ("Normal", 77), ("System", 77), (5, 77)])
def test_update_id(name, expected):
    r = Image.ImageInfo()
    r.imgid = 77
    r.UpdateID(name)
    assert r.imgid == expected


def test_state_setters_and_reset():
    r = Image.ImageInfo()
    r.SetDLDFail(5)
    r.SetDLDSkip()
    assert (r.dldstate, r.dlderrval) == (Halvreth.gdldskip, 5)
    for call, state in [(r.SetDLDStart, Halvreth.gdldstart), (r.SetDLDSuccess, Halvreth.gdldsuccess),
                        (r.SetDLDIdle, Halvreth.gdldidle)]:
        r.dlderrval = 9
        call()
        assert (r.dldstate, r.dlderrval) == (state, 0)
    r.SetDLDState("any value")
    assert r.dldstate == "any value"
    r.SetLoadImgFlag("yes")
    r.SetGenImgHdFlag(1)
    r.SetBurnAddr(0x10000)
    r.data, r.size, r.totalsize, r.processize = b"xy", 2, 2, 1
    r.ResetDLD()
    assert (r.size, r.totalsize, r.processize, r.dldstate, r.dlderrval) == (0, 0, 0, 0, 0)
    assert (r.GetLoadImgFlag(), r.GetGenImgHdFlag(), r.burnaddr, r.data) == ("yes", 1, 0x10000, b"xy")
    assert Image.ImageInfo.dldfail == Halvreth.gdldfail


def test_total_size(images, log):
    r = record(images["empty.bin"])
    assert r.GetTotalSize() == 272
    r.bodypath = images["system.bin"]
    Quorvath.package = b"12345"
    r.imghd.UpdateGpp()
    assert r.GetTotalSize() == 277 + 200000 and r.totalsize == 0
    r.bodypath = images["system.bin"] + ".missing"
    assert r.GetTotalSize() == 0
    assert log() == [("log", "UpdateGpp size 5"),
                     ("logError", "GetImageSize failed, src bin body path: %s does not exist" % r.bodypath)]


def prepared(path, **kw):
    """A record whose head was built for the body at path."""
    r = record(path)
    assert r.GenImgHdBuf(args(imgid=Image.DKBIDENTIFIER, **kw)) == 0
    return r


def test_load_image_table(images, tmp_path, log):
    fne, bad = Halvreth.FileNotExistErr, Halvreth.InvalidBodyKeyHashError

    # empty body
    r = prepared(images["empty.bin"])
    assert r.LoadImage(None) == 0
    assert r.data == r.imghd.to_bytes() and r.size == r.totalsize == 272 and r.loadimgflag == 1

    # a body behind a package: the hash covers what follows the package
    Quorvath.package = b"PKG!"
    r = prepared(images["bootloader.bin"], gpppkg=1)
    r.imghd.UpdateGpp()
    r.imghd.UpdateHashIH(0)
    body = open(images["bootloader.bin"], "rb").read()
    assert r.LoadImage(None) == 0
    assert r.data == r.imghd.to_bytes() + body and r.data[272:276] == b"PKG!"
    # twice: rebuilt, not grown
    assert r.LoadImage(None) == 0 and len(r.data) == r.size == 276 + len(body)
    assert log("logError") == []

    # the body changed after its head was built
    changed = tmp_path / "changed.bin"
    changed.write_bytes(b"first")
    r = prepared(str(changed))
    changed.write_bytes(b"second")
    assert r.LoadImage(None) == bad
    assert r.loadimgflag == 0 and r.size == r.totalsize == len(r.data) == 278
    assert log.texts("logError") == [
        "VerifyImage failed, imghd.imgbody.hashv: %s != hash %s"
        % (Image.trans(hashlib.sha256(b"first").digest()), Image.trans(hashlib.sha256(b"second").digest())),
        "VerifyImage failed, hash value  in  used to verify does not match"]

    # a folder as body: no log line, data holds the head bytes, sizes as before
    log.clear()
    r = prepared(images["flex0.bin"])
    r.bodypath = images["dir.bin"]
    r.size = 5
    assert r.LoadImage(None) == fne and log() == []
    assert r.data == r.imghd.to_bytes() and r.size == 5

    # a missing body: one line, record unchanged
    r = record(str(tmp_path / "none.bin"))
    assert r.LoadImage(None) == fne and not hasattr(r, "data")
    assert log() == [("logError", "LoadImage failed, src bin body path: %s does not exist" % r.bodypath)]


def test_verify_image_needs_data_and_shows_zero_hash(images, log):
    r = record(images["flex0.bin"])
    with pytest.raises(AttributeError):
        r.VerifyImage()
    r.data = r.imghd.to_bytes() + b"abc"
    assert r.VerifyImage() == Halvreth.InvalidBodyKeyHashError
    assert log.texts()[0].startswith("VerifyImage failed, imghd.imgbody.hashv: b'" + "\\x00" * 32 + "' != hash b'")
    r.imghd.imgbody.hashv = hashlib.sha256(b"abc").digest()
    assert r.VerifyImage() == 0


def test_load_image_file(images, tmp_path, log):
    r = prepared(images["system.bin"])
    head = r.imghd.to_bytes()
    body = open(images["system.bin"], "rb").read()
    hfile = tmp_path / "h.bin"
    hfile.write_bytes(head)

    f = record(images["system.bin"], str(hfile))
    assert f.LoadImageFile(None) == 0
    assert f.data == head + body and f.size == f.totalsize == len(f.data)
    assert f.imghd.to_bytes() == head and f.loadimgflag == 0

    hfile.write_bytes(head + b"XTRA")  # four bytes beyond the head are hashed with the body
    f = record(images["system.bin"], str(hfile))
    assert f.LoadImageFile(None) == Halvreth.InvalidBodyKeyHashError
    assert f.size == len(f.data) == 276 + len(body)
    assert log.texts("logError")[-1] == "VerifyImage failed, hash value  in %s used to verify does not match" % hfile

    log.clear()
    f = record(images["system.bin"], str(tmp_path / "nohead.bin"))
    assert f.LoadImageFile(None) == Halvreth.FileNotExistErr
    f = record(str(tmp_path / "nobody.bin"), str(hfile))
    assert f.LoadImageFile(None) == Halvreth.FileNotExistErr
    assert log.texts() == ["LoadImageFile failed, head path: %s does not exist" % (tmp_path / "nohead.bin"),
                           "LoadImageFile failed, src bin body path: %s does not exist" % (tmp_path / "nobody.bin")]
    log.clear()
    f = record(images["dir.bin"], str(hfile))  # body cannot be opened: data holds the head file
    assert f.LoadImageFile(None) == Halvreth.FileNotExistErr and f.data == head + b"XTRA" and log() == []


@pytest.mark.parametrize("declared", [0xFFFFFFFF, 0x7FFFFFFF, 300000])
def test_load_image_file_head_whose_package_does_not_fit_gives_a_code(images, tmp_path, log, declared):
    # The head marks a patch package longer than head file and body together.
    hfile = tmp_path / "h.bin"
    hfile.write_bytes(FRESH[:256] + OPTH + declared.to_bytes(4, "little") + bytes(8))
    f = record(images["system.bin"], str(hfile))
    assert f.LoadImageFile(None) == Halvreth.InvalidBodyKeyHashError
    assert f.loadimgflag == 0 and f.size == len(f.data)
    assert log.texts("logError") == [
        "LoadImageFile failed, the head in %s does not fit in the %d bytes loaded" % (hfile, f.size)]


def test_recfg_body_path(images, tmp_path, log):
    r = record(str(tmp_path / "gone.bin"))
    missing = str(tmp_path / "none.bin")
    assert r.ReCfgBodyPath(missing) == Halvreth.FileNotExistErr and r.bodypath.endswith("gone.bin")
    assert log.texts() == ["ReConfigBodyPapth failed,  body path: %s does not exist" % missing]
    assert r.ReCfgBodyPath(bodypath=images["flex0.bin"]) == 0 and r.bodypath == images["flex0.bin"]
    for bad in ["", "a\0b"]:
        assert r.ReCfgBodyPath(bad) == Halvreth.FileNotExistErr


def test_load_image_symlinked_body(images, tmp_path):
    link = tmp_path / "link.bin"
    os.symlink(images["agentboot.bin"], link)
    r = prepared(str(link))
    assert r.LoadImage(None) == 0 and len(r.data) == 3272


def test_fifo_or_device_is_refused_at_once_like_a_folder(images, tmp_path, log):
    fifo = tmp_path / "fifo.bin"
    os.mkfifo(fifo)
    head = tmp_path / "h.bin"
    r = prepared(images["system.bin"])
    head.write_bytes(r.imghd.to_bytes())
    for bad in (str(fifo), "/dev/zero"):
        r = record(bad)
        assert r.GenImgHdBuf(args(imgid=Image.DKBIDENTIFIER)) == Halvreth.FileNotExistErr
        r = prepared(images["system.bin"])
        r.bodypath = bad
        assert r.LoadImage(None) == Halvreth.FileNotExistErr
        assert record(bad, str(head)).LoadImageFile(None) == Halvreth.FileNotExistErr
        assert record(images["system.bin"], bad).LoadImageFile(None) == Halvreth.FileNotExistErr
    assert log("logError") == []


SYSFS = "/sys/devices/system/cpu/online"


@pytest.mark.skipif(not os.path.isfile(SYSFS), reason="no sysfs")
def test_load_image_body_shorter_than_its_size_at_open():
    # A sysfs attribute is a regular file that says 4096 bytes and holds a few: the record keeps
    # what was read, nothing past it.
    body = open(SYSFS, "rb").read()
    assert 0 < len(body) < os.stat(SYSFS).st_size
    r = prepared(SYSFS)
    assert r.LoadImage(None) == 0
    assert r.data == r.imghd.to_bytes() + body and r.size == len(r.data)
