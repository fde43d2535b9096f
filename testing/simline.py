"""A simulated serial line: the master side of a pseudo-terminal with 8N1 pacing.

Simulated targets (the LPC agent, the download target, ...) subclass SimLine and implement
serve(), which runs on the line's thread and uses the read/write helpers below. The host opens
`line.port` (the slave's path) with pyserial like a real port.

Pacing emulates a line of rate = baud/10 bytes/s:
- output goes in pieces of at most CHUNK bytes on an absolute schedule
  t = max(t, now) + len/rate, taken once per write() so late wake-ups do not add up (a piece
  is written when its last byte would have arrived); a long answer takes its real wire time and
  host time-outs really run;
- input: wait_wire(t_first, n) sleeps until the n bytes that began arriving at t_first could
  have crossed the wire, so a target never answers before the host could have finished.
baud=None turns pacing off. With baud="auto" the rate follows the speed the host set on the port (termios of the master
show the slave's settings); a custom (BOTHER) speed falls back to `fallback_baud`.

The slave side is kept open by the line itself, so the pty lives while the simulation does and
the host may close and reopen the port (pyserial's open() flushes input, so the target never
speaks first). Reading the master gives EIO only when no slave is open; that is counted in
`hangups` and waited out.
"""
import errno
import os
import select
import termios
import threading
import time
import tty

__all__ = ["SimLine", "LineStopped"]

_BAUDS = (50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400,
          57600, 115200, 230400, 460800, 500000, 576000, 921600, 1000000, 1152000, 1500000,
          2000000, 2500000, 3000000, 3500000, 4000000)
_SPEED_OF = {getattr(termios, "B%d" % b): b for b in _BAUDS if hasattr(termios, "B%d" % b)}


class LineStopped(Exception):
    """Raised inside serve() when the line is being stopped."""


