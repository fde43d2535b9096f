"""Simulated LPC agent: the target side of the LPC protocol on a pseudo-terminal.

    with LpcAgent(baud=921600) as agent:
        ser = serial.Serial(agent.port, 921600, timeout=1)
        ...

Checks every command frame in the agent's order: the 8-byte header, the length CRC first (when
it is wrong the length is not trusted: the line is drained until idle, then NACK
LenCrcCheckError), the length bound, the payload and check sequence within 200 ms plus the wire
time (else the frame is dropped silently and counted), the check sequence (byte 7 taken as 0,
NACK CrcCheckError), the identifier pair (NACK CommandIDError), then the command. The retried
NACK words come from Halvreth, so there is one source of truth.

Model: a sparse 32-bit memory (unwritten bytes read `fill`, 0xFF by default, or the address
pattern a^a>>8^a>>16^a>>24 with fill="pattern"); a flash region (erase writes 0xFF, erasing
outside it is refused); the memory holes enforced for erase, read and write outside the test
window (strict_block_holes extends this to the 64 KB block reads); an eFuse image of
Veskor.EFuseReadRspCellLen bytes that burning ORs into; the image id of the last burn-one; a
settable burn status; and a reset that acknowledges, then drops input and stays silent for
`restart_time` seconds. The link preamble CD D3 02 2B is echoed once (an identical copy that
follows at once is swallowed).

Fault switches are one-shot or counted (`k`), optionally only for one command code (`cmd`):
nack(word), silence(execute=False), truncate(n_kept), bad_echo, bad_seq, bad_cid, bad_fcs,
delay(s), split(pieces, gap_s), blk_len_byte(v), blk_answer(status, n), read_len(change),
efuse_len(n), and for the reset answer reset_len_byte(v, tail), reset_damaged(),
reset_zz(offset, length, ids). Preamble faults: preamble_fault(kind) with kind "silent", "short",
"wrong", "junk" or "double".
"""
import struct
import threading
import time
import zlib

import Halvreth
import Veskor
from simline import LineStopped, SimLine
from waits import bound

PREAMBLE = bytes([0xCD, 0xD3, 0x02, 0x2B])
CIDV, NCIDV = 0x4C, 0xB3

W_UNKNOWN = 0x80000001
W_BAD_ARG = 0x80000002
W_HOLE = 0x80000003
W_OUTSIDE_FLASH = 0x80000004

HOLES = [(0x100000, 0x400000), (0x444000, 0x800000), (0x44180000, 0xE0000000),
         (0x20000000, 0x44000000), (0xF0000000, 0x100000000)]
TEST_WINDOW = 0xFF000000
BLOCK = 0x10000
MAX_PAYLOAD = 4096


