"""A compact simulated board of the frame family (chip 2) for the program's process tests.

It speaks the board side over the master of a pseudo-terminal: the ROM-boot handshake
(reply frames to UART-configuration frames, `a5_count` refusals first), the flash-boot marker,
YMODEM receive for loaders and images (after 'C' offers every 100 ms), replies to image and
erase-all frames, and replies to presence checks. Fault switches: silent, refuse_image,
no_reply_after, erase_delay, reply_delay, remove_after (presence checks answered before the
board goes silent; it comes back in the ROM phase after `replace_after` seconds).

Events are kept with time stamps; received images are kept as (name, bytes).
"""
import binascii
import hashlib
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.environ.get("ZENTOR_SOURCE_DIR", ""), "testing"))
from simline import SimLine, LineStopped  # noqa: E402

MAGIC = b"\xEF\xBE\xAD\xDE"
SOH, STX, EOT, ACK = 0x01, 0x02, 0x04, 0x06
IMAGE_CODES = {0xD2, 0x4B, 0xC3, 0x78, 0x69}


def crc16(data):
    return binascii.crc_hqx(bytes(data), 0)


def reply_frame(status=0, rc=0):
    f = MAGIC + bytes([0x0C, 0x00, 0xE1, 0x1E, status, rc])
    return f + crc16(f).to_bytes(2, "little")


