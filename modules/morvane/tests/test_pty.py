"""The frame layer over a real pseudo-terminal against the simulated LPC agent."""
import threading
import time

import pytest
import serial

import Halvreth
import Morvane
from lpc_agent import LpcAgent
from morvane_helpers import FakePort, PauseWitness, new_cmd, test_mode_on, texts
from time_scale import scaled

RETRIED = (Halvreth.CrcCheckError, Halvreth.CommandIDError, Halvreth.LenCrcCheckError)


def exchange(ser, cmd, rsp, info):
    """The retrying exchange the operations manager runs: attempts 0..4, pauses of 1 s after a
    receive failure, 0.1 s (1.1 s for block reads) after a failed check, three silent attempts
    end it, a refusal with another word ends it with NACK."""
    silent = 0
    try:
        for attempt in range(5):
            rsp.Reset()
            ser.flushInput()
            cmd.ErrCount = attempt
            cmd.UpdateSequece(info)
            cmd.Send(ser)
            ret = rsp.RecvRsp(ser, cmd)
            if ret != 0:
                time.sleep(scaled(1.0))
                if rsp.readfixlen == 0:
                    silent += 1
                    if silent == 3:
                        time.sleep(scaled(1.2))
                        return ret
                continue
            ret = rsp.CheckRsp(cmd)
            if ret == 0:
                if cmd.Command == Morvane.LpcGetBurnStatus:
                    info.DldStatus = int.from_bytes(rsp.Data[:4], "little")
                return 0
            if ret == Morvane.NACK and rsp.NackErrorCode not in RETRIED:
                return ret
            time.sleep(scaled(1.1 if cmd.Command == Morvane.LpcFlhBlkRead else 0.1))
        return Halvreth.MsgMaxCntErr
    finally:
        info.CurCmdSequence = (info.CurCmdSequence + 1) & 0xFF


def run(ser, parent, command, data=None):
    cmd = new_cmd(parent, command, data)
    rsp = Morvane.LPCRsp(parent)
    rsp.Reset()
    info = Morvane.LPCInfo(parent)
    info.Reset()
    return exchange(ser, cmd, rsp, info), rsp, info


@pytest.fixture
def line():
    agent = LpcAgent(baud="auto", flash=(0, 0x100000)).start()
    ser = serial.Serial(agent.port, 921600, timeout=0.5)
    yield agent, ser
    ser.close()
    agent.stop()
    assert agent.error is None


def u32(*v):
    return b"".join(x.to_bytes(4, "little") for x in v)


def test_memory_commands_round_trip(line, parent):
    agent, ser = line
    ret, _, _ = run(ser, parent, Morvane.LpcMemWrite, u32(4, 0x10000000) + b"\x01\x02\x03\x04")
    assert ret == 0 and agent.mem_read(0x10000000, 4) == b"\x01\x02\x03\x04"
    ret, rsp, _ = run(ser, parent, Morvane.LpcMemRead, u32(4, 0x10000000))
    assert ret == 0 and rsp.Data == b"\x01\x02\x03\x04"
    ret, rsp, info = run(ser, parent, Morvane.LpcGetBurnStatus)
    assert (ret, info.DldStatus, info.CurCmdSequence) == (0, 0, 1)
    agent.burn_status = 0x12345678
    assert run(ser, parent, Morvane.LpcGetBurnStatus)[2].DldStatus == 0x12345678
    # a refusal with a word that is not retried ends at once
    ret, rsp, _ = run(ser, parent, Morvane.LpcMemRead, u32(4, 0x100000))
    assert (ret, rsp.NackErrorCode) == (1, 0x80000003)
    assert agent.commands().count(Morvane.LpcMemRead) == 2


def test_test_mode_corrupts_the_first_three_attempts(line, parent, ostrel_capture):
    agent, ser = line
    test_mode_on()
    ret, _, _ = run(ser, parent, Morvane.LpcBurnOne, u32(0x4F424D49))
    assert ret == 0 and agent.image_id == 0x4F424D49
    assert [e for e in agent.events if e[0] == "nack"] == [
        ("nack", Halvreth.CommandIDError), ("nack", Halvreth.LenCrcCheckError), ("nack", Halvreth.CrcCheckError)]
    assert texts(ostrel_capture, "logError") == ["Cmd.CmdBytes test 1,  cmd id error now.",
                                                 "Cmd.CmdBytes test 2, len crc error now.",
                                                 "Cmd.CmdBytes test 3, crc error now."]
    # A 78-byte write chunk (n = 86, true length CRC 0xAA) is still refused at attempt 1.
    agent.events.clear()
    ret, _, _ = run(ser, parent, Morvane.LpcMemWrite, u32(78, 0x10000) + bytes(range(78)))
    assert ret == 0 and agent.mem_read(0x10000, 78) == bytes(range(78))
    assert [e[1] for e in agent.events if e[0] == "nack"] == list(
        (Halvreth.CommandIDError, Halvreth.LenCrcCheckError, Halvreth.CrcCheckError))


