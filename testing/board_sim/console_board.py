"""Console personality of the simulated board (chip family 0).

The board answers each 13-byte boot frame with a banner and the prompt of that frame's mode
("korbinite #" for ROM boot, "korbinite $" for flash boot). A "burn ..." line makes it a YMODEM
receiver ('C' every 100 ms until the header, ACK+'C' after the header and after EOT, ACK after
each data block and the closing block); the image (the header's size worth of bytes) is kept in
memory and written to `out_dir`. "re" makes it silent for `reset_time`, then it answers boot
frames again. Stray 0x03 and 0x00 bytes are ignored. No text it sends holds a capital 'C', since
the host's sender looks for 'C' anywhere.

Fault switches: banner_len (0: the prompt alone), prompt_split (prompt in two writes,
`split_gap` apart), wrong_prompt (answer with the other mode's prompt), silent.

Run as a program for process tests and the demo:
    python3 -m board_sim.console_board --com 5 --ports-dir DIR [--out DIR] [--events FILE]
It prints "ready <slave path>" once the COM link exists, then one JSON line per event.
"""
import argparse
import binascii
import hashlib
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from simline import SimLine, LineStopped  # noqa: E402

ROM_FRAME = bytes.fromhex("EFBEADDE0100422003000000" "02")
FLASH_FRAME = bytes.fromhex("EFBEADDE0100633004000000" "03")
PROMPT_ROM = b"korbinite #"
PROMPT_FLASH = b"korbinite $"
SOH, STX, EOT, ACK, NAK = 0x01, 0x02, 0x04, 0x06, 0x15


def crc16(data):
    return binascii.crc_hqx(bytes(data), 0)


