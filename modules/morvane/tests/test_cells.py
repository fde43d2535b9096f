import pytest

import Halvreth
import Morvane
from morvane_helpers import new_cmd, set_mask, texts

H = bytes.fromhex
PARA = Halvreth.CmdParaError


def test_cell_encodings():
    e = Morvane.LPCMemEraseCell()
    e.Assign(EraseAddr=0x100000, EraseLen=0x10000)
    assert e.to_bytes() == H("00 00 01 00 00 00 10 00")
    b = Morvane.LPCFlhBlkRdCell()
    b.Assign(0x10000)
    assert (b.RdLen, b.to_bytes()) == (1, H("01 00 00 00 00 00 01 00"))
    o = Morvane.LPCBurnOneCell()
    o.Assign(0x4F424D49)
    assert o.to_bytes() == H("49 4D 42 4F")
    r = Morvane.LPCMemRdCell()
    r.Reset()
    assert r.to_bytes() == bytes(8)
    r.Assign(RdAddr=0x400000, RdLen=0x100)
    assert r.to_bytes() == H("00 01 00 00 00 00 40 00")
    w = Morvane.LPCMemWrCell()
    w.Reset()
    w.Assign(0x10000000, 2)
    assert w.to_bytes() == H("02 00 00 00 00 00 00 10")
    w.AssignWrData(bytearray(b"\xaa\xbb"))
    assert w.to_bytes() == H("02 00 00 00 00 00 00 10 AA BB")
    rr = Morvane.LPCResetRspCell()
    assert (rr.ResetRspChars, rr.ResetRspFix5A, rr.ResetRspBytes) == (0x2E707372, 0x5A5A5A5A, b"rsp.ZZZZ")
    rr.Reset()
    assert rr.Data is None and rr.to_bytes() == b"rsp.ZZZZ"
    rr.from_bytes(data=b"x")
    assert rr.Data == b"x"


def test_cell_errors():
    for cls in (Morvane.LPCMemEraseCell, Morvane.LPCMemRdCell, Morvane.LPCFlhBlkRdCell, Morvane.LPCBurnOneCell):
        c = cls()
        assert c.__dict__ == {}
        with pytest.raises(AttributeError):
            c.to_bytes()
        with pytest.raises(TypeError):
            cls(1)
    w = Morvane.LPCMemWrCell()
    w.Assign(0, 0)
    with pytest.raises(AttributeError):      # Assign alone: no Data
        w.to_bytes()
    for bad in (-1, 1 << 32):
        r = Morvane.LPCMemRdCell()
        r.Assign(bad, 4)
        with pytest.raises(OverflowError):
            r.to_bytes()
    w.Reset()
    w.AssignWrData("text")
    with pytest.raises(TypeError):
        w.to_bytes()


@pytest.mark.parametrize("addr,length,want", [
    (0x3FFF10, 0xF0, PARA), (0xFFF00, 0x100, 0), (0xFFF00, 0x101, PARA),
    (0x400000, 0x44000, 0), (0x400000, 0x44001, PARA),
    (0x44000000, 0x180000, 0), (0x44000000, 0x180001, PARA),
    (0x100000, 0, PARA), (0x400000, 0, 0), (0xFF000000, 4, PARA),
    # 64-bit arithmetic: ranges past 2^32 and negative values are refused, nothing raises
    (0x100000000, 4, PARA), (-4, 4, PARA), (0, -1, PARA), (1 << 80, 1, PARA), (-(1 << 80), 1 << 81, PARA),
])
def test_rw_mem_addr_check(addr, length, want):
    assert Morvane.RwMemAddrCheck(addr, length) == want
    assert Morvane.RwMemAddrCheck(Addr=addr, Len=length) == want


@pytest.mark.parametrize("addr,length,want", [
    (0xFF000000, 4, 0), (0xFEFFFFFF, 0, PARA), (0xFEFFFFFF, 1 << 20, PARA), (0xFFFFFF00, 0x100, 0),
    (0xFFFFFF00, 0x101, PARA), (0x1FF000000, 4, PARA), (-1, 1, PARA), (0xFF000000, -1, PARA),
])
def test_rw_mem_addr_test_magic_check(addr, length, want):
    assert Morvane.RwMemAddrTestMagicCheck(addr, length) == want


def test_hole_list_is_read_at_use(monkeypatch):
    monkeypatch.setattr(Morvane, "EcMemHoleList", [(0x0, 0x10)])
    assert Morvane.RwMemAddrCheck(0x8, 1) == PARA and Morvane.RwMemAddrCheck(0x100000, 4) == 0


def test_info_and_dump_all(parent, ostrel_capture):
    info = Morvane.LPCInfo(parent)
    assert info.__dict__ == {"ModName": "Thread0", "CurCmdSequence": 0, "DldStatus": 0}
    info.CurCmdSequence, info.DldStatus = 5, 9
    info.Reset()
    assert (info.ModName, info.CurCmdSequence, info.DldStatus) == ("Thread0", 0, 0)
    cmd = new_cmd(parent, 0x21, bytes(8))
    rsp = Morvane.LPCRsp(parent)
    rsp.Reset()
    set_mask(0)
    Morvane.DumpAll("Other", cmd, rsp, info)
    assert ostrel_capture == [("Other", "log", "DumpAll:"), ("Thread0", "log", "LPCInfo Dump:")]
    ostrel_capture.clear()
    set_mask(0x40)
    Morvane.DumpAll(ModName="Other", Cmd=cmd, Rsp=rsp, Info=info)
    assert texts(ostrel_capture) == ["DumpAll:", "CmdDump:Len=8", "RspDump:Len=0", "LPCInfo Dump:"]

    class Boom:
        def Dump(self):
            raise RuntimeError("stop")
    ostrel_capture.clear()
    with pytest.raises(RuntimeError):
        Morvane.DumpAll("Other", cmd, Boom(), info)
    assert texts(ostrel_capture) == ["DumpAll:", "CmdDump:Len=8"]
