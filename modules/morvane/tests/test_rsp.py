import pytest

import Halvreth
import Morvane
import Veskor
from lpc_agent import response_frame
from morvane_helpers import FakePort, new_cmd, set_mask, texts

H = bytes.fromhex
STATUS0 = H("44 00 4C B3 00 04 00 00 00 00 F3 EB F4 EE")


def new_rsp(parent):
    r = Morvane.LPCRsp(parent)
    r.Reset()
    return r


def recv(parent, command, *pieces, waiting=0):
    port = FakePort(pieces, waiting=waiting)
    rsp = new_rsp(parent)
    ret = rsp.RecvRsp(port, new_cmd(parent, command))
    return ret, rsp, port


def split3(frame, n=None):
    n = frame[5] if n is None else n
    return frame[:6], frame[6:6 + n], frame[6 + n:]


def test_reset_and_attributes(parent):
    r = Morvane.LPCRsp(parent)
    with pytest.raises(AttributeError):
        r.RspBytes()
    r.Reset()
    assert list(r.__dict__) == ["ModName", "Command", "Sequence", "CID", "NCID", "Status", "Lenth",
                                "Data", "FCS", "NackErrorCode", "readfixlen"]


def test_recv_silence_and_short_fixed_part(parent, ostrel_capture):
    ret, rsp, port = recv(parent, 0x21)
    assert (ret, rsp.readfixlen, port.reads) == (Halvreth.UartReadWriteTimeOutErr, 0, [6])
    assert ostrel_capture == [("Thread0", "logError", "Rsp.RecvRsp:"), ("Thread0", "logError", "MsgFix.__len__()=0")]
    ret, rsp, port = recv(parent, 0x21, b"\x21\x00\x4c")
    assert (ret, rsp.readfixlen, rsp.Command, rsp.CID) == (Halvreth.UartReadWriteTimeOutErr, 3, 0, 0)


@pytest.mark.parametrize("pieces,line", [
    ((H("21 00 4C B3 00 08"), H("00 01 02")), "MsgData.__len__()=3"),
    ((H("21 00 4C B3 00 08"), bytes(8), H("74 17")), "FCSData.__len__()=2"),
])
def test_recv_short_data_or_fcs(parent, ostrel_capture, pieces, line):
    ret, rsp, _ = recv(parent, 0x21, *pieces)
    assert ret == Halvreth.UartReadWriteTimeOutErr
    assert texts(ostrel_capture)[-2:] == ["Rsp.RecvRsp:", line]
    assert rsp.Data is None and rsp.FCS == 0 and rsp.Lenth == 8


def test_recv_zero_length_keeps_the_port_object(parent):
    ack = H("42 00 4C B3 00 00 08 AD 88 E5")
    ret, rsp, port = recv(parent, 0x42, *split3(ack))
    assert ret == 0 and port.reads == [6, 0, 4]
    assert rsp.Data == b"" and rsp.Data is port.returned[1]
    assert rsp.RspBytes() == ack and rsp.CheckCrc(None) == 1
    assert rsp.CheckRsp(new_cmd(parent, 0x42)) == 0


def test_recv_block_answer(parent):
    frame = H("24 00 4C B3 00 FA") + b"\xff" * 0x10000 + H("24 34 E6 22")
    ret, rsp, port = recv(parent, 0x24, *split3(frame, 0x10000))
    assert ret == 0 and port.reads == [6, 0x10000, 4] and rsp.Lenth == 0xFA
    assert rsp.RspBytes() == frame and rsp.CheckCrc(None) == 1
    ret, rsp, port = recv(parent, 0x24, H("24 00 4C B3 00 10"), bytes(20))
    assert ret == Halvreth.CmdParaError and port.reads == [6]
    nack = response_frame(0x24, 0, 1, (0x80000002).to_bytes(4, "little"))
    ret, rsp, port = recv(parent, 0x24, *split3(nack))
    assert ret == 0 and port.reads == [6, 4, 4]


@pytest.mark.parametrize("lenth,waiting,read_len", [
    (0x20, 12, 8), (0x20, 11, 4), (0x20, 9, 4), (0x20, 7, 0x20), (2, 12, 8), (2, 8, 4),
])
def test_reset_length_repair(parent, fake_time, lenth, waiting, read_len):
    ret, rsp, port = recv(parent, 0xAA, H("AA 00 4C B3 00") + bytes([lenth]), bytes(64), bytes(4),
                          waiting=waiting)
    assert port.reads[1] == read_len and fake_time.sleeps == [0.5]


