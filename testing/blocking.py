"""For operations that must never block, such as those handed a FIFO:

- bounded(fn, *args, **kw) runs fn in a thread and returns its result (or raises its error); a
  call that blocks fails the test (after 60 s) instead of hanging the whole run;
- the pytest fixture `fifo`: the path of a FIFO without a writer in tmp_path (import it into a
  test module to use it).
"""
import os
import threading

import pytest


@pytest.fixture
def fifo(tmp_path):
    path = tmp_path / "fifo"
    os.mkfifo(path)
    return str(path)


def bounded(fn, *args, limit=60, **kw):
    out, err = [], []

    def run():
        try:
            out.append(fn(*args, **kw))
        except BaseException as e:  # handed to the caller's thread
            err.append(e)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(limit)
    assert not t.is_alive(), "the call blocked"
    if err:
        raise err[0]
    return out[0]
