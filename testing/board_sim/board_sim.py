#!/usr/bin/python3
"""Simulated burn target for ZentorPro on the master side of a pseudo-terminal.

The board speaks the board side of the burn protocol byte-exactly, keeps a transcript, paces
its bytes to a line rate when asked, reads the host's line speed from the master side, and has
fault switches. It runs as its own process; tests start it, wait for "READY <path>" on its
standard output, drive the host against COM<n>, then read the transcript and received files.
The line (pty, host speed, sleeping until a paced answer is due) is testing/simline.py's.

Command line
------------
  board_sim.py [options]

Where the line is:
  --com N               create a pseudo-terminal and link $ZENTOR_PORTS_DIR/COM<N> to it
  --ports-dir DIR       folder of COM links (default $ZENTOR_PORTS_DIR, else
                        $ZENTOR_HOME/ports, else ~/.local/share/zentor/ports)
  --open PATH           open an existing tty (e.g. socat's pty link) instead; no speed checks
  --transcript FILE     JSON lines, one per protocol event, each with "t" (monotonic seconds)
                        and "ev"; flushed per line (default: none)
  --out-dir DIR         received images are written here as <seq>_<name>, sent export
                        ranges as export_<seq>.bin (default: a temporary folder)

Personality:
  --personality NAME    frame (default) | receiver (plain YMODEM receiver, e.g. for sb)
                        Further personalities register in PERSONALITIES.

Line model:
  --baud B              the board's UART speed in its boot phase (default 115200)
  --pace                release every board write at 10/baud s per byte, and no answer before
                        the received bytes' own line time has passed
  --no-speed-check      accept bytes whatever speed the host's side is set to

Board timing (ms):
  --reply-delay 25      before each reply frame (so it is a separate chunk)
  --erase-delay 0       after an image command, before its reply
  --erase-per-4k 0      added per 4 KiB of the command's erase size
  --block-delay 0       after each received data block, before its ACK
  --chatter-per-block N console text the board prints as it stores each new data block: about
                        N bytes in 64-byte lines, one write per line, before the block's ACK
                        (lower case, so no byte of it is an ACK, NAK or 'C'; default 0: none)
  --presence-delay 2    before answering a presence check
  --c-interval 100      'C' offer period (1000 for a classic receiver)

Connect:
  --phase rom|flash|run boot phase at start (default rom); run: the loader runs and offers 'C'
  --chip-code N         return code of the accepting reply (default 0)
  --policy every|first  every: answer each tick until the host's speed changes or 0x03
                        arrives; first: one reply, then switch at once
  --flash-marker echo|reply|text   answer to the flash handshake (default echo)
  --split-marker        send EF BE | AD DE in two writes 30 ms apart
  --efuse-text TEXT     console text sent before the eFuse reply

Fault switches:
  --refuse-connect K    first K handshakes get status A5
  --silent-connect      never answer the handshake
  --stay-at-rom         accept but keep the boot speed
  --refuse-command I    the I-th command frame (1-based) gets status A5 ...
  --refuse-rc N         ... with this return code (default 7)
  --silent-command I    the I-th command frame gets no reply
  --no-c                never offer 'C'
  --no-header-ack       do not answer the header block
  --no-data-ack K       do not answer data block K
  --nak-block K         answer data block K with NAK
  --ask-again K         answer data block K with 'C' (once)
  --split-ack-c         answer the header with ACK, then 'C' 30 ms later
  --eot-nak-first       answer EOT with NAK
  --no-eot-c            answer EOT with ACK only
  --no-closing-ack      do not answer the closing block
  --no-reply            no reply frame after a transfer
  --refuse-after-transfer   reply A5 after a transfer
  --join-reply          ACK of the closing block and the reply in one write
  --join-c              reply after a transfer (or command) and the first 'C' in one write
  --fault-transfer N    transfer faults apply to the N-th transfer only (default: every)
  --hold-block K        keep the ACK of data block K back (event "held") until "release" is
                        read on standard input (event "released"); the file's sender waits
  --dup-block K         export: send block K again after its ACK
  --drop-block K        export: do not send block K the first time
  --corrupt-block K     export: corrupt block K the first time
  --no-blocks           export: send the header, then nothing
  --eager-export        export: the header block in the same write as the reply
  --eot-joined          export: last block and EOT in one write
  --export-blocks LIST  export: the data blocks sent, by number (comma-separated, each with its
                        own bytes), one per ACK, then EOT; an empty LIST sends EOT at once
  --export-size N       export: the header announces N bytes, and N bytes are what it sends
  --no-export-closing   export: no closing block after EOT's 'C'
  --garbage             text, a stray 0x00 and a 0xE2 frame before every reply
  --remove-after N      after N answered presence checks the board goes silent (removed)
  --replace-after MS    a removed board is replaced by a fresh one after MS
  --replace-phase rom|flash, --replace-chip-code N   the fresh board's boot phase and code
  --reset-on-close      a fresh board whenever the host closes the port
  --start-removed       no board at start: the line reads and discards until "insert"
  --silent-after-fail   after a refused command the board answers nothing until it is
                        removed and inserted again (a jig's failed board left clamped)

A transfer to the board ends when the host sends two CANs in a row (event
"transfer_cancelled"): the board keeps nothing of it and waits as before the transfer, offering
'C' and taking commands.

In the loader phase the board also records, without answering: 13-byte boot frames
("boot_frame"), a lone 0x02 ("stx") and console text lines the host sends ("console_line").

Standard input, one command per line: "remove", "insert", "quit".
Environment: BOARD_SIM_TRACE_RX=1 adds an "rx"/"tx" event for every read and write.
Standard output: "READY <tty path>" once the line exists.
"""

import argparse
import binascii
import errno
import heapq
import json
import os
import select
import signal
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from simline import PtyLine, nap_before, sharpen_timers, wire_time  # noqa: E402