@pytest.mark.parametrize("lenth", [4, 6, 8])
def test_reset_length_in_range_needs_no_pause(parent, fake_time, lenth):
    ret, rsp, port = recv(parent, 0xAA, H("AA 00 4C B3 00") + bytes([lenth]), bytes(lenth), bytes(4))
    assert port.reads == [6, lenth, 4] and fake_time.sleeps == []


def test_fix_sys_reset_len_direct(parent, fake_time, ostrel_capture):
    rsp = new_rsp(parent)
    assert rsp.FixSysResetRspLen(0x20, FakePort(), new_cmd(parent, 0x21)) is None
    assert ostrel_capture == [("Thread0", "logWarn", "FixSysResetRspLen, start")]
    ostrel_capture.clear()
    assert rsp.FixSysResetRspLen(Lenth=2, ser=FakePort(waiting=9), Cmd=new_cmd(parent, 0xAA)) == 4
    assert ostrel_capture == [("Thread0", "logWarn", "FixSysResetRspLen, start"),
                              ("Thread0", "log", "FixSysResetRspLen, Lenth too short, in waiting 9"),
                              ("Thread0", "log", "FixSysResetRspLen loc5"),
                              ("Thread0", "logWarn", "FixSysResetRspLen org len 2, new len4")]


def checked(parent, command, frame, n=None, cmd_seq=0):
    ret, rsp, _ = recv(parent, command, *split3(frame, n))
    assert ret == 0
    cmd = new_cmd(parent, command)
    cmd.Sequence = cmd_seq
    return rsp.CheckRsp(cmd), rsp


def test_check_rsp_order(parent, ostrel_capture):
    zz = bytearray(response_frame(0x21, 0, 0, b"\x5a\x7a" * 4))
    zz[-1] ^= 1
    assert checked(parent, 0x21, bytes(zz))[0] == Halvreth.CrcCheckError
    dmg = bytearray(H("AA 00 4C B3 00 08 72 73 70 2E 5A 5A 5A 5A E6 FD 14 4D"))
    dmg[-1] ^= 1
    dmg[0], dmg[1], dmg[4] = 0x11, 0x22, 1           # anything but the ids and the length
    ostrel_capture.clear()
    assert checked(parent, 0xAA, bytes(dmg))[0] == 0
    assert texts(ostrel_capture)[-2:] == ["IsLikelyResetRsp command id match", "CheckRsp, Likely a reset rsp"]
    set_mask(0x40)
    ostrel_capture.clear()
    ret, rsp = checked(parent, 0x21, response_frame(0x22, 5, 0, b""))
    assert ret == Halvreth.CommandMissMatchErr
    assert texts(ostrel_capture) == ["CheckRsp Fail:self.Command=0x22 Cmd.Command=0x21", "RspDump:Len=0"]
    ostrel_capture.clear()
    assert checked(parent, 0x21, response_frame(0x21, 5, 0, b""))[0] == Halvreth.SequenceCheckError
    assert texts(ostrel_capture) == ["Cmd.Command=0x21 self.Sequence=0x5, Cmd.Sequence=0x0"]
    assert checked(parent, 0x21, response_frame(0x21, 0, 0, b"", cid=0x4D))[0] == Halvreth.CommandIDError
    ret, rsp = checked(parent, 0x42, response_frame(0x42, 0, 1, b"\x05\x00"))
    assert (ret, rsp.NackErrorCode) == (1, 0)
    ret, rsp = checked(parent, 0x42, H("42 00 4C B3 01 04 05 00 00 80 03 3B D0 F2"))
    assert (ret, rsp.NackErrorCode) == (1, 0x80000005)
    assert checked(parent, 0x44, H("44 00 4C B3 01 04 05 00 00 80 44 4B CE FF"))[0] == 1
    ostrel_capture.clear()
    assert checked(parent, 0x44, response_frame(0x44, 0, 0, bytes(12)))[0] == Halvreth.RspDataLenErr
    assert texts(ostrel_capture) == ["CheckRsp LpcGetBurnStatus Lenth(0xc) != 4"]
    assert checked(parent, 0x44, STATUS0)[0] == 0


