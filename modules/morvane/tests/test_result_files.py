"""The files the line operations read and write, against the simulated agent: result files
replace their name (never written through a link planted there), inputs are regular files
opened without blocking."""
import os

import pytest

import Halvreth
from blocking import bounded, fifo  # noqa: F401
from morvane_helpers import texts
from test_manage import cmds, efuse_content, rig, scale  # noqa: F401


def read_chunked(r):
    r.agent.mem_write(0x10000, bytes(range(16)))
    r.args.memaddr, r.args.memlen, r.args.memrbf = 0x10000, 16, "memrbf"
    return r.mgr.LPCMemRd(r.args), "Thread1_memrbf_0x10000_0x10.bin", bytes(range(16))


def read_blocks(r):
    data = os.urandom(0x10000)
    r.agent.mem_write(0x20000, data)
    r.port.timeout = 2.0
    r.args.memaddr, r.args.memlen, r.args.memrbf, r.args.flhstep64k = 0x20000, 0x10000, "blk.bin", 1
    return r.mgr.LPCMemRd(r.args), "blk.bin", data


def read_test_window(r):
    r.agent.mem_write(0xFF000010, bytes(range(8)))
    r.args.memaddr, r.args.memlen, r.args.memrbf = 0xFF000010, 8, "memrbf"
    return r.mgr.LPCMemRd(r.args), "1memrbf_0xff000010_0x8.bin", bytes(range(8))


def read_efuse(r):
    r.agent.efuse[:] = efuse_content()
    r.args.efuserbf = "e.bin"
    return r.mgr.LPCEFuseRead(r.args), "line1_e.bin", efuse_content()


READS = [read_chunked, read_blocks, read_test_window, read_efuse]


@pytest.mark.parametrize("op", READS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("planted", ["link", "dangling link"])
def test_result_file_replaces_a_planted_link(rig, tmp_path, op, planted):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    victim = elsewhere / "victim"
    if planted == "link":
        victim.write_bytes(b"someone else's file")
    name = {read_chunked: "Thread1_memrbf_0x10000_0x10.bin", read_blocks: "blk.bin",
            read_test_window: "1memrbf_0xff000010_0x8.bin", read_efuse: "line1_e.bin"}[op]
    os.symlink(victim, rig.dir / name)
    ret, name2, data = op(rig)
    assert ret == 0 and name2 == name
    result = rig.dir / name
    assert not result.is_symlink() and result.read_bytes() == data
    if planted == "link":
        assert victim.read_bytes() == b"someone else's file"
    else:
        assert not victim.exists()
    assert sorted(p.name for p in elsewhere.iterdir()) == (["victim"] if planted == "link" else [])
    assert not [p for p in os.listdir(rig.dir) if p.endswith(".tmp")]


@pytest.mark.parametrize("op", READS, ids=lambda f: f.__name__)
def test_result_name_that_is_a_folder_is_refused_before_the_board(rig, ostrel_capture, op):
    name = {read_chunked: "Thread1_memrbf_0x10000_0x10.bin", read_blocks: "blk.bin",
            read_test_window: "Thread1_memrbf_0xff000010_0x8.bin", read_efuse: "line1_e.bin"}[op]
    (rig.dir / name).mkdir()
    before = len(rig.agent.frames)
    ret, _, _ = op(rig)
    assert ret == Halvreth.FileNotExistErr
    # the eFuse read stores its file after the exchange; the memory reads send nothing
    assert len(rig.agent.frames) - before == (1 if op is read_efuse else 0)
    assert (rig.dir / name).is_dir()
    assert texts(ostrel_capture, "logError")[-1] == "result file %s cannot be written." % name


def test_a_failed_read_keeps_the_old_file_whole(rig, monkeypatch):
    """A port error mid-read leaves the old result as it was and no temporary file behind."""
    old = b"old result"
    (rig.dir / "out.bin").write_bytes(old)
    rig.args.memaddr, rig.args.memlen, rig.args.memrbf = 0x400000, 0x300, "out.bin"
    real_read, calls = rig.port.read, []

    def failing_read(n=1):
        calls.append(n)
        if len(calls) > 4:                      # within a later chunk's answer
            raise OSError(5, "I/O error")
        return real_read(n)

    monkeypatch.setattr(rig.port, "read", failing_read)
    with pytest.raises(OSError):
        rig.mgr.LPCMemRd(rig.args)
    assert (rig.dir / "out.bin").read_bytes() == old
    assert sorted(os.listdir(rig.dir)) == ["out.bin"]


@pytest.mark.parametrize("op, field, line", [
    ("LPCMemWr", "memwrf", "Write error, file {} is not a regular file."),
    ("LPCEFuseBurn", "efusebin", "LPCEFuseBurn  efusebin({}) is not a regular file, burn fail. "),
    ("LPCEFuseDumpFile", "efusebin", "LPCEFuseBurnDumpFile efusebin({}) is not a regular file, dump fail. "),
])
@pytest.mark.parametrize("kind", ["fifo", "folder", "device"])
def test_input_that_is_no_regular_file_is_refused_at_once(rig, ostrel_capture, fifo, op, field, line, kind):
    path = {"fifo": fifo, "folder": str(rig.dir), "device": "/dev/zero"}[kind]
    rig.args.memaddr, rig.args.wrdata = 0x10000, b"not used"
    setattr(rig.args, field, path)
    timeout = rig.port.timeout
    assert bounded(getattr(rig.mgr, op), rig.args) == Halvreth.FileNotExistErr
    assert texts(ostrel_capture, "logError") == [line.format(path)]
    assert cmds(rig.agent) == [] and rig.port.timeout == timeout


@pytest.mark.parametrize("op, field, line", [
    ("LPCMemWr", "memwrf", "Write error, file {} cannot be read ({})."),
    ("LPCEFuseBurn", "efusebin", "LPCEFuseBurn  efusebin({}) cannot be read ({}), burn fail. "),
    ("LPCEFuseDumpFile", "efusebin", "LPCEFuseBurnDumpFile efusebin({}) cannot be read ({}), dump fail. "),
])
@pytest.mark.parametrize("path, cause", [("/proc/self/mem", "Input/output error"),
                                         ("/proc/self/pagemap", "Invalid argument")])
def test_input_that_opens_but_cannot_be_read_is_named(rig, ostrel_capture, op, field, line, path, cause):
    """A regular file that cannot be read (files of /proc): its code and one line with the cause,
    never an OSError out of the operation, and nothing sent."""
    rig.args.memaddr, rig.args.wrdata = 0x10000, b"not used"
    setattr(rig.args, field, path)
    assert getattr(rig.mgr, op)(rig.args) == Halvreth.FileNotExistErr
    assert texts(ostrel_capture, "logError") == [line.format(path, cause)]
    assert cmds(rig.agent) == []