MAGIC = b"\xEF\xBE\xAD\xDE"
SOH, STX, EOT, ACK, NAK, CAN, CRC_C = 0x01, 0x02, 0x04, 0x06, 0x15, 0x18, 0x43
CHATTER_LINE = 64  # bytes per console line of --chatter-per-block


def crc16(data):
    return binascii.crc_hqx(bytes(data), 0)


def ack_frame(status, rc, ftype=0xE1):
    body = MAGIC + struct.pack("<HBBBB", 12, ftype, 0x1E, status, rc)
    return body + struct.pack("<H", crc16(body))


def valid_block(blk):
    """True for a whole YMODEM block: number and complement agree, CRC-16 (high byte first)."""
    size = len(blk) - 5
    return blk[1] + blk[2] == 0xFF and crc16(blk[3:3 + size]) == struct.unpack(">H", blk[-2:])[0]


def ymodem_block(number, data, size):
    data = bytes(data).ljust(size, b"\x00")
    head = STX if size == 1024 else SOH
    return bytes([head, number & 0xFF, 0xFF - (number & 0xFF)]) + data + struct.pack(">H", crc16(data))


def now():
    return time.monotonic()


# ---------------------------------------------------------------------------------------------
# The line: pseudo-terminal, pacing, speed checks, scheduling, transcript.

