"""Frame objects through the module's Python interface, against a scripted port."""
import types
import zlib

import pytest

import Download
import Halvreth
from ostrel_fixture import texts

PARENT = types.SimpleNamespace(ModName="Thread0")


class FakePort:
    """read(n) serves scripted pieces (never more than n bytes); records writes and flushes."""

    def __init__(self, step, pieces=()):
        self.step = step
        self.pieces = [bytes.fromhex(p) if isinstance(p, str) else p for p in pieces]
        self.written = []
        self.calls = []
        self.timeout = 1.0

    def read(self, n):
        self.calls.append(("read", n))
        if not self.pieces:
            return b""
        p = self.pieces.pop(0)
        if len(p) > n:
            self.pieces.insert(0, p[n:])
            p = p[:n]
        return p

    def write(self, b):
        self.written.append(bytes(b))

    def flushInput(self):
        self.calls.append(("flushInput",))

    def flush(self):
        self.calls.append(("flush",))


def cmd(command, data=None, seq=0):
    c = Download.ProtocolCmd(PARENT)
    c.Reset()
    c.Command, c.Sequence = command, seq
    if data is not None:
        c.Data, c.Lenth = data, len(data)
    return c


@pytest.mark.parametrize("step,command,data,seq,expected", [
    (0, 0x20, None, 0, "20 00 CD 32 00 00 00 00"),
    (0, 0x32, b"\x01\x02\x03", 1, "32 01 CD 32 03 00 00 00 01 02 03 3B 01 00 00"),
    (1, 0x31, b"\x34\x12\x00\x00", 0, "31 00 CD 32 04 00 00 9E 34 12 00 00 53 C7 7E 9D"),
    (1, 0x32, bytearray(b"\x01\x02\x03\x04"), 5, "32 05 CD 32 04 00 00 9E 01 02 03 04 D8 85 24 6C"),
])
def test_cmd_bytes(step, command, data, seq, expected):
    c = cmd(command, data, seq)
    assert c.CmdBytes(FakePort(step)) == bytes.fromhex(expected)


@pytest.mark.parametrize("n", [0, 3, 4, 5, 7, 8, 9, 20])
def test_crc_without_crc8_slices_like_the_lpc_frames(n):
    """Byte 7 counts as 0: msg[0:4], msg[4:7] + one 0 byte, msg[8:], also for short messages."""
    msg = bytes((i * 37 + 11) & 0xFF for i in range(n))
    expected = zlib.crc32(msg[8:], zlib.crc32(msg[4:7] + b"\0", zlib.crc32(msg[0:4])))
    c = cmd(0x20)
    assert c.CalCrcWithOutCrc8(msg) == expected
    if n > 7:
        assert c.CalCrcWithOutCrc8(msg[:7] + b"\x5a" + msg[8:]) == expected


def test_cmd_attributes_and_errors():
    c = cmd(0x20)
    c.CmdBytes(FakePort(0))
    assert c.FCS == 0x11F
    c.Command = 256
    with pytest.raises(OverflowError):
        c.CmdBytes(FakePort(1))
    c.Command = 0x20
    with pytest.raises(AttributeError):
        c.CmdBytes(types.SimpleNamespace())       # a port that has no step yet
    fs = cmd(0x32)
    with pytest.raises(TypeError):
        fs.CmdBytes(FakePort(0))                  # first-stage data frame without payload
    big = cmd(0x31, b"\0\0\0\0")
    big.Lenth = 1 << 32
    with pytest.raises(OverflowError):
        big.CmdBytes(FakePort(0))


def test_update_sequence_only_for_data_frames():
    info = Download.ProtocolInfo(PARENT)
    info.Reset()
    info.CurDownCmdSequence = 7
    sel, data = cmd(0x21), cmd(0x32, b"x")
    sel.UpdateSequece(info)
    data.UpdateSequece(info)
    assert (sel.Sequence, data.Sequence) == (0, 7)


@pytest.mark.parametrize("attempt,command,data,expected,line", [
    (0, 0x20, None, "20 00 FF 32 00 00 00 00 15 FD 71 A3", "Cmd.CmdBytes test 1,  cmd id error now."),
    (1, 0x31, b"\x34\x12\x00\x00", "31 00 CD 32 04 00 00 AA 51 FD B0 D5", "Cmd.CmdBytes test 2, len crc error now."),
    (2, 0x32, b"\x01\x02", "32 00 CD 32 02 00 00 4F 01 02 CC DD EE FF", "Cmd.CmdBytes test 2, crc error now."),
    (2, 0x31, b"\x34\x12\x00\x00", "31 00 CD 32 04 00 00 9E 34 12 00 00 53 C7 7E 9D", None),
    (3, 0x20, None, "20 00 CD 32 00 00 00 00 B3 5B C3 EA", None),
])
def test_test_hooks(fresh_download, ostrel_capture, attempt, command, data, expected, line):
    Download.TestProtocol = Halvreth.TestProtocolMagic
    c = cmd(command, data)
    c.ErrCount = attempt
    port = FakePort(1)
    c.Send(port)
    assert port.written == [bytes.fromhex(expected)]
    assert texts(ostrel_capture, "Thread0", "logError") == ([line] if line else [])
    # First-stage frames are never corrupted.
    ostrel_capture.clear()
    port0 = FakePort(0)
    c.Send(port0)
    assert port0.written[0][2] == 0xCD and texts(ostrel_capture, "Thread0", "logError") == []


def rsp():
    r = Download.ProtocolRsp(PARENT)
    r.Reset()
    return r


