"""Configuration loads end to end: the sample configuration, its bad variants, the copy into
the namespace and the dump, and the fault changes (unopenable file, line snapshot, union keys)."""
import copy
import hashlib
import os
import types

import pytest

import Halvreth
import Selvian
from selvian_helpers import para_lines, write_cfg


def opt(section, option):
    return ("log", "CfgGetOpt except:section[%s] and option[%s]" % (section, option))


# A configuration without [bootloader]/[system] logs these four always-read keys.
NO_IMAGES = [opt("bootloader", "blpath"), opt("bootloader", "blloadskip"),
             opt("system", "syspath"), opt("system", "sysloadskip")]
# Appended to variants that are about other sections, so only their own lines remain.
QUIET_IMAGES = "\n[bootloader]\nblpath =\nblloadskip = 0\n[system]\nsyspath =\nsysloadskip = 0\n"


def section_records(lines):
    """The "Para" records of the section steps: after "LoadPara from cfgfile(...)" and before
    "Load para curdigest ..." or "LoadParaToArgs failed ..."."""
    recs = para_lines(lines)
    start = next(i for i, (_, t) in enumerate(recs) if t.startswith("LoadPara from cfgfile("))
    end = next((i for i, (_, t) in enumerate(recs)
                if t.startswith(("Load para curdigest ", "LoadParaToArgs failed "))), len(recs))
    return recs[start + 1:end]


def trans(b):
    return "b'" + "".join("\\x%02x" % c for c in b) + "'"


CATALOGUE = {
    "lineconfig": Selvian.LineConfig, "baud": int, "agbaud": int, "ghash": int, "gpppkg": int,
    "use_key_union": int, "keyfile": str, "keyfilebl": str, "privkeyfile": str, "pubkeyfile": str,
    "privkeyfilebl": str, "pubkeyfilebl": str, "ag_biname": str, "agskip": int,
    "blhead_biname": str, "bl_biname": str, "blskip": int, "syshead_biname": str,
    "sys_biname": str, "sysskip": int, "sysburnaddr": int, "reset": int, "detect": int,
    "premptest": int, "prmptime": int, "externreset": str, "atreset": str, "atbaud": int,
    "detcnt": int, "trace": str, "genhead": int, "max_preamble_cnt": int, "msg_waittime": int,
    "lpc_recover_en": int, "prempt_detect_time": int, "pullup_qspi": int, "test_protocol": str,
    "burnonetype": str, "burnoneddr": int, "flexlist": list, "curdigest": bytes, "cfgfile": str,
}


