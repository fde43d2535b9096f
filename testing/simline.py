"""The pseudo-terminal line framework every simulated board and target in testing/ is built on.

A simulator holds the master side of a pseudo-terminal; the host opens the slave (`port`) with
its own serial code, like a real port. This module holds what every simulator shares:

- host_speed(fd): the speed the host set on the slave, read from the master one way (TCGETS2,
  exact for custom speeds such as 3200000); wire_time(): bytes at a speed, 8N1 (ten bits each).
- Waits that sleep until an answer is due: sleep_until() (and nap_before() for a loop waiting
  in select()) sleep to an absolute deadline, with the timer slack cut to a nanosecond by
  sharpen_timers(), and spin at most FINAL_SPIN at the end, so an answer leaves on time
  without a simulator burning a processor while it waits.
- PtyLine: the master (raw, non-blocking), the slave's path, the host's speed.
- SimLine: a PtyLine whose target runs serve() on a thread with blocking reads and paced writes
  (the LPC agent, the download target, the whole boards built on it).
board_sim.Line (one process per board, an event loop) is a PtyLine too.

SimLine subclasses implement serve(), which runs on the line's thread and uses the read/write
helpers below. Pacing emulates a line of rate = baud/10 bytes/s:
- output goes in pieces of at most CHUNK bytes on an absolute schedule
  t = max(t, now) + len/rate, taken once per write() so late wake-ups do not add up (a piece
  is written when its last byte would have arrived); a long answer takes its real wire time and
  host time-outs really run;
- input: wait_wire(t_first, n) sleeps until the n bytes that began arriving at t_first could
  have crossed the wire, so a target never answers before the host could have finished.
baud=None turns pacing off. With baud="auto" the rate follows the speed the host set on the
port; `fallback_baud` applies while no speed can be read.

A SimLine keeps the slave side open itself, so the pty lives while the simulation does and
the host may close and reopen the port (pyserial's open() flushes input, so the target never
speaks first). Reading the master gives EIO only when no slave is open; that is counted in
`hangups` and waited out.
"""
import ctypes
import errno
import fcntl
import os
import select
import struct
import threading
import time
import tty

__all__ = ["SimLine", "PtyLine", "LineStopped", "host_speed", "wire_time", "sleep_until", "nap_before",
           "sharpen_timers", "FINAL_SPIN"]

# The end of a paced wait that is spun instead of slept: a wake-up from a sleep with a
# nanosecond's timer slack is late by tens of microseconds on a quiet machine.
FINAL_SPIN = 0.00005
_MAX_NAP = 0.05        # a waiting SimLine looks at its stop flag at least this often

TCGETS2 = 0x802C542A   # struct termios2 (44 bytes): c_ispeed at offset 36, c_ospeed at 40
_PR_SET_TIMERSLACK = 29


def host_speed(fd):
    """The speed the host set on the slave, read from the master; None when it cannot be read."""
    buf = bytearray(44)
    try:
        fcntl.ioctl(fd, TCGETS2, buf)
    except OSError:
        return None
    return struct.unpack_from("<I", buf, 40)[0]


def wire_time(nbytes, baud):
    """Seconds nbytes take on a line at `baud`, 8N1."""
    return nbytes * 10.0 / baud


def sharpen_timers():
    """Cuts the calling thread's timer slack (50 us by default) to a nanosecond, so sleeps end
    when they are due; threads started afterwards inherit it."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_TIMERSLACK, 1, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def sleep_until(t, stop=None):
    """Returns at monotonic time t, never earlier: sleeps, then spins at most FINAL_SPIN.
    With `stop` (a threading.Event) it returns True as soon as that is set."""
    while True:
        left = t - time.monotonic()
        if left <= 0:
            return False
        if left > FINAL_SPIN:
            nap = min(left - FINAL_SPIN, _MAX_NAP)
            if stop is None:
                time.sleep(nap)
            elif stop.wait(nap):
                return True
        elif stop is not None and stop.is_set():
            return True


def nap_before(deadline):
    """For a loop that waits in select(): how long it may sleep so as to wake FINAL_SPIN before
    `deadline` (monotonic), the rest being spun; when no more than that is left it is spun out
    here and 0.0 returned."""
    left = deadline - time.monotonic()
    if left > FINAL_SPIN:
        return left - FINAL_SPIN
    sleep_until(deadline)
    return 0.0


class LineStopped(Exception):
    """Raised inside serve() when the line is being stopped."""


class PtyLine:
    """The master side of a new pseudo-terminal (raw, non-blocking) and the slave's path in
    `port`. keep_slave=False closes this process's slave descriptor, so reading the master
    fails with EIO while the host has the port closed. With `path` an existing terminal (for
    instance a socat link) is opened instead; it has no master, so its speed is the local one."""

    def __init__(self, keep_slave=True, path=None):
        self._slave = -1
        if path is not None:
            self.master = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            tty.setraw(self.master)
            self.port = path
            return
        self.master, slave = os.openpty()
        tty.setraw(self.master)
        os.set_blocking(self.master, False)
        self.port = os.ttyname(slave)
        if keep_slave:
            self._slave = slave
        else:
            os.close(slave)

    def host_speed(self):
        """The speed the host set on its side; None when it cannot be read."""
        return host_speed(self.master)

    def close_pty(self):
        for fd in (self.master, self._slave):
            if fd >= 0:
                try:
                    os.close(fd)
                except OSError:
                    pass
        self.master = self._slave = -1


class SimLine(PtyLine):
    CHUNK = 64

    def __init__(self, baud=115200, fallback_baud=115200, name="simline"):
        super().__init__(keep_slave=True)
        self.baud = baud
        self.fallback_baud = fallback_baud
        self.name = name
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
        self.close_pty()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _run(self):
        sharpen_timers()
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
        return self.host_speed() or self.fallback_baud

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

    def wire_done(self, t_first, nbytes):
        """When nbytes that began arriving at t_first could have crossed the wire; now at the
        earliest (and when t_first is None)."""
        now = time.monotonic()
        return now if t_first is None else max(now, t_first + self.wire_time(nbytes))

    def wait_wire(self, t_first, nbytes):
        """Sleeps until nbytes that began arriving at t_first could have crossed the wire."""
        self.sleep_until(self.wire_done(t_first, nbytes))

    def sleep_until(self, t):
        """Returns when monotonic time t has come (sleeping, not spinning, until nearly then)."""
        if sleep_until(t, self._stop):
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
                if not_before is not None:
                    self.sleep_until(not_before)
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
