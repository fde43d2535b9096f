"""What the extension modules' test suites share: a fresh interpreter that runs a piece of code
with a chosen module path, and the dynamic symbols a built module defines."""
import os
import subprocess
import sys
import textwrap

__all__ = ["run_python", "exported_symbols"]


def run_python(code, path=(), inherit_path=True, env=None, cwd=None, check=False):
    """Runs `code` (dedented) in a fresh interpreter; returns the completed process with its
    output as text. The child's PYTHONPATH is the folders in `path`, then this process's module
    path unless inherit_path is false (so a test can leave out modules the child must not find).
    `env` is added to this process's environment last. check=True raises AssertionError with the
    child's output when it fails."""
    full = dict(os.environ)
    folders = [str(p) for p in path]
    if inherit_path:
        folders += [p for p in sys.path if p]
    full["PYTHONPATH"] = os.pathsep.join(folders)
    full.update(env or {})
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full, cwd=cwd, capture_output=True,
                          text=True, timeout=60)
    if check and proc.returncode != 0:
        raise AssertionError("child failed (%d):\n%s\n%s" % (proc.returncode, proc.stdout, proc.stderr))
    return proc


def exported_symbols(module):
    """The names of the dynamic symbols that an extension module's shared object defines."""
    out = subprocess.run(["nm", "-D", "--defined-only", module.__spec__.origin], capture_output=True, text=True,
                         check=True).stdout
    return [line.split()[-1] for line in out.splitlines() if line.strip()]
