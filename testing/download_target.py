"""Simulated download target: the boot code (first-stage mode) and the agent (CRC mode).

DownloadTarget is a SimLine (pty master, raw, optional 8N1 pacing; simline.py) that speaks the target side of
the download protocol byte-exactly:

- BOOT mode echoes the first-stage idle word 00 D3 02 2B and speaks first-stage frames
  (8-byte header with a plain length, additive checksum on data frames, answers without FCS);
- AGENT mode echoes AA D3 02 2B (and the LPC word CD D3 02 2B) and speaks CRC-mode frames
  (length CRC-8, CRC-32 with byte 7 counted as 0; answers end with a CRC-32);
- a preamble word of the other mode is ignored; one echo per pair of copies.

It keeps the image state that tells it which id to answer to the select command: a head
(TIMH) until a head piece is complete, then the head's image id until `imagesize` body bytes
have arrived over all parts. Data frames are numbered from 0 after every version query; a
repeated number (a retry after a lost acknowledgement) is answered again and not appended.
Finished images are stored in `images` (head, body, id, mode) so tests compare bytes.

Fault switches are armed with fault(kind, cmd=None, at=0, times=1, **params); see FAULTS.
`events` is a per-frame log with time stamps (monotonic): first byte, last byte, answer start
and end, command and byte counts, used by assertions and by the benchmark.

TargetProcess runs targets in a separate process (so that pacing does not compete with the
host for the interpreter lock) and controls them over a Unix socket; RemoteTarget is the proxy.
Board (TargetProcess.board) is a whole board on a line: its reset and boot pins follow the
datagrams that pin_serial.PinSerial and sim_extreset.py send to the process's pin socket, and
it runs the boot code (this target's BOOT mode), the agent and a firmware that answers AT.
A later target can combine this with the LPC agent on one pty by passing `lpc_handler`.
"""
import hashlib
import os
import random
import secrets
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

from lpc_agent import crc8, frame_fcs  # the download frames use the LPC frames' checks
from simline import SimLine
from waits import bound

import Halvreth

__all__ = ["DownloadTarget", "Board", "TargetProcess", "RemoteTarget", "RemoteBoard", "make_image", "FAULTS"]

CIDV, NCIDV = 0xCD, 0x32
LPCCIDV, LPCNCIDV = 0x4C, 0xB3
GETVER, SELIMG, VERIFY, DATAHEAD, DATA, DONE, DISCONNECT = 0x20, 0x21, 0x22, 0x31, 0x32, 0x3A, 0x40
WORD_BOOT = bytes.fromhex("00d3022b")
WORD_AGENT = bytes.fromhex("aad3022b")
WORD_LPC = bytes.fromhex("cdd3022b")
WORD_RESET = bytes.fromhex("2b02d3ee")
PREAMBLE_GAP = 0.2  # longest wait for the second copy of a preamble word (as the LPC agent)
TIMH = 0x54494D48
VERSION = b"ZDLTARGET-01"  # 12 bytes
BAD_REMAIN = 0x80000010      # NACK word: a data head whose remaining count is wrong
BAD_SEQUENCE = 0x80000011    # NACK word: a data frame out of order
BAD_BURN = 0x80000020        # burn status of an image that does not check

FAULTS = {
    # answers
    "silence": "no answer",
    "cut": "answer cut to `keep` bytes",
    "bad_crc": "answer CRC-32 wrong",
    "wrong_echo": "answer command = command + 1",
    "bad_seq": "data: sequence k instead of k+1; other: seq + 1",
    "bad_ids": "answer CID/NCID wrong",
    "n13": "answer length 13",
    "nack": "refuse with `word` (default CrcCheckError)",
    "version11": "version answer of 11 bytes",
    "wrong_id": "select answers `id`",
    "buflen": "data head answers `value`",
    "dh_short": "data-head answer with 2 bytes",
    "lost_ack": "data frame taken, answer lost",
    "reset": "the global-reset word in place of the answer, then BOOT mode",
    "late": "answer after `delay` seconds",
    "done_lpc": "Done answered with 4C B3 and `status`",
    "drop_host": "drop the first `count` bytes of the host frame",
    "corrupt_host": "flip a payload bit of the host frame (checksum or FCS then fails)",
    # preambles
    "pre_silent": "no echo",
    "pre_short": "2 bytes of the echo",
    "pre_wrong": "4 wrong bytes plus junk",
    "pre_both": "both copies echoed",
    "pre_reset": "the global-reset word as the answer",
}