class SimLine:
    CHUNK = 64
    # Seconds at the end of every paced wait that are spun instead of slept: a subclass whose
    # answers must keep a tight schedule sets it (0.0005 s) so that the scheduler's wake-up
    # delay is not added to every exchange.
    SPIN = 0.0

    def __init__(self, baud=115200, fallback_baud=115200, name="simline"):
        self.baud = baud
        self.fallback_baud = fallback_baud
        self.name = name
        self.master, self._slave = os.openpty()
        tty.setraw(self.master)
        os.set_blocking(self.master, False)
        self.port = os.ttyname(self._slave)
        self.hangups = 0
        self.error = None             # exception that ended serve(), if any
        self._rx = bytearray()
        self._rx_first = None         # arrival time of the first byte held in _rx
        self._out_t = 0.0
        self._stop = threading.Event()
        self._thread = None
        self._wlock = threading.Lock()

    # -- life cycle ------------------------------------------------------------------------
    def start(self):
        self._thread = threading.Thread(target=self._run, name=self.name, daemon=True)
        self._thread.start()
        return self

    def stop(self, timeout=5.0):
        self._stop.set()
        if self._thread is not None:
            self._thread.join(timeout)
        for fd in (self.master, self._slave):
            try:
                os.close(fd)
            except OSError:
                pass
        self.master = self._slave = -1

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _run(self):
        try:
            while not self._stop.is_set():
                self.serve()
        except LineStopped:
            pass
        except Exception as exc:  # kept for the test to inspect
            self.error = exc

    def serve(self):
        """One round of the target's work; called repeatedly on the line's thread."""
        raise NotImplementedError

    # -- speed -------------------------------------------------------------------------------
    def current_baud(self):
        """The emulated speed; None means no pacing at all."""
        if self.baud != "auto":
            return self.baud
        try:
            attrs = termios.tcgetattr(self.master)
        except termios.error:
            return self.fallback_baud
        return _SPEED_OF.get(attrs[5], self.fallback_baud)

    def rate(self):
        """Bytes per second of the line (8N1: ten bits per byte); infinite when unpaced."""
        baud = self.current_baud()
        return float("inf") if baud is None else baud / 10.0

    def wire_time(self, nbytes):
        return nbytes / self.rate()

    # -- input -------------------------------------------------------------------------------
    def _fill(self, timeout):
        """Waits up to `timeout` for input; appends it to the buffer. True when bytes came."""
        if self._stop.is_set():
            raise LineStopped()
        r, _, _ = select.select([self.master], [], [], max(0.0, min(timeout, 0.05)))
        if not r:
            return False
        try:
            data = os.read(self.master, 65536)
        except BlockingIOError:
            return False
        except OSError as exc:
            if exc.errno == errno.EIO:    # no slave open: the host closed the port
                self.hangups += 1
                time.sleep(0.005)
                return False
            raise
        if not data:
            return False
        if not self._rx:
            self._rx_first = time.monotonic()
        self._rx += data
        return True

    def read(self, n, timeout):
        """Up to n bytes within `timeout` s (fewer when they do not all come)."""
        deadline = time.monotonic() + timeout
        while len(self._rx) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            self._fill(left)
        return self._take(n)

    def read_first(self, n, timeout=None):
        """Waits (forever when timeout is None, until stopped) for the first byte, then up to n
        bytes within `timeout` after it; returns (bytes, arrival time of the first byte)."""
        while not self._rx:
            self._fill(0.05 if timeout is None else timeout)
            if timeout is not None and not self._rx:
                return b"", None
        t_first = self._rx_first
        return self.read(n, self.wire_time(n) + 0.2), t_first

    def _take(self, n):
        out = bytes(self._rx[:n])
        del self._rx[:n]
        if self._rx:
            self._rx_first = time.monotonic()
        return out

    def unread(self, data):
        """Puts bytes back in front of the input."""
        if data:
            if not self._rx:
                self._rx_first = time.monotonic()
            self._rx[0:0] = data

    def pending(self):
        return len(self._rx)

    def drain_idle(self, idle):
        """Discards input until the line has been idle for `idle` s; returns what was dropped."""
        dropped = len(self._rx)
        self._rx.clear()
        while True:
            t_end = time.monotonic() + idle
            got = False
            while time.monotonic() < t_end:
                if self._fill(t_end - time.monotonic()):
                    got = True
                    break
            dropped += len(self._rx)
            self._rx.clear()
            if not got:
                return dropped

    def discard_for(self, seconds):
        """Drops every byte arriving during `seconds` (a restarting target)."""
        t_end = time.monotonic() + seconds
        while time.monotonic() < t_end:
            self._fill(t_end - time.monotonic())
            self._rx.clear()

    def wait_wire(self, t_first, nbytes):
        """Sleeps until nbytes that began arriving at t_first could have crossed the wire."""
        if t_first is not None:
            self.sleep_until(t_first + self.wire_time(nbytes))

    def sleep_until(self, t):
        while True:
            left = t - time.monotonic()
            if left <= 0:
                return
            if left > self.SPIN:
                if self._stop.wait(min(left - self.SPIN, 0.05)):
                    raise LineStopped()
            elif self._stop.is_set():
                raise LineStopped()

    # -- output ------------------------------------------------------------------------------
    def write(self, data, chunk=None, not_before=None):
        """Writes paced, in pieces of at most `chunk` (default CHUNK) bytes; with `not_before`
        (a monotonic time) the first byte goes on the wire no earlier than then (one schedule,
        one wait, instead of a sleep and then the write's own)."""
        chunk = chunk or self.CHUNK
        view = memoryview(bytes(data))
        rate = self.rate()  # the speed is read once per write, not once per piece
        if rate == float("inf"):
            with self._wlock:
                self._write_all(view)
            return
        with self._wlock:
            # Late wake-ups within one answer are absorbed by the schedule, not accumulated.
            self._out_t = max(self._out_t, time.monotonic(), not_before or 0.0)
            for i in range(0, len(view), chunk):
                piece = view[i:i + chunk]
                self._out_t += len(piece) / rate
                self.sleep_until(self._out_t)
                self._write_all(piece)

    def write_raw(self, data):
        """Writes at once, without pacing."""
        with self._wlock:
            self._write_all(memoryview(bytes(data)))

    def _write_all(self, view):
        while len(view):
            if self._stop.is_set():
                raise LineStopped()
            _, w, _ = select.select([], [self.master], [], 0.05)
            if not w:
                continue
            try:
                k = os.write(self.master, view)
            except BlockingIOError:
                continue
            except OSError as exc:
                if exc.errno == errno.EIO:
                    self.hangups += 1
                    return
                raise
            view = view[k:]
