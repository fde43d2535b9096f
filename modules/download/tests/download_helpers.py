"""Helpers of the Download tests: image records and lines as the download manager reads them."""
import types

from download_target import make_image

READ_TIMEOUT = 0.3


class Head:
    def __init__(self, hdlen, imagesize):
        self._len = hdlen
        self.imgbody = types.SimpleNamespace(imagesize=imagesize)

    def lenth(self):
        return self._len


class Image:
    """The part of an image record the download manager reads."""

    def __init__(self, imgtype, body, imageid, patch=b"", bodypath=None):
        self.imgtype = imgtype
        self.data = make_image(body, imageid, patch)
        self.size = len(self.data)
        self.body = body
        self.imghd = Head(272 + len(patch), len(body))
        self.bodypath = bodypath or "images/%s.bin" % imgtype
        self.total = self.size

    def GetTotalSize(self):
        return self.total


class Line:
    def __init__(self, n=0, detect=0):
        self.ModName = "Thread%d" % n
        self.detect = detect

    def GetDetectPara(self):
        if isinstance(self.detect, Exception):
            raise self.detect
        return self.detect