# Faults that only mean something for one command apply to that command unless told otherwise.
_IMPLIED_CMD = {"version11": GETVER, "wrong_id": SELIMG, "buflen": DATAHEAD, "dh_short": DATAHEAD,
                "lost_ack": DATA, "done_lpc": DONE}


def make_image(body, imageid, patch=b"", baudratectrl=0):
    """Head (272 bytes + patch) followed by body, with the head fields the target reads."""
    head = bytearray(272)
    struct.pack_into("<H", head, 22, baudratectrl)
    struct.pack_into("<I", head, 64, imageid)
    struct.pack_into("<I", head, 76, len(body))
    head[96:128] = hashlib.sha256(body).digest()
    if patch:
        struct.pack_into("<II", head, 256, 0x4F505448, len(patch))
    return bytes(head) + patch + bytes(body)


class DownloadTarget(SimLine):
    def __init__(self, mode="BOOT", baud=115200, paced=False, latency=0.0, flash_per_byte=0.0,
                 buffer_len=None, agent_delay=0.0, lpc_handler=None, strict_baud=False, name="dltarget"):
        super().__init__(baud=baud, fallback_baud=baud if baud != "auto" else 115200, name=name)
        self.paced = paced
        self.latency = latency
        self.flash_per_byte = flash_per_byte
        self.agent_delay = agent_delay
        self.lpc_handler = lpc_handler  # callable(target, header, t_first) for 4C B3 frames
        self.buffer_policy = buffer_len  # None: default per mode; int; list (per frame); (lo, hi)
        self.lock = threading.RLock()
        self.mode = mode
        self.images = []
        self.pieces = []
        self.events = []
        self.frames = []              # (mode, raw bytes) of every parsed host frame
        self.counts = {"echo": 0, "nack": 0, "dropped": 0, "garbage": 0, "duplicate": 0, "wrong_speed": 0}
        self._faults = []
        self._rng = random.Random(7)
        # strict_baud: once the agent runs, it listens only at the speed the agent head's
        # baudratectrl asks for (bit 15 set: (value & 0x7FFF) * 100 baud); use with baud="auto".
        self.strict_baud = strict_baud
        self.agent_baud = None
        self._start_agent = False
        self._reset_image()

    # -- control -------------------------------------------------------------------------------
    def fault(self, kind, cmd=None, at=0, times=1, **params):
        assert kind in FAULTS, kind
        with self.lock:
            self._faults.append({"kind": kind, "cmd": cmd, "skip": at, "times": times, **params})

    def clear_faults(self):
        with self.lock:
            self._faults.clear()

    def set(self, **kw):
        with self.lock:
            for k, v in kw.items():
                setattr(self, k, v)

    def get(self, name):
        with self.lock:
            return getattr(self, name)

    def global_reset(self):
        """The target's break: the reset word, then the boot code, image dropped."""
        with self.lock:
            self._to_boot()
        self.write_raw(WORD_RESET)

    def burn_status(self, imgid):
        """0 when the last finished image has id `imgid`, its length and its SHA-256; else a word."""
        with self.lock:
            if not self.images:
                return BAD_BURN
            img = self.images[-1]
            head = img["head"]
            ok = (struct.unpack_from("<I", head, 64)[0] == imgid and
                  len(img["body"]) == struct.unpack_from("<I", head, 76)[0] and
                  hashlib.sha256(img["body"]).digest() == head[96:128])
            return 0 if ok else BAD_BURN

    # -- state ---------------------------------------------------------------------------------
    def _reset_image(self):
        self.expect_head = True
        self.head = None
        self.body = bytearray()
        self.piece = bytearray()
        self.piece_size = None
        self.expected_k = 0
        self.last_buffer_len = 0
        self._frame_no = 0

    def _to_boot(self):
        self.mode = "BOOT"
        self._reset_image()

    def _take_fault(self, cmd, kinds):
        with self.lock:
            for f in self._faults:
                want = f["cmd"] if f["cmd"] is not None else _IMPLIED_CMD.get(f["kind"])
                if f["kind"] not in kinds or (want is not None and want != cmd):
                    continue
                if f["skip"] > 0:
                    f["skip"] -= 1
                    continue
                f["times"] -= 1
                if f["times"] <= 0:
                    self._faults.remove(f)
                return f
        return None

    def _next_buffer_len(self):
        p = self.buffer_policy
        if p is None:
            return 1024 if self.mode == "BOOT" else 4096
        if isinstance(p, int):
            return p
        if isinstance(p, list):
            return p[min(self._frame_no, len(p) - 1)]
        lo, hi = p
        return self._rng.randint(lo, hi)

    def _expected_id(self):
        if self.expect_head:
            return TIMH
        return struct.unpack_from("<I", self.head, 64)[0]

    # -- wire helpers --------------------------------------------------------------------------
    def _send(self, data, not_before):
        if self.paced:
            self.write(data, not_before=not_before)
        else:
            self.write_raw(data)

    # -- serving -------------------------------------------------------------------------------
    def serve(self):
        word, t_first = self.read_first(4)
        if (self.strict_baud and self.mode == "AGENT" and self.agent_baud
                and self.current_baud() != self.agent_baud):
            self.counts["wrong_speed"] += 1
            self.drain_idle(0.02)
            return
        if len(word) < 4:
            self.counts["dropped"] += 1
            return
        if word in (WORD_BOOT, WORD_AGENT, WORD_LPC):
            self._preamble(word, t_first)
            return
        self._frame(word, t_first)

    def _preamble(self, word, t_first):
        mine = (word == WORD_BOOT) if self.mode == "BOOT" else word in (WORD_AGENT, WORD_LPC)
        # The host writes the two copies one after the other; on a loaded machine a gap can open
        # between them, and the late copy must not count as a preamble of its own (a fault armed
        # for n preambles would then run out one attempt early).
        second = self.read(4, self.wire_time(4) + PREAMBLE_GAP)
        if second != word:
            self.unread(second)
        if self.paced:
            self.wait_wire(t_first, 8 if second == word else 4)
        if not mine:
            return
        f = self._take_fault(None, ("pre_silent", "pre_short", "pre_wrong", "pre_both", "pre_reset"))
        now = time.monotonic()
        kind = f["kind"] if f else None
        if kind == "pre_silent":
            return
        if kind == "pre_short":
            out = word[:2]
        elif kind == "pre_wrong":
            out = b"\x11\x22\x33\x44" + b"\x55" * 3
        elif kind == "pre_both":
            out = word + word
        elif kind == "pre_reset":
            with self.lock:
                self._to_boot()
            out = WORD_RESET
        else:
            out = word
        self.counts["echo"] += 1
        self._send(out, now + self.latency)

    def _frame(self, first4, t_first):
        drop = self._take_fault(None, ("drop_host",))
        rest = self.read(4, self.wire_time(4) + 0.2)
        header = first4 + rest
        if drop:
            header = header[drop.get("count", 1):]
            header += self.read(8 - len(header), self.wire_time(8) + 0.2)
        if len(header) < 8:
            self.counts["dropped"] += 1
            return
        cmd, seq, cid, ncid = header[0], header[1], header[2], header[3]
        if (cid, ncid) == (LPCCIDV, LPCNCIDV) and self.lpc_handler is not None and self.mode == "AGENT":
            self.lpc_handler(self, header, t_first)
            return
        boot = self.mode == "BOOT"
        if boot:
            n = struct.unpack_from("<I", header, 4)[0]
            tail = 4 if cmd == DATA else 0
        else:
            n = struct.unpack_from("<I", header, 4)[0] & 0xFFFFFF
            tail = 4
            if crc8(header[4:7]) != header[7]:
                return self._integrity_nack(cmd, seq, Halvreth.LenCrcCheckError, header)
        limit = max(self.last_buffer_len, 4) if cmd == DATA or cmd == DATAHEAD else 4
        if n > limit:
            # Not a frame of this mode (for instance a CRC-mode frame reaching the boot code).
            self.counts["garbage"] += 1
            self.drain_idle(0.02)
            return
        body = self.read(n + tail, self.wire_time(n + tail) + 0.2)
        if len(body) < n + tail:
            self.counts["dropped"] += 1
            return
        if n and self._take_fault(cmd, ("corrupt_host",)):
            body = bytes([body[0] ^ 0x01]) + body[1:]
        frame = header + body
        t_done = time.monotonic()
        if self.paced:
            self.wait_wire(t_first, len(frame))
            t_done = max(t_done, t_first + self.wire_time(len(frame)))
        payload = body[:n]
        with self.lock:
            self.frames.append((self.mode, bytes(frame)))
        if boot:
            checked = cmd != DATA or (sum(frame[:8 + n]) & 0xFFFFFFFF) == struct.unpack_from("<I", body, n)[0]
        else:
            checked = frame_fcs(frame[:-4]) == struct.unpack_from("<I", frame, len(frame) - 4)[0]
        if not checked:
            return self._integrity_nack(cmd, seq, Halvreth.CrcCheckError, frame, drain=False)
        if (cid, ncid) != (CIDV, NCIDV):
            return self._integrity_nack(cmd, seq, Halvreth.CommandIDError, frame, drain=False)
        self._dispatch(cmd, seq, payload, t_first, t_done, len(frame))

    def _integrity_nack(self, cmd, seq, word, frame, drain=True):
        if drain:
            self.drain_idle(0.02)
        self.counts["nack"] += 1
        t = time.monotonic()
        self._answer(cmd, seq, 1, struct.pack("<I", word), t, t, len(frame), faults=False)

    def _dispatch(self, cmd, seq, payload, t_first, t_done, nin):
        status, data = 0, b""
        with self.lock:
            if cmd == GETVER:
                self.expected_k = 0
                self.piece = bytearray()
                self.piece_size = None
                self._frame_no = 0
                data = VERSION
            elif cmd == SELIMG:
                data = struct.pack("<I", self._expected_id())
            elif cmd == VERIFY:
                pass
            elif cmd == DATAHEAD:
                remain = struct.unpack_from("<I", payload.ljust(4, b"\0"))[0]
                if self.piece_size is None:
                    self.piece_size = remain
                if remain != self.piece_size - len(self.piece):
                    status, data = 1, struct.pack("<I", BAD_REMAIN)
                else:
                    self.last_buffer_len = self._next_buffer_len()
                    self._frame_no += 1
                    data = struct.pack("<I", self.last_buffer_len)
            elif cmd == DATA:
                if seq == self.expected_k:
                    self.piece += payload
                    self.expected_k = (self.expected_k + 1) & 0xFF
                elif seq == (self.expected_k - 1) & 0xFF:
                    self.counts["duplicate"] += 1
                else:
                    status, data = 1, struct.pack("<I", BAD_SEQUENCE)
            elif cmd == DONE:
                self._piece_done()
            elif cmd == DISCONNECT:
                pass
            else:
                status, data = 1, struct.pack("<I", 0x80000001)
        extra = 0.0
        if self.flash_per_byte and cmd == DATA:
            extra = self.flash_per_byte * len(payload)
        self._answer(cmd, seq, status, data, t_first, t_done + self.latency + extra, nin)
        if cmd == DONE and self.mode == "BOOT" and self._start_agent:
            self._start_agent = False
            if self.agent_delay:
                self.discard_for(self.agent_delay)
            with self.lock:
                self.mode = "AGENT"
                self._reset_image()

    def _piece_done(self):
        if self.piece_size is None or len(self.piece) != self.piece_size:
            return
        piece = bytes(self.piece)
        self.pieces.append((self.mode, self._expected_id(), piece))
        self.piece = bytearray()
        self.piece_size = None
        if self.expect_head:
            self.head = piece
            self.expect_head = False
            self.body = bytearray()
            return
        self.body += piece
        imagesize = struct.unpack_from("<I", self.head, 76)[0]
        if len(self.body) >= imagesize:
            self.images.append({"mode": self.mode, "head": self.head, "body": bytes(self.body),
                                "imageid": struct.unpack_from("<I", self.head, 64)[0]})
            was_boot = self.mode == "BOOT"
            if was_boot:
                ctrl = struct.unpack_from("<H", self.head, 22)[0]
                self.agent_baud = (ctrl & 0x7FFF) * 100 if ctrl & 0x8000 else None
            self._reset_image()
            if was_boot:
                self._start_agent = True

    def _answer(self, cmd, seq, status, data, t_first, not_before, nin, faults=True):
        rseq = (seq + 1) & 0xFF if cmd == DATA else seq
        rcmd, cid, ncid = cmd, CIDV, NCIDV
        crc_mode = self.mode != "BOOT"
        f = self._take_fault(cmd, tuple(k for k in FAULTS if not k.startswith("pre_") and not k.endswith("_host"))) if faults else None
        kind = f["kind"] if f else None
        if kind == "silence" or kind == "lost_ack":
            self._event(cmd, t_first, not_before, None, nin, 0, kind)
            return
        if kind == "reset":
            with self.lock:
                self._to_boot()
            self._send(WORD_RESET, not_before)
            self._event(cmd, t_first, not_before, time.monotonic(), nin, 4, kind)
            return
        if kind == "late":
            not_before += f.get("delay", 1.0)
        if kind == "wrong_echo":
            rcmd = (cmd + 1) & 0xFF
        elif kind == "bad_seq":
            rseq = seq if cmd == DATA else (seq + 1) & 0xFF
        elif kind == "bad_ids":
            cid, ncid = 0xCD, 0x33
        elif kind == "nack":
            status, data = 1, struct.pack("<I", f.get("word", Halvreth.CrcCheckError))
        elif kind == "version11" and cmd == GETVER:
            data = data[:11]
        elif kind == "wrong_id" and cmd == SELIMG:
            data = struct.pack("<I", f.get("id", 0x11223344))
        elif kind == "buflen" and cmd == DATAHEAD:
            data = struct.pack("<I", f["value"])
            self.last_buffer_len = max(self.last_buffer_len, f["value"] & 0xFFFFFF)
        elif kind == "dh_short" and cmd == DATAHEAD:
            data = data[:2]
        elif kind == "done_lpc" and cmd == DONE:
            cid, ncid, status = LPCCIDV, LPCNCIDV, f.get("status", 0)
        out = bytes([rcmd, rseq, cid, ncid, status, 13 if kind == "n13" else len(data)]) + data
        if kind == "n13":
            out += bytes(13 - len(data))
        if crc_mode:
            crc = zlib.crc32(out) & 0xFFFFFFFF
            if kind == "bad_crc":
                crc ^= 0x1
            out += struct.pack("<I", crc)
        if kind == "cut":
            out = out[:f.get("keep", 3)]
        t0 = time.monotonic()
        self._send(out, not_before)
        self._event(cmd, t_first, not_before, t0, nin, len(out), kind)

    def _event(self, cmd, t_first, t_ready, t_sent, nin, nout, fault):
        with self.lock:
            self.events.append({"cmd": cmd, "t_first": t_first, "t_ready": t_ready, "t_sent": t_sent,
                                "t_end": time.monotonic(), "nin": nin, "nout": nout, "fault": fault,
                                "mode": self.mode})


