"""The flash engine end to end: real ports (pseudo-terminals) to whole simulated boards in their
own process, byte-exact images, pins seen by the board, several lines at once."""
import os
import pathlib
import threading

import pytest

import Halvreth
import Image
import Tarvok
from board_target import TargetProcess
from flash_bench import SHARED_SIM_SCALE, Bench
from flash_line import scaled
from ostrel_fixture import texts
from pin_serial import PinSerial
from tarvok_helpers import time_scale

OBMI, DKBI, TIMH = Image.OBMIDENTIFIER, Image.DKBIDENTIFIER, 0x54494D48


@pytest.fixture(scope="module")
def proc():
    with TargetProcess() as p:
        yield p


@pytest.fixture
def make(proc, tmp_path, monkeypatch):
    # The agent's LPC sync gives the board sixteen short echo windows: at the suite's 0.01 they
    # add up to 80 ms, which a busy machine can spend before the simulator process is scheduled.
    if scaled(1.0) < SHARED_SIM_SCALE:
        monkeypatch.setenv("ZENTOR_TIME_SCALE", str(SHARED_SIM_SCALE))
    made = []

    def make(**kw):
        b = Bench(proc, tmp_path, monkeypatch, **kw)
        made.append(b)
        return b

    yield make
    for b in made:
        b.close()


def state(line, idx):
    st = line.tDLDMgr.GetDLDStat(Tarvok.imglist[idx])
    return None if st is None else (st.dldstate, st.dlderrval)


