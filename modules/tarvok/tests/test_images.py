"""The shared image tables."""
import threading

import pytest

import Image
import Tarvok
from tarvok_helpers import ns, write_config


class Flex:
    def __init__(self, num, ok, folder="/srv/img"):
        self.flexname = "flexfile%d" % num
        self.filepath = "%s/flex%d.bin" % (folder, num)
        self.burnaddr = 0x100000 * (num + 1)
        self.ok = ok

    def valid(self):
        return 1 if self.ok else 0


def fake_args(flex=(), blhead=""):
    return ns(ag_biname=" /srv/ag.bin ", bl_biname="/srv/bl.bin", blhead_biname=blhead, sys_biname="/srv/sys.bin",
              syshead_biname="", sysburnaddr=0x4000, flexlist=list(flex))


def test_build_from_a_loaded_configuration(tmp_path):
    folder = tmp_path / "line"
    write_config(folder, flex=[(0, True), (1, False), (3, True)], security=True)
    args = ns()
    assert Tarvok.LoadParaToArgs(args) == 0
    Tarvok.InitLoadImgInfo(args)
    ag, bl, sy = Tarvok.imglist
    assert [r.imgtype for r in Tarvok.imglist] == ["agentboot", "bootloader", "system"]
    assert (ag.imgid, bl.imgid, sy.imgid) == (Image.OBMIDENTIFIER, Image.OBMIDENTIFIER, Image.DKBIDENTIFIER)
    assert (ag.burnaddr, bl.burnaddr, sy.burnaddr) == (0, 0, 16384)
    assert (ag.headcfgsrc, bl.headcfgsrc, sy.headcfgsrc) == (0, 1, 0)
    assert bl.headpath == str(folder / "img" / "bl_head.bin") and sy.bodypath == str(folder / "img" / "system.bin")
    assert [(r.imgtype, r.burnaddr, r.imgid) for r in Tarvok.fleximglist] == [
        ("flexfile0", 0x100000, Image.FLEXIDENTIFIER), ("flexfile3", 0x400000, Image.FLEXIDENTIFIER)]
    assert args.headpath == "" and args.bodypath == str(folder / "img" / "flex3.bin")


def test_validity_and_lookups():
    args = fake_args([Flex(0, True), Flex(1, False), Flex(3, True)])
    Tarvok.InitLoadImgInfo(args)
    assert args.bodypath == "/srv/img/flex3.bin" and args.headpath == ""
    assert Tarvok.imglist[0].bodypath == "/srv/ag.bin"          # stripped by the record
    f3 = Tarvok.GetFlexImgInfoByIdx(1)
    assert f3.imgtype == "flexfile3" and Tarvok.GetFlexIdxByImgInfo(f3) == 1
    assert Tarvok.GetFlexImgInfoByIdx(2) is None and Tarvok.GetFlexImgInfoByIdx(-1) is None
    assert Tarvok.GetImgInfoByIdx(3) is None and Tarvok.GetImgInfoByIdx(-1) is None
    assert Tarvok.GetImgInfoByIdx(2) is Tarvok.imglist[2]
    assert Tarvok.GetGLImgInfoByType("system") is Tarvok.imglist[2]
    assert Tarvok.GetGLImgInfoByType("flexfile0") is Tarvok.fleximglist[0]
    assert Tarvok.GetGLImgInfoByType("flexfile1") is None and Tarvok.GetImgInfoByType("flexfile0") is None
    assert Tarvok.GetIdxByImgInfo(Tarvok.imglist[1]) == 1 and Tarvok.GetIdxByImgInfo(f3) is None
    # by type, not by object: a record of an earlier build finds the current index
    old = Tarvok.imglist[1]
    Tarvok.InitLoadImgInfo(fake_args())
    assert Tarvok.GetIdxByImgInfo(old) == 1 and Tarvok.GetImgInfoByIdx(1) is not old
    assert Tarvok.fleximglist == []
    extra = Image.ImageInfo()
    Tarvok.AddImgInfo(extra)
    assert Tarvok.GetImgInfoByIdx(3) is extra


def test_lookups_before_any_build():
    assert Tarvok.GetImgInfoByIdx(0) is None and Tarvok.GetGLImgInfoByType("system") is None
    Tarvok.InitDldImgInfo(None)


def test_download_state_reset_and_fresh_records():
    Tarvok.InitLoadImgInfo(fake_args([Flex(i, True) for i in range(4)]))
    records = Tarvok.imglist + Tarvok.fleximglist
    for r in records:
        r.size, r.dldstate, r.dlderrval, r.processize, r.totalsize = 5, 3, 7, 2, 9
        r.loadimgflag = 1
    Tarvok.InitDldImgInfo("not read")
    assert all((r.size, r.dldstate, r.dlderrval, r.processize, r.totalsize) == (0,) * 5 for r in records)
    assert all(r.loadimgflag == 1 for r in records)
    Tarvok.InitLoadImgInfo(fake_args())
    assert Tarvok.imglist[0].loadimgflag == 0 and records[0].loadimgflag == 1


def test_failed_build_keeps_the_old_tables(monkeypatch):
    Tarvok.InitLoadImgInfo(fake_args([Flex(0, True)]))
    before = (Tarvok.imglist, Tarvok.fleximglist)

    real = Image.ImageInfo.InitInfo

    def failing(self, args, imgtype):
        if imgtype == "system":
            raise OSError("disk gone")
        return real(self, args, imgtype)

    monkeypatch.setattr(Image.ImageInfo, "InitInfo", failing)
    with pytest.raises(OSError):
        Tarvok.InitLoadImgInfo(fake_args())
    assert (Tarvok.imglist, Tarvok.fleximglist) == before and Tarvok.imglist is before[0]
    with pytest.raises(AttributeError):
        Tarvok.InitLoadImgInfo(ns())          # a namespace of a failed load


def test_readers_never_see_a_partial_table():
    Tarvok.InitLoadImgInfo(fake_args())
    stop = threading.Event()
    misses = []

    def reader():
        while not stop.is_set():
            if Tarvok.GetImgInfoByIdx(2) is None:
                misses.append(1)

    threads = [threading.Thread(target=reader) for _ in range(3)]
    for t in threads:
        t.start()
    for _ in range(300):
        Tarvok.InitLoadImgInfo(fake_args([Flex(0, True)]))
    stop.set()
    for t in threads:
        t.join(5)
    assert misses == []