# ---------------------------------------------------------------------------------------------
# The whole board: pins, boot code, firmware.

class _LeftDownload(Exception):
    pass


class Board(DownloadTarget):
    """One board on one line: reset on DTR, boot on RTS (both inverted), as PinSerial reports them.

    States: "firmware" (powered, running its firmware: answers AT lines with OK), "reset" (DTR
    asserted: input dropped, nothing sent), "download" (left reset with boot low: the boot
    code's first-stage mode, then the agent), "preamble" (left reset with boot high: for
    `preamble_window` s the boot code echoes the first-stage idle word and enters download
    mode; after that the firmware runs). The last host close releases both pins.
    Fault switches: ignore_pins (no reset wiring), open_glitch_us (every open pulses reset for
    that long with boot low, as a real tty's open does with inverted wiring), preamble_window 0.
    boot_baud / fw_baud: the speed the boot code (preamble window and first-stage mode) and the
    firmware listen at; bytes at another speed are noise and get no answer (None: any speed).
    `transcript` holds (t, kind, detail) for pins, opens, closes, state changes and the bytes
    ("rx"/"tx", (bytes, host speed)).
    """

    def __init__(self, preamble_window=1.0, ignore_pins=False, open_glitch_us=0, boot_baud=None, fw_baud=None,
                 name="board", **kw):
        kw.setdefault("baud", "auto")
        super().__init__(mode="BOOT", name=name, **kw)
        self.preamble_window = preamble_window
        self.ignore_pins = ignore_pins
        self.open_glitch_us = open_glitch_us
        self.boot_baud = boot_baud
        self.fw_baud = fw_baud
        self.state = "firmware"
        self.dtr = self.rts = False
        self.host_open = False
        self.transcript = []
        self._window_end = 0.0

    def speed(self):
        return self.host_speed()

    def _note(self, t, kind, detail):
        self.transcript.append((t, kind, detail))

    def _fill(self, timeout):
        n0 = len(self._rx)
        got = super()._fill(timeout)
        if got:
            with self.lock:
                self._note(time.monotonic(), "rx", (bytes(self._rx[n0:]), self.speed()))
        return got

    def _write_all(self, view):
        with self.lock:
            self._note(time.monotonic(), "tx", (bytes(view), self.speed()))
        super()._write_all(view)

    def _heard(self, state):
        """Whether the part of the board running in `state` understands the current speed."""
        want = self.fw_baud if state == "firmware" else self.boot_baud if state == "preamble" else None
        if state == "download" and self.mode == "BOOT":
            want = self.boot_baud
        return want is None or self.speed() == want

    def _enter(self, state, t):
        if state != self.state:
            self.state = state
            self._note(t, "state", state)
        if state == "download":
            self._to_boot()
        elif state == "preamble":
            self._window_end = t + self.preamble_window

    def _apply_pins(self, t):
        if self.ignore_pins:
            return
        if self.dtr:
            self._enter("reset", t)
        elif self.state == "reset":
            self._enter("download" if self.rts else "preamble", t)

    def pin_event(self, ev, v, t):
        """A PinSerial event (or "extreset" with v "download"/"normal" from the reset program)."""
        with self.lock:
            self._note(t, ev, v)
            if ev == "open":
                self.host_open = True
                if self.open_glitch_us and not self.ignore_pins:
                    self._enter("reset", t)
                    self.rts = True
                    self._apply_pins(t + self.open_glitch_us / 1e6)
                    self.rts = False
            elif ev == "close":
                self.host_open = False
                self.dtr = self.rts = False
                self._apply_pins(t)
            elif ev == "dtr":
                self.dtr = bool(v)
                self._apply_pins(t)
            elif ev == "rts":
                self.rts = bool(v)
                self._apply_pins(t)
            elif ev == "extreset":
                self._enter("reset", t)
                self._enter("download" if v == "download" else "preamble", t)

    def read_first(self, n, timeout=None):
        """As SimLine's, but a wait for the first byte ends when the board leaves download mode
        (a reset), so the boot code never answers across a reset."""
        if timeout is not None:
            return super().read_first(n, timeout)
        while True:
            data, t_first = super().read_first(n, 0.02)
            if data:
                return data, t_first
            if self.current_state() != "download":
                raise _LeftDownload()

    def current_state(self):
        with self.lock:
            if self.state == "preamble" and time.monotonic() >= self._window_end:
                self._enter("firmware", self._window_end)
            return self.state

    def serve(self):
        state = self.current_state()
        if state == "reset":
            self.discard_for(0.01)
            return
        if state == "download" and self._heard(state):
            try:
                return DownloadTarget.serve(self)
            except _LeftDownload:
                return
        # Whatever arrives is taken at once and judged at the speed it arrived at.
        if not self._fill(0.02):
            return
        data = self._take(len(self._rx))
        if self.current_state() != state or not self._heard(state):
            return
        if state == "preamble" and WORD_BOOT in data:
            with self.lock:
                self._enter("download", time.monotonic())
            self.counts["echo"] += 1
            self._send(WORD_BOOT, time.monotonic() + self.latency)
            return
        if state == "firmware" and data.lstrip().upper().startswith(b"AT"):
            self._send(b"\r\nOK\r\n", time.monotonic() + self.latency)