@pytest.mark.parametrize("fault", ["bad_fcs", "truncate", "silence", "bad_echo", "retried_nack"])
def test_faults_are_retried(line, parent, fault):
    agent, ser = line
    ser.timeout = 0.1
    {"bad_fcs": lambda: agent.bad_fcs(), "truncate": lambda: agent.truncate(9),
     "silence": lambda: agent.silence(2), "bad_echo": lambda: agent.bad_echo(),
     "retried_nack": lambda: agent.nack(Halvreth.CrcCheckError, 2)}[fault]()
    ret, rsp, _ = run(ser, parent, Morvane.LpcMemRead, u32(8, 0x400000))
    assert ret == 0 and rsp.Data == b"\xff" * 8


def test_silent_agent_ends_after_three_silent_attempts(line, parent, ostrel_capture):
    agent, ser = line
    ser.timeout = 0.05
    agent.silence(5)
    ret, rsp, _ = run(ser, parent, Morvane.LpcGetBurnStatus)
    assert (ret, rsp.readfixlen) == (Halvreth.UartReadWriteTimeOutErr, 0)
    assert agent.wait_frames(3) and len(agent.frames) == 3


def test_block_read_needs_its_wire_time(parent):
    agent = LpcAgent(baud="auto").start()
    try:
        agent.mem_write(0x10000, bytes(range(256)) * 256)
        ser = serial.Serial(agent.port, 921600, timeout=1.5)
        rsp = Morvane.LPCRsp(parent)
        rsp.Reset()
        cmd = new_cmd(parent, Morvane.LpcFlhBlkRead, u32(1, 0x10000))
        cmd.Send(ser)
        assert rsp.RecvRsp(ser, cmd) == 0 and rsp.CheckRsp(cmd) == 0
        assert rsp.Data == bytes(range(256)) * 256 and rsp.Lenth == 0xFA
        ser.timeout = 0.3                       # 65546 bytes need 0.711 s at 921600
        rsp.Reset()
        ser.flushInput()
        cmd.Send(ser)
        assert rsp.RecvRsp(ser, cmd) == Halvreth.UartReadWriteTimeOutErr
        ser.close()
    finally:
        agent.stop()


@pytest.mark.parametrize("fault,line_", [
    (lambda a: a.reset_damaged(), "IsLikelyResetRsp command id match"),
    (lambda a: a.reset_zz(), "IsLikelyResetRsp command id match"),
    (lambda a: a.reset_zz(offset=2, length=6, ids=False), "IsLikelyResetRsp MatchCnt 1"),
    (lambda a: a.reset_len_byte(0x20, tail=12), "FixSysResetRspLen loc1"),
    (lambda a: None, None),
])
def test_reset_answers_are_accepted(line, parent, ostrel_capture, fault, line_):
    agent, ser = line
    fault(agent)
    ret, rsp, _ = run(ser, parent, Morvane.LpcSysReset)
    assert ret == 0 and agent.commands() == [Morvane.LpcSysReset]
    if line_:
        assert line_ in texts(ostrel_capture)
    else:
        assert not any("Likely" in t or "FixSysResetRspLen" in t for t in texts(ostrel_capture)[1:])


def test_reset_answer_that_is_not_a_reset_is_refused(line, parent):
    agent, ser = line
    ser.timeout = 0.1
    agent.restart_time = 0.0
    agent.reset_zz(offset=1, length=6, ids=False, k=5)   # 5A 7A at an odd offset: no match
    ret, _, _ = run(ser, parent, Morvane.LpcSysReset)
    assert ret == Halvreth.MsgMaxCntErr


def test_lines_run_in_parallel(parent):
    agents = [LpcAgent(baud="auto").start() for _ in range(3)]
    results = {}
    try:
        def work(i, agent):
            p = type(parent)(ModName="Thread%d" % i)
            with serial.Serial(agent.port, 115200, timeout=1) as ser:
                data = bytes([i]) * 100
                out = [run(ser, p, Morvane.LpcMemWrite, u32(100, 0x400000) + data)[0]]
                ret, rsp, _ = run(ser, p, Morvane.LpcMemRead, u32(100, 0x400000))
                results[i] = out + [ret, rsp.Data == data]
        threads = [threading.Thread(target=work, args=(i, a)) for i, a in enumerate(agents)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(20)
        assert results == {i: [0, 0, True] for i in range(3)}
    finally:
        for a in agents:
            a.stop()


def test_reset_repair_pause_does_not_stall_other_threads(parent, monkeypatch):
    """The pause that waits for the rest of a reset's answer lets another thread use the module."""
    monkeypatch.setenv("ZENTOR_TIME_SCALE", "1")
    rsp = Morvane.LPCRsp(parent)
    rsp.Reset()
    port = FakePort(waiting=12)
    used = []
    witness = PauseWitness(lambda: used.append(Morvane.trans(b"\x01")))
    monkeypatch.setattr(Morvane, "time", witness)
    rsp.FixSysResetRspLen(0x20, port, new_cmd(parent, 0xAA))
    assert witness.pauses == [(0.5, True)]
    assert used == [Morvane.trans(b"\x01")]