def test_sample_loads_into_the_namespace_with_exact_log_and_dump(sample, home, switches, ostrel_capture):
    args = sample.args
    d = str(sample.dir)
    assert Selvian.LoadParaToArgs(args) == 0

    assert set(vars(args)) == set(CATALOGUE)
    for name, typ in CATALOGUE.items():
        assert type(getattr(args, name)) is typ, name
    digest = hashlib.sha256(sample.text.encode()).digest()
    expected = dict(
        baud=115200, agbaud=921600, ghash=2, gpppkg=0, use_key_union=0, keyfile="", keyfilebl="",
        privkeyfile=d + "/keys/sys_priv.pem", pubkeyfile=d + "/keys/sys_pub.pem",
        privkeyfilebl=d + "/keys/bl_priv.pem", pubkeyfilebl=d + "/keys/bl_pub.pem",
        ag_biname=d + "/img/agentboot.bin", agskip=0, blhead_biname="",
        bl_biname=d + "/img/bootloader.bin", blskip=0, syshead_biname="",
        sys_biname=d + "/img/system.bin", sysskip=0, sysburnaddr=16384, reset=0, detect=0,
        premptest=-1, prmptime=-1, externreset="", atreset="", atbaud=9600, detcnt=3, trace="0",
        genhead=0, max_preamble_cnt=16, msg_waittime=2, lpc_recover_en=0, prempt_detect_time=6,
        pullup_qspi=1, test_protocol="", burnonetype="bootloader", burnoneddr=16384,
        curdigest=digest, cfgfile=sample.path)
    assert {k: getattr(args, k) for k in expected} == expected
    lines = args.lineconfig.tLineList
    assert args.lineconfig.linenum == 2
    assert [(l.port, l.valid, l.idx, type(l)) for l in lines] == [
        (sample.ports[0], 1, 0, Selvian.LinePara), (sample.ports[1], 1, 1, Selvian.LinePara)]
    assert [(f.flexname, f.filepath, f.burnaddr, type(f)) for f in args.flexlist] == [
        ("flexfile0", d + "/img/flex0.bin", 0x100000, Selvian.TFleximg)]
    assert args.flexlist is Selvian.flexflist

    assert para_lines(ostrel_capture) == [
        ("log", "exe path: %s" % home),
        ("log", "update digest file :%s/cfg.digest, digest:%s " % (home, trans(digest))),
        ("log", "LoadPara from cfgfile(%s) " % sample.path),
        ("logDebug", "linelist.append(%s)" % sample.ports[0]),
        ("logDebug", "linelist.append(%s)" % sample.ports[1]),
        ("logDebug", "flexflist.append(flexfile0)"),
        ("logWarn", "Load para curdigest %s" % trans(digest)),
        ("logDebug", "args->linelist[0]: com:%s" % sample.ports[0]),
        ("logDebug", "args->linelist[1]: com:%s" % sample.ports[1]),
        ("logDebug", "args->baud:  \t\t115200"),
        ("logDebug", "args->agbaud: \t\t921600"),
        ("logDebug", "args->agskip: \t\t0"),
        ("logDebug", "args->blskip: \t\t0"),
        ("logDebug", "args->sysskip:\t\t0"),
        ("logDebug", "args->ghash: \t\t2"),
        ("logDebug", "args->msg_waittime:\t2"),
        ("logDebug", "args->pubkeyfilebl:\t%s/keys/bl_pub.pem" % d),
        ("logDebug", "args->privkeyfilebl:\t%s/keys/bl_priv.pem" % d),
        ("logDebug", "args->pubkeyfile:   \t%s/keys/sys_pub.pem" % d),
        ("logDebug", "args->privkeyfile:   \t%s/keys/sys_priv.pem" % d),
        ("logDebug", "args->ag_biname: \t%s/img/agentboot.bin" % d),
        ("logDebug", "args->bl_biname:\t%s/img/bootloader.bin" % d),
        ("logDebug", "args->sys_biname:\t%s/img/system.bin" % d),
        ("logDebug", "flexname:flexfile0, filepath:%s/img/flex0.bin, burnaddr:0x100000" % d),
    ]
    assert switches == ["on"]
    assert (home / "cfg.digest").read_bytes() == digest


EMPTY_DIGEST = bytes.fromhex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")


def test_empty_file_takes_every_default(tmp_path, ostrel_capture):
    args = write_cfg(tmp_path, "")
    assert Selvian.LoadParaToArgs(args) == 0
    assert args.lineconfig.tLineList == [] and args.lineconfig.linenum == Halvreth.gMaxLineNum
    assert args.curdigest == EMPTY_DIGEST
    assert (args.baud, args.agbaud, args.ghash, args.max_preamble_cnt, args.msg_waittime) == (
        115200, 1500000, 0, 16, 5)
    assert args.ag_biname == str(tmp_path / "home" / "agentboot.bin")
    assert section_records(ostrel_capture) == NO_IMAGES
    warn = [t for m, t in para_lines(ostrel_capture) if m == "logWarn"]
    assert warn == ["Load para curdigest " + trans(EMPTY_DIGEST)]
    assert len(trans(EMPTY_DIGEST)) == 131


READ_FAILURES = {
    "section twice": "[config]\nbaud = 1\n[config]\n",
    "key before section": "baud = 1\n[config]\n",
    "no delimiter": "[config]\njunk\n",
    "key twice": "[config]\nbaud = 1\nBAUD = 2\n",
    "bom": b"\xef\xbb\xbf[config]\nbaud = 1\n",
    "byte ff": b"[config]\nline_0_com = \xff\n",
    "folder": None,
    "fifo": None,    # never waited on: refused at once
    "device": None,
}


