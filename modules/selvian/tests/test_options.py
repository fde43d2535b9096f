"""Typed option reading (CfgGetOpt) and the [control]/[test] options with their checks."""
import configparser

import pytest

import Selvian
from selvian_helpers import para_lines, write_cfg
from test_load import QUIET_IMAGES, opt, section_records

TEXTS = ["12", "0x10", "-1", "4294967296", "1.5", "1_000", " +7 ", "0X10", "0x_10", "g1", "01",
         "2", "2.5", "", "٣"]
KINDS = ["int", "hex", "bool", "float", "str", "INT"]
FAIL = object()


def reference(kind, text):
    """The conversions as the host defines them, or FAIL."""
    try:
        if kind == "int":
            return int(text) & 0xFFFFFFFF
        if kind == "hex":
            return int(text, 16) & 0xFFFFFFFF
        if kind == "bool":
            return 1 if int(text) == 1 else 0
        if kind == "float":
            return float(text)
        return text
    except ValueError:
        return FAIL


def parsers(text):
    """Two host-built parsers holding `text` as [s] k: one read from INI text (blanks around
    the value dropped), one filled from a dict (kept as given)."""
    a = configparser.ConfigParser()
    a.read_string("[s]\nk = %s\n" % text)
    b = configparser.ConfigParser()
    b.read_dict({"s": {"k": text}})
    return [(a, text.strip()), (b, text)]


@pytest.mark.parametrize("kind", KINDS)
def test_cfggetopt_against_the_host_conversions(kind, ostrel_capture):
    default = object()
    for text in TEXTS:
        for cfg, stored in parsers(text):
            ostrel_capture.clear()
            want = reference(kind, stored)
            got = Selvian.CfgGetOpt(cfg, "s", "k", default, kind)
            if want is FAIL:
                assert got is default, (kind, text)
                assert para_lines(ostrel_capture) == [opt("s", "k")]
            else:
                assert got == want and type(got) is type(want), (kind, text)
                assert para_lines(ostrel_capture) == []


def test_cfggetopt_worked_examples_and_lookups(ostrel_capture):
    cfg = configparser.ConfigParser()
    cfg.read_string("[DEFAULT]\nbase = /opt\n[s]\nn = 12\npct = 50%%\nref = %(base)s/x\n"
                    "lone = 50%\nneg = -1\nbig = 4294967296\n")
    g = Selvian.CfgGetOpt
    assert [g(cfg, "s", "n", 0, "int"), g(cfg, "s", "neg", 0, "int"), g(cfg, "s", "big", 0, "int"),
            g(cfg, "s", "neg", 0, "hex"), g(cfg, "s", "n", 0, "hex")] == [12, 4294967295, 0, 4294967295, 0x12]
    assert g(cfg, "s", "pct", "", "str") == "50%"
    assert g(cfg, "s", "ref", "", "str") == "/opt/x"
    assert g(cfg, "s", "base", "", "text") == "/opt"          # DEFAULT seen in every section
    assert para_lines(ostrel_capture) == []
    marker = ""
    assert g(cfg, "s", "lone", marker, "str") is marker
    assert g(cfg, "nosection", "n", marker, "bool") is marker
    assert g(cfg, "s", "missing", marker, "int") is marker
    assert g(cfg=cfg, section="s", option="n", default=0, datatype="int") == 12
    assert para_lines(ostrel_capture) == [opt("s", "lone"), opt("nosection", "n"), opt("s", "missing")]
    with pytest.raises(TypeError):
        g(cfg, "s", "n", 0, "int", 1)
    with pytest.raises(TypeError):
        g(cfg, "s", "n", 0, kind="int")
    with pytest.raises(TypeError):
        g(cfg, "s", "n", 0)


def control_load(tmp_path, body, ostrel_capture):
    args = write_cfg(tmp_path, body + QUIET_IMAGES)
    ostrel_capture.clear()
    assert Selvian.LoadParaToArgs(args) == 0
    return args, section_records(ostrel_capture)


def test_control_absent_values(tmp_path, ostrel_capture):
    args, recs = control_load(tmp_path, "", ostrel_capture)
    assert recs == []
    got = {k: getattr(args, k) for k in (
        "detect", "reset", "premptest", "prmptime", "trace", "genhead", "externreset", "atreset",
        "atbaud", "detcnt", "test_protocol", "max_preamble_cnt", "msg_waittime", "lpc_recover_en",
        "prempt_detect_time", "pullup_qspi")}
    assert got == dict(detect=0, reset=0, premptest=-1, prmptime=-1, trace="0", genhead=0,
                       externreset="", atreset="", atbaud=9600, detcnt=3, test_protocol="",
                       max_preamble_cnt=16, msg_waittime=5, lpc_recover_en=0,
                       prempt_detect_time=6, pullup_qspi=0)
    for k in ("premptest", "prmptime", "externreset", "atreset", "atbaud", "detcnt", "test_protocol"):
        assert hasattr(Selvian.control, k)


def err(text):
    return ("logError", text)


def warn(text):
    return ("logWarn", text)


