import binascii
import itertools

import pytest

import Morvane
from morvane_helpers import FakePort, new_cmd, set_mask, test_mode_on, texts

OBMI = (0x4F424D49).to_bytes(4, "little")
H = bytes.fromhex


@pytest.mark.parametrize("command,data,wire", [
    (0xAA, None, "AA 00 4C B3 00 00 00 00 FE 9C 52 71"),
    (0xAA, b"", "AA 00 4C B3 00 00 00 00 FE 9C 52 71"),
    (0x42, OBMI, "42 00 4C B3 04 00 00 9E 49 4D 42 4F 2E 82 DA 6C"),
    (0x44, None, "44 00 4C B3 00 00 00 00 AD AB 08 E7"),
    (0x21, H("0001000000004000"), "21 00 4C B3 08 00 00 25 00 01 00 00 00 00 40 00 DC 51 7B 74"),
    (0x22, H("0200000000000010AABB"), "22 00 4C B3 0A 00 00 6A 02 00 00 00 00 00 00 10 AA BB 6E 95 37 E7"),
    (0x10, H("0000010000001000"), "10 00 4C B3 08 00 00 25 00 00 01 00 00 00 10 00 EB 00 9B FC"),
])
def test_cmd_bytes(parent, command, data, wire):
    c = new_cmd(parent, command, data)
    assert c.CmdBytes() == H(wire)
    assert c.FCS == int.from_bytes(H(wire)[-4:], "little")
    assert c.CalCrcWithOutCrc8(H(wire)[:-4]) == c.FCS
    # The check sequence is the chained zlib CRC-32 with byte 7 counted as 0.
    body = bytearray(H(wire)[:-4])
    body[7] = 0
    assert c.FCS == binascii.crc32(bytes(body))


def test_length_word_and_lenth(parent):
    assert Morvane.CalLenWithCrc8(8) == 0x25000008 == Morvane.CalLenWithCrc8(0x1000008)
    assert Morvane.CalLenWithCrc8(-1) == (Morvane.crc8(b"\xff\xff\xff") << 24) | 0xFFFFFF
    c = new_cmd(parent, 0x22, b"\x01\x02")
    c.Lenth = 0x1000008                    # sent as said, not derived from Data
    assert c.CmdBytes()[4:8] == H("08000025") and len(c.CmdBytes()) == 14
    c.Lenth = 1 << 40
    assert c.CmdBytesFix() == H("22004cb300000000")      # Lenth & 0xFFFFFFFF, no length CRC


def test_errors_before_and_bad_fields(parent):
    c = Morvane.LPCCmd(parent)
    assert c.__dict__ == {"ModName": "Thread0"}
    with pytest.raises(AttributeError):
        c.CmdBytes()
    c.Reset()
    port = FakePort()
    for field in ("Command", "Sequence", "CID", "NCID"):
        d = new_cmd(parent, 0x21)
        setattr(d, field, 256)
        with pytest.raises(OverflowError):
            d.Send(port)
        setattr(d, field, -1)
        with pytest.raises(OverflowError):
            d.CmdBytes()
    assert port.writes == []
    d = new_cmd(parent, 0x21)
    d.Data = "text"
    with pytest.raises(TypeError):
        d.CmdBytes()
    test_mode_on()
    with pytest.raises(AttributeError):   # the test mode needs ErrCount
        new_cmd(parent, 0x21).CmdBytes()
    Morvane.TestProtocol = 0
    assert new_cmd(parent, 0xAA).TestAbnormalCase(b"x") == b"x"


def test_test_mode_attempts(parent, ostrel_capture):
    test_mode_on()
    rows = {
        0: ("42 00 FF B3 04 00 00 9E 49 4D 42 4F 14 B2 1B 09", "Cmd.CmdBytes test 1,  cmd id error now."),
        1: ("42 00 4C B3 04 00 00 AA 7D 35 05 AE", "Cmd.CmdBytes test 2, len crc error now."),
        2: ("42 00 4C B3 04 00 00 9E 49 4D 42 4F CC DD EE FF", "Cmd.CmdBytes test 3, crc error now."),
        3: ("42 00 4C B3 04 00 00 9E 49 4D 42 4F 2E 82 DA 6C", None),
        4: ("42 00 4C B3 04 00 00 9E 49 4D 42 4F 2E 82 DA 6C", None),
        5: ("42 00 FF B3 04 00 00 9E 49 4D 42 4F 14 B2 1B 09", "Cmd.CmdBytes test 5,  cmd id error now."),
        6: ("42 00 4C B3 04 00 00 AA 7D 35 05 AE", "Cmd.CmdBytes test 6, len crc error now."),
        7: ("42 00 4C B3 04 00 00 9E 49 4D 42 4F CC DD EE FF", "Cmd.CmdBytes test 7, crc error now."),
    }
    for err, (wire, line) in rows.items():
        ostrel_capture.clear()
        c = new_cmd(parent, 0x42, OBMI)
        c.ErrCount = err
        assert c.CmdBytes() == H(wire), err
        assert ostrel_capture == ([("Thread0", "logError", line)] if line else []), err
    for err in range(8):                   # other commands: only attempts 0..2 are corrupted
        c = new_cmd(parent, 0xAA)
        c.ErrCount = err
        want = {0: "AA 00 FF B3 00 00 00 00 25 FD 0C ED", 1: "AA 00 4C B3 00 00 00 AA FE 9C 52 71"}
        got = c.CmdBytes()
        if err in want:
            assert got == H(want[err])
        elif err == 2:
            assert got[-4:] == H("CCDDEEFF")
        else:
            assert got == H("AA 00 4C B3 00 00 00 00 FE 9C 52 71")
    # The CID byte is CIDV first whatever CID holds; a 128-byte payload at attempt 1 sends 12 bytes.
    c = new_cmd(parent, 0x22, bytes(128))
    c.CID, c.ErrCount = 0x00, 3
    assert c.CmdBytes()[2] == 0x4C
    c.ErrCount = 1
    f = c.CmdBytes()
    assert len(f) == 12 and f[7] == 0xAA
    assert int.from_bytes(f[8:], "little") == binascii.crc32(f[:7] + b"\x00")