@pytest.mark.parametrize("case", sorted(READ_FAILURES))
def test_unreadable_configuration_changes_nothing(case, sample, home, switches, ostrel_capture):
    assert Selvian.LoadParaToArgs(sample.args) == 0
    before_digest = (home / "cfg.digest").read_bytes()
    before_lines = list(Selvian.lineconfig.tLineList)
    switches.clear()
    ostrel_capture.clear()

    if case == "folder":
        path = sample.dir / "cfgfolder"
        path.mkdir()
        args = types.SimpleNamespace(cfgfile=str(path))
    elif case == "fifo":
        path = sample.dir / "cfgfifo"
        os.mkfifo(path)
        args = types.SimpleNamespace(cfgfile=str(path))
    elif case == "device":
        args = types.SimpleNamespace(cfgfile="/dev/zero")
    else:
        args = write_cfg(sample.dir, READ_FAILURES[case], name="bad.ini", top=False)
    assert Selvian.LoadParaToArgs(args) == Halvreth.FileNotExistErr
    assert para_lines(ostrel_capture) == [
        ("log", "exe path: %s" % home),
        ("log", "ConfigParser read error from cfgfile(%s), please check it" % args.cfgfile),
        ("logError", "LoadParaToArgs failed 0x%x  " % Halvreth.FileNotExistErr),
    ]
    assert (home / "cfg.digest").read_bytes() == before_digest
    assert switches == []
    assert Selvian.lineconfig.tLineList == before_lines
    assert not hasattr(args, "curdigest")


def test_configuration_above_4_mib_is_refused_by_its_size(sample, home, switches, ostrel_capture):
    """A file of exactly 4 MiB loads; one byte more is refused with one line before it is read,
    and the load changes nothing."""
    limit = 4 * 1024 * 1024
    head = b"[config]\nbaud = 9600\n#"
    path = sample.dir / "big.ini"
    path.write_bytes(head + b"x" * (limit - len(head) - 1) + b"\n")
    args = types.SimpleNamespace(cfgfile=str(path))
    assert Selvian.LoadParaToArgs(args) == 0 and args.baud == 9600
    before_digest = (home / "cfg.digest").read_bytes()
    switches.clear()
    ostrel_capture.clear()
    with open(path, "ab") as f:
        f.write(b"#")
    args = types.SimpleNamespace(cfgfile=str(path))
    assert Selvian.LoadParaToArgs(args) == Halvreth.FileNotExistErr
    assert para_lines(ostrel_capture) == [
        ("log", "exe path: %s" % home),
        ("logError", "LoadPara failed, cfgfile(%s) is larger than 4194304 bytes" % path),
        ("logError", "LoadParaToArgs failed 0x%x  " % Halvreth.FileNotExistErr),
    ]
    assert (home / "cfg.digest").read_bytes() == before_digest and switches == []
    assert not hasattr(args, "curdigest")