# ---------------------------------------------------------------------------------------------
# Running targets in their own process, controlled over a Unix socket.

def _serve_pins(sock, boards, lock):
    """Pin datagrams from PinSerial and the reset program, dispatched by the port's realpath."""
    import json
    while True:
        try:
            data = sock.recv(4096)
        except OSError:
            return
        if not data:
            return
        try:
            rec = json.loads(data)
        except ValueError:
            continue
        with lock:
            board = boards.get(rec.get("port"))
        if board is not None:
            board.pin_event(rec["ev"], rec.get("v"), rec.get("t", time.monotonic()))


def _serve_control(path, authkey):
    from multiprocessing.connection import Listener
    import fcntl
    import gc
    import socket
    # The process lives for one test session and makes no reference cycles worth collecting;
    # collector pauses would show up as line time.
    gc.disable()
    targets = {}
    folder = os.path.dirname(path)
    boards, block = {}, threading.Lock()     # realpath of the slave -> Board
    holds = {}                               # name -> fd holding an exclusive flock
    pins = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    pins.bind(os.path.join(folder, "pins"))
    os.chmod(os.path.join(folder, "pins"), 0o600)
    threading.Thread(target=_serve_pins, args=(pins, boards, block), daemon=True).start()
    with Listener(path, family="AF_UNIX", authkey=authkey) as listener:
        os.chmod(path, 0o600)
        with listener.accept() as conn:
            while True:
                try:
                    op, name, args, kw = conn.recv()
                except EOFError:
                    break
                try:
                    if op == "create":
                        t = DownloadTarget(**kw).start()
                        targets[name] = t
                        result = t.port
                    elif op == "board":
                        t = kw.pop("board_class", Board)(name=name, **kw).start()
                        targets[name] = t
                        link = os.path.join(folder, "line%d" % args[0])
                        os.symlink(t.port, link)
                        with block:
                            boards[os.path.realpath(t.port)] = t
                        result = (t.port, link)
                    elif op == "hold":
                        # another process's exclusive lock on the slave, as a second program has it
                        fd = os.open(targets[name].port, os.O_RDWR | os.O_NOCTTY)
                        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                        holds[name] = fd
                        result = None
                    elif op == "unhold":
                        os.close(holds.pop(name))
                        result = None
                    elif op == "unlink":
                        os.unlink(os.path.join(folder, "line%d" % args[0]))   # the line's device vanished
                        result = None
                    elif op == "speed":
                        result = targets[name].speed()
                    elif op == "call":
                        result = getattr(targets[name], args[0])(*args[1:], **kw)
                    elif op == "get":
                        result = targets[name].get(args[0])
                    elif op == "stop":
                        for t in targets.values():
                            t.stop()
                        conn.send(("ok", None))
                        break
                    else:
                        raise ValueError(op)
                    conn.send(("ok", result))
                except Exception as exc:  # reported to the controlling process
                    conn.send(("err", repr(exc)))
    pins.close()
    for fd in holds.values():
        os.close(fd)
    for t in targets.values():
        t.stop()