def test_full_burn(make, ostrel_capture):
    bench = make()
    board, line = bench.boards[0], bench.lines[0]
    assert bench.run(0, "Burn") == 0
    assert texts(ostrel_capture, "Thread0", "log")[-1] == "Burn OK!"
    assert not bench.port_open(0) and line.snaps == ["burn"]

    # the agent boot by the boot code, then boot loader and system by the agent, byte-exact
    images = board.get("images")
    assert [(i["mode"], i["imageid"], i["body"]) for i in images] == [
        ("BOOT", OBMI, bench.bodies["agentboot"]), ("AGENT", OBMI, bench.bodies["bootloader"]),
        ("AGENT", DKBI, bench.bodies["system"])]
    assert images[0]["head"][22:24] == (0x8000 | 1500000 // 100).to_bytes(2, "little")
    # the system body goes in two parts of at most 64 KiB, each with its own establishment
    assert [(m, i) for (m, i, _) in board.get("pieces")] == [
        ("BOOT", TIMH), ("BOOT", OBMI), ("AGENT", TIMH), ("AGENT", OBMI), ("AGENT", TIMH), ("AGENT", DKBI),
        ("AGENT", DKBI)]
    assert [(c, p, a) for (c, p, a) in board.lpc_frames()] == [
        (0x42, b"IMBO", ("ack", b"")), (0x44, b"", ("ack", bytes(4))),
        (0x42, b"IBKD", ("ack", b"")), (0x44, b"", ("ack", bytes(4)))]

    # each personality heard at its own speed only
    wire = board.get("wire")
    assert {s for (_, s, _, mode, _) in wire if mode == "BOOT"} == {115200}
    assert {s for (_, s, _, mode, _) in wire if mode == "AGENT"} == {1500000}
    assert board.get("counts")["wrong_speed"] == 0

    # the normal-mode reset: reset and boot low, 0.5 s, reset high, 0.5 s, boot high (pauses
    # scaled by ZENTOR_TIME_SCALE)
    pins = [(e, v) for (e, v, _) in PinSerial.pins(board.link) if e in ("dtr", "rts")]
    assert pins[:6] == [("dtr", False), ("rts", False), ("dtr", True), ("rts", True), ("dtr", False), ("rts", False)]
    assert bench.clock.sleeps == [pytest.approx(0.5 * time_scale())] * 2

    assert [state(line, i) for i in range(3)] == [(Halvreth.gdldsuccess, 0)] * 3
    assert line.AgDownloadStatusVar == 1 and line.tLineControl.BoardStatusVar == 1
    assert Tarvok.agimginfo is Tarvok.imglist[0]


def test_detect_with_at_reset(make, ostrel_capture, monkeypatch):
    # A board whose boot window after a pin reset is too short to catch: the AT reset of the
    # firmware restarts it into a window that the detection then finds. The firmware answers at
    # 9600 baud, so the engine's wait for the answer runs at its real length.
    monkeypatch.setenv("ZENTOR_TIME_SCALE", "1")
    bench = make(control={"detect": 1, "atreset": "at+ecrst=delay,200"}, board={"pin_window": 0.0}, scale=1.0)
    board, line = bench.boards[0], bench.lines[0]
    marks = []
    mark = line.tBootDetMgr.BootDetMarkStat
    line.tBootDetMgr.BootDetMarkStat = lambda s: (marks.append(s), mark(s))
    assert bench.run(0, "Burn") == 0
    assert line.ATResetRspStr == b"OK\r\n"
    assert marks == [0, line.tBootDetMgr.tDetSuccessStat]
    assert board.get("at_lines") == [b"at+ecrst=delay,200\r\n" * 2]
    wire = board.get("wire")
    assert [s for (_, s, st, _, _) in wire if st == "firmware"] == [9600]
    # detection echo, then the agent head at once: no second preamble before the version query
    boot = [(st, w) for (_, _, st, m, w) in wire if st in ("preamble", "download") and m == "BOOT"]
    assert boot[:2] == [("preamble", "00d3022b"), ("download", "2000cd32")]
    lines = texts(ostrel_capture, "Thread0", "log")
    assert "b'at+ecrst=delay,200\\r\\nat+ecrst=delay,200\\r\\n'" in lines
    assert "AT Reset Response  str b'OK\\r\\n' " in lines
    assert scaled(0.5) in bench.clock.sleeps and scaled(2) not in bench.clock.sleeps


def test_state_across_commands(make, ostrel_capture):
    # burn twice: the second neither resets nor downloads the agent
    bench = make(lines=1)
    board, line = bench.boards[0], bench.lines[0]
    assert bench.run(0, "Burn") == 0
    pins_before = len(PinSerial.pins(board.link))
    ostrel_capture.clear()
    assert bench.run(0, "Burn") == 0
    assert "agentboot is downloaded already" in texts(ostrel_capture, "Thread0", "log")
    assert [i["mode"] for i in board.get("images")] == ["BOOT"] + ["AGENT"] * 4
    assert ("dtr", True) not in [(e, v) for (e, v, _) in PinSerial.pins(board.link)[pins_before:]]
    assert state(line, 0) == (Halvreth.gdldskip, 0)

    # the agent dies on the board: the next burn finds the link broken, the one after recovers
    board.crash()
    assert bench.run(0, "Burn") == Halvreth.AgentBootSyncErr
    assert (line.AgDownloadStatusVar, line.tLineControl.BoardStatusVar) == (0, 0)
    assert not bench.port_open(0)
    assert bench.run(0, "Burn") == 0

    # system reset: the agent is gone afterwards, so a second one is refused without traffic
    assert bench.run(0, "SysReset") == 0
    assert board.wait_state("firmware") == "firmware"
    assert bench.run(0, "SysReset") == Halvreth.AgNotSyncInvRstErr
    assert "sysreset does need when not sync yet " in texts(ostrel_capture, "Thread0", "logError")
    assert not hasattr(bench.last[0], "ser")

    # the idle detection, then a burn on the board it left in its boot code
    assert bench.run(0, "IdleSyncDetect") == 0 and not bench.port_open(0)
    assert bench.run(0, "Burn") == 0


def test_policy_one_resets_every_time(make):
    # A board marked reset and reset again: the engine forgets the agent it had, so the second
    # burn downloads it anew instead of failing on a dead link.
    bench = make(control={"reset": 1})
    assert bench.run(0, "Burn") == 0
    assert bench.run(0, "Burn") == 0
    assert [i["mode"] for i in bench.boards[0].get("images")] == ["BOOT", "AGENT", "AGENT"] * 2


@pytest.mark.parametrize("fields, result", [({}, 0), ({"mului_norecovery": 1}, 0x70),
                                            ({"cli_flag": 1}, 0x70), ({"cli_flag": 1, "lpc_recover_en": 1}, 0)])
def test_recovery_of_a_running_agent(make, fields, result):
    # The second burn resets a board whose reset is not wired: its agent still runs, the agent
    # download finds no boot code, and only the LPC recovery reaches the agent.
    bench = make(control={"reset": 1})
    board, line = bench.boards[0], bench.lines[0]
    assert bench.run(0, "Burn") == 0
    board.set(ignore_pins=True)
    assert bench.run(0, "Burn", **fields) == result
    if result == 0:
        assert state(line, 0)[0] == Halvreth.gdldfailsynsuc
        assert scaled(2) in bench.clock.sleeps
        assert [i["mode"] for i in board.get("images")] == ["BOOT"] + ["AGENT"] * 4
    else:
        assert not bench.port_open(0) and scaled(2) not in bench.clock.sleeps


FAULTS = [
    ("trigger nack", lambda b: b.lpc("nack", word=0x80000005, cmd=0x42), 1),
    ("presync silent", lambda b: b.set(presync_fault=("pre_silent", 7)), 0x70),
    ("presync reset word", lambda b: b.set(presync_fault=("pre_reset", 1)), Halvreth.DownloadBreakError),
    ("burn status 5", lambda b: b.set(burn_status_word=5), 5),
    ("wrong select id", lambda b: b.fault("wrong_id", at=2), None),
]


@pytest.mark.parametrize("name, arm, code", FAULTS, ids=[f[0] for f in FAULTS])
def test_image_failure_on_one_line_while_others_burn(make, name, arm, code):
    bench = make(lines=4, sizes={"agentboot": 2000, "bootloader": 3000, "system": 9000})
    arm(bench.boards[0])
    results = [None] * 4

    def burn(i):
        results[i] = bench.run(i, "Burn")

    threads = [threading.Thread(target=burn, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert results[1:] == [0, 0, 0]
    assert results[0] != 0 and (code is None or results[0] == code)
    line = bench.lines[0]
    # the boot loader, the image under sync detection after the agent stage, failed with the code
    assert state(line, 1) == (Halvreth.gdldfailsyning, results[0])
    assert state(line, 2) is None
    assert not bench.port_open(0)
    assert [i["imageid"] for i in bench.boards[1].get("images")] == [OBMI, OBMI, DKBI]


def test_burn_one_and_agent_only(make, ostrel_capture):
    bench = make()
    board, line = bench.boards[0], bench.lines[0]
    assert bench.run(0, "BurnOne", imgtype="system") == 0
    assert [(i["mode"], i["imageid"]) for i in board.get("images")] == [("BOOT", OBMI), ("AGENT", DKBI)]
    assert line.snaps == ["burnone"] and not bench.port_open(0)
    # a skipped fixed image touches neither the board nor the port
    n = len(PinSerial.pins(board.link))
    assert bench.run(0, "BurnOne", imgtype="bootloader", blskip=1) == 0
    assert len(PinSerial.pins(board.link)) == n and state(line, 1) == (Halvreth.gdldskip, 0)
    assert bench.run(0, "BurnOne", imgtype="nothing") == Halvreth.UnknownImageError
    assert not bench.port_open(0)
    # the agent-only burn forces a reset and leaves the agent running
    assert bench.run(0, "BurnAg") == 0
    assert [i["mode"] for i in board.get("images")][-1] == "BOOT" and line.AgDownloadStatusVar == 1
    assert texts(ostrel_capture, "Thread0", "log")[-1] == "Burn OK!"


def test_idle_detection_misses_a_board_in_its_firmware(make, ostrel_capture):
    bench = make(board={"ignore_pins": True})
    line = bench.lines[0]
    ret = bench.run(0, "IdleSyncDetect")
    assert ret != 0 and not bench.port_open(0) and line.AgDownloadStatusVar == 0
    assert "IdleSyncDetect failed(0x%x)" % ret in texts(ostrel_capture, "Thread0", "logError")


def test_agent_only_burn_after_an_external_reset(make, monkeypatch, proc, tmp_path):
    # The reset program opens no port; the engine opens it for the detection that follows.
    script = pathlib.Path(os.environ["ZENTOR_SOURCE_DIR"], "testing", "sim_extreset.py")
    monkeypatch.setenv("SIM_PIN_SOCKET", proc.pin_socket)
    monkeypatch.setenv("SIM_EXTRESET_MODE", "normal")
    monkeypatch.setenv("SIM_EXTRESET_LOG", str(tmp_path / "ext.log"))
    bench = make(control={"detect": 2, "externreset": "/usr/bin/python3 %s" % script})
    assert bench.run(0, "BurnAg") == 0
    assert bench.lines[0].AgDownloadStatusVar == 1
    assert "--portnum" in (tmp_path / "ext.log").read_text()


def test_single_operations(make, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    # The frames are counted: at 0.01 a busy machine can delay an answer past its window, and the
    # resent frame would be counted too.
    monkeypatch.setenv("ZENTOR_TIME_SCALE", str(SHARED_SIM_SCALE))
    bench = make()
    board, line = bench.boards[0], bench.lines[0]
    data = bytes(range(64))
    assert bench.run(0, "MemWrite", memaddr=0x1000, memwrf="", wrdata=data) == 0
    assert bench.port_open(0)             # left open for the command frame to close
    assert bench.run(0, "MemRead", memaddr=0x1000, memlen=64, memrbf="memrbf", flhstep64k=0) == 0
    assert (tmp_path / "Thread0_memrbf_0x1000_0x40.bin").read_bytes() == data
    assert bench.run(0, "FlashErase", memaddr=0x0, memlen=0x10000, erasetype=1) == 0
    assert bench.run(0, "EfuseRead", efuserbf="ef.bin") == 0
    assert (tmp_path / "line0_ef.bin").read_bytes() == board.efuse()
    # one boot-code download for all of them: the agent stays up between commands
    assert [i["mode"] for i in board.get("images")] == ["BOOT"]
    assert [c for (c, _, _) in board.lpc_frames()] == [0x22, 0x21, 0x10, 0x31]
    assert bench.run(0, "EfuseDump", efusebin=str(tmp_path / "missing.bin")) == Halvreth.FileNotExistErr


def test_line_check_by_line_number(make, ostrel_capture):
    bench = make(lines=2)
    # a gap in the line list: entry 0 is line 1
    bench.master.lineconfig.tLineList[:] = [bench.master.lineconfig.tLineList[1]]
    for lid in (0, -1, 2):
        assert bench.run(0, "Burn", LineId=lid) == Halvreth.ComOpenFailErr
    assert texts(ostrel_capture, "Thread0", "logError") == ["Burn Failed(0x%x)" % Halvreth.ComOpenFailErr] * 3
    assert bench.lines[0].snaps == [] and PinSerial.pins() == []
    assert bench.run(1, "Burn", LineId=1) == 0


def test_detection_attempt_of_the_stand_in(make, monkeypatch):
    import time
    import types
    import Quellmar
    from pin_serial import PinSerial as Port
    bench = make(board={"preamble_window": 0.5})
    board = bench.boards[0]
    monkeypatch.setattr(Quellmar, "DetectDeadline", 0.2)
    mgr = Quellmar.QuellmarMgr(bench.lines[0])
    assert mgr.BootDetGetStat() == mgr.tDetClearStat == -2
    ser = Port(None, 115200, timeout=1.5)
    ser.dtr = ser.rts = False
    ser.port = board.link
    ser.open()
    try:
        a = types.SimpleNamespace(ser=ser, prempt_detect_time=6)
        board.crash()                                   # a 0.5 s window opens now
        assert mgr.BootDetMgrMain(a) == 0 and ser.timeout == 1.5
        board.crash()
        assert board.wait_state("firmware") == "firmware"   # the window has passed: a miss at the deadline
        # A clock that is 0.15 s later at each reading: attempts go on until DetectDeadline's
        # 0.2 s have passed (two), not the 6 s of the arguments (forty).
        clock = types.SimpleNamespace(now=0.0, sleep=time.sleep)
        clock.monotonic = lambda: setattr(clock, "now", clock.now + 0.15) or clock.now
        monkeypatch.setattr(Quellmar, "time", clock)
        assert mgr.BootDetMgrMain(a) == Halvreth.PreambleNoRspErr and ser.timeout == 1.5
        monkeypatch.setattr(Quellmar, "time", time)
        assert round(clock.now, 2) == 0.45              # read at the start and after each attempt
        board.pin_event("extreset", "download", time.monotonic())
        board.fault("pre_reset")
        assert mgr.BootDetMgrMain(a) == Halvreth.DownloadBreakError and ser.timeout == 1.5
    finally:
        ser.close()