# Variants of the configuration: text, result, section-step records and namespace values.
# "{d}" stands for the configuration's folder.
VARIANTS = [
    ("duplicate port", "[config]\nlinenum = 2\nline_0_com = COM3\nline_1_com = COM3\n",
     "FileCheckErr",
     [("logDebug", "linelist.append(COM3)"),
      ("logError", "invalid config, line_1_com: portname COM3 config more than once")], {}),
    ("empty port", "[config]\nline_0_com =\nline_1_com = COM4\n" + QUIET_IMAGES, 0,
     [("logError", "invalid config, line_0_com: portname "), ("logDebug", "linelist.append(COM4)")],
     {"lines": [("COM4", 1)]}),
    ("gap in lines", "[config]\nlinenum = 3\nline_0_com = A\nline_2_com = C\nline_3_com = D\n" + QUIET_IMAGES,
     0, [("logDebug", "linelist.append(A)"), ("logDebug", "linelist.append(C)")],
     {"lines": [("A", 0), ("C", 2)]}),
    ("linenum -1", "[config]\nlinenum = -1\nLINE_0_COM = A\nline_00_com = Z\nline_12_com = B\n" + QUIET_IMAGES,
     0, [("logDebug", "linelist.append(A)"), ("logDebug", "linelist.append(B)")],
     {"lines": [("A", 0), ("B", 12)], "linenum": 4294967295}),
    ("linenum abc", "[config]\nlinenum = abc\nline_0_com = A\nline_1_com = B\n" + QUIET_IMAGES, 0,
     [opt("config", "linenum"), ("logDebug", "linelist.append(A)")],
     {"lines": [("A", 0)], "linenum": 1}),
    ("linenum 0", "[config]\nlinenum = 0\nline_0_com = A\n" + QUIET_IMAGES, 0, [],
     {"lines": [], "linenum": 0}),
    ("COM3 and com3", "[config]\nline_0_com = COM3\nline_1_com = com3\n" + QUIET_IMAGES, 0,
     [("logDebug", "linelist.append(COM3)"), ("logDebug", "linelist.append(com3)")],
     {"lines": [("COM3", 0), ("com3", 1)]}),
    ("empty security", "[security]\n" + QUIET_IMAGES.replace("blpath =", "headpath = h.bin\nblpath ="), 0,
     [opt("security", "privkeyfilebl"), opt("security", "pubkeyfilebl"),
      opt("security", "privkeyfile"), opt("security", "pubkeyfile"), opt("system", "headpath")],
     {"ghash": 2, "gpppkg": 0, "use_key_union": 0, "keyfile": "", "keyfilebl": "",
      "privkeyfile": "", "blhead_biname": "{d}/h.bin", "syshead_biname": ""}),
    ("use_key_union on", "[security]\nuse_key_union = on\nkeyfile = k.pem\nprivkeyfilebl = a\n"
     "pubkeyfilebl = b\nprivkeyfile = c\npubkeyfile = /abs/d\n" + QUIET_IMAGES.replace(
         "blpath =", "headpath =\nblpath =").replace("syspath =", "headpath =\nsyspath ="), 0,
     [opt("security", "use_key_union")],
     {"use_key_union": "", "keyfile": "", "privkeyfilebl": "{d}/a", "pubkeyfile": "/abs/d"}),
    ("union keys", "[security]\nhashtype = 0\nuse_key_union = 1\nkeyfile = k.pem\nkeyfilebl = /kb.pem\n"
     "privkeyfilebl = a\npubkeyfilebl = b\nprivkeyfile = c\npubkeyfile = d\n" + QUIET_IMAGES.replace(
         "blpath =", "headpath =\nblpath =").replace("syspath =", "headpath =\nsyspath ="), 0,
     [("logDebug", "use_key_union")],
     {"use_key_union": 1, "keyfile": "{d}/k.pem", "keyfilebl": "/kb.pem", "ghash": 0}),
    ("DEFAULT baud", "[DEFAULT]\nbaud = 9600\n[config]\n" + QUIET_IMAGES, 0, [], {"baud": 9600}),
    ("malformed values", "[config]\nbaud = fast\nagbaud = -1\n[control]\nexternreset = 50%\n" + QUIET_IMAGES,
     0, [opt("config", "baud"), opt("control", "externreset")],
     {"baud": 115200, "externreset": "", "agbaud": 115200}),
    ("hex burnaddr in system", "[system]\nsyspath =\nsysloadskip = 0\nburnaddr = 0x4000\n"
     "[bootloader]\nblpath =\nblloadskip = 0\n", 0, [opt("system", "burnaddr")], {"sysburnaddr": 0}),
    ("flex without burnaddr", "[flexfile0]\nfilepath = img/none.bin\n[flexfile1]\nfilepath = .\nburnaddr = 4000\n"
     "[flexfile2]\nburnaddr = 1\n[flexfile16]\nfilepath = .\nburnaddr = 1\n" + QUIET_IMAGES, 0,
     [("logError", "invalid config, filepath:{d}/img/none.bin, burnaddr 0x0"),
      ("logDebug", "flexflist.append(flexfile1)")],
     {"flex": [("flexfile1", "{d}/.", 0x4000)]}),
    ("head paths without security", "[bootloader]\nheadpath = rel/h.bin\nblpath = b.bin\nblloadskip = 1\n"
     "[system]\nheadpath =\nsyspath = /s.bin\nsysloadskip = 2\n[agentboot]\nagpath = a.bin\nagloadskip = 1\n", 0,
     [("logWarn", "secure is not configured, bootloader headpath rel/h.bin will be ignored "),
      ("logWarn", "secure is not configured, system  headpath  will be ignored ")],
     {"blhead_biname": "", "syshead_biname": "", "bl_biname": "{d}/b.bin", "blskip": 1,
      "sys_biname": "/s.bin", "sysskip": 0, "ag_biname": "{d}/a.bin", "agskip": 1, "ghash": 0}),
]