class RemoteTarget:
    """Proxy of a target in the control process: t.fault(...), t.get("images"), t.set(...)."""

    def __init__(self, proc, name, port):
        self._proc, self._name, self.port = proc, name, port

    def get(self, attr):
        return self._proc._req("get", self._name, (attr,), {})

    def __getattr__(self, method):
        if method.startswith("_"):
            raise AttributeError(method)
        return lambda *a, **kw: self._proc._req("call", self._name, (method,) + a, kw)


class RemoteBoard(RemoteTarget):
    """Proxy of a Board: b.get("state"), b.get("transcript"), b.speed(), b.hold(), b.unhold()."""

    def hold(self):
        self._proc._req("hold", self._name, (), {})

    def unhold(self):
        self._proc._req("unhold", self._name, (), {})

    def speed(self):
        return self._proc._req("speed", self._name, (), {})

    def remove_link(self):
        """Removes the line's symlink, as when a USB adapter disappears."""
        self._proc._req("unlink", self._name, (int(os.path.basename(self.link)[4:]),), {})

    def state(self):
        return self._proc._req("call", self._name, ("current_state",), {})

    def wait_state(self, state, timeout=5.0):
        """Waits (bounded: waits.bound(timeout)) until the board is in `state`; returns the state
        reached."""
        deadline = time.monotonic() + bound(timeout)
        while True:
            st = self.state()
            if st == state or time.monotonic() > deadline:
                return st
            time.sleep(0.005)


