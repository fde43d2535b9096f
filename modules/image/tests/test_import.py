import os
import shutil

import Halvreth
import Image
from module_suite import exported_symbols, run_python


def test_missing_quorvath_fails_the_import(tmp_path):
    # the outside modules without Quorvath, in a folder of their own
    outside = os.path.dirname(Halvreth.__file__)
    partial = tmp_path / "outside"
    partial.mkdir()
    for name in ("Dornvik.py", "Halvreth.py", "Ostrel.py"):
        shutil.copy(os.path.join(outside, name), partial)
    code = """
        import sys
        try:
            import Image
        except ModuleNotFoundError as e:
            print("error:", e)
        print("Image" in sys.modules)
        sys.path.append(%r)
        import Image
        print(Image.FLEXIDENTIFIER)
    """ % outside
    p = run_python(code, path=[os.path.dirname(Image.__file__), partial], inherit_path=False)
    assert p.returncode == 0, p.stderr
    assert p.stdout.splitlines() == ["error: No module named 'Quorvath'", "False", "1179408457"]


def test_missing_download_state_fails_the_import(tmp_path):
    shadow = tmp_path / "shadow"
    shadow.mkdir()
    (shadow / "Halvreth.py").write_text("FileNotExistErr = 0x201\ngdldidle = 0\n")
    p = run_python("import Image", path=[shadow])
    assert p.returncode == 1 and "AttributeError" in p.stderr and "gdldstart" in p.stderr


def test_module_contents():
    assert (Image.TIMIDENTIFIER, Image.OBMIDENTIFIER, Image.DKBIDENTIFIER, Image.WTPRESERVEDAREAID,
            Image.FLEXIDENTIFIER) == (1414090056, 1329745225, 1145782857, 1330664520, 1179408457)
    assert Image.OBMIDENTIFIER.to_bytes(4, "little") == b"IMBO"
    assert Image.ModName == "Image"
    for cls in ("CtlInfo", "ReservedArea", "VersionInfo", "ImageHeadReserve0", "ImagebodyInfo", "ImageHead", "ImageInfo"):
        c = getattr(Image, cls)
        assert c.__bases__ == (object,) and c.__module__ == "Image" and isinstance(c, type)
    assert not hasattr(Image.CtlInfo, "lenth") and not hasattr(Image.ImageHeadReserve0, "lenth")
    for state in ("idle", "start", "success", "fail", "skip"):
        assert getattr(Image.ImageInfo, "dld" + state) == getattr(Halvreth, "gdld" + state)
    public = {n for n in dir(Image) if not n.startswith("__")}
    assert public == {"Dornvik", "Quorvath", "Halvreth", "LogMgr", "tLogMgr", "ModName", "TIMIDENTIFIER",
                      "OBMIDENTIFIER", "DKBIDENTIFIER", "WTPRESERVEDAREAID", "FLEXIDENTIFIER", "trans",
                      "getint32", "GetImgName", "GetImgPath", "CtlInfo", "ReservedArea", "VersionInfo",
                      "ImageHeadReserve0", "ImagebodyInfo", "ImageHead", "ImageInfo"}


def test_import_logs_nothing_and_exports_one_symbol():
    p = run_python("""
        import Ostrel
        with Ostrel.capture() as lines:
            import Image
        print(len(lines))
    """)
    assert p.returncode == 0 and p.stdout.strip() == "0", p.stderr
    assert exported_symbols(Image) == ["PyInit_Image"]
