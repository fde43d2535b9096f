"""Start-up: the crash-handler library is taken only from the program's own folder."""
import os
import shutil
import stat
import subprocess

import pytest

from waits import bound
from zentorpro_helpers import BUILD, EXE

STUB = os.path.join(BUILD, "zentorpro", "app", "stub", "liberrcatch4417.so")


def run_copy(env, tmp_path, with_stub_in, args=("-console",), prepare=None, umask=None):
    prog = tmp_path / "prog"
    work = tmp_path / "work"
    prog.mkdir()
    work.mkdir()
    exe = prog / "zentorpro"
    shutil.copy2(EXE, exe)
    if with_stub_in:
        shutil.copy2(STUB, tmp_path / with_stub_in / "liberrcatch4417.so")
    if prepare:
        prepare(prog)
    out = tmp_path / "stub.out"
    e = dict(env, ZENTOR_CRASH_STUB_OUT=str(out), LD_LIBRARY_PATH=str(work))
    r = subprocess.run([str(exe)] + list(args), cwd=work, env=e, timeout=bound(20), capture_output=True,
                       preexec_fn=None if umask is None else lambda: os.umask(umask))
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


def _planted_link(prog):
    elsewhere = prog.parent / "elsewhere"
    elsewhere.mkdir()
    os.symlink(elsewhere, prog / "crash")


def _other_owner(prog):
    (prog / "crash").mkdir()
    os.chown(prog / "crash", 65534, 65534)


def _open_to_all(prog):
    (prog / "crash").mkdir()
    os.chmod(prog / "crash", 0o777)


@pytest.mark.parametrize("prepare,own_folder_used", [
    pytest.param(None, True, id="created-0700-under-umask-0"),
    pytest.param(_planted_link, False, id="symlink"),
    pytest.param(_open_to_all, False, id="writable-by-others"),
    pytest.param(_other_owner, False, id="other-owner",
                 marks=pytest.mark.skipif(os.geteuid() != 0, reason="needs root to chown")),
])
def test_crash_folder_is_private_or_not_used(env, tmp_path, prepare, own_folder_used):
    r, out, prog = run_copy(env, tmp_path, "prog", prepare=prepare, umask=0)
    assert r.returncode == 0
    crash = prog / "crash" if own_folder_used else os.path.join(env["ZENTOR_HOME"], "crash")
    assert out.read_text() == "1,1,1,1,1,%s/crash.log,%s/crash.dmp,0,0\n" % (crash, crash)
    st = os.lstat(crash)
    assert stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o700
    if prepare is _planted_link:
        assert os.listdir(prog.parent / "elsewhere") == []
