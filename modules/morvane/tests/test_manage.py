"""LPCManage end to end over a pseudo-terminal against the simulated LPC agent."""
import os
import signal
import threading
import time
import types

import pytest
import serial

import Halvreth
import Morvane
import Veskor
from lpc_agent import W_OUTSIDE_FLASH, LpcAgent, response_frame
from morvane_helpers import FakePort, PauseWitness, set_mask, test_mode_on, texts
from waits import bound


class Port(serial.Serial):
    """A real pyserial port that records the read time-out of every read."""

    def __init__(self, *a, **kw):
        self.timeouts = []
        super().__init__(*a, **kw)

    def read(self, size=1):
        self.timeouts.append(self.timeout)
        return super().read(size)


class Line:
    def __init__(self, n=0):
        self.ModName = "Thread%d" % n
        self.detect = 0

    def GetDetectPara(self):
        return self.detect


@pytest.fixture
def scale(monkeypatch):
    """Protocol time-outs and pauses at a tenth: fast, but with room for thread scheduling."""
    monkeypatch.setenv("ZENTOR_TIME_SCALE", "0.1")
    return 0.1


@pytest.fixture
def rig(tmp_path, monkeypatch, scale):
    monkeypatch.chdir(tmp_path)
    agent = LpcAgent(baud="auto", flash=(0, 0x100000), restart_time=0.0).start()
    port = Port(agent.port, 921600, timeout=0.2)
    set_mask(0)
    mgr = Morvane.LPCManage(Line(1))
    args = types.SimpleNamespace(ser=port, LineId=1, trace="0", max_preamble_cnt=16, agbaud=921600)
    yield types.SimpleNamespace(agent=agent, port=port, mgr=mgr, args=args, dir=tmp_path)
    port.close()
    agent.stop()
    assert agent.error is None


def cmds(agent, code=None):
    return [f for f in agent.frames if code is None or f["cmd"] == code]


# -- manager state -------------------------------------------------------------------------------

def test_manager_state(ostrel_capture):
    line = Line(4)
    mgr = Morvane.LPCManage(line)
    assert (mgr.tLineParent, mgr.ModName, mgr.SyncStat, mgr.max_preamble_cnt) == (line, "Thread4", 0, 16)
    mgr.SetLPCPara(types.SimpleNamespace())
    assert mgr.max_preamble_cnt == 16
    mgr.SetLPCPara(types.SimpleNamespace(max_preamble_cnt=9))
    mgr.SetSyncStat(1)
    mgr.SetSyncStat(1)
    mgr.ResetSyncStat()
    mgr.ResetSyncStat()
    assert (mgr.max_preamble_cnt, mgr.GetSyncStat()) == (9, 0)
    assert texts(ostrel_capture) == ["LPCSetSyncStat(1)", "ResetSyncStat", "ResetSyncStat"]
    assert [(line.__setattr__("detect", d), mgr.GetDetectMode())[1] for d in (0, 1, 2, 3)] == [0, 1, 1, 0]


# -- link synchronisation ------------------------------------------------------------------------

def preambles_heard(agent, want):
    """The agent's count of preambles once it has taken `want` of them (the last one may still be
    on its way when the host gives up), or after waits.bound(5) s."""
    deadline = time.monotonic() + bound(5)
    while True:
        n = len([e for e in agent.events if e[0] == "preamble"])
        if n >= want or time.monotonic() > deadline:
            return n
        time.sleep(0.005)


