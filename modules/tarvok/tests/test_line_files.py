"""The files line commands read and write, and the configured speeds, end to end: do_main on a
line of whole simulated boards (testing/board_target.py)."""
import argparse
import os

import pytest

import Halvreth
import Tarvok
from blocking import bounded, fifo  # noqa: F401
from line_bench import LineBench
from ostrel_fixture import texts
from pin_serial import PinSerial
from test_line_board import proc, watchdog  # noqa: F401  (the boards and the hang guard)
from test_product_line import locks_free


@pytest.fixture
def line(proc, tmp_path, monkeypatch, tarvok_env):
    monkeypatch.chdir(tmp_path)
    return LineBench(proc, tmp_path, monkeypatch, lines=1, board={}, control={})


def released(line, tarvok_env):
    """The line is free and its port closed: the product line idle, no lock held, the last
    event of the board's port a close, and a reload accepted."""
    pl = tarvok_env.pl
    events = PinSerial.pins(line.boards[0].link)
    return (pl.GetPLStat() == 0 and locks_free(pl) and (not events or events[-1][0] == "close")
            and Tarvok.do_main("loadpara", argparse.Namespace()) == 0)


@pytest.mark.parametrize("cmd, fields, name", [
    ("memread", dict(memaddr=0x1000, memlen=4, memrbf="memrbf"), "Thread0_memrbf_0x1000_0x4.bin"),
    ("efuseread", dict(efuserbf="efuse.bin"), "line0_efuse.bin"),
])
@pytest.mark.parametrize("planted", ["link", "dangling link"])
def test_result_file_never_written_through_a_planted_link(line, tarvok_env, tmp_path, cmd, fields, name, planted):
    other = tmp_path / "other_user"
    other.mkdir()
    victim = other / "victim"
    if planted == "link":
        victim.write_bytes(b"x" * 40)
    os.symlink(victim, tmp_path / name)
    assert line.run(0, "memwrite", memaddr=0x1000, wrdata=b"\x11\x22\x33\x44", memwrf="") == 0
    assert line.run(0, cmd, **fields) == 0
    result = tmp_path / name
    assert not result.is_symlink()
    assert result.read_bytes() == (b"\x11\x22\x33\x44" if cmd == "memread" else line.boards[0].efuse())
    if planted == "link":
        assert victim.read_bytes() == b"x" * 40
    else:
        assert sorted(os.listdir(other)) == []
    assert released(line, tarvok_env)


def test_memread_with_a_chunk_of_another_length_fails(line, tarvok_env, ostrel_capture, tmp_path):
    """A board whose second chunk answer is 40 bytes short, 10 long or empty: memread ends with
    the length error and its failure line, never "memread finish", the file holding the first
    chunk; the line is released and a read without the fault is whole."""
    data = os.urandom(1000)
    assert line.run(0, "memwrite", memaddr=0x1000, wrdata=data, memwrf="") == 0
    result = tmp_path / "rb.bin"
    for change in (-40, 10, "empty"):
        line.boards[0].lpc("read_len", cmd=0x21, skip=1, change=change)
        ostrel_capture.clear()
        assert line.run(0, "memread", memaddr=0x1000, memlen=1000, memrbf="rb.bin") == Halvreth.RspDataLenErr
        front = [t.split(", Thread")[0] for t in texts(ostrel_capture, "RadivUva")]
        assert "memread failed, ret=0x%08x" % Halvreth.RspDataLenErr in front and "memread finish" not in front
        assert result.read_bytes() == data[:240]
        assert released(line, tarvok_env)
    assert line.run(0, "memread", memaddr=0x1000, memlen=1000, memrbf="rb.bin") == 0
    assert result.read_bytes() == data


@pytest.mark.parametrize("cmd, field, owner, refusal", [
    ("memwrite", "memwrf", "Thread0", "Write error, file {} is not a regular file."),
    ("efuseburn", "efusebin", "Thread0", "LPCEFuseBurn  efusebin({}) is not a regular file, burn fail. "),
    ("efusedump", "efusebin", "Thread0", "LPCEFuseBurnDumpFile efusebin({}) is not a regular file, dump fail. "),
])
def test_fifo_input_is_refused_at_once_and_the_line_released(line, tarvok_env, ostrel_capture, fifo, cmd, field,
                                                              owner, refusal):
    fields = {field: fifo}
    if cmd == "memwrite":
        fields.update(memaddr=0x1000, wrdata=b"unused")
    ostrel_capture.clear()
    assert bounded(line.run, 0, cmd, **fields) == Halvreth.FileNotExistErr
    assert texts(ostrel_capture, owner, "logError") == [refusal.format(fifo)]
    assert released(line, tarvok_env)
    # the line takes its next command
    assert line.run(0, "memwrite", memaddr=0x1000, wrdata=b"\x01", memwrf="") == 0
    assert released(line, tarvok_env)


@pytest.mark.parametrize("baud", ["0", "-115200"])
def test_line_speed_not_above_zero_is_refused_at_load(line, tarvok_env, ostrel_capture, baud):
    """The load is refused with a line naming the speed, before any board is touched; once the
    speed is put right the line burns."""
    text = line.config.read_text()
    assert "baud = 115200\n" in text
    line.config.write_text(text.replace("baud = 115200\n", "baud = %s\n" % baud, 1))
    pins = PinSerial.pins()
    ostrel_capture.clear()
    assert Tarvok.do_main("loadpara", argparse.Namespace()) == Halvreth.FileCheckErr
    assert "invalid config, baud:%s, the line speed must be above 0" % baud in texts(ostrel_capture, "Para",
                                                                                      "logError")
    assert PinSerial.pins() == pins
    # a burn after the refused load: a result and one line, the board untouched
    ostrel_capture.clear()
    assert line.run(0) == Halvreth.FileNotExistErr
    assert [t.split(", Thread")[0] for t in texts(ostrel_capture, "RadivUva", "logError")] == [
        "burn failed, parameters not loaded, ret=0x%08x" % Halvreth.FileNotExistErr]
    assert PinSerial.pins() == pins and tarvok_env.pl.GetPLStat() == 0 and locks_free(tarvok_env.pl)
    line.config.write_text(text)
    assert Tarvok.do_main("loadpara", argparse.Namespace()) == 0
    assert line.run(0) == 0 and line.exact(0)


def test_negative_agent_speed_follows_the_loader_clamps(line, tarvok_env, ostrel_capture):
    text = line.config.read_text()
    line.config.write_text(text.replace("agbaud = 1500000\n", "agbaud = -921600\n", 1))
    ostrel_capture.clear()
    assert Tarvok.do_main("loadpara", argparse.Namespace()) == 0
    assert tarvok_env.pl.args.agbaud == 115200
    assert not [t for t in texts(ostrel_capture, "Para") if t.startswith("agbaud too big")]