def banner(length):
    # Lower-case text only: a capital C would read as a YMODEM request.
    text = b"\r\nkorbinite boot rom v1.2 ready, uart 115200 8n1\r\n"
    out = (text * (length // len(text) + 1))[:length]
    return out


class ConsoleBoard(SimLine):
    def __init__(self, baud=None, banner_len=60, prompt_split=False, split_gap=0.05,
                 wrong_prompt=False, silent=False, reset_time=0.3, out_dir=None, on_event=None):
        # baud None: no pacing (a line far faster than the host).
        super().__init__(baud=baud if baud else 10 ** 9, name="console-board")
        self.paced = bool(baud)
        self.banner_len = banner_len
        self.prompt_split = prompt_split
        self.split_gap = split_gap
        self.wrong_prompt = wrong_prompt
        self.silent = silent
        self.reset_time = reset_time
        self.out_dir = out_dir
        self.on_event = on_event
        self.events = []
        self.images = []           # (name, bytes)
        self._lock = threading.Lock()
        self._buf = bytearray()

    # -- events ------------------------------------------------------------------------------
    def event(self, kind, **fields):
        rec = dict(t=time.monotonic(), event=kind, **fields)
        with self._lock:
            self.events.append(rec)
        if self.on_event:
            self.on_event(rec)

    def events_of(self, kind):
        with self._lock:
            return [e for e in self.events if e["event"] == kind]

    # -- input helpers -----------------------------------------------------------------------
    def _more(self, timeout):
        """Takes whatever has arrived (waiting up to `timeout` for the first byte)."""
        end = time.monotonic() + timeout
        while not self.pending():
            left = end - time.monotonic()
            if left <= 0:
                return False
            self._fill(left)
        t_first = self._rx_first
        data = self._take(self.pending())
        if self.paced:
            self.wait_wire(t_first, len(data))  # bytes are handled once they crossed the line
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

    # -- phases ------------------------------------------------------------------------------
    def serve(self):
        # Waiting for boot frames, or for a console line once a prompt was shown.
        self._more(0.05)
        while True:
            i_rom, i_fl = self._buf.find(ROM_FRAME), self._buf.find(FLASH_FRAME)
            hits = [(i, f) for i, f in ((i_rom, ROM_FRAME), (i_fl, FLASH_FRAME)) if i >= 0]
            nl = self._buf.find(b"\n")
            if hits:
                i, frame = min(hits)
                if nl < 0 or i < nl:
                    del self._buf[:i + len(frame)]
                    self._answer_boot(frame is FLASH_FRAME)
                    continue
            if nl >= 0:
                line = bytes(self._buf[:nl]).replace(b"\x03", b"").replace(b"\x00", b"").strip()
                del self._buf[:nl + 1]
                self._on_line(line)
                continue
            # Keep a tail that may begin a frame; stray bytes before it go.
            if len(self._buf) > 4096:
                del self._buf[:-16]
            return

    def _answer_boot(self, flash):
        self.event("boot_frame", mode="flash" if flash else "rom")
        if self.silent:
            return
        prompt = PROMPT_FLASH if flash else PROMPT_ROM
        if self.wrong_prompt:
            prompt = PROMPT_ROM if flash else PROMPT_FLASH
        text = banner(self.banner_len) + b"\r\n"
        if self.prompt_split:
            self.write(text + prompt[:5])
            time.sleep(self.split_gap)
            self.write(prompt[5:] + b" ")
        else:
            self.write(text + prompt + b" ")

    def _on_line(self, line):
        if not line:
            return
        self.event("line", text=line.decode("latin-1"))
        if line.startswith(b"burn"):
            self._receive_ymodem()
        elif line == b"re":
            self.event("reset")
            self.discard_for(self.reset_time)
            self._buf.clear()

    def _receive_ymodem(self):
        # 'C' every 100 ms until the header block starts.
        while True:
            if self._buf[:1] == bytes([SOH]):
                break
            self._buf.clear()
            self.write(b"C")
            self._more(0.1)
            if self.stopping:
                raise LineStopped()
        name, size = None, 0
        data = bytearray()
        blocks = 0
        while True:
            if not self._need(1, 10):
                self.event("ymodem_abort", reason="timeout")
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
            if not self._need(n, 10):
                self.event("ymodem_abort", reason="short block")
                return
            blk = bytes(self._buf[:n])
            del self._buf[:n]
            payload = blk[3:-2]
            ok = blk[1] == (blk[2] ^ 0xFF) and crc16(payload) == int.from_bytes(blk[-2:], "big")
            if not ok:
                self.event("bad_block", number=blk[1])
                self.write(bytes([NAK]))
                continue
            if name is None:  # header
                nul = payload.index(0)
                name = payload[:nul].decode("latin-1")
                size_text = payload[nul + 1:payload.index(0, nul + 1)].split(b" ")[0]
                size = int(size_text or b"0")
                self.event("header", name=name, size=size)
                self.write(bytes([ACK]) + b"C")
                continue
            if blk[1] == 0 and not any(payload):  # closing block
                self.write(bytes([ACK]))
                break
            blocks += 1
            data += payload
            self.write(bytes([ACK]))
        image = bytes(data[:size])
        path = None
        if self.out_dir:
            path = os.path.join(self.out_dir, "%d-%s" % (len(self.images), name))
            with open(path, "wb") as f:
                f.write(image)
        self.images.append((name, image))
        self.event("image", name=name, size=size, blocks=blocks, path=path,
                   sha256=hashlib.sha256(image).hexdigest())


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--com", type=int, required=True)
    ap.add_argument("--ports-dir", required=True)
    ap.add_argument("--out")
    ap.add_argument("--baud", type=int, default=0, help="pace the line at this rate (0: no pacing)")
    ap.add_argument("--banner-len", type=int, default=60)
    ap.add_argument("--prompt-split", action="store_true")
    ap.add_argument("--wrong-prompt", action="store_true")
    ap.add_argument("--silent", action="store_true")
    ap.add_argument("--reset-time", type=float, default=0.3)
    a = ap.parse_args(argv)

    out_lock = threading.Lock()

    def emit(rec):
        with out_lock:
            print(json.dumps(rec), flush=True)

    board = ConsoleBoard(baud=a.baud or None, banner_len=a.banner_len,
                         prompt_split=a.prompt_split, wrong_prompt=a.wrong_prompt,
                         silent=a.silent, reset_time=a.reset_time, out_dir=a.out, on_event=emit)
    os.makedirs(a.ports_dir, exist_ok=True)
    link = os.path.join(a.ports_dir, "COM%d" % a.com)
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(board.port, link)
    board.start()
    emit(dict(event="ready", port=board.port, link=link))
    try:
        for _ in sys.stdin:   # runs until stdin closes
            pass
    except KeyboardInterrupt:
        pass
    finally:
        board.stop()
        if os.path.islink(link):
            os.unlink(link)


if __name__ == "__main__":
    main()