@pytest.mark.parametrize("fault,synced,max_cnt,ret,attempts", [
    (None, 0, 16, 0, 1),
    ("silent", 0, 3, "PreambleNoRspErr", 3),
    ("silent", 1, 16, "PreambleNoRspErr", 4),
    ("short", 0, 2, "PreambleNoRspErr", 2),
    ("junk", 0, 16, 0, 2),
    ("wrong", 0, 16, 0, 2),
    ("double", 0, 16, 0, 1),
    (None, 0, 0, "PreambleNoRspErr", 0),
])
def test_sync(rig, ostrel_capture, monkeypatch, fault, synced, max_cnt, ret, attempts):
    if ret == 0:
        # The attempts are counted, so the answer must land in its own window: 50 ms at the rig's
        # scale, which a busy machine can keep the agent's thread from answering in; 0.5 s at 1.
        monkeypatch.setenv("ZENTOR_TIME_SCALE", "1")
    if fault:
        rig.agent.preamble_fault(fault, k=16)
        if fault in ("junk", "wrong"):
            rig.agent.clear_faults()
            rig.agent.preamble_fault(fault, k=1)
    rig.mgr.SyncStat = synced
    rig.args.max_preamble_cnt = max_cnt
    rig.port.timeout = 0.2
    got = rig.mgr.LPCSyncProcess(rig.args)
    want = getattr(Halvreth, ret) if isinstance(ret, str) else ret
    assert got == want
    assert rig.mgr.SyncStat == (1 if want == 0 else 0)
    assert rig.port.timeout == 0.2                       # back at its value on entry
    assert preambles_heard(rig.agent, attempts) == attempts
    lines = texts(ostrel_capture)
    assert lines[0] == "LPC Preamble Send"
    if want:
        assert "LPC Preamble Received No Response %d Times" % attempts in lines
    if fault in ("junk", "wrong"):
        assert "LPC Sync Preamble Received Rsp err:11223344 " in texts(ostrel_capture, "logError")
        drained = [t for t in texts(ostrel_capture, "logWarn") if t.startswith("LPC Sync Preamble Received unexpected")]
        assert drained == (["LPC Sync Preamble Received unexpected 555555555555"] if fault == "junk" else [])


def test_sync_without_max_preamble_cnt_uses_the_managers(rig):
    del rig.args.max_preamble_cnt
    rig.mgr.max_preamble_cnt = 2
    rig.agent.preamble_fault("silent", k=5)
    assert rig.mgr.LPCSyncProcess(rig.args) == Halvreth.PreambleNoRspErr
    assert preambles_heard(rig.agent, 2) == 2


def test_sync_keyboard_interrupt_restores_the_timeout(rig, ostrel_capture):
    rig.agent.preamble_fault("silent", k=16)
    rig.mgr.SyncStat = 1
    t = threading.Timer(0.05, lambda: os.kill(os.getpid(), signal.SIGINT))
    t.start()
    try:
        assert rig.mgr.LPCSyncProcess(rig.args) == Halvreth.DownloadBreakError
    finally:
        t.cancel()
    assert rig.mgr.SyncStat == 0 and rig.port.timeout == 0.2
    assert "LPCSyncProcess no response" in texts(ostrel_capture, "logError")


def test_sync_port_error_propagates_with_timeout_restored():
    class Broken(FakePort):
        timeout = 3.0

        def write(self, data):
            raise OSError("gone")
    mgr = Morvane.LPCManage(Line())
    port = Broken()
    with pytest.raises(OSError):
        mgr.LPCSyncProcess(types.SimpleNamespace(ser=port))
    assert port.timeout == 3.0 and mgr.SyncStat == 0


class FailingPort(FakePort):
    """A port whose chosen operation raises, with a settable read time-out."""

    def __init__(self, fail, timeout=3.0):
        super().__init__()
        self.fail, self.timeout = fail, timeout

    def write(self, data):
        if self.fail == "write":
            raise OSError("write failed")
        return super().write(data)

    def flush(self):
        if self.fail == "flush":
            raise OSError("flush failed")


@pytest.mark.parametrize("op,fail", [("LPCFlashErase", "write"), ("LPCFlashErase", "flush"),
                                      ("LPCEFuseBurn", "write")])
def test_timeout_restored_when_an_exception_leaves(tmp_path, op, fail):
    (tmp_path / "e.bin").write_bytes(bytes(Veskor.EFuseReadRspCellLen))
    port = FailingPort(fail)
    args = types.SimpleNamespace(ser=port, memaddr=0, memlen=0x100, erasetype=0, efusebin=str(tmp_path / "e.bin"))
    with pytest.raises(OSError):
        getattr(Morvane.LPCManage(Line()), op)(args)
    assert port.timeout == 3.0


# -- exchange on the wire --------------------------------------------------------------------------

def test_burn_trigger_status_and_reset(rig, ostrel_capture):
    rig.args.imgid = 0x12345678
    assert rig.mgr.LPCBurnOneTrig(rig.args) == 0
    assert cmds(rig.agent)[-1]["payload"] == bytes.fromhex("78563412") and rig.agent.image_id == 0x12345678
    assert "LPCBurnOneTrig start       \t\t\t******" in texts(ostrel_capture)
    for status in (0, 5, 0x12345678):
        rig.agent.burn_status = status
        assert rig.mgr.LPCGetBurnStat(rig.args) == status
    for fault in (lambda a: None, lambda a: a.reset_damaged(), lambda a: a.reset_len_byte(0x30, tail=12),
                  lambda a: a.reset_zz(offset=2, length=8, ids=False)):
        fault(rig.agent)
        assert rig.mgr.LPCSysReset(rig.args) == 0
    rig.args.imgid = 1 << 32
    with pytest.raises(OverflowError):
        rig.mgr.LPCBurnOneTrig(rig.args)