def crc8(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = ((crc >> 1) ^ 0x8C) if crc & 1 else (crc >> 1)
    return crc


def frame_fcs(msg):
    """Check sequence of a command frame: byte 7 (the length CRC) counts as 0."""
    c = zlib.crc32(bytes(msg[0:4]))
    c = zlib.crc32(bytes(msg[4:7]) + b"\x00", c)
    return zlib.crc32(bytes(msg[8:]), c) & 0xFFFFFFFF


def command_frame(cmd, payload=b"", seq=0):
    """A well-formed command frame (what the host should send)."""
    n = len(payload)
    lb = n.to_bytes(3, "little")
    msg = bytes([cmd, seq, CIDV, NCIDV]) + lb + bytes([crc8(lb)]) + bytes(payload)
    return msg + frame_fcs(msg).to_bytes(4, "little")


def response_frame(cmd, seq, status, data, cid=CIDV, ncid=NCIDV, length_byte=None):
    """A response frame with its CRC-32 over every earlier byte."""
    lb = len(data) if length_byte is None else length_byte
    msg = bytes([cmd, seq, cid, ncid, status, lb & 0xFF]) + bytes(data)
    return msg + (zlib.crc32(msg) & 0xFFFFFFFF).to_bytes(4, "little")


def in_hole(addr, length):
    end = addr + length
    for start, stop in HOLES:
        if start <= addr < stop or (addr < start and end > start):
            return True
    return False


class LpcAgent(SimLine):
    def __init__(self, baud=115200, flash=(0x0, 0x100000), fill=0xFF, restart_time=0.05,
                 strict_block_holes=False, fallback_baud=115200, name="lpc-agent"):
        super().__init__(baud=baud, fallback_baud=fallback_baud, name=name)
        self.flash = flash
        self.fill = fill
        self.restart_time = restart_time
        self.strict_block_holes = strict_block_holes
        self.turnaround = 0.0            # extra latency before every answer
        self.burn_status = 0
        self.image_id = None
        self.efuse = bytearray(Veskor.EFuseReadRspCellLen)
        self.reset_ack = b"rsp.ZZZZ"
        self.erase_time_per_64k = 0.0
        self.efuse_burn_time = 0.0
        self.frames = []                 # parsed frames: dict(cmd, seq, payload, answer)
        self.events = []                 # ("nack", word), ("drop", reason), ("preamble", ...)
        self.dropped = 0
        self._mem = {}                   # page number -> bytearray(4096)
        self._faults = []
        self._lock = threading.Lock()

    # -- memory model --------------------------------------------------------------------
    def _page(self, pno):
        page = self._mem.get(pno)
        if page is None:
            if self.fill == "pattern":
                base = pno << 12
                page = bytearray(((a ^ (a >> 8) ^ (a >> 16) ^ (a >> 24)) & 0xFF)
                                 for a in range(base, base + 4096))
            else:
                page = bytearray([self.fill]) * 4096
            self._mem[pno] = page
        return page

    def mem_read(self, addr, n):
        out = bytearray()
        while n > 0:
            off = addr & 0xFFF
            k = min(n, 4096 - off)
            out += self._page(addr >> 12)[off:off + k]
            addr += k
            n -= k
        return bytes(out)

    def mem_write(self, addr, data):
        data = memoryview(bytes(data))
        while len(data):
            off = addr & 0xFFF
            k = min(len(data), 4096 - off)
            self._page(addr >> 12)[off:off + k] = data[:k]
            addr += k
            data = data[k:]

    # -- fault switches --------------------------------------------------------------------
    def add_fault(self, kind, k=1, cmd=None, skip=0, **params):
        """Arms a fault for the next k matching frames, after letting `skip` of them pass."""
        with self._lock:
            self._faults.append({"kind": kind, "k": k, "cmd": cmd, "skip": skip, **params})
        return self

    def _fault(self, kind, cmd=None):
        with self._lock:
            for f in self._faults:
                if f["kind"] == kind and f["k"] > 0 and (f["cmd"] is None or f["cmd"] == cmd):
                    if f["skip"] > 0:
                        f["skip"] -= 1
                        return None
                    f["k"] -= 1
                    if f["k"] == 0:
                        self._faults.remove(f)
                    return f
        return None

    def clear_faults(self):
        with self._lock:
            self._faults.clear()

    def nack(self, word, k=1, cmd=None, skip=0):
        return self.add_fault("nack", k, cmd, skip, word=word)

    def silence(self, k=1, cmd=None, execute=False, skip=0):
        return self.add_fault("silence", k, cmd, skip, execute=execute)

    def truncate(self, n_kept, k=1, cmd=None, skip=0):
        return self.add_fault("truncate", k, cmd, skip, n=n_kept)

    def bad_echo(self, k=1, cmd=None, skip=0):
        return self.add_fault("bad_echo", k, cmd, skip)

    def bad_seq(self, k=1, cmd=None, skip=0):
        return self.add_fault("bad_seq", k, cmd, skip)

    def bad_cid(self, k=1, cmd=None, skip=0):
        return self.add_fault("bad_cid", k, cmd, skip)

    def bad_fcs(self, k=1, cmd=None, skip=0):
        return self.add_fault("bad_fcs", k, cmd, skip)

    def delay(self, s, k=1, cmd=None, skip=0):
        return self.add_fault("delay", k, cmd, skip, s=s)

    def split(self, pieces, gap_s, k=1, cmd=None):
        return self.add_fault("split", k, cmd, pieces=pieces, gap=gap_s)

    def blk_len_byte(self, v, k=1):
        return self.add_fault("blk_len", k, 0x24, v=v)

    def blk_answer(self, status, n, k=1, skip=0):
        """A flash-block answer with `status` and `n` bytes of the block (its own length byte)."""
        return self.add_fault("blk_answer", k, 0x24, skip, status=status, n=n)

    def read_len(self, change, k=1, skip=0):
        """A memory-read answer whose data is `change` bytes longer (more memory that follows)
        or shorter than asked for; "empty" answers with no data at all."""
        return self.add_fault("read_len", k, 0x21, skip, change=change)

    def efuse_len(self, n, k=1):
        return self.add_fault("efuse_len", k, 0x31, n=n)

    def reset_len_byte(self, v, tail=12, k=1):
        return self.add_fault("reset_len", k, 0xAA, v=v, tail=tail)

    def reset_damaged(self, k=1):
        return self.add_fault("reset_damaged", k, 0xAA)

    def reset_zz(self, offset=None, length=8, ids=True, k=1):
        """Reset answer whose data hold 5A 7A (all of it, or one pair at `offset`), bad FCS."""
        return self.add_fault("reset_zz", k, 0xAA, offset=offset, length=length, ids=ids)

    def preamble_fault(self, kind, k=1):
        return self.add_fault("preamble", k, None, what=kind)

    # -- the agent loop --------------------------------------------------------------------
    def _drain(self):
        self.drain_idle(max(0.02, 3 * self.wire_time(1)))

    def serve(self):
        head, t_first = self.read_first(4)
        if not head:
            return
        if len(head) < 4:
            self._drop("short head")
            return
        if head == PREAMBLE:
            self._preamble(t_first)
            return
        rest = self.read(4, 0.2 + self.wire_time(4))
        hdr = head + rest
        if len(hdr) < 8:
            self._drop("short header")
            return
        n = int.from_bytes(hdr[4:7], "little")
        if crc8(hdr[4:7]) != hdr[7]:
            self._drain()
            self._answer_nack(hdr, Halvreth.LenCrcCheckError, t_first, 8)
            return
        if n > MAX_PAYLOAD:
            self._drain()
            self._answer_nack(hdr, W_BAD_ARG, t_first, 8)
            return
        body = self.read(n + 4, 0.2 + self.wire_time(n + 4))
        if len(body) < n + 4:
            self._drop("short body")
            return
        msg = hdr + body[:n]
        fcs = int.from_bytes(body[n:n + 4], "little")
        if frame_fcs(msg) != fcs:
            self._answer_nack(hdr, Halvreth.CrcCheckError, t_first, len(msg) + 4)
            return
        if hdr[2] != CIDV or hdr[3] != NCIDV:
            self._answer_nack(hdr, Halvreth.CommandIDError, t_first, len(msg) + 4)
            return
        self._dispatch(hdr[0], hdr[1], bytes(body[:n]), t_first, len(msg) + 4)

    def _drop(self, why):
        self.dropped += 1
        self.events.append(("drop", why))

    def _preamble(self, t_first):
        fault = self._fault("preamble")
        # The host writes the copy right behind the first word; on a loaded machine it can still
        # be a while on its way, and a copy taken as a preamble of its own gets a second echo.
        follow = self.read(4, 0.2 + self.wire_time(4))
        if follow != PREAMBLE:
            self.unread(follow)
        self.wait_wire(t_first, 8 if follow == PREAMBLE else 4)
        what = fault["what"] if fault else None
        self.events.append(("preamble", what))
        if what == "silent":
            return
        if what == "short":
            self.write(PREAMBLE[:2])
        elif what == "junk":
            self.write(b"\x11\x22\x33\x44" + b"\x55" * 6)
        elif what == "wrong":
            self.write(b"\x11\x22\x33\x44")
        elif what == "double":
            self.write(PREAMBLE + PREAMBLE)
        else:
            self.write(PREAMBLE)

    def _answer_nack(self, hdr, word, t_first, nbytes):
        self.events.append(("nack", word))
        self.frames.append({"cmd": hdr[0], "seq": hdr[1], "payload": None, "answer": ("nack", word)})
        self._send(hdr[0], hdr[1], response_frame(hdr[0], hdr[1], 1, word.to_bytes(4, "little")),
                   t_first, nbytes)

    def _send(self, cmd, seq, frame, t_first, nbytes):
        # Due once the frame has crossed the wire, plus the turnaround and a delay fault: one wait.
        due = self.wire_done(t_first, nbytes) + self.turnaround
        d = self._fault("delay", cmd)
        if d:
            due += d["s"]
        t = self._fault("truncate", cmd)
        if t:
            frame = frame[:t["n"]]
        s = self._fault("split", cmd)
        if s and len(frame) > 1:
            step = max(1, -(-len(frame) // s["pieces"]))
            for i in range(0, len(frame), step):
                if i:
                    due = time.monotonic() + s["gap"]
                self.write(frame[i:i + step], not_before=due)
        else:
            self.write(frame, not_before=due)

    def _reply(self, cmd, seq, status, data, t_first, nbytes, length_byte=None):
        cid, ncid, rseq, rcmd = CIDV, NCIDV, seq, cmd
        if self._fault("bad_echo", cmd):
            rcmd = cmd ^ 0x01
        if self._fault("bad_seq", cmd):
            rseq = (seq + 1) & 0xFF
        if self._fault("bad_cid", cmd):
            cid = 0x4D
        frame = bytearray(response_frame(rcmd, rseq, status, data, cid, ncid, length_byte))
        if self._fault("bad_fcs", cmd):
            frame[-1] ^= 0xFF
        self._send(cmd, seq, bytes(frame), t_first, nbytes)

    def _dispatch(self, cmd, seq, payload, t_first, nbytes):
        rec = {"cmd": cmd, "seq": seq, "payload": payload, "answer": None}
        self.frames.append(rec)
        nk = self._fault("nack", cmd)
        if nk:
            rec["answer"] = ("nack", nk["word"])
            self.events.append(("nack", nk["word"]))
            self._reply(cmd, seq, 1, nk["word"].to_bytes(4, "little"), t_first, nbytes)
            return
        sil = self._fault("silence", cmd)
        if sil and not sil["execute"]:
            rec["answer"] = ("silent",)
            return
        status, data, length_byte = self._execute(cmd, payload, rec)
        if sil:
            rec["answer"] = ("silent",)
            return
        if cmd == 0xAA and status == 0:
            self._reset_answer(cmd, seq, data, t_first, nbytes)
            self.discard_for(self.restart_time)
            return
        if status == 1:
            self.events.append(("nack", int.from_bytes(data, "little")))
        rec["answer"] = (("ack", data) if status == 0 else ("nack", int.from_bytes(data, "little")) if status == 1
                         else ("status", status, data))
        self._reply(cmd, seq, status, data, t_first, nbytes, length_byte)

    def _reset_answer(self, cmd, seq, data, t_first, nbytes):
        self.frames[-1]["answer"] = ("ack", data)
        f = self._fault("reset_len", cmd)
        if f:
            tail = response_frame(cmd, seq, 0, data)[6:]          # 8 data + 4 FCS
            if f["tail"] <= 8:
                tail = response_frame(cmd, seq, 0, data[:4])[6:]  # 4 data + 4 FCS
            frame = bytes([cmd, seq, CIDV, NCIDV, 0, f["v"]]) + tail
            self._send(cmd, seq, frame, t_first, nbytes)
            return
        if self._fault("reset_damaged", cmd):
            frame = bytearray(response_frame(cmd, seq, 0, data))
            frame[-2] ^= 0x5A
            self._send(cmd, seq, bytes(frame), t_first, nbytes)
            return
        z = self._fault("reset_zz", cmd)
        if z:
            body = bytearray(z["length"])
            if z["offset"] is None:
                body[:] = (b"\x5a\x7a" * 4 + bytes(z["length"]))[:z["length"]]
            else:
                for i, b in enumerate(b"\x5a\x7a"):
                    if z["offset"] + i < z["length"]:
                        body[z["offset"] + i] = b
            cid = CIDV if z["ids"] else 0x00
            frame = bytearray(response_frame(cmd, seq, 0, bytes(body), cid=cid))
            frame[-1] ^= 0xFF
            self._send(cmd, seq, bytes(frame), t_first, nbytes)
            return
        self._reply(cmd, seq, 0, data, t_first, nbytes)

    def _word(self, w):
        return 1, w.to_bytes(4, "little"), None

    def _range_refused(self, addr, length, strict=True):
        if (addr & 0xFF000000) == TEST_WINDOW:
            return False
        return strict and in_hole(addr, length)

    def _execute(self, cmd, payload, rec):
        """Runs a command on the model; returns (status, data, length byte or None)."""
        u32 = lambda i: struct.unpack_from("<I", payload, 4 * i)[0]
        if cmd == 0x10:
            if len(payload) != 8:
                return self._word(W_BAD_ARG)
            length, addr = u32(0), u32(1)
            if self._range_refused(addr, length):
                return self._word(W_HOLE)
            lo, hi = self.flash
            if addr < lo or addr + length > hi:
                return self._word(W_OUTSIDE_FLASH)
            if self.erase_time_per_64k:
                time.sleep(self.erase_time_per_64k * max(1, length // BLOCK))
            self.mem_write(addr, b"\xff" * length)
            return 0, b"", None
        if cmd == 0x21:
            if len(payload) != 8:
                return self._word(W_BAD_ARG)
            length, addr = u32(0), u32(1)
            if (addr & 0xFF000000) == TEST_WINDOW:
                length = min(length, 255)     # one answer carries at most 255 bytes
            elif length > 255:
                return self._word(W_BAD_ARG)
            if self._range_refused(addr, length):
                return self._word(W_HOLE)
            f = self._fault("read_len", cmd)
            if f:
                length = 0 if f["change"] == "empty" else max(0, length + f["change"])
            return 0, self.mem_read(addr, length), None
        if cmd == 0x22:
            if len(payload) < 8:
                return self._word(W_BAD_ARG)
            length, addr = u32(0), u32(1)
            data = payload[8:]
            if length != len(data):
                return self._word(W_BAD_ARG)
            if self._range_refused(addr, length):
                return self._word(W_HOLE)
            self.mem_write(addr, data)
            return 0, b"", None
        if cmd == 0x24:
            if len(payload) != 8 or u32(0) != 1:
                return self._word(W_BAD_ARG)
            addr = u32(1)
            if self._range_refused(addr, BLOCK, self.strict_block_holes):
                return self._word(W_HOLE)
            odd = self._fault("blk_answer", cmd)
            if odd:
                return odd["status"], self.mem_read(addr, odd["n"]), None
            f = self._fault("blk_len", cmd)
            return 0, self.mem_read(addr, BLOCK), (f["v"] if f else 0xFA)
        if cmd == 0x31:
            f = self._fault("efuse_len", cmd)
            data = bytes(self.efuse)
            if f:
                data = (data + bytes(f["n"]))[:f["n"]]
            return 0, data, None
        if cmd == 0x32:
            if len(payload) > len(self.efuse):
                return self._word(W_BAD_ARG)
            if self.efuse_burn_time:
                time.sleep(self.efuse_burn_time)
            for i, b in enumerate(payload):
                self.efuse[i] |= b
            return 0, b"", None
        if cmd == 0x42:
            if len(payload) != 4:
                return self._word(W_BAD_ARG)
            self.image_id = u32(0)
            return 0, b"", None
        if cmd == 0x44:
            return 0, (self.burn_status & 0xFFFFFFFF).to_bytes(4, "little"), None
        if cmd == 0xAA:
            return 0, self.reset_ack, None
        return self._word(W_UNKNOWN)

    # -- for tests -------------------------------------------------------------------------
    def commands(self):
        """Command codes of the frames parsed so far."""
        return [f["cmd"] for f in self.frames]

    def wait_frames(self, n, timeout=5.0):
        t_end = time.monotonic() + bound(timeout)
        while len(self.frames) < n and time.monotonic() < t_end:
            time.sleep(0.005)
        return len(self.frames) >= n


__all__ = ["LpcAgent", "LineStopped", "PREAMBLE", "command_frame", "response_frame", "crc8",
           "frame_fcs", "W_UNKNOWN", "W_BAD_ARG", "W_HOLE", "W_OUTSIDE_FLASH"]
