"""Start-up: the crash-handler library is taken only from the program's own folder."""
import os
import shutil
import subprocess

from conftest import BUILD, EXE

STUB = os.path.join(BUILD, "zentorpro", "app", "stub", "liberrcatch4417.so")


def run_copy(env, tmp_path, with_stub_in, args=("-console",)):
    prog = tmp_path / "prog"
    work = tmp_path / "work"
    prog.mkdir()
    work.mkdir()
    exe = prog / "zentorpro"
    shutil.copy2(EXE, exe)
    if with_stub_in:
        shutil.copy2(STUB, tmp_path / with_stub_in / "liberrcatch4417.so")
    out = tmp_path / "stub.out"
    e = dict(env, ZENTOR_CRASH_STUB_OUT=str(out), LD_LIBRARY_PATH=str(work))
    r = subprocess.run([str(exe)] + list(args), cwd=work, env=e, timeout=20, capture_output=True)
    return r, out, prog


def test_stub_in_program_folder_is_called_with_the_crash_paths(env, tmp_path):
    r, out, prog = run_copy(env, tmp_path, "prog")
    assert r.returncode == 0
    crash = prog / "crash"
    assert out.read_text() == "1,1,1,1,1,%s/crash.log,%s/crash.dmp,0,0\n" % (crash, crash)
    assert crash.is_dir()


def test_stub_only_in_working_folder_is_not_loaded(env, tmp_path):
    r, out, prog = run_copy(env, tmp_path, "work")
    assert r.returncode == 0
    assert not out.exists()


def test_absent_stub_still_creates_the_crash_folder(env, tmp_path):
    r, out, prog = run_copy(env, tmp_path, None)
    assert r.returncode == 0
    assert not out.exists()
    assert (prog / "crash").is_dir()