def test_burn_status_with_bad_lengths_and_refusal(rig, ostrel_capture):
    rig.port.timeout = 0.05
    rig.agent.nack(0x80000007, cmd=0x44)
    assert rig.mgr.LPCGetBurnStat(rig.args) == 1
    assert "DumpAll:" in texts(ostrel_capture)
    assert len(cmds(rig.agent, 0x44)) == 1
    rig.agent.nack(Halvreth.CrcCheckError, k=5, cmd=0x44)
    assert rig.mgr.LPCGetBurnStat(rig.args) == Halvreth.MsgMaxCntErr
    assert len(cmds(rig.agent, 0x44)) == 6


def reset_frames(mgr):
    """A fresh command, response and exchange record of `mgr`, each Reset."""
    frames = Morvane.LPCCmd(mgr), Morvane.LPCRsp(mgr), Morvane.LPCInfo(mgr)
    for o in frames:
        o.Reset()
    return frames


def test_msg_process_silent_target_and_sequence(monkeypatch, ostrel_capture):
    monkeypatch.setenv("ZENTOR_TIME_SCALE", "0.01")
    mgr = Morvane.LPCManage(Line())
    cmd, rsp, info = reset_frames(mgr)
    cmd.Command = Morvane.LpcGetBurnStatus
    info.CurCmdSequence = 255
    port = FakePort()
    assert mgr.MsgProcess(port, cmd, rsp, info) == Halvreth.UartReadWriteTimeOutErr
    assert len(port.writes) == 3 and port.flushed_input == 3 and info.CurCmdSequence == 0
    assert texts(ostrel_capture, "logError").count("MsgProcess: RecvRsp Ret=0x%x" % Halvreth.UartReadWriteTimeOutErr) == 3
    assert texts(ostrel_capture, "logError")[-1] == "MsgProcess: RecvRsp RspNoCount 3, return"
    # burn status 01 02 03 04
    ok = response_frame(Morvane.LpcGetBurnStatus, 0, 0, bytes([1, 2, 3, 4]))
    port = FakePort([ok[:6], ok[6:10], ok[10:]])
    set_mask(0x01)
    ostrel_capture.clear()
    assert mgr.MsgProcess(Ser=port, Cmd=cmd, Rsp=rsp, Info=info) == 0
    assert info.DldStatus == 0x04030201 and info.CurCmdSequence == 1
    lines = texts(ostrel_capture)
    assert lines[0] == "MsgProcess Start      \t\t\t******" and lines[-1] == "MsgProcess End      \t\t\t******"


def test_retry_pause_releases_the_gil(monkeypatch):
    """Another Python thread runs, and uses the module, inside every pause of the exchange."""
    monkeypatch.setenv("ZENTOR_TIME_SCALE", "0.2")
    mgr = Morvane.LPCManage(Line())
    cmd, rsp, info = reset_frames(mgr)
    used = []
    witness = PauseWitness(lambda: used.append(Morvane.trans(b"\x01")))
    monkeypatch.setattr(Morvane, "time", witness)
    assert mgr.MsgProcess(FakePort(), cmd, rsp, info) == Halvreth.UartReadWriteTimeOutErr
    assert witness.pauses == [(0.2, True), (0.2, True), (0.2, True), (0.24, True)]
    assert used == [Morvane.trans(b"\x01")] * 4


def test_test_mode_every_command_arrives_corrupted_then_once(rig):
    test_mode_on()
    data = bytes(range(200))
    rig.args.memaddr, rig.args.memwrf, rig.args.wrdata = 0x10000, None, data
    assert rig.mgr.LPCMemWr(rig.args) == 0
    assert rig.agent.mem_read(0x10000, 200) == data
    writes = cmds(rig.agent, 0x22)
    assert [w["answer"][0] for w in writes] == ["nack", "nack", "nack", "ack"] * 2
    assert [w["answer"][1] for w in writes if w["answer"][0] == "nack"] == [
        Halvreth.CommandIDError, Halvreth.LenCrcCheckError, Halvreth.CrcCheckError] * 2