@pytest.mark.parametrize("text, shown", [("0", "0"), ("-1", "-1"), ("-115200", "-115200"), ("4294967296", "0"),
                                         (" -0 ", "0")])
def test_line_speed_not_above_zero_refuses_the_load(tmp_path, switches, ostrel_capture, text, shown):
    """A line speed of 0 or below is refused with a line naming it, also when the unchanged
    file has switched the "Para" log off, and the previous speeds stay."""
    good = write_cfg(tmp_path, "[config]\nbaud = 9600\nagbaud = 921600\n" + QUIET_IMAGES)
    assert Selvian.LoadParaToArgs(good) == 0
    args = write_cfg(tmp_path, "[config]\nbaud = %s\nagbaud = 2000000\n" % text + QUIET_IMAGES)
    for _ in range(2):                       # the second load finds the digest unchanged
        ostrel_capture.clear()
        assert Selvian.LoadParaToArgs(args) == Halvreth.FileCheckErr
        assert ("logError", "invalid config, baud:%s, the line speed must be above 0" % shown) in \
            para_lines(ostrel_capture)
        assert not hasattr(args, "baud")
        assert (Selvian.config.baud, Selvian.config.agbaud) == (9600, 921600)


def test_twenty_thousand_lines_load_with_duplicates_still_found(tmp_path):
    n = 20000
    text = "[config]\nlinenum = %d\n" % (n + 1) + "".join("line_%d_com = P%d\n" % (i, i) for i in range(n))
    args = write_cfg(tmp_path, text + QUIET_IMAGES)
    assert Selvian.LoadParaToArgs(args) == 0
    assert [(l.port, l.idx) for l in args.lineconfig.tLineList] == [("P%d" % i, i) for i in range(n)]
    args = write_cfg(tmp_path, text + "line_%d_com = P7\n" % n + QUIET_IMAGES)
    assert Selvian.LoadParaToArgs(args) == Halvreth.FileCheckErr


@pytest.mark.parametrize("name,text,result,records,values", VARIANTS, ids=[v[0] for v in VARIANTS])
def test_variant(name, text, result, records, values, tmp_path, ostrel_capture):
    args = write_cfg(tmp_path, text)
    d = str(tmp_path)
    code = Halvreth.FileCheckErr if result == "FileCheckErr" else result
    assert Selvian.LoadParaToArgs(args) == code
    assert section_records(ostrel_capture) == [(m, t.replace("{d}", d)) for m, t in records]
    if code:
        assert not hasattr(args, "curdigest") and not hasattr(args, "baud")
        assert para_lines(ostrel_capture)[-1] == ("logError", "LoadParaToArgs failed 0x%x  " % code)
        return
    for key, want in values.items():
        if key == "lines":
            assert [(l.port, l.idx) for l in args.lineconfig.tLineList] == want
        elif key == "linenum":
            assert args.lineconfig.linenum == want
        elif key == "flex":
            assert [(f.flexname, f.filepath, f.burnaddr) for f in args.flexlist] == [
                (n, p.replace("{d}", d), a) for n, p, a in want]
        else:
            want = want.replace("{d}", d) if isinstance(want, str) else want
            assert getattr(args, key) == want, key


def test_union_then_pair_configuration_forgets_the_union_keys(tmp_path):
    union = write_cfg(tmp_path, "[security]\nuse_key_union = 1\nkeyfile = k.pem\nkeyfilebl = kb.pem\n")
    assert Selvian.LoadParaToArgs(union) == 0
    assert (union.use_key_union, union.keyfile) == (1, str(tmp_path / "k.pem"))

    # Same file without keyfile: nothing of the earlier load survives.
    again = write_cfg(tmp_path, "[security]\nuse_key_union = 1\nkeyfilebl = kb.pem\n")
    assert Selvian.LoadParaToArgs(again) == 0
    assert (again.use_key_union, again.keyfile, again.keyfilebl) == (1, "", str(tmp_path / "kb.pem"))

    pair = write_cfg(tmp_path, "[config]\n")
    assert Selvian.LoadParaToArgs(pair) == 0
    assert (pair.use_key_union, pair.keyfile, pair.keyfilebl, pair.ghash, pair.privkeyfile) == (0, "", "", 0, "")

    empty_sec = write_cfg(tmp_path, "[security]\n")
    Selvian.LoadParaToArgs(union)
    assert Selvian.LoadParaToArgs(empty_sec) == 0
    assert (empty_sec.use_key_union, empty_sec.keyfile, empty_sec.keyfilebl) == (0, "", "")


