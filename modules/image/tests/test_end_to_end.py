"""Prepared image records carried into the simulated target by the Download module; the bytes the
target received are checked the way a target checks them, secure mode included. Runs in builds
that also have Download (skipped in an Image-only build)."""
import hashlib
import struct

import pytest

Download = pytest.importorskip("Download")
serial = pytest.importorskip("serial")
download_target = pytest.importorskip("download_target")

import Image  # noqa: E402
import Quorvath  # noqa: E402
from imghelp import args, head_hash_ok, make_images, pub_from_field, pub_from_file, record, verify_head_sig  # noqa: E402

OBM, DKB = Image.OBMIDENTIFIER, Image.DKBIDENTIFIER


class Line:
    ModName = "Thread0"

    def GetDetectPara(self):
        return 0


def target_checks(head, body):
    """What the target checks before it burns an image."""
    assert struct.unpack_from("<I", head, 4)[0] == Image.TIMIDENTIFIER
    assert head_hash_ok(head)
    assert len(body) == struct.unpack_from("<I", head, 76)[0]
    assert hashlib.sha256(body).digest() == head[96:128]


def test_prepared_images_burn_and_pass_secure_mode(tmp_path, keys, monkeypatch):
    monkeypatch.setattr(Quorvath, "package", b"\x01\x02\x03\x04\x05")
    files = make_images(tmp_path)
    a = args(agbaud=1500000, pullup_qspi=1, gpppkg=1, ghash=2, sysburnaddr=0x4000, genhead=1, **keys)
    records = {}
    for name, imgid, agent in (("agentboot", OBM, True), ("bootloader", OBM, False), ("system", DKB, False)):
        r = record(files[name + ".bin"])
        a.imgid = imgid
        assert (r.GenAgImghd(a) if agent else r.GenImghd(a)) == 0
        assert r.LoadImage(a) == 0
        records[name] = r
    assert records["bootloader"].imghd.lenth() == 277

    with download_target.TargetProcess() as proc:
        t = proc.target(mode="BOOT", buffer_len=4096)
        try:
            port = serial.Serial(t.port, baudrate=115200, timeout=0.5, exclusive=True)
            m = Download.DLDManage(Line())
            for r in records.values():
                m.DLDStatInit(r)
            assert m.TryDownload(port, records["agentboot"], OBM) == 0
            port.baudrate = 1500000
            for name, imgid in (("bootloader", OBM), ("system", DKB)):
                assert m.DLDPreSync(port) == 0
                assert m.TryDownloadForm(port, records[name], imgid) == 0
            port.close()
            received = t.get("images")
        finally:
            t.stop()

    assert [i["imageid"] for i in received] == [OBM, OBM, DKB]
    for got, name in zip(received, ("agentboot", "bootloader", "system")):
        assert got["head"] + got["body"] == records[name].data
        target_checks(got["head"], got["body"])
    agent_head, bl, system = (g["head"] for g in received)
    assert struct.unpack_from("<H", agent_head, 22)[0] & 0x7FFF == 15000 and agent_head[24] & 1 == 1
    # secure mode: the boot-loader key is handed over; the system key comes from the boot-loader head
    verify_head_sig(bl, received[1]["body"], pub_from_file(keys["pubkeyfilebl"]))
    verify_head_sig(system, received[2]["body"], pub_from_field(bl[192:256]))
    assert struct.unpack_from("<I", system, 68)[0] == 0x4000