def test_lost_acknowledgement_is_retried(rig):
    rig.port.timeout = 0.05
    rig.agent.silence(cmd=0x22, execute=True)
    rig.args.memaddr, rig.args.memwrf, rig.args.wrdata = 0x10000, "", b"\x5a" * 10
    assert rig.mgr.LPCMemWr(rig.args) == 0
    assert rig.agent.mem_read(0x10000, 10) == b"\x5a" * 10 and len(cmds(rig.agent, 0x22)) == 2


# -- erase ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("addr,length,erasetype,steps", [
    (0x20000, 0x20000, 0, [(0x20000, 0x10000), (0x30000, 0x10000)]),
    (0x1F000, 0x22000, 0, [(0x1F000, 0x1000), (0x20000, 0x10000), (0x30000, 0x10000), (0x40000, 0x1000)]),
    (0x1F000, 0x800, 0, [(0x1F000, 0x800)]),
    (0x1F000, 0x22000, 1, [(0x1F000, 0x22000)]),
    (0x1F000, 0x22000, None, [(0x1F000, 0x1000), (0x20000, 0x10000), (0x30000, 0x10000), (0x40000, 0x1000)]),
    (0x1F000, 0, 0, []),
])
def test_erase_steps(rig, ostrel_capture, addr, length, erasetype, steps):
    rig.agent.mem_write(0, b"\x00" * 0x60000)
    rig.args.memaddr, rig.args.memlen = addr, length
    if erasetype is not None:
        rig.args.erasetype = erasetype
    rig.port.timeout = 0.01
    assert rig.mgr.LPCFlashErase(rig.args) == 0
    got = [(int.from_bytes(f["payload"][4:], "little"), int.from_bytes(f["payload"][:4], "little"))
           for f in cmds(rig.agent, 0x10)]
    assert got == steps
    assert rig.agent.mem_read(addr, length) == b"\xff" * length
    assert rig.agent.mem_read(addr + length, 1) == b"\x00" and rig.agent.mem_read(addr - 1, 1) == b"\x00"
    want_t = 0.1 * (40 if erasetype in (1, None) else 2)
    assert all(abs(t - want_t) < 1e-9 for t in rig.port.timeouts)
    assert rig.port.timeout == 0.01
    assert texts(ostrel_capture)[-1] == "Erase OK, [0x%x, 0x%x]" % (addr, length)


def test_erase_wait_time_lines(rig, ostrel_capture, monkeypatch):
    monkeypatch.setenv("ZENTOR_TIME_SCALE", "1")
    rig.args.memaddr, rig.args.memlen, rig.args.erasetype = 0x1F000, 0, 0
    for before, etype, lines, during in ((1, 0, ["Erase start, set wait time to :0x2 ", "Erase start, set wait time to :0x2 "], 2),
                                         (60, 1, ["Erase start, chip erase wait enable, set wait time to :0x28 "], 40),
                                         (None, 0, ["Erase start, set wait time to :0x0 "], None)):
        ostrel_capture.clear()
        rig.port.timeout = before
        rig.args.erasetype = etype
        rig.args.memlen = 0 if etype == 0 else 0x100
        assert rig.mgr.LPCFlashErase(rig.args) == 0
        assert texts(ostrel_capture)[:len(lines)] == lines
        assert rig.port.timeout == before


def test_erase_failed_step_stops_and_slow_erase(rig, ostrel_capture):
    rig.agent.flash = (0, 0x30000)
    rig.args.memaddr, rig.args.memlen, rig.args.erasetype = 0x20000, 0x30000, 0
    assert rig.mgr.LPCFlashErase(rig.args) == 1
    assert len(cmds(rig.agent, 0x10)) == 2 and rig.agent.events[-1] == ("nack", W_OUTSIDE_FLASH)
    assert "Erase fail, mem addr:0x30000, mem len:0x10000 " in texts(ostrel_capture)
    assert not any(t.startswith("Erase OK") for t in texts(ostrel_capture))
    # a 0.3 s erase under the raised (40 s, scaled) time-out, with the port at 0.01 s
    rig.agent.flash = (0, 0x100000)
    rig.agent.erase_time_per_64k = 0.3
    rig.port.timeout = 0.01
    del rig.args.erasetype
    rig.args.memaddr, rig.args.memlen = 0x40000, 0x10000
    assert rig.mgr.LPCFlashErase(rig.args) == 0 and rig.port.timeout == 0.01