class FrameBoard(SimLine):
    def __init__(self, baud=None, chip_code=66, a5_count=0, silent=False, refuse_image=None,
                 refuse_rc=7, no_reply_after=None, erase_delay=0.0, reply_delay=0.03,
                 remove_after=None, replace_after=None, refuse_erase_all=False):
        super().__init__(baud="auto" if baud else 10 ** 9, fallback_baud=baud or 115200,
                         name="frame-board")
        self.paced = bool(baud)
        self.chip_code = chip_code
        self.a5_count = a5_count
        self.silent = silent
        self.refuse_image = refuse_image        # index among image frames (0-based)
        self.refuse_rc = refuse_rc
        self.no_reply_after = no_reply_after    # transfers answered before going quiet
        self.erase_delay = erase_delay
        self.reply_delay = reply_delay
        self.remove_after = remove_after
        self.replace_after = replace_after
        self.refuse_erase_all = refuse_erase_all
        self.events = []
        self.images = []
        self.frames = []                         # decoded command frames (code, payload)
        self.ack_times = []                      # when each data block was acknowledged
        self._lock = threading.Lock()
        self._buf = bytearray()
        self.phase = "boot"
        self._refused = 0
        self._image_frames = 0
        self._transfers = 0
        self._presence = 0

    def event(self, kind, **fields):
        with self._lock:
            self.events.append(dict(t=time.monotonic(), event=kind, **fields))

    def events_of(self, kind):
        with self._lock:
            return [e for e in self.events if e["event"] == kind]

    # -- input -------------------------------------------------------------------------------
    def _more(self, timeout):
        end = time.monotonic() + timeout
        while not self.pending():
            left = end - time.monotonic()
            if left <= 0:
                return False
            self._fill(left)
        t_first = self._rx_first
        data = self._take(self.pending())
        if self.paced:
            self.wait_wire(t_first, len(data))
        self._buf += data
        return True

    def _need(self, n, timeout):
        end = time.monotonic() + timeout
        while len(self._buf) < n:
            left = end - time.monotonic()
            if left <= 0:
                return False
            self._more(left)
        return True

    def _frame(self, timeout=1.0):
        """A command frame at the start of the buffer: (code, payload), or None."""
        if not self._need(6, timeout):
            return None
        total = int.from_bytes(self._buf[4:6], "little")
        if total < 10 or total > 2048 or not self._need(total, timeout):
            del self._buf[:1]
            return None
        f = bytes(self._buf[:total])
        if crc16(f[:-2]) != int.from_bytes(f[-2:], "little") or f[6] ^ f[7] != 0xFF:
            del self._buf[:1]
            self.event("bad_frame")
            return None
        del self._buf[:total]
        return f[6], f[8:-2]

    # -- phases ------------------------------------------------------------------------------
    def serve(self):
        if self.phase == "gone":
            self.discard_for(0.05)
            if self.replace_after is not None and time.monotonic() >= self._back_at:
                self._buf.clear()
                self.phase = "boot"
                self.event("replaced")
            return
        if not self._buf:
            self._more(0.05)
        while self._buf and self._buf[:1] != MAGIC[:1] and self._buf[0] != 0x03 and \
                self._buf[0] not in (SOH, STX, EOT):
            del self._buf[:1]  # stray bytes
        if not self._buf:
            return
        if self._buf[0] == 0x03:
            del self._buf[:1]
            self._on_etx()
            return
        if self._buf[:1] == MAGIC[:1]:
            if not self._need(4, 0.5):
                return
            if bytes(self._buf[:4]) != MAGIC:
                del self._buf[:1]
                return
            fr = self._frame()
            if fr:
                self._on_frame(*fr)
            return
        del self._buf[:1]  # a YMODEM byte outside a transfer

    def _on_etx(self):
        if self.phase in ("accepted", "flash_marked"):
            self.phase = "run"
            self.event("loader_start")
            self._offer_c_and_receive()
        elif self.phase == "run" and self._transfers:
            self._presence_check()

    def _presence_check(self):
        self._presence += 1
        if self.remove_after is not None and self._presence > self.remove_after:
            self.event("removed")
            self.phase = "gone"
            self._back_at = time.monotonic() + (self.replace_after or 0)
            return
        time.sleep(0.01)
        self.write(reply_frame(0, 0))

    def _on_frame(self, code, payload):
        self.frames.append((code, payload))
        if self.silent:
            return
        if code == 0xF0:
            if self.phase == "boot":
                self.event("uart_frame", payload=payload.hex())
                if self._refused < self.a5_count:
                    self._refused += 1
                    self.write(reply_frame(0xA5, 0))
                    return
                self.write(reply_frame(0, self.chip_code))
                self.phase = "accepted"
                self.event("accepted", baud=int.from_bytes(payload[:4], "little"))
            elif self.phase == "run":
                self._presence_check()
            return
        if code == 0x0F:
            if self.phase in ("boot", "flash_marked"):
                self.event("flash_handshake")
                self.phase = "flash_marked"
                self.write(reply_frame(0, 0))  # carries EF BE AD DE
            return
        if self.phase != "run":
            return
        erase = int.from_bytes(payload[8:12], "little") if len(payload) >= 12 else 0
        length = int.from_bytes(payload[4:8], "little") if len(payload) >= 8 else 0
        if code == 0xD2 and length == 0 and erase == 0xFFFFFFFF:
            self.event("erase_all")
            time.sleep(self.erase_delay)
            self.write(reply_frame(0xA5, 1) if self.refuse_erase_all else reply_frame(0, 0))
            return
        if code in IMAGE_CODES:
            idx = self._image_frames
            self._image_frames += 1
            self.event("image_frame", code=code, length=length, index=idx)
            time.sleep(self.erase_delay)
            if self.refuse_image is not None and idx == self.refuse_image:
                self.write(reply_frame(0xA5, self.refuse_rc))
                return
            self.write(reply_frame(0, 0))
            self._offer_c_and_receive()
            return
        self.write(reply_frame(0, 0))

    def _offer_c_and_receive(self):
        """'C' every 100 ms until a header block (receive it) or a command frame (leave it)."""
        while True:
            if self._buf[:1] == bytes([SOH]):
                break
            if self._buf[:1] == MAGIC[:1]:
                return
            self._buf.clear()
            self.write(b"C")
            self._more(0.1)
            if self.stopping:
                raise LineStopped()
        self._receive()

    def _receive(self):
        name, size, data, first_block_at, expected = None, 0, bytearray(), None, 1
        while True:
            if not self._need(1, 5):
                self.event("ymodem_abort")
                return
            head = self._buf[0]
            if head == EOT:
                del self._buf[:1]
                self.write(bytes([ACK]) + b"C")
                continue
            if head not in (SOH, STX):
                del self._buf[:1]
                continue
            n = 133 if head == SOH else 1029
            if not self._need(n, 5):
                self.event("ymodem_abort")
                return
            blk = bytes(self._buf[:n])
            del self._buf[:n]
            payload = blk[3:-2]
            if blk[1] != blk[2] ^ 0xFF or crc16(payload) != int.from_bytes(blk[-2:], "big"):
                self.event("bad_block", number=blk[1])
                continue
            number = blk[1]
            if name is None or (number == 0 and not data and any(payload)):
                if name is None:
                    nul = payload.index(0)
                    name = payload[:nul].decode("latin-1")
                    size = int(payload[nul + 1:payload.index(0, nul + 1)] or b"0")
                    self.event("header", name=name, size=size)
                else:
                    self.event("repeat", number=0)   # the header again: answer it again
                self.write(bytes([ACK]) + b"C")
                continue
            if number == 0 and not any(payload):
                self.write(bytes([ACK]))
                break
            if number == (expected - 1) & 0xFF:
                self.event("repeat", number=number)  # acknowledged, not written twice
                self.write(bytes([ACK]))
                continue
            if first_block_at is None:
                first_block_at = time.monotonic()
            data += payload
            expected = (expected + 1) & 0xFF
            self.write(bytes([ACK]))
            self.ack_times.append(time.monotonic())
        image = bytes(data[:size])
        self.images.append((name, image))
        self.event("image", name=name, size=size, sha256=hashlib.sha256(image).hexdigest(),
                   first_block=first_block_at)
        self._transfers += 1
        if self.no_reply_after is not None and self._transfers > self.no_reply_after:
            self.event("no_reply")
            return
        time.sleep(self.reply_delay)
        self.write(reply_frame(0, 0))
        self.event("reply")


def main(argv=None):
    """Runs one board linked as COM<n> until stdin closes; prints its events as JSON lines."""
    import argparse
    import json
    ap = argparse.ArgumentParser(description="simulated frame-family board")
    ap.add_argument("--com", type=int, required=True)
    ap.add_argument("--ports-dir", required=True)
    ap.add_argument("--baud", type=int, default=0, help="pace the line (0: no pacing)")
    ap.add_argument("--out", help="folder for the received images")
    a = ap.parse_args(argv)
    board = FrameBoard(baud=a.baud or None).start()
    os.makedirs(a.ports_dir, exist_ok=True)
    link = os.path.join(a.ports_dir, "COM%d" % a.com)
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(board.port, link)
    print(json.dumps(dict(event="ready", port=board.port, link=link)), flush=True)
    try:
        for _ in sys.stdin:
            pass
    except KeyboardInterrupt:
        pass
    board.stop()
    os.unlink(link)
    for i, (name, data) in enumerate(board.images):
        if a.out:
            with open(os.path.join(a.out, "%d-%s" % (i, name)), "wb") as f:
                f.write(data)
    for e in board.events:
        e = {k: v for k, v in e.items() if k != "first_block"}
        print(json.dumps(e), flush=True)


if __name__ == "__main__":
    main()
