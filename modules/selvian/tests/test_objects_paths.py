"""Parameter objects, file locations and the module frame (import, exports)."""
import copy
import os
import pathlib
import pickle
import sys

import pytest

import Halvreth
import Selvian
from module_suite import exported_symbols, run_python
from selvian_helpers import para_lines, write_cfg

CLASSES = ["Tconfig", "LinePara", "LineConfig", "TSecurity", "TAgimg", "TBlimg", "TSysimg",
           "TFleximg", "TControl"]


def test_fresh_objects():
    assert vars(Selvian.TControl()) == dict(
        reset=0, trace=None, genhead=0, max_preamble_cnt=16, msg_waittime=5, lpc_recover_en=0,
        detect=0, prempt_detect_time=6, pullup_qspi=0)
    assert not hasattr(Selvian.TControl(), "atbaud")
    sec = vars(Selvian.TSecurity())
    assert sec.pop("use_key_union") == 0 and set(sec.values()) == {None} and len(sec) == 8
    assert vars(Selvian.Tconfig()) == dict(baud=None, agbaud=None)
    assert vars(Selvian.LinePara()) == dict(port="", valid=0, idx=None)
    assert vars(Selvian.LineConfig()) == dict(tLineList=[])
    assert vars(Selvian.TAgimg()) == dict(ag=None, agskip=None)
    assert vars(Selvian.TBlimg()) == dict(blhead=None, bl=None, blskip=None)
    assert vars(Selvian.TSysimg()) == dict(syshead=None, sys=None, sysskip=None)
    assert vars(Selvian.TFleximg()) == dict(flexname="flexfile0", filepath=None, burnaddr=0)
    for name in CLASSES:
        cls = getattr(Selvian, name)
        assert cls.__bases__ == (object,) and cls.__module__ == "Selvian" and cls.__qualname__ == name
    with pytest.raises(TypeError):
        Selvian.TControl(1)


def test_line_config_methods():
    lc = Selvian.LineConfig()
    assert lc.IsPortExist("COM3") == 0
    a, b = Selvian.LinePara(), Selvian.LinePara()
    a.port, b.port = "COM3", "COM4"
    lc.AddLine(a)
    lc.AddLine(tLinePara=b)
    lc.AddLine(a)
    assert lc.tLineList == [a, b, a]
    assert (lc.IsPortExist("COM3"), lc.IsPortExist(portname="COM4"), lc.IsPortExist("com3")) == (1, 1, 0)
    lc.linenum = 5
    held = lc.tLineList
    assert lc.Reset() is None
    assert lc.tLineList == [] and lc.linenum == 5 and held == [a, b, a]


def test_flex_valid(tmp_path):
    f = Selvian.TFleximg()
    assert f.valid() == 0                                  # burnaddr 0: filepath not looked at
    (tmp_path / "x.bin").write_bytes(b"1")
    for path, addr, want in [(tmp_path / "x.bin", 0, 0), (tmp_path / "none", 1, 0),
                             (tmp_path / "x.bin", 0x4000, 1), (tmp_path, 1, 1), ("", 1, 0)]:
        f.filepath, f.burnaddr = str(path), addr
        assert f.valid() == want, (path, addr)
    f.filepath, f.burnaddr = None, 1
    with pytest.raises(TypeError):
        f.valid()


def test_master_survives_deepcopy_and_pickle(sample):
    master = sample.args
    assert Selvian.LoadParaToArgs(master) == 0
    dup = copy.deepcopy(master)
    assert dup.lineconfig is not master.lineconfig
    for a, b in zip(dup.lineconfig.tLineList + dup.flexlist, master.lineconfig.tLineList + master.flexlist):
        assert a is not b and type(a) is type(b) and vars(a) == vars(b)
    assert dup.lineconfig.IsPortExist(sample.ports[1]) == 1
    assert dup.flexlist[0].valid() == 1
    dup.lineconfig.tLineList[0].port = "changed"
    assert master.lineconfig.tLineList[0].port == sample.ports[0]
    back = pickle.loads(pickle.dumps(master.lineconfig))
    assert [vars(l) for l in back.tLineList] == [vars(l) for l in master.lineconfig.tLineList]


def test_default_folder(tmp_path, monkeypatch, home):
    assert Selvian.GetPyExeScriptDir() == str(home)
    assert Selvian.GetDefaultCfgFile() == str(home / "config.ini")
    monkeypatch.setattr(Selvian, "__file__", str(tmp_path / "a" / ".." / "b" / "S.so"))
    assert Selvian.GetPyExeScriptDir() == str(tmp_path / "b")
    # A symlinked module gives the folder of the link: abspath does not resolve links.
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    monkeypatch.setattr(Selvian, "__file__", str(tmp_path / "link" / "S.so"))
    assert Selvian.GetPyExeScriptDir() == str(tmp_path / "link")
    # A frozen host: beside its executable, whatever the value of sys.frozen.
    monkeypatch.setattr(sys, "frozen", False, raising=False)
    monkeypatch.setattr(sys, "executable", str(tmp_path / "app" / "host"))
    assert Selvian.GetDefaultCfgFile() == str(tmp_path / "app" / "config.ini")
    assert Selvian.GetDefaultAbsFile("agentboot.bin") == str(tmp_path / "app" / "agentboot.bin")