class TargetProcess:
    """A separate Python process owning the targets' pty masters."""

    def __init__(self):
        self._dir = tempfile.mkdtemp(prefix="dltarget-")
        os.chmod(self._dir, 0o700)
        path = os.path.join(self._dir, "control")
        key = secrets.token_bytes(16)
        env = dict(os.environ)
        env["DLTARGET_KEY"] = key.hex()
        # The child finds simline and the stand-ins where this process found them.
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        self._proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), path], env=env)
        from multiprocessing.connection import Client
        deadline = time.monotonic() + bound(10)
        while True:
            try:
                self._conn = Client(path, family="AF_UNIX", authkey=key)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                if time.monotonic() > deadline or self._proc.poll() is not None:
                    raise RuntimeError("download target process did not start (exit code %s)" % self._proc.poll())
                time.sleep(0.02)
        self._lock = threading.Lock()
        self._n = 0

    def _req(self, op, name, args, kw):
        with self._lock:
            self._conn.send((op, name, args, kw))
            status, result = self._conn.recv()
        if status != "ok":
            raise RuntimeError(result)
        return result

    def target(self, **kw):
        self._n += 1
        name = "t%d" % self._n
        port = self._req("create", name, (), kw)
        return RemoteTarget(self, name, port)

    @property
    def folder(self):
        """The simulator's private folder: the control and pin sockets and the line symlinks."""
        return self._dir

    @property
    def pin_socket(self):
        """Where PinSerial and the reset program send pin datagrams (PinSerial.sock_path)."""
        return os.path.join(self._dir, "pins")

    def board(self, line, **kw):
        """A Board on a new pty; `.link` is the stable symlink $folder/line<line> to its slave."""
        self._n += 1
        name = "b%d" % self._n
        port, link = self._req("board", name, (line,), kw)
        b = RemoteBoard(self, name, port)
        b.link = link
        return b

    def close(self):
        try:
            self._req("stop", None, (), {})
        except (OSError, EOFError, RuntimeError):
            pass
        self._conn.close()
        try:
            self._proc.wait(5)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()
        for f in os.listdir(self._dir):
            os.unlink(os.path.join(self._dir, f))  # sockets and symlinks only
        os.rmdir(self._dir)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


if __name__ == "__main__":
    _serve_control(sys.argv[1], bytes.fromhex(os.environ.pop("DLTARGET_KEY")))