@pytest.mark.parametrize("step,pieces,result,fixlen,errors", [
    (1, ["2b02d3ee"], "DownloadBreakError", 4, []),
    (1, ["2b02d3ee00"], "UartReadWriteTimeOutErr", 5, ["Rsp.RecvRsp:", "MsgFix.__len__()=5"]),
    (1, [], "UartReadWriteTimeOutErr", 0, ["Rsp.RecvRsp:", "MsgFix.__len__()=0"]),
    (0, ["20 00 CD 32 00 00"], 0, 6, []),
    (1, ["22 00 CD 32 00 00 BB 02 6E"], "UartReadWriteTimeOutErr", 6, ["Rsp.RecvRsp:", "FCSData.__len__()=3"]),
    (1, ["21 00 CD 32 00 04 48 4D"], "UartReadWriteTimeOutErr", 6, ["Rsp.RecvRsp:", "MsgData.__len__()=2"]),
])
def test_recv_rsp(ostrel_capture, step, pieces, result, fixlen, errors):
    r = rsp()
    port = FakePort(step, pieces)
    got = r.RecvRsp(port, None)
    assert got == (getattr(Halvreth, result) if isinstance(result, str) else result)
    assert r.readfixlen == fixlen
    assert texts(ostrel_capture, "Thread0", "logError") == errors
    if result == 0:
        assert r.Data == b"" and r.FCS == 0 and r.RspBytes() == bytes.fromhex(pieces[0])


def test_check_rsp_through_python(ostrel_capture):
    r = rsp()
    assert r.RecvRsp(FakePort(1, ["32 01 CD 32 01 04 78 56 34 12 06 E5 5D F6"]), None) == 0
    assert r.CheckRsp(cmd(0x32, b"x", 0)) == 1
    r.FCS ^= 1
    assert r.CheckCrc(None) == 0 and r.CheckRsp(cmd(0x32, b"x", 0)) == Halvreth.CrcCheckError
    done = rsp()
    assert done.RecvRsp(FakePort(1, ["3A 00 4C B3 00 00 A4 22 F9 02"]), None) == 0
    assert done.CheckRsp(cmd(0x3A)) == Halvreth.CommandIDError and done.CheckDoneCmdRsp(None) == 0


def test_exchange_through_python_objects(ostrel_capture):
    """MsgProcess drives the frame objects through their Python methods."""
    mgr = Download.DLDManage(PARENT)
    info = Download.ProtocolInfo(PARENT)
    info.Reset()
    data = cmd(0x32, b"\x01\x02")
    port = FakePort(1)  # never answers
    assert mgr.MsgProcess(port, data, rsp(), info) == Halvreth.UartReadWriteTimeOutErr
    assert len(port.written) == 3 and (info.CurOtherCmdSequence, info.CurDownCmdSequence) == (1, 0)
    assert data.ErrCount == 2
    disc = cmd(0x40)
    port = FakePort(1)
    assert mgr.MsgProcess(port, disc, rsp(), info) == Halvreth.UartReadWriteTimeOutErr
    assert len(port.written) == 6
    sel = cmd(0x21)
    port = FakePort(1, ["21 00 CD 32 00 04 48 4D 49 54 25 4F 95 03"])
    assert mgr.MsgProcess(port, sel, rsp(), info) == 0 and info.CurImageId == 0x54494D48


def test_dump_all_with_switches_off(ostrel_capture, fresh_download):
    Download.SetTraceInfo(types.SimpleNamespace(trace="0"))
    info = Download.ProtocolInfo(PARENT)
    info.Reset()
    Download.DumpAll("Thread0", FakePort(1), cmd(0x20), rsp(), info)
    assert texts(ostrel_capture) == ["DumpAll:", "ProtocolInfo Dump:"]


def test_protocol_info():
    info = Download.ProtocolInfo(PARENT)
    info.Reset()
    info.Version = b"v"
    info.UpdateSize(1000)
    info.UpdateRemain(cmd(0x32, bytes(256)))
    assert (info.GetRemain(), info.AllSize) == (744, 1000)
    info.Reset()
    assert (info.Remain, info.AllSize, info.CurLen, info.Version) == (0, 0, 0, b"v")


def test_traced_send_encodes_three_times(fresh_download, ostrel_capture):
    Download.TestProtocol = Halvreth.TestProtocolMagic
    Download.TraceCmdFlag = Download.TraceSendData = 1
    c = cmd(0x20)
    c.ErrCount = 0
    port = FakePort(1)
    c.Send(port)
    assert len(port.written) == 1
    assert texts(ostrel_capture, "Thread0") == [
        "Cmd.CmdBytes test 1,  cmd id error now.", "Cmd.CmdBytes test 1,  cmd id error now.",
        "Cmd.Send:len=0xc, Data=None", "Cmd.CmdBytes test 1,  cmd id error now.", "2000ff320000000015fd71a3"]


def test_exchange_trace_lines(fresh_download, ostrel_capture):
    Download.SetTraceInfo(types.SimpleNamespace(trace="1"))
    mgr = Download.DLDManage(PARENT)
    info = Download.ProtocolInfo(PARENT)
    info.Reset()
    port = FakePort(1, ["22 00 CD 32 00 00 BB 02 6E 58"])
    assert mgr.MsgProcess(port, cmd(0x22), rsp(), info) == 0
    lines = texts(ostrel_capture, "Thread0", "log")
    assert lines[0] == "MsgProcess Start      \t\t\t******" and lines[-1] == "MsgProcess End      \t\t\t******"
    assert "MsgProcess Sending  \t\t\t******" in lines and "Cmd.Send:len=0xc, Data=None" in lines
    assert lines[lines.index("Rsp.RecvRsp:Msg") + 1] == "2200cd320000bb026e58"