def test_check_rsp_length_bound_reads_the_constant(parent, monkeypatch):
    # A one-byte length never exceeds 256; the bound acts when a host lowers the constant.
    frame = response_frame(0x21, 0, 0, bytes(12))
    assert checked(parent, 0x21, frame)[0] == 0
    monkeypatch.setattr(Morvane, "MaxRspDataLen", 8)
    assert checked(parent, 0x21, frame)[0] == Halvreth.RspDataLenErr
    rsp = checked(parent, 0x21, frame)[1]
    rsp.Lenth = 257
    with pytest.raises(OverflowError):               # RspBytes needs byte fields
        rsp.CheckRsp(new_cmd(parent, 0x21))


def test_check_rsp_efuse(parent, ostrel_capture, monkeypatch):
    n = Veskor.EFuseReadRspCellLen
    cell = bytes(4) + bytes(range(n - 4))
    good = response_frame(0x31, 0, 0, cell)
    assert checked(parent, 0x31, good)[0] == 0
    ostrel_capture.clear()
    assert checked(parent, 0x31, response_frame(0x31, 0, 0, bytes(n - 1)))[0] == Halvreth.RspDataLenErr
    assert texts(ostrel_capture) == ["CheckRsp Lenth(%d) != EFuseReadRspCellLen(%d)" % (n - 1, n)]
    seen = []
    for result, want in ((None, 0), (False, 0), (0, 0), (0x345, 0x345), (True, Halvreth.FileCheckErr),
                         ("bad", Halvreth.FileCheckErr), (-3, Halvreth.FileCheckErr)):
        def check(ModName, Data, result=result):
            seen.append((ModName, bytes(Data)))
            return result
        monkeypatch.setattr(Veskor, "CheckEFuseReadRspCell", check)
        ostrel_capture.clear()
        set_mask(0x40)
        ret, _ = checked(parent, 0x31, good)
        assert ret == want, result
        if want:
            assert texts(ostrel_capture) == ["CheckRsp CheckEFuseReadRspCell ret %s" % (result,)]
        else:
            assert texts(ostrel_capture) == ["RspDump:Len=%d" % n]
    assert seen[0] == ("Thread0", cell)


def test_check_crc_any_byte_changed(parent):
    for i in range(14):
        f = bytearray(STATUS0)
        f[i] ^= 0x40
        rsp = new_rsp(parent)
        rsp.UnpackFix(f[:6])
        rsp.UnpackData(bytes(f[6:10]))
        rsp.UnpackFCS(bytes(f[10:]))
        assert rsp.CheckCrc(None) == 0, i
    rsp.FCS = 1 << 32
    with pytest.raises(OverflowError):
        rsp.CheckCrc(None)


@pytest.mark.parametrize("data,cid,result,lines", [
    (None, 0x4C, 0, ["IsLikelyResetRsp ,Data none"]),
    (b"rsp.ZZZZ", 0x4C, 1, ["IsLikelyResetRsp command id match"]),
    (H("0000 5A7A"), 0x00, 1, ["IsLikelyResetRsp MatchCnt 1"]),
    (H("005A 7A00"), 0x00, 0, ["IsLikelyResetRsp MatchCnt 0", "IsLikelyResetRsp Data 005a7a00"]),
    (H("5A"), 0x4C, 0, ["IsLikelyResetRsp MatchCnt 0", "IsLikelyResetRsp Data 5a"]),
])
def test_is_likely_reset(parent, ostrel_capture, data, cid, result, lines):
    rsp = new_rsp(parent)
    rsp.CID, rsp.NCID, rsp.Data = cid, 0xB3, data
    assert rsp.IsLikelyResetRsp() == result
    assert texts(ostrel_capture) == lines


def test_recv_trace_lines(parent, ostrel_capture):
    set_mask(0x43)
    ret, rsp, _ = recv(parent, 0x44, *split3(STATUS0))
    assert texts(ostrel_capture) == ["Rsp.RecvRsp:MsgFix", "44004cb3000400000000", "Rsp.RspBytes:Msg",
                                     STATUS0.hex()]
    ostrel_capture.clear()
    rsp.Dump()
    assert texts(ostrel_capture) == ["RspDump:Len=4", STATUS0.hex()]