def test_test_mode_corruptions_always_change_the_frame(parent, ostrel_capture):
    test_mode_on()
    c = new_cmd(parent, 0x22, bytes(86))   # a 78-byte write chunk: true length CRC is 0xAA
    c.ErrCount = 3
    assert c.CmdBytes()[7] == 0xAA
    c.ErrCount = 1
    assert c.CmdBytes()[7] == 0x55
    assert texts(ostrel_capture) == ["Cmd.CmdBytes test 2, len crc error now."]
    assert c.TestAbnormalFCS(0xFFEEDDCC) == 0xFFEEDDCC      # attempt 1: the FCS hook passes
    c.ErrCount = 2
    assert c.TestAbnormalFCS(0xFFEEDDCC) == 0x00112233
    assert c.TestAbnormalFCS(5) == 0xFFEEDDCC


def trace_lines(parent, mask, data, ostrel_capture):
    set_mask(mask)
    ostrel_capture.clear()
    c = new_cmd(parent, 0x42, data)
    port = FakePort()
    c.Send(port)
    return port, texts(ostrel_capture)


@pytest.mark.parametrize("cmdflag,senddata,msgenable", list(itertools.product([0, 1], repeat=3)))
def test_send_trace_matrix(parent, ostrel_capture, cmdflag, senddata, msgenable):
    mask = cmdflag | senddata << 2 | msgenable << 6
    port, lines = trace_lines(parent, mask, OBMI, ostrel_capture)
    frame = H("42 00 4C B3 04 00 00 9E 49 4D 42 4F 2E 82 DA 6C")
    assert port.writes == [frame]
    dump = (["CmdDump:Len=4"] if msgenable else []) + ([frame.hex()] if senddata else [])
    want = (["Cmd.Send:len=0x10, Data=0x4"] + dump if cmdflag else []) + dump
    assert lines == want


def test_send_without_data_and_empty_data(parent, ostrel_capture):
    set_mask(0x01)
    for data, line in ((None, "Cmd.Send:len=0xc, Data=None"), (b"", "Cmd.Send:len=0xc, Data=0x0")):
        ostrel_capture.clear()
        c = new_cmd(parent, 0xAA)
        c.Data = data
        port = FakePort()
        c.Send(ser=port)
        assert port.writes == [H("AA 00 4C B3 00 00 00 00 FE 9C 52 71")]
        assert texts(ostrel_capture) == [line]


def test_send_write_error_stops_before_trace(parent, ostrel_capture):
    class Broken(FakePort):
        def write(self, data):
            raise OSError("port closed")
    set_mask(0x45)
    with pytest.raises(OSError):
        new_cmd(parent, 0xAA).Send(Broken())
    assert ostrel_capture == []


def test_dump_fix_and_update_sequence(parent, ostrel_capture):
    set_mask(0x44)
    c = new_cmd(parent, 0x21, bytes(8))
    c.DumpFix()
    assert texts(ostrel_capture) == ["CmdDumpFix:", "21004cb308000000", "Crc:0x0"]
    info = Morvane.LPCInfo(parent)
    info.CurCmdSequence = 7
    c.UpdateSequece(Info=info)
    assert c.Sequence == 7 and c.CmdBytes()[1] == 7


def test_send_cmd_delay(parent, ostrel_capture, fake_time):
    set_mask(0)
    c = new_cmd(parent, 0x42, OBMI)          # a 16-byte frame: 8 + 8
    port = FakePort()
    c.SendCmdDelay(port)
    assert port.writes == [c.CmdBytes()[:8], c.CmdBytes()[8:]]
    assert fake_time.sleeps == [0.1, 0.1]
    assert texts(ostrel_capture) == ["Cmd.SendCmdDelay remain now  = 0x10:", "Cmd.SendCmdDelay remain = 0x0:0x8",
                                     "Cmd.SendCmdDelay remain now  = 0x8:", "Cmd.SendCmdDelay remain = 0x8:0x10"]
    port = FakePort()
    new_cmd(parent, 0xAA).SendCmdDelay(port)   # 12 bytes: 8 + 4
    assert [len(w) for w in port.writes] == [8, 4]