class Line(PtyLine):
    """The board's end of the line, run as one event loop: timed tasks (paced writes, 'C'
    offers, delayed replies) and the host's bytes. The host opens the slave itself; EIO on the
    master means nobody holds it."""

    def __init__(self, args):
        super().__init__(keep_slave=False, path=args.open)
        self.args = args
        self.pace = args.pace
        self.board_baud = args.baud
        self.speed_check = not args.no_speed_check and args.open is None
        self.tx_free = 0.0
        self.tx_floor = 0.0
        self.rx_free = 0.0
        self.tasks = []  # heap of (time, seq, fn)
        self.seq = 0
        self.host_open = args.open is not None
        self.dropped = 0
        self.last_host_speed = None
        self.quit = False
        self.chatter_lines = 0
        # Flushed whenever the loop is about to wait: a write per event could stall the line.
        self.transcript = open(args.transcript, "a", buffering=1 << 16) if args.transcript else None
        self.dirty = False
        self.trace = bool(os.environ.get("BOARD_SIM_TRACE_RX"))  # read once: looked at per read and write
        self.link = None
        if not args.open and args.com is not None:
            d = ports_dir(args.ports_dir)
            os.makedirs(d, exist_ok=True)
            self.link = os.path.join(d, "COM%d" % args.com)
            try:
                os.unlink(self.link)
            except FileNotFoundError:
                pass
            os.symlink(self.port, self.link)

    def log(self, ev, **kw):
        if self.transcript:
            kw["t"] = round(now(), 6)
            kw["ev"] = ev
            self.transcript.write(json.dumps(kw) + "\n")
            self.dirty = True

    def byte_time(self):
        return wire_time(1, self.board_baud)

    # Scheduling --------------------------------------------------------------------------------
    def at(self, when, fn):
        self.seq += 1
        heapq.heappush(self.tasks, (when, self.seq, fn))

    def after(self, delay_s, fn):
        self.at(now() + delay_s, fn)

    def write(self, data, delay_s=0.0):
        """Queue bytes for the host, in order, after delay_s and (paced) their line time."""
        data = bytes(data)
        if not data:
            return
        # an answer never leaves before the bytes it answers have crossed the line
        start = max(max(now(), self.tx_floor) + delay_s, self.tx_free)
        done = start + (len(data) * self.byte_time() if self.pace else 0.0)
        self.tx_free = done

        def emit():
            self._emit(data)
        emit.is_write = True
        self.at(done, emit)

    def _emit(self, data):
        if self.trace:
            self.log("tx", n=len(data))
        if self.dirty:
            # what the board logged before answering is on disk before the host can act on the answer
            self.transcript.flush()
            self.dirty = False
        deadline = now() + 1.0
        while data:
            try:
                n = os.write(self.master, data)
                data = data[n:]
            except BlockingIOError:
                if now() > deadline:
                    self.log("tx_dropped", count=len(data))
                    return
                select.select([], [self.master], [], 0.01)
            except OSError:
                self.log("tx_dropped", count=len(data))
                return

    def chatter(self, block):
        """--chatter-per-block: console lines printed while a block is stored, paced like any write."""
        for _ in range(self.args.chatter_per_block // CHATTER_LINE):
            self.chatter_lines += 1
            text = "log %08d: block %05d stored, crc ok" % (self.chatter_lines, block)
            self.write(text.ljust(CHATTER_LINE - 2, ".").encode("ascii") + b"\r\n")

    def clear_pending_writes(self):
        self.tasks = [t for t in self.tasks if not getattr(t[2], "is_write", False)]
        heapq.heapify(self.tasks)

    # Main loop ---------------------------------------------------------------------------------
    def run(self, personality):
        stdin_open = True
        while not self.quit:
            t = now()
            while self.tasks and self.tasks[0][0] <= t:
                _, _, fn = heapq.heappop(self.tasks)
                fn()
                t = now()
            if self.quit:
                break
            deadline = self.tasks[0][0] if self.tasks else None
            if deadline is None:
                timeout = None
            elif self.pace:
                # a paced answer wakes the loop when it is due, not a scheduler's delay later
                timeout = nap_before(deadline)
                if timeout == 0.0:
                    continue
            else:
                timeout = max(0.0, deadline - now())
            rlist = [self.master] if self.host_open else []
            if stdin_open:
                rlist.append(sys.stdin)
            if not self.host_open:
                timeout = 0.003 if timeout is None else min(timeout, 0.003)
            if timeout is None:
                timeout = 0.5
            if self.dirty and timeout > 0.0003:
                self.transcript.flush()
                self.dirty = False
            try:
                ready, _, _ = select.select(rlist, [], [], timeout)
            except InterruptedError:
                continue
            if sys.stdin in ready:
                line = sys.stdin.readline()
                if not line:
                    stdin_open = False
                else:
                    personality.control(line.strip())
            if not self.host_open:
                self._probe_open()
            elif self.master in ready:
                self._read()

    def _probe_open(self):
        try:
            data = os.read(self.master, 65536)
        except BlockingIOError:
            self.host_open = True
            self.log("host_open")
            return
        except OSError:
            return
        if not data:
            return
        self.host_open = True
        self.log("host_open")
        self._arrived(data)

    def _read(self):
        try:
            data = os.read(self.master, 65536)
        except BlockingIOError:
            return
        except OSError as e:
            if e.errno == errno.EIO:
                self._closed()
                return
            raise
        if not data:  # end of file: the other side hung up
            self._closed()
            return
        self._arrived(data)

    def _closed(self):
        self.host_open = False
        self.log("host_closed")
        if self.args.open:
            self.quit = True  # the peer that owned the line is gone
        elif self.args.reset_on_close:
            self.clear_pending_writes()
            self.personality.control("insert")

    def _arrived(self, data):
        t = now()
        if self.trace:
            self.log("rx", n=len(data))
        if self.speed_check:
            hs = self.host_speed()
            if hs != self.last_host_speed:
                self.last_host_speed = hs
                self.log("host_speed", baud=hs)
            self.personality.host_speed_seen(hs)
            if hs is not None and hs != self.board_baud:
                self.dropped += len(data)
                self.log("dropped", count=len(data), total=self.dropped, host=hs, board=self.board_baud)
                return
        if self.pace:
            # The bytes are handled now, but what the board does about them is held until
            # their line time has passed (tx_floor): one wake-up per answer, not two.
            start = max(t, self.rx_free)
            self.rx_free = start + len(data) * self.byte_time()
            self.tx_floor = self.rx_free
        self.personality.feed(data)

    def close(self):
        if self.link:
            try:
                os.unlink(self.link)
            except OSError:
                pass


def ports_dir(explicit):
    if explicit:
        return explicit
    if os.environ.get("ZENTOR_PORTS_DIR"):
        return os.environ["ZENTOR_PORTS_DIR"]
    home = os.environ.get("ZENTOR_HOME") or os.path.join(os.path.expanduser("~"), ".local/share/zentor")
    return os.path.join(home, "ports")


# ---------------------------------------------------------------------------------------------
# YMODEM receive, shared by the frame board and the plain receiver.

class YmodemReceive:
    """Receives one file: header block, data blocks, EOT, closing block."""

    def __init__(self, board, expected_len=None):
        self.board = board
        self.line = board.line
        self.expected_len = expected_len
        self.state = "header"
        self.name = None
        self.size_text = None
        self.size = None
        self.data = bytearray()
        self.next_block = 1
        self.blocks = []
        self.repeats = 0
        self.asked_again = set()
        self.eot_naked = False
        self.done = False

    def fault(self, name):
        return self.board.transfer_fault(name)

    @staticmethod
    def take_short_block(buf):
        """The next valid 128-byte block, taken out of buf; None while none is complete. Bytes
        before an SOH, and an SOH that starts no valid block, are dropped."""
        while True:
            i = buf.find(bytes([SOH]))
            if i < 0:
                del buf[:]
                return None
            del buf[:i]
            if len(buf) < 133:
                return None
            blk = bytes(buf[:133])
            if valid_block(blk):
                del buf[:133]
                return blk
            del buf[:1]

    def feed(self, buf):
        """Consume what can be consumed from buf (a bytearray); returns when more is needed."""
        a = self.board.args
        line = self.line
        while buf and not self.done:
            if buf[0] == CAN and self.state in ("header", "data", "closing"):
                # Two CANs in a row: the sender ended the transfer. A boot loader drops what it
                # received and goes back to waiting for the host, as before the transfer.
                if len(buf) < 2:
                    return
                if buf[1] != CAN:
                    del buf[:1]
                    continue
                del buf[:2]
                self.done = True
                line.log("transfer_cancelled", seq=self.board.transfer_seq, name=self.name,
                         blocks=self.blocks, received=len(self.data))
                self.board.transfer_cancelled(self)
                return
            if self.state == "header":
                blk = self.take_short_block(buf)
                if blk is None:
                    return
                payload = blk[3:131]
                nul = payload.find(b"\x00")
                name = payload[:nul] if nul >= 0 else payload
                rest = payload[nul + 1:] if nul >= 0 else b""
                end = len(rest)
                for stop in (b"\x00", b" "):
                    j = rest.find(stop)
                    if 0 <= j < end:
                        end = j
                self.name = name.decode("latin-1")
                self.size_text = rest[:end].decode("latin-1")
                self.size = parse_uint(self.size_text)
                line.log("header", name=self.name, size_text=self.size_text, size=self.size,
                         expected=self.expected_len)
                self.board.stop_c_offers()
                self.state = "data"
                if self.fault("no_header_ack"):
                    line.log("fault", what="no_header_ack")
                    self.state = "dead"
                    return
                if self.fault("split_ack_c"):
                    line.write([ACK])
                    line.write([CRC_C], 0.030)
                else:
                    line.write([ACK, CRC_C])
                continue
            if self.state == "data":
                b0 = buf[0]
                if b0 == EOT:
                    del buf[:1]
                    line.log("eot")
                    if self.fault("eot_nak_first") and not self.eot_naked:
                        self.eot_naked = True
                        line.write([NAK])
                        continue
                    if self.fault("no_eot_c"):
                        line.write([ACK])
                        self.state = "dead"
                        return
                    line.write([ACK, CRC_C])
                    self.state = "closing"
                    continue
                if b0 not in (STX, SOH):
                    del buf[:1]
                    continue
                size = 1024 if b0 == STX else 128
                if len(buf) < size + 5:
                    return
                blk = bytes(buf[:size + 5])
                n = blk[1]
                if not valid_block(blk):
                    del buf[:1]
                    line.log("bad_block", number=n)
                    continue
                del buf[:size + 5]
                if n == ((self.next_block - 1) & 0xFF) and self.blocks:
                    self.repeats += 1
                    line.log("block", number=n, length=size, repeat=True)
                    line.write([ACK], a.block_delay / 1000.0)
                    continue
                if n != (self.next_block & 0xFF):
                    line.log("block_out_of_order", number=n, expected=self.next_block & 0xFF)
                    line.write([NAK])
                    continue
                k = self.next_block
                self.next_block += 1
                self.blocks.append(n)
                self.data += blk[3:3 + size]
                line.log("block", number=n, length=size, repeat=False)
                if self.fault("no_data_ack") == k:
                    line.log("fault", what="no_data_ack", block=k)
                    self.state = "dead"
                    return
                if self.fault("nak_block") == k:
                    line.write([NAK], a.block_delay / 1000.0)
                    self.state = "dead"
                    return
                if self.fault("ask_again") == k and k not in self.asked_again:
                    self.asked_again.add(k)
                    # pretend the block was not taken: the sender repeats it with its number
                    self.next_block -= 1
                    self.blocks.pop()
                    del self.data[-size:]
                    line.write([CRC_C], a.block_delay / 1000.0)
                    continue
                line.chatter(k)
                if self.fault("hold_block") == k:
                    line.log("held", block=k)
                    self.board.held = lambda: line.write([ACK])
                    continue
                line.write([ACK], a.block_delay / 1000.0)
                continue
            if self.state == "closing":
                blk = self.take_short_block(buf)
                if blk is None:
                    return
                line.log("closing_block", number=blk[1], empty=not any(blk[3:131]))
                self.done = True
                if self.fault("no_closing_ack"):
                    line.log("fault", what="no_closing_ack")
                    self.board.transfer_finished(self, acked=False)
                    return
                self.board.transfer_finished(self, acked=True)
                return
            if self.state == "dead":
                del buf[:]
                return


def parse_uint(text):
    text = text.strip()
    try:
        if text.startswith("0x"):
            return int(text[2:] or "0", 16)
        digits = ""
        for ch in text:
            if not ch.isdigit():
                break
            digits += ch
        return int(digits or "0")
    except ValueError:
        return 0


# ---------------------------------------------------------------------------------------------
# The frame board: ROM boot, flash boot, the loader's command frames, YMODEM both ways.

IMAGE_CODES = {0xD2: 24, 0x4B: 26, 0xC3: 14, 0x78: 24, 0x69: 14}


class Board:
    """What every personality shares: the input loop, transfer faults, the receiver's 'C'
    offers, received files. A personality sets line, args, out_dir, transfer_seq, offering,
    offer_gen, phase, buf and rx, and reads what no transfer takes in scan_one."""

    export = None  # a transfer from the board, when the personality has them

    def listening(self):
        return self.phase != "removed"

    def feed(self, data):
        if not self.listening():
            return
        self.buf += data
        guard = 0
        while self.buf and guard < 10000 and self.listening():
            guard += 1
            if not self.step():
                return

    def step(self):
        """Handles the next item of self.buf; False when more bytes are needed."""
        if self.rx is not None:
            before = len(self.buf)
            self.rx.feed(self.buf)
            return self.rx is None or self.rx.done or len(self.buf) != before
        if self.export is not None:
            return self.export.feed(self.buf)
        return self.scan_one()

    def transfer_fault(self, name):
        ft = self.args.fault_transfer
        if ft and ft != self.transfer_seq:
            return None
        return getattr(self.args, name)

    def offers_wanted(self):
        return True

    def start_c_offers(self, delay_s=0.0, first_joined=False):
        if self.args.no_c:
            return
        self.offering = True
        self.offer_gen += 1
        gen = self.offer_gen
        first = [True]

        def offer():
            if not self.offering or gen != self.offer_gen or not self.offers_wanted():
                return
            self.line.log("c_offer", first=first[0])
            first[0] = False
            self.line.write([CRC_C])
            self.line.after(self.args.c_interval / 1000.0, offer)

        if first_joined:
            first[0] = False
            self.line.log("c_offer", first=True, joined=True)
            self.line.after(self.args.c_interval / 1000.0, offer)
        else:
            self.line.after(delay_s, offer)

    def stop_c_offers(self):
        self.offering = False
        self.offer_gen += 1

    def skip(self):
        del self.buf[:1]
        return True

    def transfer_cancelled(self, rx):
        """The host cancelled the transfer: nothing is kept, and the board waits as it did before
        the transfer (offering 'C' for the next one, taking commands)."""
        self.rx = None
        self.after_reply = False
        self.start_c_offers(self.args.c_interval / 1000.0)

    def closing_ack(self):
        self.line.write([ACK])
        self.line.log("closing_ack")

    def save_transfer(self, rx):
        """Writes the received image to out_dir as <seq>_<name> and logs "transfer_done"."""
        size = rx.size if rx.size is not None else len(rx.data)
        image = bytes(rx.data[:size])
        safe = (rx.name or "noname").replace("/", "_")
        path = os.path.join(self.out_dir, "%02d_%s" % (self.transfer_seq, safe))
        with open(path, "wb") as f:
            f.write(image)
        self.line.log("transfer_done", seq=self.transfer_seq, name=rx.name, size_text=rx.size_text,
                      size=size, received=len(rx.data), file=path, blocks=rx.blocks, repeats=rx.repeats,
                      expected=rx.expected_len)


class FrameBoard(Board):
    def __init__(self, line, args):
        self.line = line
        self.args = args
        self.out_dir = args.out_dir
        self.transfer_seq = 0
        self.export_seq = 0
        self.command_count = 0
        self.fresh(args.phase, args.chip_code, first=True)
        if args.start_removed:
            self.phase = "removed"
            self.line.log("removed")

    # Board life ----------------------------------------------------------------------------
    def fresh(self, phase, chip_code, first=False):
        self.phase = phase  # rom | flash | run | removed
        self.chip_code = chip_code
        self.line.board_baud = self.args.baud
        self.buf = bytearray()
        self.refused = 0
        self.accepted_baud = None
        self.waiting_etx = False
        self.rx = None
        self.export = None
        self.offering = False
        self.offer_gen = 0
        self.after_reply = False
        self.presence = 0
        self.expected_len = None
        self.pending = None
        if not first:
            self.line.log("inserted", phase=phase, chip_code=chip_code)
        if phase == "run":  # the loader already runs: offer 'C' at once
            self.start_c_offers(0.0)

    def control(self, cmd):
        if cmd == "remove":
            self.remove()
        elif cmd == "insert":
            self.fresh(self.args.replace_phase or self.args.phase,
                       self.args.replace_chip_code if self.args.replace_chip_code is not None else self.args.chip_code)
        elif cmd == "release":
            held, self.held = getattr(self, "held", None), None
            if held:
                self.line.log("released")
                held()
        elif cmd == "quit":
            self.line.quit = True

    def remove(self):
        self.phase = "removed"
        self.stop_c_offers()
        self.line.clear_pending_writes()
        self.line.log("removed")
        if self.args.replace_after is not None:
            self.line.after(self.args.replace_after / 1000.0, lambda: self.control("insert"))

    def host_speed_seen(self, hs):
        # "every" policy: keep the boot speed and answer every tick until the host switches.
        if self.accepted_baud is not None and hs == self.accepted_baud and self.line.board_baud != hs \
                and not self.args.stay_at_rom:
            self.line.board_baud = hs
            self.line.log("board_speed", baud=hs)

    # Writing -----------------------------------------------------------------------------------
    def reply(self, status=0, rc=0, delay_ms=None, extra=b""):
        d = (self.args.reply_delay if delay_ms is None else delay_ms) / 1000.0
        if self.args.garbage:
            self.line.write(b"loader: working...\r\n\x00" + ack_frame(0, 0, ftype=0xE2), d)
            d = 0.0
        self.line.write(ack_frame(status, rc) + extra, d)
        self.line.log("reply", status=status, rc=rc)

    def offers_wanted(self):
        return self.phase == "run"

    # Input -----------------------------------------------------------------------------------
    def scan_one(self):
        """Handle the next item of self.buf outside a transfer; False when more bytes are needed."""
        b = self.buf
        c0 = b[0]
        if c0 == 0xEF:
            if len(b) < 6:
                return False if b[:len(b)] == MAGIC[:len(b)] else self.skip()
            if b[:4] != MAGIC:
                return self.skip()
            length = struct.unpack_from("<H", b, 4)[0]
            if length == 1:
                # A 13-byte boot frame (a console key such as Ctrl+B): recorded, never a command.
                if len(b) < 13:
                    return False
                frame = bytes(b[:13])
                del b[:13]
                self.line.log("boot_frame", hex=frame.hex(), payload=frame[12], value=frame[8])
                return True
            if length < 10 or length > 2048:
                return self.skip()
            if len(b) < length:
                return False
            frame = bytes(b[:length])
            if crc16(frame[:-2]) != struct.unpack("<H", frame[-2:])[0] or frame[6] ^ frame[7] != 0xFF:
                self.line.log("bad_frame", hex=frame.hex())
                return self.skip()
            del b[:length]
            self.on_frame(frame)
            return True
        if c0 == 0x03:
            del b[:1]
            self.on_etx()
            return True
        if c0 == STX and self.phase == "run" and len(b) == 1:
            # a lone 0x02 (Ctrl+B on a connected board), not the start of a data block
            del b[:1]
            self.line.log("stx")
            return True
        if self.phase == "run" and (0x20 <= c0 < 0x7F or c0 in (0x09, 0x0A, 0x0D)):
            # console text: one "console_line" event per line the host sends; anything else
            # before the line end makes it stray bytes, skipped as before
            n = 0
            while n < len(b) and (0x20 <= b[n] < 0x7F or b[n] in (0x09, 0x0D, 0x0A)) and b[n] != 0x0A:
                n += 1
            if n < len(b) and b[n] == 0x0A:
                line = bytes(b[:n + 1])
                del b[:n + 1]
                self.line.log("console_line", text=line.decode("ascii"))
                return True
            if n == len(b) and n < 256:
                return False
            return self.skip()
        if c0 == SOH and self.phase == "run":
            if len(b) < 133:
                return False
            if valid_block(bytes(b[:133])):
                self.begin_receive()
                return True
            return self.skip()
        return self.skip()

    # Frames ------------------------------------------------------------------------------------
    def on_frame(self, frame):
        code = frame[6]
        payload = frame[8:-2]
        a = self.args
        if self.phase == "rom":
            if code != 0xF0:
                self.line.log("ignored_frame", code=code, phase="rom")
                return
            baud, bits, stop, par, flow = struct.unpack("<IBBBB", payload)
            self.line.log("handshake", baud=baud, data_bits=bits, stop_code=stop, parity_code=par, flow=flow)
            if a.silent_connect:
                return
            if self.refused < a.refuse_connect:
                self.refused += 1
                self.line.log("connect_refused", n=self.refused)
                self.line.write(ack_frame(0xA5, 0), 0.002)
                return
            if self.accepted_baud is not None and a.policy == "first":
                return
            self.line.write(ack_frame(0, self.chip_code), 0.002)
            if self.accepted_baud is None:
                self.line.log("connect_accepted", baud=baud, chip_code=self.chip_code)
            self.accepted_baud = baud
            self.waiting_etx = True
            if a.policy == "first" and not a.stay_at_rom:
                self.line.tx_free = max(self.line.tx_free, now())
                # switch once the reply has left the line
                self.line.at(self.line.tx_free + 0.0001, lambda: self.switch_speed(baud))
            return
        if self.phase == "flash":
            if code != 0x0F:
                self.line.log("ignored_frame", code=code, phase="flash")
                return
            self.line.log("flash_handshake")
            if a.silent_connect:
                return
            if self.waiting_etx:
                # the marker is on its way: the board waits for 0x03 and answers no more handshakes
                return
            if a.flash_marker == "echo":
                marker = frame
            elif a.flash_marker == "reply":
                marker = ack_frame(0, self.chip_code)
            else:
                marker = b"boot: flash loader ready\r\n" + MAGIC
            if a.split_marker:
                i = marker.find(MAGIC) + 2
                self.line.write(marker[:i], 0.002)
                self.line.write(marker[i:], 0.030)
            else:
                self.line.write(marker, 0.002)
            self.waiting_etx = True
            return
        # run phase: the loader
        if code == 0xF0:
            self.on_presence()
            return
        self.stop_c_offers()
        self.after_reply = False
        self.command_count += 1
        n = self.command_count
        rec = {"code": code, "len": len(frame), "hex": frame.hex(), "n": n}
        if code in (0xD2, 0x78):
            addr, length, erase, formal, nformal = struct.unpack("<IIIBB", payload)
            rec.update(addr=addr, length=length, erase=erase, formal=formal, nformal=nformal)
        elif code == 0x4B:
            addr, length, erase = struct.unpack("<III", payload[:12])
            rec.update(addr=addr, length=length, erase=erase)
        elif code in (0xC3, 0x69):
            (length,) = struct.unpack("<I", payload)
            rec.update(length=length)
        elif code == 0xB4:
            length, addr = struct.unpack("<II", payload)
            rec.update(length=length, addr=addr)
        elif code == 0xA5:
            first, count = struct.unpack("<HH", payload)
            rec.update(first_bit=first, bit_count=count)
        elif code in (0x96, 0x87):
            rec.update(param=payload[0])
        self.line.log("command", **rec)
        if a.silent_command == n:
            self.line.log("fault", what="silent_command", n=n)
            return
        if a.refuse_command == n:
            self.reply(0xA5, a.refuse_rc)
            if a.silent_after_fail:
                self.phase = "removed"
                self.line.log("silent")
                return
            self.start_c_offers(a.reply_delay / 1000.0 + 0.001)
            return
        erase_all = code == 0xD2 and rec.get("length") == 0 and rec.get("erase") == 0xFFFFFFFF
        if code in IMAGE_CODES and not erase_all:
            erase = rec.get("erase", 0)
            delay = a.erase_delay + (a.erase_per_4k * ((erase + 4095) // 4096) if erase != 0xFFFFFFFF else 0)
            self.expected_len = rec.get("length")
            self.reply(0, 0, delay_ms=max(delay, a.reply_delay), extra=self.join_extra())
            self.offer_after_reply(delay_ms=max(delay, a.reply_delay))
            return
        if erase_all:
            self.reply(0, 0, delay_ms=max(a.erase_delay, a.reply_delay))
            return
        if code == 0xB4:
            self.export = ExportSend(self, rec["addr"], rec["length"])
            if a.eager_export:
                # header block right behind the reply, without waiting for the host's 'C'
                self.reply(0, 0, extra=self.export.header())
                self.export.state = "wait_header_ack"
            else:
                self.reply(0, 0)
            return
        if code == 0xA5:
            if a.efuse_text:
                self.line.write(a.efuse_text.encode("latin-1"), a.reply_delay / 1000.0)
            self.reply(0, 0)
            return
        if code == 0x96:
            self.reply(0, 0)
            return
        if code == 0x87:
            self.reply(0, 0)
            self.line.after(a.reply_delay / 1000.0 + 0.01, lambda: self.fresh("rom", self.chip_code))
            return
        self.line.log("unknown_command", code=code)

    def offer_after_reply(self, delay_ms):
        # with --join-c the first 'C' already left in the reply's write
        if self.args.join_c:
            self.start_c_offers(first_joined=True)
        else:
            self.start_c_offers(delay_ms / 1000.0 + self.args.reply_delay / 1000.0)

    def join_extra(self):
        return bytes([CRC_C]) if self.args.join_c else b""

    def switch_speed(self, baud):
        if self.line.board_baud != baud:
            self.line.board_baud = baud
            self.line.log("board_speed", baud=baud)

    def on_etx(self):
        a = self.args
        if self.phase in ("rom", "flash"):
            if not self.waiting_etx:
                return
            if self.phase == "rom" and self.accepted_baud is not None and not a.stay_at_rom:
                self.switch_speed(self.accepted_baud)
            self.phase = "run"
            self.waiting_etx = False
            self.line.log("loader_started", baud=self.line.board_baud)
            self.start_c_offers(0.001)
            return
        if self.phase == "run" and self.after_reply:
            self.on_presence()
            return
        self.line.log("etx")

    def on_presence(self):
        a = self.args
        self.stop_c_offers()
        if a.remove_after is not None and self.presence >= a.remove_after:
            self.remove()
            return
        self.presence += 1
        self.line.log("presence", n=self.presence)
        self.line.write(ack_frame(0, self.chip_code), a.presence_delay / 1000.0)

    # Transfers ---------------------------------------------------------------------------------
    def begin_receive(self):
        self.transfer_seq += 1
        self.line.log("transfer_start", seq=self.transfer_seq, expected=self.expected_len)
        self.rx = YmodemReceive(self, self.expected_len)
        self.expected_len = None

    def transfer_finished(self, rx, acked):
        a = self.args
        self.rx = None
        self.save_transfer(rx)
        if not acked:
            return
        if self.personality_receiver or (a.no_reply and self.transfer_fault("no_reply")):
            self.closing_ack()
            return
        status = 0xA5 if self.transfer_fault("refuse_after_transfer") else 0
        if a.join_reply:
            self.line.write(bytes([ACK]) + ack_frame(status, 0) + self.join_extra())
            self.line.log("closing_ack")
            self.line.log("reply", status=status, rc=0, joined=True)
        else:
            self.closing_ack()
            self.reply(status, 0, extra=self.join_extra())
        self.after_reply = True
        self.offer_after_reply(0)

    personality_receiver = False


class ExportSend:
    """Board side of an export: header on the host's 'C', blocks ACK-paced, EOT, closing block."""

    def __init__(self, board, addr, length):
        self.board = board
        self.line = board.line
        self.addr = addr
        a = board.args
        self.length = length if a.export_size is None else a.export_size
        length = self.length
        # --export-blocks: the numbers sent in order (pos in the list), else 1, 2, ... as due
        self.order = None
        if a.export_blocks is not None:
            self.order = [int(k) for k in a.export_blocks.split(",") if k.strip()]
        self.order_pos = 0
        self.cans = 0
        board.export_seq += 1
        self.seq = board.export_seq
        self.data = bytes(((addr + i) * 131 + ((addr + i) >> 8) * 7 + 0x5A) & 0xFF for i in range(length))
        self.path = os.path.join(board.out_dir, "export_%02d.bin" % self.seq)
        with open(self.path, "wb") as f:
            f.write(self.data)
        self.state = "wait_c"
        self.pos = 0
        self.number = 1
        self.last = None
        self.faulted = set()
        self.line.log("export_start", seq=self.seq, addr=addr, length=length, file=self.path)

    def header(self):
        hdr = ("export_%d.bin" % self.seq).encode() + b"\x00" + str(self.length).encode()
        return ymodem_block(0, hdr, 128)

    def block_at(self, pos):
        remaining = self.length - pos
        size = 1024 if remaining > 128 else 128
        n = min(size, remaining)
        return ymodem_block(self.number, self.data[pos:pos + n], size), n

    def send_ordered(self):
        """--export-blocks: the next block of the list (its own number and bytes), else EOT."""
        if self.order_pos >= len(self.order):
            self.line.write([EOT])
            self.line.log("export_eot")
            self.state = "wait_eot_c"
            return
        k = self.order[self.order_pos]
        self.number = k & 0xFF
        blk, n = self.block_at((k - 1) * 1024)
        self.last = (blk, n)
        self.line.write(blk)
        self.line.log("export_block", number=k, length=n)

    def send_block(self):
        a = self.board.args
        if self.order is not None:
            self.send_ordered()
            return
        k = self.number
        if a.no_blocks:
            self.line.log("fault", what="no_blocks")
            return
        blk, n = self.block_at(self.pos)
        self.last = (blk, n)
        if a.drop_block == k and ("drop", k) not in self.faulted:
            self.faulted.add(("drop", k))
            self.line.log("fault", what="drop_block", block=k)
            return
        if a.corrupt_block == k and ("corrupt", k) not in self.faulted:
            self.faulted.add(("corrupt", k))
            bad = bytearray(blk)
            bad[10] ^= 0xFF
            self.line.write(bytes(bad))
            self.line.log("export_block", number=k, length=n, corrupt=True)
            return
        last = self.pos + n >= self.length
        if last and a.eot_joined:
            self.line.write(blk + bytes([EOT]))
            self.line.log("export_block", number=k, length=n)
            self.line.log("export_eot", joined=True)
            self.state = "wait_eot_c_joined"
            return
        self.line.write(blk)
        self.line.log("export_block", number=k, length=n)

    def feed(self, buf):
        """Returns False when more bytes are needed."""
        b = buf[0]
        del buf[:1]
        # two CANs in a row: the host ended the transfer
        self.cans = self.cans + 1 if b == CAN else 0
        if self.cans >= 2:
            self.line.log("export_cancelled", seq=self.seq)
            self.board.export = None
            return True
        if self.state == "wait_c":
            if b == CRC_C:
                self.line.log("export_c")
                self.line.write(self.header())
                self.state = "wait_header_ack"
            return True
        if self.state == "wait_header_ack":
            if b == CRC_C:
                self.state = "blocks"
                if self.length == 0 or self.order == []:
                    self.line.write([EOT])
                    self.state = "wait_eot_c"
                else:
                    self.send_block()
            return True
        if self.state in ("blocks", "wait_eot_c_joined"):
            if b == ACK:
                if self.state == "wait_eot_c_joined":
                    self.state = "wait_eot_c"
                    return True
                a = self.board.args
                if a.dup_block == self.number and ("dup", self.number) not in self.faulted:
                    # the block again, as after a lost ACK: the host must not write it twice
                    self.faulted.add(("dup", self.number))
                    self.line.write(self.last[0])
                    self.line.log("export_block", number=self.number, length=self.last[1], duplicate=True)
                    return True
                if self.order is not None:
                    self.order_pos += 1
                    self.send_ordered()
                    return True
                blk, n = self.last
                self.pos += n
                self.number += 1
                if self.pos >= self.length:
                    self.line.write([EOT])
                    self.line.log("export_eot")
                    self.state = "wait_eot_c"
                else:
                    self.send_block()
            elif b == NAK:
                self.line.log("export_nak", number=self.number)
                if self.last is not None:
                    self.line.write(self.last[0])
                    self.line.log("export_block", number=self.number, length=self.last[1], resent=True)
            return True
        if self.state == "wait_eot_c":
            if b == CRC_C:
                if self.board.args.no_export_closing:
                    self.line.log("fault", what="no_export_closing")
                    self.state = "silent"
                    return True
                self.line.write(ymodem_block(0, b"", 128))
                self.state = "wait_closing_ack"
            return True
        if self.state == "wait_closing_ack":
            if b == ACK:
                self.line.log("export_done", seq=self.seq, file=self.path, length=self.length)
                self.board.export = None
                self.board.reply(0, 0)
                self.board.after_reply = True
            return True
        return True


class ReceiverBoard(FrameBoard):
    """A plain YMODEM receiver: offers 'C' until a header arrives, receives, ends the batch."""

    personality_receiver = True

    def __init__(self, line, args):
        super().__init__(line, args)
        self.phase = "run"
        self.start_c_offers(0.0)

    def transfer_finished(self, rx, acked):
        if rx.name == "" and not rx.data:
            self.rx = None
            self.end_batch()
            return
        super().transfer_finished(rx, acked)

    def end_batch(self):
        self.line.write([ACK])
        self.line.log("batch_end")
        self.line.log("closing_ack")

    def scan_one(self):
        b = self.buf
        if b[0] == SOH:
            if len(b) < 133:
                return False
            blk = bytes(b[:133])
            if valid_block(blk):
                if not any(blk[3:131]):  # end of batch
                    del b[:133]
                    self.stop_c_offers()
                    self.end_batch()
                    return True
                self.begin_receive()
                return True
        return self.skip()


PERSONALITIES = {"frame": FrameBoard, "receiver": ReceiverBoard}


def main(argv=None):
    p = argparse.ArgumentParser(description="Simulated burn target on a pseudo-terminal")
    p.add_argument("--com", type=int)
    p.add_argument("--ports-dir")
    p.add_argument("--open")
    p.add_argument("--transcript")
    p.add_argument("--out-dir")
    p.add_argument("--personality", default="frame")
    p.add_argument("--baud", type=int, default=115200)
    p.add_argument("--pace", action="store_true")
    p.add_argument("--no-speed-check", action="store_true")
    p.add_argument("--reply-delay", type=float, default=25)
    p.add_argument("--erase-delay", type=float, default=0)
    p.add_argument("--erase-per-4k", type=float, default=0)
    p.add_argument("--block-delay", type=float, default=0)
    p.add_argument("--chatter-per-block", type=int, default=0)
    p.add_argument("--presence-delay", type=float, default=2)
    p.add_argument("--c-interval", type=float, default=100)
    p.add_argument("--phase", choices=["rom", "flash", "run"], default="rom")
    p.add_argument("--chip-code", type=int, default=0)
    p.add_argument("--policy", choices=["every", "first"], default="every")
    p.add_argument("--flash-marker", choices=["echo", "reply", "text"], default="echo")
    p.add_argument("--split-marker", action="store_true")
    p.add_argument("--efuse-text")
    p.add_argument("--refuse-connect", type=int, default=0)
    p.add_argument("--silent-connect", action="store_true")
    p.add_argument("--stay-at-rom", action="store_true")
    p.add_argument("--refuse-command", type=int)
    p.add_argument("--refuse-rc", type=int, default=7)
    p.add_argument("--silent-command", type=int)
    p.add_argument("--no-c", action="store_true")
    p.add_argument("--no-header-ack", action="store_true")
    p.add_argument("--no-data-ack", type=int)
    p.add_argument("--nak-block", type=int)
    p.add_argument("--ask-again", type=int)
    p.add_argument("--split-ack-c", action="store_true")
    p.add_argument("--eot-nak-first", action="store_true")
    p.add_argument("--no-eot-c", action="store_true")
    p.add_argument("--no-closing-ack", action="store_true")
    p.add_argument("--no-reply", action="store_true")
    p.add_argument("--refuse-after-transfer", action="store_true")
    p.add_argument("--join-reply", action="store_true")
    p.add_argument("--join-c", action="store_true")
    p.add_argument("--fault-transfer", type=int, default=0)
    p.add_argument("--hold-block", type=int)
    p.add_argument("--drop-block", type=int)
    p.add_argument("--dup-block", type=int)
    p.add_argument("--corrupt-block", type=int)
    p.add_argument("--no-blocks", action="store_true")
    p.add_argument("--eager-export", action="store_true")
    p.add_argument("--eot-joined", action="store_true")
    p.add_argument("--export-blocks")
    p.add_argument("--export-size", type=int)
    p.add_argument("--no-export-closing", action="store_true")
    p.add_argument("--garbage", action="store_true")
    p.add_argument("--remove-after", type=int)
    p.add_argument("--replace-after", type=float)
    p.add_argument("--replace-phase", choices=["rom", "flash"])
    p.add_argument("--replace-chip-code", type=int)
    p.add_argument("--reset-on-close", action="store_true")
    p.add_argument("--start-removed", action="store_true")
    p.add_argument("--silent-after-fail", action="store_true")
    args = p.parse_args(argv)
    if args.out_dir is None:
        args.out_dir = tempfile.mkdtemp(prefix="board_sim_")
    os.makedirs(args.out_dir, exist_ok=True)
    if args.personality not in PERSONALITIES:
        p.error("unknown personality %r" % args.personality)

    sharpen_timers()
    line = Line(args)
    board = PERSONALITIES[args.personality](line, args)
    line.personality = board

    def stop(*_):
        line.quit = True

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    line.log("start", path=line.port, link=line.link, personality=args.personality, phase=args.phase)
    sys.stdout.write("READY %s\n" % (line.link or line.port))
    sys.stdout.flush()
    try:
        line.run(board)
    finally:
        line.log("stop", dropped=line.dropped)
        if line.transcript:
            line.transcript.flush()
        line.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