def test_each_namespace_keeps_the_lines_of_its_own_load(tmp_path, sample):
    first = sample.args
    assert Selvian.LoadParaToArgs(first) == 0
    dup = write_cfg(tmp_path, "[config]\nline_0_com = X\nline_1_com = X\n", top=False)
    assert Selvian.LoadParaToArgs(dup) == Halvreth.FileCheckErr
    assert [l.port for l in first.lineconfig.tLineList] == sample.ports
    # The module's own object was refilled in place up to the duplicate.
    assert [l.port for l in Selvian.lineconfig.tLineList] == ["X"]

    second = write_cfg(tmp_path, "[config]\nline_0_com = Y\n", top=False)
    assert Selvian.LoadParaToArgs(second) == 0
    assert first.lineconfig is not second.lineconfig
    assert [l.port for l in first.lineconfig.tLineList] == sample.ports
    assert [l.port for l in second.lineconfig.tLineList] == ["Y"]
    assert first.flexlist is not second.flexlist


def test_default_file_choice(tmp_path, home, ostrel_capture):
    for args in (types.SimpleNamespace(), types.SimpleNamespace(cfgfile=""),
                 types.SimpleNamespace(cfgfile=None)):
        ostrel_capture.clear()
        assert Selvian.LoadParaToArgs(args) == Halvreth.FileNotExistErr
        assert para_lines(ostrel_capture) == [
            ("log", "exe path: %s" % home),
            ("logError", "SetTopCfgFile failed, cfgfile(%s/config.ini) not exist" % home),
            ("logError", "LoadParaToArgs failed 0x%x  " % Halvreth.FileNotExistErr)]
        assert Selvian.GetTopCfgFile() is None

    (home / "config.ini").write_text("[config]\nline_0_com = P\n")
    args = types.SimpleNamespace(cfgfile=None)
    assert Selvian.LoadParaToArgs(args) == 0
    assert Selvian.GetTopCfgFile() == str(home / "config.ini")
    assert [l.port for l in args.lineconfig.tLineList] == ["P"]


def test_named_file_missing_or_relative(tmp_path, monkeypatch, ostrel_capture, home):
    args = types.SimpleNamespace(cfgfile=str(tmp_path / "nope.ini"))
    assert Selvian.LoadParaToArgs(args) == Halvreth.FileNotExistErr
    assert ("logError", "LoadPara failed, cfgfile(%s) not exist" % args.cfgfile) in para_lines(ostrel_capture)
    assert not (home / "cfg.digest").exists()

    top = write_cfg(tmp_path, "[agentboot]\nagpath = a.bin\n")
    sub = tmp_path / "sub"
    sub.mkdir()
    (sub / "rel.ini").write_text("[agentboot]\nagpath = b.bin\n")
    monkeypatch.chdir(tmp_path)
    ostrel_capture.clear()
    args = types.SimpleNamespace(cfgfile="sub/rel.ini")
    assert Selvian.LoadParaToArgs(args) == 0
    assert ("log", "LoadPara from cfgfile(sub/rel.ini) ") in para_lines(ostrel_capture)
    # Relative paths inside resolve against the top file's folder, which did not change.
    assert Selvian.GetTopCfgFile() == top.cfgfile
    assert args.ag_biname == str(tmp_path / "b.bin")


def test_relative_path_without_a_top_file_raises(tmp_path):
    path = tmp_path / "c.ini"
    path.write_text("[bootloader]\nblpath = b.bin\n")
    with pytest.raises(TypeError):
        Selvian.LoadParaToArgs(types.SimpleNamespace(cfgfile=str(path)))


@pytest.mark.parametrize("configured,expected,logged", [
    (0, 1500000, False), (None, 1500000, False), (115199, 115200, False), (9600, 115200, False),
    (115200, 115200, False), (3200000, 3200000, False), (3200001, 3200000, True),
    (4294967295, 3200000, True), (-1, 115200, False), (-3200001, 115200, False), (-4294967296, 115200, False)])