def test_name_resolution(tmp_path):
    assert Selvian.GetImageAbsFile("") == "" and Selvian.GetDefaultAbsFile("") == ""
    assert Selvian.GetImageAbsFile("/abs/none.bin") == "/abs/none.bin"
    with pytest.raises(TypeError):
        Selvian.GetImageAbsFile("rel.bin")                 # no top configuration file yet
    with pytest.raises(TypeError):
        Selvian.GetPkgCfgFileAbsDir()
    write_cfg(tmp_path, "")
    d = str(tmp_path)
    assert Selvian.GetPkgCfgFileAbsDir() == d
    for name, want in [("img/boot.bin", d + "/img/boot.bin"), ("../boot.bin", d + "/../boot.bin"),
                       ("D:\\x", d + "/D:\\x"), ("img\\boot.bin", d + "/img\\boot.bin"),
                       ("/abs", "/abs")]:
        assert Selvian.GetImageAbsFile(name) == want


def test_set_top_cfg_file(tmp_path, monkeypatch, ostrel_capture):
    err = Halvreth.FileNotExistErr
    assert Selvian.SetTopCfgFile(str(tmp_path)) == 0           # a folder exists
    first = Selvian.GetTopCfgFile()
    for bad in ("", None):
        assert Selvian.SetTopCfgFile(bad) == err
    missing = str(tmp_path / "missing.ini")
    assert Selvian.SetTopCfgFile(missing) == err
    assert para_lines(ostrel_capture) == [
        ("logError", "SetTopCfgFile failed, cfgfile is empty' or None")] * 2 + [
        ("logError", "SetTopCfgFile failed, cfgfile(%s) not exist" % missing)]
    assert Selvian.GetTopCfgFile() == first

    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "c.ini").write_text("")
    monkeypatch.chdir(tmp_path)
    assert Selvian.SetTopCfgFile("sub/./c.ini") == 0
    monkeypatch.chdir(tmp_path / "sub")
    assert Selvian.GetTopCfgFile() == str(tmp_path / "sub" / "c.ini")


def test_trans():
    assert Selvian.trans(b"12345678") == "b'\\x31\\x32\\x33\\x34\\x35\\x36\\x37\\x38'"
    assert len(Selvian.trans(b"12345678")) == 35
    assert Selvian.trans(b"") == "b''" and Selvian.trans(bytearray(b"\xab")) == "b'\\xab'"
    with pytest.raises(TypeError):
        Selvian.trans("text")


def test_globals_are_read_at_each_use(tmp_path, monkeypatch):
    monkeypatch.setattr(Halvreth, "gMaxDldFileNum", 2)
    monkeypatch.setattr(Halvreth, "gMaxLineNum", 3)
    args = write_cfg(tmp_path, "[flexfile1]\nfilepath = .\nburnaddr = 1\n"
                     "[flexfile2]\nfilepath = .\nburnaddr = 1\n")
    monkeypatch.setattr(Selvian, "GetImageAbsFile", lambda fname: "/seen/" + fname)
    assert Selvian.LoadParaToArgs(args) == 0
    assert args.lineconfig.linenum == 3
    assert args.bl_biname == "/seen/" and args.flexlist == []   # "/seen/." does not exist


OUTSIDE = pathlib.Path(Halvreth.__file__).parent


def run_py(code, tmp_path, keep=("Halvreth", "Ostrel"), extra=None):
    """Runs `code` in a new interpreter that sees the built modules and only the stand-ins
    named in `keep` (plus `extra` files: name -> source)."""
    outside = tmp_path / "outside"
    outside.mkdir()
    for name in keep:
        (outside / (name + ".py")).write_text((OUTSIDE / (name + ".py")).read_text())
    for name, source in (extra or {}).items():
        (outside / (name + ".py")).write_text(source)
    return run_python(code, path=[os.path.dirname(Selvian.__spec__.origin), outside], inherit_path=False,
                      cwd=tmp_path)


IMPORT_ONCE = ("import sys\ntry:\n    import Selvian\nexcept BaseException as e:\n"
               "    print(type(e).__name__, e)\n    print('Selvian' in sys.modules)\n")


@pytest.mark.parametrize("keep,extra,expected", [
    (("Ostrel",), None, "ModuleNotFoundError No module named 'Halvreth'"),
    (("Halvreth",), None, "ModuleNotFoundError No module named 'Ostrel'"),
    (("Halvreth",), {"Ostrel": "X = 1\n"}, "ImportError cannot import name 'LogMgr' from 'Ostrel'"),
])
def test_import_failure_reaches_the_host_unchanged(keep, extra, expected, tmp_path):
    out = run_py(IMPORT_ONCE, tmp_path, keep=keep, extra=extra)
    assert out.stdout.splitlines() == [expected, "False"], out.stderr


def test_import_logs_nothing_and_exports_one_symbol(tmp_path):
    out = run_py("import Ostrel\nwith Ostrel.capture() as c:\n    import Selvian\nprint(len(c))\n"
                 "print(Selvian.TopCfgFile, Selvian.hisdigesetval, Selvian.hisdigestname, Selvian.ModName)",
                 tmp_path)
    assert out.stdout.splitlines() == ["0", "None None cfg.digest Para"], out.stderr
    assert exported_symbols(Selvian) == ["PyInit_Selvian"]