def test_erase_past_4g_is_refused(rig, ostrel_capture):
    rig.agent.flash = (0, 1 << 32)                   # the test window at the top takes erases
    rig.args.memaddr, rig.args.memlen, rig.args.erasetype = 0xFFFF0000, 0x20000, 0
    assert rig.mgr.LPCFlashErase(rig.args) == Halvreth.CmdParaError
    assert [f["answer"][0] for f in cmds(rig.agent, 0x10)] == ["ack"]   # the step below 2^32
    rig.agent.frames.clear()
    rig.args.erasetype = 1
    assert rig.mgr.LPCFlashErase(rig.args) == Halvreth.CmdParaError
    assert cmds(rig.agent) == []
    assert "Erase error, invalid mem addr:0xffff0000, mem len:0x20000." in texts(ostrel_capture, "logError")


# -- memory write and read -------------------------------------------------------------------------

def test_write_then_read_back(rig):
    data = os.urandom(1000)
    (rig.dir / "in.bin").write_bytes(data)
    rig.args.memaddr, rig.args.memwrf, rig.args.wrdata = 0x10000000, "in.bin", b"ignored"
    assert rig.mgr.LPCMemWr(rig.args) == 0
    assert [len(f["payload"]) - 8 for f in cmds(rig.agent, 0x22)] == [128] * 7 + [104]
    rig.args.memlen, rig.args.memrbf = 1000, "memrbf"
    assert rig.mgr.LPCMemRd(rig.args) == 0
    assert (rig.dir / "Thread1_memrbf_0x10000000_0x3e8.bin").read_bytes() == data
    assert [int.from_bytes(f["payload"][:4], "little") for f in cmds(rig.agent, 0x21)] == [240] * 4 + [40]


def test_block_read(rig, ostrel_capture):
    rig.agent.mem_write(0x20000, os.urandom(0x20000))
    rig.args.memaddr, rig.args.memlen, rig.args.memrbf, rig.args.flhstep64k = 0x20000, 0x18000, "blk.bin", 1
    rig.port.timeout = 2.0
    assert rig.mgr.LPCMemRd(rig.args) == 0
    assert len(cmds(rig.agent, 0x24)) == 2
    assert (rig.dir / "blk.bin").read_bytes() == rig.agent.mem_read(0x20000, 0x20000)
    rig.args.agbaud = 921599
    ostrel_capture.clear()
    rig.args.memlen = 0x1E1
    assert rig.mgr.LPCMemRd(rig.args) == 0
    assert "FlhBlk64KRead not allowed as agbuad(921599) too slow, pass to normal read " in texts(ostrel_capture, "logWarn")
    assert len(cmds(rig.agent, 0x21)) == 3 and (rig.dir / "blk.bin").stat().st_size == 0x1E1
    # A speed that does not compare with a number is the caller's error, raised as Python's.
    rig.args.agbaud = None
    with pytest.raises(TypeError, match="'>=' not supported"):
        rig.mgr.LPCMemRd(rig.args)


def test_test_window_read(rig):
    rig.agent.mem_write(0xFF000010, bytes(range(0x20)))
    rig.args.memaddr, rig.args.memlen, rig.args.memrbf, rig.args.LineId = 0xFF000010, 0x20, "memrbf", 2
    assert rig.mgr.LPCMemRd(rig.args) == 0
    assert (rig.dir / "Thread2_memrbf_0xff000010_0x20.bin").read_bytes() == b""
    assert (rig.dir / "2memrbf_0xff000010_0x20.bin").read_bytes() == bytes(range(0x20))
    assert len(cmds(rig.agent, 0x21)) == 1
    rig.args.memlen = 0x200                           # still one command; at most 255 bytes
    assert rig.mgr.LPCMemRd(rig.args) == 0
    assert len(cmds(rig.agent, 0x21)) == 2 and (rig.dir / "2memrbf_0xff000010_0x200.bin").stat().st_size == 255


@pytest.mark.parametrize("addr,length,sent,kept", [
    (0xFFF10, 0x200, 1, 240),            # second chunk lies in the hole at 0x100000
    (0x20000000, 0x10, 0, 0),            # inside a hole
    (0xFFFFFF00, 0x200, 0, 0),           # runs past 2^32: nothing wraps to address 0
    (0x1000, 0, 0, 0),
    (0x1000, -16, 0, 0),
])
def test_read_refusals(rig, ostrel_capture, addr, length, sent, kept):
    rig.args.memaddr, rig.args.memlen, rig.args.memrbf = addr, length, ""
    want = Halvreth.CmdParaError if length > 0 else 0
    assert rig.mgr.LPCMemRd(rig.args) == want
    assert len(cmds(rig.agent, 0x21)) == sent and (rig.dir / "Thread1_memrbf").stat().st_size == kept
    if want:
        assert texts(ostrel_capture, "logError")[-1].startswith("Read error, invalid mem addr:")


