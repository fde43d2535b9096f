"""Large images load and hash with the GIL released: a second thread keeps running meanwhile; a
body longer than a head can describe is refused unread."""
import hashlib
import sys
import threading
import time
import tracemalloc

import pytest

import Halvreth
import Image
from imghelp import args, record

SIZE = 64 * 1024 * 1024


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    p = tmp_path_factory.mktemp("big") / "big.bin"
    block = hashlib.sha256(b"seed").digest() * 32768  # 1 MiB
    with open(p, "wb") as f:
        for _ in range(SIZE // len(block)):
            f.write(block)
    return str(p)


class Counter:
    """A thread that counts while it can get the GIL; it gives the GIL up at every step, so it
    runs during a call only when that call has released the GIL."""

    def __init__(self):
        self.count = 0
        self.stop = False
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.stop:
            self.count += 1
            time.sleep(0)

    def __enter__(self):
        self.thread.start()
        while self.count == 0:
            time.sleep(0.001)
        return self

    def __exit__(self, *exc):
        self.stop = True
        self.thread.join()


def ran_during(call, before=lambda: None):
    """Whether the counter ran inside call(): it can only while the call has released the GIL, as
    no forced switch interrupts the main thread. A busy machine may give the counter no
    processor during one call, so the call is made again (after before()) until the counter ran
    inside one, for at most 30 s; a call that keeps the GIL never lets it run. Returns the last
    call's result and whether the counter ran inside it."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(5.0)
    try:
        with Counter() as c:
            give_up = time.monotonic() + 30
            while True:
                before()
                start = c.count
                result = call()
                ran = c.count != start
                if ran or time.monotonic() > give_up:
                    return result, ran
    finally:
        sys.setswitchinterval(old)


def test_large_image_builds_loads_and_verifies_without_the_gil(big):
    r = record(big)
    ret, ran = ran_during(lambda: r.GenImgHdBuf(args(imgid=Image.DKBIDENTIFIER)))
    assert ret == 0 and ran
    assert r.imghd.imgbody.imagesize == SIZE

    def fresh_load():  # a load made again starts without the last one's copy, from a new peak
        r.data = None
        tracemalloc.reset_peak()

    tracemalloc.start()
    try:
        ret, ran = ran_during(lambda: r.LoadImage(None), before=fresh_load)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert ret == 0 and ran and r.size == len(r.data) == SIZE + 272
    assert peak < SIZE * 1.1  # one copy of the body

    ret, ran = ran_during(r.VerifyImage)
    assert ret == 0 and ran
    assert r.imghd.imgbody.hashv == hashlib.sha256(memoryview(r.data)[272:]).digest()


@pytest.mark.parametrize("step, call", [
    ("genimghd", lambda r: r.GenImgHdBuf(args(imgid=Image.DKBIDENTIFIER))),
    ("genimghd", lambda r: r.GenAgImgHdBuf(args(imgid=Image.OBMIDENTIFIER))),
    ("LoadImage", lambda r: r.LoadImage(None)),
    ("LoadImageFile", lambda r: r.LoadImageFile(None)),
], ids=["GenImgHdBuf", "GenAgImgHdBuf", "LoadImage", "LoadImageFile"])
def test_body_longer_than_a_head_can_describe_is_refused_unread(tmp_path, log, step, call):
    """A body of 4 GiB + 100 bytes (sparse): the head's 32-bit imagesize would say 100. It is
    refused by its size with FileCheckErr and one error line before any of it is read; the
    record keeps its head and loads nothing."""
    body = tmp_path / "huge.bin"
    with open(body, "wb") as f:
        f.truncate((1 << 32) + 100)
    head = tmp_path / "head.bin"
    head.write_bytes(Image.ImageHead().to_bytes())
    r = record(str(body), str(head))
    before = r.imghd.to_bytes()
    assert call(r) == Halvreth.FileCheckErr
    assert log.texts("logError") == [
        "%s failed, src bin body path: %s holds 4294967396 bytes, more than the 4294967295 an image head can "
        "describe" % (step, body)]
    assert r.imghd.to_bytes() == before and r.size == 0 and r.loadimgflag == 0