def test_agent_speed_limits(configured, expected, logged, tmp_path, ostrel_capture):
    text = "[config]\n" + ("" if configured is None else "agbaud = %d\n" % configured)
    args = write_cfg(tmp_path, text)
    assert Selvian.LoadParaToArgs(args) == 0
    assert args.agbaud == expected
    errors = [t for m, t in para_lines(ostrel_capture) if m == "logError"]
    shown = configured & 0xFFFFFFFF if configured is not None else 0
    assert errors == (["agbaud too big %d, set to 3200000" % shown] if logged else [])


@pytest.mark.parametrize("text,items", [
    ("[control]\nexternreset = /opt/reset.sh\ndetect = 1\ngenhead = 2\nmax_preamble_cnt = 8\n"
     "msg_waittime = 4\nprempt_detect_time = 30\n",
     ["args->externreset:\t\t/opt/reset.sh", "args->detect:\t\t1", "args->genhead:\t\t2",
      "args->max_preamble_cnt:\t8", "args->msg_waittime:\t4", "args->prempt_detect_time:\t30"]),
    ("[control]\nmax_preamble_cnt = 16\nmsg_waittime = 5\nprempt_detect_time = 6\ndetect = 0\n", []),
])
def test_dump_items_8_to_13(text, items, tmp_path, ostrel_capture):
    args = write_cfg(tmp_path, text + QUIET_IMAGES)
    assert Selvian.LoadParaToArgs(args) == 0
    recs = [t for m, t in para_lines(ostrel_capture) if m == "logDebug" and t.startswith("args->")]
    start = recs.index("args->ghash: \t\t0") + 1
    end = recs.index("args->pubkeyfilebl:\t")
    assert recs[start:end] == items


def test_dump_of_union_keys_and_head_files(tmp_path, ostrel_capture):
    args = write_cfg(tmp_path, "[security]\nuse_key_union = 1\nkeyfile = /k\nkeyfilebl = /kb\n"
                     "[bootloader]\nheadpath = /bh\nblpath =\nblloadskip = 0\n"
                     "[system]\nheadpath = /sh\nsyspath =\nsysloadskip = 0\n"
                     "[flexfile3]\nfilepath = .\nburnaddr = abc\n")
    assert Selvian.LoadParaToArgs(args) == 0
    recs = [t for m, t in para_lines(ostrel_capture) if m == "logDebug"]
    tail = recs[recs.index("args->ghash: \t\t2") + 1:]
    assert tail == ["args->keyfilebl:\t/kb", "args->keyfile:   \t/k",
                    "args->ag_biname: \t%s/home/agentboot.bin" % tmp_path,
                    "args->blhead_biname:\t/bh", "args->bl_biname:\t",
                    "args->syshead_biname:\t/sh", "args->sys_biname:\t",
                    "flexname:flexfile3, filepath:%s/., burnaddr:0xabc" % tmp_path]


def test_nothing_is_dumped_while_the_log_is_off(sample, switches, ostrel_capture):
    for _ in range(3):
        assert Selvian.LoadParaToArgs(copy.copy(sample.args)) == 0
    assert switches == ["on", "on", "off"]
    recs = para_lines(ostrel_capture)
    # Only the first line of the third load ("exe path"), logged before the switch.
    third = recs[[i for i, (_, t) in enumerate(recs) if t.startswith("exe path")][2]:]
    assert len(third) == 1


@pytest.mark.skipif(os.geteuid() == 0, reason="root ignores permissions")
def test_configuration_without_read_permission_is_a_read_failure(tmp_path, home, ostrel_capture):
    args = write_cfg(tmp_path, "[config]\nline_0_com = A\n")
    os.chmod(args.cfgfile, 0)
    try:
        assert Selvian.LoadParaToArgs(args) == Halvreth.FileNotExistErr
    finally:
        os.chmod(args.cfgfile, 0o600)
    assert ("log", "ConfigParser read error from cfgfile(%s), please check it" % args.cfgfile) in para_lines(ostrel_capture)
    assert not (home / "cfg.digest").exists()