def test_read_exchange_failing_on_third_chunk(rig, ostrel_capture):
    rig.args.memaddr, rig.args.memlen, rig.args.memrbf = 0x400000, 0x300, "out.bin"
    rig.agent.nack(0x80000009, cmd=0x21, skip=2)
    assert rig.mgr.LPCMemRd(rig.args) == 1
    assert (rig.dir / "out.bin").stat().st_size == 480
    assert texts(ostrel_capture).count("DumpAll:") == 1


@pytest.mark.parametrize("change", [None, -40, 10, "empty"], ids=["whole", "short", "long", "empty"])
def test_chunked_read_stores_only_answers_of_the_asked_length(rig, ostrel_capture, change):
    """The second chunk's answer carries 40 bytes too few, 10 too many or none: the read fails
    there with the length error, nothing more is asked, and the file holds the first chunk, as
    after a failed exchange. Without the fault the 1000 bytes arrive whole."""
    data = os.urandom(1000)
    rig.agent.mem_write(0x10000, data + os.urandom(16))
    rig.args.memaddr, rig.args.memlen, rig.args.memrbf = 0x10000, 1000, "out.bin"
    if change is not None:
        rig.agent.read_len(change, skip=1)
    ret = rig.mgr.LPCMemRd(rig.args)
    out = (rig.dir / "out.bin").read_bytes()
    asked = [int.from_bytes(f["payload"][:4], "little") for f in cmds(rig.agent, 0x21)]
    if change is None:
        assert (ret, out, asked) == (0, data, [240] * 4 + [40])
        return
    got = 0 if change == "empty" else 240 + change
    assert [len(f["answer"][1]) for f in cmds(rig.agent, 0x21)] == [240, got]
    assert (ret, out, asked) == (Halvreth.RspDataLenErr, data[:240], [240, 240])
    assert texts(ostrel_capture, "logError")[-1] == "CheckRsp Lenth(%d) != CurLen(240)" % got
    assert "DumpAll:" in texts(ostrel_capture)


@pytest.mark.parametrize("status,n", [(None, None), (2, 4), (3, 0), (16, 200)],
                         ids=["whole", "status 2, 4 bytes", "status 3, empty", "status 16, 200 bytes"])
def test_block_read_stores_only_whole_blocks(rig, ostrel_capture, status, n):
    """The second 64 KB block is answered with another status and a few bytes: the read fails
    there with the length error, and the file holds the first block, as after a failed exchange.
    Without the fault both blocks arrive whole."""
    data = os.urandom(0x20000)
    rig.agent.mem_write(0x20000, data)
    rig.args.memaddr, rig.args.memlen, rig.args.memrbf, rig.args.flhstep64k = 0x20000, 0x18000, "blk.bin", 1
    rig.port.timeout = 2.0
    if status is not None:
        rig.agent.blk_answer(status, n, skip=1)
    ret = rig.mgr.LPCMemRd(rig.args)
    out = (rig.dir / "blk.bin").read_bytes()
    if status is None:
        assert (ret, out, len(cmds(rig.agent, 0x24))) == (0, data, 2)
        return
    assert cmds(rig.agent, 0x24)[1]["answer"] == ("status", status, data[0x10000:0x10000 + n])
    assert (ret, out, len(cmds(rig.agent, 0x24))) == (Halvreth.RspDataLenErr, data[:0x10000], 2)
    assert texts(ostrel_capture, "logError")[-1] == "CheckRsp LpcFlhBlkRead Status(%d) != 0" % status
    assert "DumpAll:" in texts(ostrel_capture)


