"""Minimal peer of the service mode (standard library and testing/waits.py only)."""
import os
import socket
import struct

from waits import bound, until

HDR = struct.Struct('<III')                      # wparam, tag, cbData


def _exact(s, n):
    buf = b''
    while len(buf) < n:
        part = s.recv(n - len(buf))
        if not part:
            raise EOFError('service closed the connection')
        buf += part
    return buf


def send(s, mtype, payload, tag=0, wparam=0, length=None):   # length: override for drop tests
    body = struct.pack('<II', mtype, len(payload) if length is None else length) + payload
    s.sendall(HDR.pack(wparam, tag, len(body)) + body)


def send_raw(s, wparam, tag, cbdata, body):
    s.sendall(HDR.pack(wparam, tag, cbdata) + body)


def recv(s):
    wparam, tag, n = HDR.unpack(_exact(s, 12))
    body = _exact(s, n)
    mtype, length = struct.unpack_from('<II', body)
    return wparam, tag, mtype, body[8:8 + length]


def config(com, pkg, first=b'', chip=2, boot=0, key=0, secure=0,
           baud=115200, data=8, stop=0, parity=b'N', flow=0):
    return (struct.pack('<10I', chip, boot, key, secure, com, baud, data, stop, parity[0], flow)
            + pkg.ljust(260, b'\0') + first.ljust(260, b'\0'))          # 560 bytes


def listen(rundir, n):
    d = os.path.join(rundir, 'zentor')
    os.makedirs(d, mode=0o700, exist_ok=True)
    ls = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    ls.bind(os.path.join(d, 'zentor-peer-%d.sock' % n))
    ls.listen(1)
    ls.settimeout(bound(10))
    return ls


class Peer:
    def __init__(self, proc_factory, argv, n, rundir):
        self.ls = listen(rundir, n)
        self.proc = proc_factory(argv + ['-server:%d' % n])
        # self.proc: a Proc of zentorpro_helpers, or a bare Popen (the benchmark)
        self.s = until(self._accept, 'the service connecting', 10, proc=getattr(self.proc, 'p', self.proc),
                       output=getattr(self.proc, 'output', None), interval=0)
        self.s.settimeout(bound(10))
        self.states = []
        self.report_times = []
        w, t, m, p = recv(self.s)
        assert (w, t, m, len(p)) == (0x11111111, 0, 0, 4)
        self.handle = struct.unpack('<I', p)[0]

    def _accept(self):
        """The service's connection, or None after a short wait (the caller checks the process)."""
        self.ls.settimeout(0.1)
        try:
            return self.ls.accept()[0]
        except socket.timeout:
            return None
        finally:
            self.ls.settimeout(bound(10))

    def next(self):                              # next non-report record; reports collected
        while True:
            w, t, m, p = recv(self.s)
            if m != 6:
                return w, t, m, p
            self._report(p)

    def _report(self, p):
        import time
        pair = struct.unpack('<ii', p)
        self.states.append(pair)
        self.report_times.append((time.monotonic(), pair))

    def request(self, mtype, payload, tag):
        send(self.s, mtype, payload, tag=tag, wparam=0x5A5A5A5A)
        return self.next()

    def wait_state(self, pair, timeout=10):
        self.wait_until(lambda states: pair in states, timeout)

    def wait_until(self, done, timeout=10):
        import time
        end = time.monotonic() + bound(timeout)
        self.s.settimeout(bound(timeout))
        while not done(self.states):
            if time.monotonic() > end:
                raise AssertionError('reports so far: %r' % (self.states,))
            w, t, m, p = recv(self.s)
            assert m == 6, (w, t, m, p)
            self._report(p)

    def close(self):
        for x in (self.s, self.ls):
            try:
                x.close()
            except OSError:
                pass
