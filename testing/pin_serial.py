"""PinSerial: a pyserial port that reports its modem-control pins instead of driving them.

Pseudo-terminals carry no DTR/RTS (the modem ioctls fail with ENOTTY), so tests of reset
sequences install this class as serial.Serial:

    monkeypatch.setattr(serial, "Serial", PinSerial)

Every pin change pyserial applies (in open() and on each change while open), every open and
every close is recorded as {"port", "ev": "dtr"|"rts"|"open"|"close", "v": bool, "t": monotonic}
in PinSerial.events (shared by all instances) and, when PinSerial.sock_path names the board
simulator's pin socket, sent there as a JSON datagram; with several simulator processes,
PinSerial.sock_paths maps a port's realpath to its own process's pin socket (it wins over
sock_path for that port). The port is the realpath of the device,
so a symlink and its target name one board. Opening, reading, writing and the exclusive lock
are pyserial's own; only the modem ioctls are replaced.

Knobs (class attributes, reset by reset()):
- enotty: pin changes on an open port raise OSError(ENOTTY), as on a bare pty; open still works
  (pyserial ignores ENOTTY for the initial pins);
- fail_open_baud: an open at that speed raises SerialException;
- fail_close, fail_flush: close() or flush() raise SerialException.
"""
import errno
import json
import os
import socket
import threading
import time

import serial

__all__ = ["PinSerial"]


class PinSerial(serial.Serial):
    sock_path = None
    sock_paths = {}
    enotty = False
    fail_open_baud = None
    fail_close = False
    fail_flush = False
    events = []
    _lock = threading.Lock()

    @classmethod
    def reset(cls):
        cls.sock_path = None
        cls.sock_paths = {}
        cls.enotty = False
        cls.fail_open_baud = None
        cls.fail_close = False
        cls.fail_flush = False
        with cls._lock:
            cls.events = []

    @classmethod
    def pins(cls, port=None):
        """The recorded events (of one port, by realpath, when given) as (ev, v, t) tuples."""
        real = os.path.realpath(port) if port else None
        with cls._lock:
            return [(e["ev"], e["v"], e["t"]) for e in cls.events if real is None or e["port"] == real]

    def _record(self, ev, value):
        rec = {"port": os.path.realpath(self.portstr) if self.portstr else None, "ev": ev,
               "v": bool(value), "t": time.monotonic()}
        with PinSerial._lock:
            PinSerial.events.append(rec)
        path = PinSerial.sock_paths.get(rec["port"], PinSerial.sock_path)
        if path:
            with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
                try:
                    s.sendto(json.dumps(rec).encode(), path)
                except OSError:
                    pass

    def _update_dtr_state(self):
        if PinSerial.enotty:
            raise OSError(errno.ENOTTY, "Inappropriate ioctl for device")
        self._record("dtr", self._dtr_state)

    def _update_rts_state(self):
        if PinSerial.enotty:
            raise OSError(errno.ENOTTY, "Inappropriate ioctl for device")
        self._record("rts", self._rts_state)

    def open(self):
        if PinSerial.fail_open_baud is not None and self._baudrate == PinSerial.fail_open_baud:
            raise serial.SerialException("could not open port %s: speed %d refused" % (self.portstr, self._baudrate))
        super().open()
        self._record("open", True)

    def close(self):
        was_open = self.is_open
        if PinSerial.fail_close and was_open:
            raise serial.SerialException("close failed")
        super().close()
        if was_open:
            self._record("close", False)

    def flush(self):
        if PinSerial.fail_flush:
            raise serial.SerialException("flush failed")
        super().flush()