@pytest.mark.parametrize("asked,change,kept", [
    (0x20, None, 0x20), (0x200, None, 255), (0x20, -16, None), (0x20, "empty", None), (0x20, 16, None),
    (0x200, -1, None),
], ids=["whole", "more than one answer holds", "short", "empty", "long", "254 of 255"])
def test_test_window_read_stores_only_the_asked_length(rig, ostrel_capture, asked, change, kept):
    """The test window's one answer carries 16 bytes too few, none or 16 too many: the read fails
    with the length error and its file stays empty. A whole answer is stored byte for byte, up to
    the 255 bytes one answer holds."""
    rig.agent.mem_write(0xFF000010, os.urandom(0x200))
    rig.args.memaddr, rig.args.memlen, rig.args.memrbf = 0xFF000010, asked, "memrbf"
    if change is not None:
        rig.agent.read_len(change)
    ret = rig.mgr.LPCMemRd(rig.args)
    out = (rig.dir / ("1memrbf_0xff000010_0x%x.bin" % asked)).read_bytes()
    assert len(cmds(rig.agent, 0x21)) == 1
    if kept is not None:
        assert (ret, out) == (0, rig.agent.mem_read(0xFF000010, kept))
        return
    want = min(asked, 255)
    got = 0 if change == "empty" else want + change
    assert (ret, out) == (Halvreth.RspDataLenErr, b"")
    assert texts(ostrel_capture, "logError")[-1] == "CheckRsp Lenth(%d) != CurLen(%d)" % (got, want)
    assert "DumpAll:" in texts(ostrel_capture)


@pytest.mark.parametrize("addr,size,sent,ret", [
    (0x000FFF80, 256, 1, "CmdParaError"),
    (0xFFFFFF80, 256, 1, "CmdParaError"),
    (0xFF000000, 200, 2, 0),
    (0x20000000, 300, 0, "CmdParaError"),
])
def test_write_ranges(rig, addr, size, sent, ret):
    rig.args.memaddr, rig.args.memwrf, rig.args.wrdata = addr, None, bytes(size)
    want = getattr(Halvreth, ret) if isinstance(ret, str) else ret
    assert rig.mgr.LPCMemWr(rig.args) == want
    assert len(cmds(rig.agent, 0x22)) == sent


def test_write_sources(rig, ostrel_capture):
    rig.args.memaddr = 0x10000
    rig.args.memwrf, rig.args.wrdata = "missing.bin", b"x"
    assert rig.mgr.LPCMemWr(rig.args) == Halvreth.FileNotExistErr
    rig.args.memwrf = str(rig.dir)                    # a folder cannot be opened
    assert rig.mgr.LPCMemWr(rig.args) == Halvreth.FileNotExistErr
    rig.args.memwrf, rig.args.wrdata = None, None
    assert rig.mgr.LPCMemWr(rig.args) == Halvreth.CmdParaError
    assert "Write error, no data source." in texts(ostrel_capture, "logError")
    rig.args.wrdata = b""
    assert rig.mgr.LPCMemWr(rig.args) == 0
    assert "Write start, mem addr:0x10000, mem len:0x0 " in texts(ostrel_capture)
    assert cmds(rig.agent) == []


def test_write_file_longer_than_its_memory_is_refused_before_anything_is_sent(rig, ostrel_capture):
    """At 0xFFF00 the memory ends 0x100 bytes on, at the hole at 0x100000: a file of that length
    is written whole, one byte longer is refused by its size with nothing sent."""
    data = os.urandom(0x100)
    (rig.dir / "fits.bin").write_bytes(data)
    (rig.dir / "long.bin").write_bytes(data + b"\0")
    rig.args.memaddr, rig.args.memwrf, rig.args.wrdata = 0xFFF00, "fits.bin", None
    assert rig.mgr.LPCMemWr(rig.args) == 0
    assert len(cmds(rig.agent, 0x22)) == 2 and rig.agent.mem_read(0xFFF00, 0x100) == data
    rig.agent.frames.clear()
    ostrel_capture.clear()
    rig.args.memwrf = "long.bin"
    assert rig.mgr.LPCMemWr(rig.args) == Halvreth.CmdParaError
    assert cmds(rig.agent) == []
    assert texts(ostrel_capture, "logError") == [
        "Write error, file long.bin holds 0x101 bytes, more than the 0x100 that mem addr:0xfff00 can take."]


# -- eFuse -----------------------------------------------------------------------------------------

def efuse_content(flags=0x12, lock=0x3, key=bytes(range(24))):
    return flags.to_bytes(4, "little") + lock.to_bytes(4, "little") + key