CLAMPS = [
    ("max_preamble_cnt", "7", 8, [err("max_preamble_cnt too small 7, set to 8")]),
    ("max_preamble_cnt", "8", 8, []),
    ("max_preamble_cnt", "16", 16, []),
    ("max_preamble_cnt", "17", 16, [err("max_preamble_cnt too large 17, set to 16")]),
    ("max_preamble_cnt", "-1", 16, [err("max_preamble_cnt too large 4294967295, set to 16")]),
    ("max_preamble_cnt", "x", 8, [opt("control", "max_preamble_cnt"), err("max_preamble_cnt too small 0, set to 8")]),
    ("msg_waittime", "1", 2, [err("msg_waittime too small 1, set to 2")]),
    ("msg_waittime", "2", 2, []),
    ("msg_waittime", "5", 5, []),
    ("msg_waittime", "6", 5, [err("msg_waittime too large 6, set to 5")]),
    ("prempt_detect_time", "5", 6, [err("prempt_detect_time too small 5, set to 6")]),
    ("prempt_detect_time", "6", 6, []),
    ("prempt_detect_time", "60", 60, []),
    ("prempt_detect_time", "61", 6, [err("prempt_detect_time too large 61, set to 6")]),
    ("prempt_detect_time", "", 6, [opt("control", "prempt_detect_time"), err("prempt_detect_time too small 0, set to 6")]),
    ("prmptime", "9", 10, []),
    ("prmptime", "10", 10, []),
    ("prmptime", "250", 250, []),
    ("prmptime", "-1", 4294967295, []),
    ("prmptime", "x", 10, [opt("control", "prmptime")]),
    ("premptest", "-1", 4294967295, []),
    ("trace", "0x1f", "0x1f", []),
    ("trace", "5%", "0", [opt("control", "trace")]),
    ("genhead", "1", 1, []),
    ("genhead", "on", 0, [opt("control", "genhead")]),
    ("pullup_qspi", "2", 0, []),
    ("pullup_qspi", "yes", 0, [opt("control", "pullup_qspi")]),
    ("detcnt", "", 3, [opt("control", "detcnt")]),
    ("detcnt", "0", 0, []),
    ("detcnt", "100", 100, []),
    ("detcnt", "101", 100, [warn("detcnt too large 101, set to 100")]),
    ("detcnt", "4294967295", 100, [warn("detcnt too large 4294967295, set to 100")]),
    ("detcnt", "-1", 100, [warn("detcnt too large 4294967295, set to 100")]),
    ("atbaud", "115200", 115200, []),
    ("externreset", "", "", []),
    ("externreset", "/opt/x.sh --fast 'a b'", "/opt/x.sh --fast 'a b'", []),
]


@pytest.mark.parametrize("key,text,value,records", CLAMPS, ids=["%s=%s" % c[:2] for c in CLAMPS])
def test_control_value_and_check(key, text, value, records, tmp_path, ostrel_capture):
    args, recs = control_load(tmp_path, "[control]\n%s = %s\n" % (key, text), ostrel_capture)
    assert getattr(args, key) == value
    assert type(getattr(args, key)) is type(value)
    assert recs == records


@pytest.mark.parametrize("body,reset", [
    ("detect = 1\n", 2), ("detect = 7\n", 2), ("detect = 1\nreset = 0\n", 0),
    ("detect = 0\n", 0), ("detect = x\n", 0), ("", 0), ("reset = 7\n", 7), ("reset = 1\ndetect = 2\n", 1),
])
def test_reset_rule(body, reset, tmp_path, ostrel_capture):
    args, _ = control_load(tmp_path, "[control]\n" + body, ostrel_capture)
    assert args.reset == reset


AT_ERROR = "invalid config, atreset:%s , should config like at+ecrst=delay,200"


@pytest.mark.parametrize("text,value,records", [
    ("at+ecrst=delay,200", "at+ecrst=delay,200\r\nat+ecrst=delay,200\r\n", []),
    ("", "", [err(AT_ERROR % "")]),
    ("AT+ECRST=DELAY,200", "", [err(AT_ERROR % "AT+ECRST=DELAY,200")]),
    ("at+ecrst=delay,200;at", "", [err(AT_ERROR % "at+ecrst=delay,200;at")]),
    ("at+ecrst=delay,50%", "", [opt("control", "atreset"), err(AT_ERROR % "")]),
])
def test_at_reset_rule(text, value, records, tmp_path, ostrel_capture):
    args, recs = control_load(tmp_path, "[control]\natreset = %s\n" % text, ostrel_capture)
    assert args.atreset == value
    assert recs == records
    if value:
        assert len(value) == 40


def test_test_protocol_is_read_from_test_only(tmp_path, ostrel_capture):
    args, _ = control_load(tmp_path, "[control]\ntest_protocol = lpc-fault-injection-test\n", ostrel_capture)
    assert args.test_protocol == ""
    args, _ = control_load(tmp_path, "[test]\ntest_protocol = lpc-fault-injection-test\n", ostrel_capture)
    assert args.test_protocol == "lpc-fault-injection-test"