def test_efuse_read(rig, ostrel_capture):
    rig.agent.efuse[:] = efuse_content()
    rig.args.efuserbf, rig.args.LineId = "efuse.bin", 0
    (rig.dir / "line0_efuse.bin").write_bytes(b"old")
    assert rig.mgr.LPCEFuseRead(rig.args) == 0
    assert (rig.dir / "line0_efuse.bin").read_bytes() == efuse_content()
    assert "LPCEFuseRead  efuserbf(line0_efuse.bin) success" in texts(ostrel_capture)
    assert "EFuse Flags:0x00000012" in texts(ostrel_capture)
    # wrong length, and a cell failing Veskor's check: retried, then MsgMaxCntErr; old file kept
    rig.agent.efuse_len(Veskor.EFuseReadRspCellLen - 1, k=5)
    assert rig.mgr.LPCEFuseRead(rig.args) == Halvreth.MsgMaxCntErr
    rig.agent.efuse[:] = efuse_content(flags=0x10000)
    assert rig.mgr.LPCEFuseRead(rig.args) == Halvreth.MsgMaxCntErr
    assert (rig.dir / "line0_efuse.bin").read_bytes() == efuse_content()


def test_efuse_burn(rig, ostrel_capture):
    (rig.dir / "e.bin").write_bytes(efuse_content(flags=0x1))
    rig.args.efusebin = "e.bin"
    rig.agent.efuse_burn_time = 0.6          # longer than the port's 0.2 s, shorter than 10 s scaled
    assert rig.mgr.LPCEFuseBurn(rig.args) == 0
    assert rig.agent.efuse[:4] == b"\x01\x00\x00\x00" and rig.port.timeout == 0.2
    assert len(cmds(rig.agent, 0x32)) == 1
    rig.agent.efuse_burn_time = 0
    for name, content, want in (("missing.bin", None, "FileNotExistErr"),
                                ("bad.bin", b"short", "FileCheckErr"),
                                ("long.bin", efuse_content() + b"\0", "FileCheckErr"),  # refused by its size
                                ("flags.bin", efuse_content(flags=0xFFFFFFFF), "FileCheckErr")):
        if content is not None:
            (rig.dir / name).write_bytes(content)
        rig.args.efusebin = name
        assert rig.mgr.LPCEFuseBurn(rig.args) == getattr(Halvreth, want)
        assert rig.port.timeout == 0.2 and len(cmds(rig.agent, 0x32)) == 1
    assert "LPCEFuseBurn  efusebin(missing.bin) does not exist, burn fail. " in texts(ostrel_capture, "logError")
    assert "LPCEFuseBurn EFuseBurnCell get data failed from efusebin(bad.bin). " in texts(ostrel_capture, "logError")
    assert "LPCEFuseBurn EFuseBurnCell get data failed from efusebin(long.bin). " in texts(ostrel_capture, "logError")
    rig.agent.nack(0x80000002, cmd=0x32)
    rig.args.efusebin = "e.bin"
    assert rig.mgr.LPCEFuseBurn(rig.args) == 1 and rig.port.timeout == 0.2


def test_efuse_dump_file_needs_no_port(tmp_path, ostrel_capture):
    mgr = Morvane.LPCManage(Line(2))
    (tmp_path / "e.bin").write_bytes(efuse_content())
    assert mgr.LPCEFuseDumpFile(types.SimpleNamespace(efusebin=str(tmp_path / "e.bin"))) == 0
    assert texts(ostrel_capture)[-1] == "LPCEFuseBurnDumpFile  success"
    assert mgr.LPCEFuseDumpFile(types.SimpleNamespace(efusebin=str(tmp_path / "no"))) == Halvreth.FileNotExistErr
    (tmp_path / "b.bin").write_bytes(b"x")
    assert mgr.LPCEFuseDumpFile(types.SimpleNamespace(efusebin=str(tmp_path / "b.bin"))) == Halvreth.FileCheckErr
    assert texts(ostrel_capture, "logError")[-1] == "LPCEFuseBurnDumpFile efusebin(%s) except. " % (tmp_path / "b.bin")


@pytest.mark.parametrize("memrbf,addr,length,name", [
    ("memrbf", 0x1000, -16, "Thread1_memrbf_0x1000_-0x10.bin"),
    ("memrbf", 0x1000, 0, "Thread1_memrbf_0x1000_0x0.bin"),
    ("memrbf", 1 << 70, 0, "Thread1_memrbf_0x400000000000000000_0x0.bin"),
    ("", 0x1000, 0, "Thread1_memrbf"),
    ("given.bin", 0x1000, 0, "given.bin"),
])
def test_read_file_names(tmp_path, monkeypatch, memrbf, addr, length, name):
    monkeypatch.chdir(tmp_path)
    args = types.SimpleNamespace(ser=FakePort(), LineId=1, memrbf=memrbf, memaddr=addr, memlen=length)
    assert Morvane.LPCManage(Line()).LPCMemRd(args) == 0
    assert [p.name for p in tmp_path.iterdir()] == [name]
