"""A whole board on one line for the Tarvok flash engine: download_target.Board (pins, boot code,
CRC-mode agent) grown by the agent's LPC commands, the firmware's AT reset and strict speeds.

    with TargetProcess() as proc:
        b = full_board(proc, 0)                 # FullBoard in the target process; b.link is the port
        b.set(agent_crash_after=1)              # switches (see FullBoard)
        b.get("wire")                           # (t, speed, state, mode, first bytes hex) per burst

Personalities, each at its own speed (strict: bytes at another speed are noise, no answer):
- boot code at `boot_baud`: download_target's first-stage mode; after the agent body it starts
  the agent at the head's baud word;
- firmware at `at_baud`: a line parser; `at+ecrst=delay,N` is answered OK\\r\\n within
  `at_latency` (once per burst: a second copy in the same write starts no second reset) and N ms
  later the board resets with the boot pin high (a preamble window of `preamble_window` s);
  other text is ignored;
- agent at the head's speed: CRC-mode download (download_target) and the LPC commands of an
  lpc_agent.LpcAgent model (burn-one trigger, burn status, eFuse, memory, erase, system reset).
  The burn status is 0 when the last image received matches the triggered id, its size and
  its SHA-256. The agent survives port reopens and dies on every reset (pins, external reset,
  the system reset command, which restarts the board into its firmware).

Switches: `pin_window` (preamble window after a pin reset; None: preamble_window),
`at_mode` ("ok", "silent", "late" (answer after 0.6 s), "noreset"), `agent_crash_after` (the
agent dies after k images), `burn_status_word` (a failure word for every status query),
`presync_fault` ((kind, times): a download_target preamble fault armed for the agent's
download preamble AA D3 02 2B only, e.g. ("pre_silent", 7)), and
the LPC model's faults through lpc(kind, ...) (for example lpc("nack", word=5, cmd=0x42)).
"""
import re
import struct
import time

import download_target
from download_target import WORD_AGENT, WORD_BOOT, Board, TargetProcess
from lpc_agent import LpcAgent, crc8, frame_fcs, response_frame

__all__ = ["FullBoard", "full_board", "TargetProcess"]

_ECRST = re.compile(rb"at\+ecrst=delay,(\d+)", re.IGNORECASE)


class FullBoard(Board):
    def __init__(self, boot_baud=115200, at_baud=9600, pin_window=None, at_latency=0.01, **kw):
        kw.setdefault("strict_baud", True)
        super().__init__(**kw)
        self.boot_baud = boot_baud
        self.at_baud = self.fw_baud = at_baud
        self.pin_window = pin_window
        self.at_latency = at_latency
        self.at_mode = "ok"
        self.agent_crash_after = None
        self.burn_status_word = None
        self.presync_fault = None
        self.wire = []
        self.at_lines = []
        self.model = LpcAgent(baud=None, name="lpc-model")  # never started: its state and faults only
        self.lpc_handler = FullBoard._lpc
        self._at_reset_at = None
        self._agent_images = 0

    # -- control -------------------------------------------------------------------------------
    def lpc(self, kind, **params):
        """Arms a fault of the LPC model (LpcAgent.add_fault)."""
        self.model.add_fault(kind, **params)

    def lpc_frames(self):
        return [(f["cmd"], f["payload"], f["answer"]) for f in self.model.frames]

    def efuse(self):
        return bytes(self.model.efuse)

    def crash(self):
        """The agent (or whatever runs) dies now: the board restarts into its firmware."""
        self._restart(time.monotonic())

    # -- state -----------------------------------------------------------------------------------
    def _enter(self, state, t):
        if state == "preamble" and self.state == "reset" and self.pin_window is not None:
            super()._enter(state, t)
            self._window_end = t + self.pin_window
            return
        if state == "reset":
            self._at_reset_at = None
            self._agent_images = 0
        super()._enter(state, t)

    def _restart(self, t):
        """A reset from inside the board (AT command, system reset): boot pin high."""
        with self.lock:
            super()._enter("reset", t)
            self._agent_images = 0
            Board._enter(self, "preamble", t)

    def read_first(self, n, timeout=None):
        data, t_first = super().read_first(n, timeout)
        if data:
            self.wire.append((t_first, self.host_speed(), self.state, self.mode, data[:4].hex()))
        return data, t_first

    def serve(self):
        now = time.monotonic()
        if self._at_reset_at is not None and now >= self._at_reset_at:
            self._at_reset_at = None
            self._restart(now)
        if not self._rx and not self._fill(0.02):
            return
        state = self.current_state()              # as it is when the bytes are there
        if state == "reset":
            # Pin datagrams travel apart from the bytes: give a release sent just before these
            # bytes a moment to land before they are lost to the reset.
            time.sleep(0.003)
            state = self.current_state()
        if state == "reset":
            self._rx.clear()
            return
        speed = self.host_speed()
        if state == "download":
            if self.mode == "BOOT" and speed != self.boot_baud:
                self.counts["wrong_speed"] += 1
                self.drain_idle(0.02)
                return
            try:
                return download_target.DownloadTarget.serve(self)
            except download_target._LeftDownload:   # reset while waiting for a frame
                return
        # whatever has arrived is judged at once, at the speed it came at
        data = self._take(len(self._rx))
        self.wire.append((time.monotonic(), speed, state, self.mode, data[:4].hex()))
        if state == "preamble":
            if speed == self.boot_baud and WORD_BOOT in data:
                with self.lock:
                    Board._enter(self, "download", time.monotonic())
                self.counts["echo"] += 1
                self._send(WORD_BOOT, time.monotonic() + self.latency)
            return
        if state == "firmware" and speed == self.at_baud:
            self._firmware(data)

    def _firmware(self, data):
        data += self.read(4096, 0.02)             # the rest of the burst
        self.at_lines.append(bytes(data))
        m = _ECRST.search(data)
        if not m or self.at_mode == "silent":
            return
        if self.at_mode != "noreset" and self._at_reset_at is None:
            self._at_reset_at = time.monotonic() + int(m.group(1)) / 1000.0
        delay = 0.6 if self.at_mode == "late" else self.at_latency
        self._send(b"OK\r\n", time.monotonic() + delay)

    def _preamble(self, word, t_first):
        # A preamble fault for the download preamble of the agent's CRC mode only.
        if word == WORD_AGENT and self.presync_fault is not None:
            kind, times = self.presync_fault
            self.presync_fault = None
            self.fault(kind, times=times)
        super()._preamble(word, t_first)

    # -- the agent's LPC commands --------------------------------------------------------------
    def _piece_done(self):
        before = len(self.images)
        super()._piece_done()
        if self.mode == "AGENT" and len(self.images) > before:
            self._agent_images += 1
            if self.agent_crash_after is not None and self._agent_images >= self.agent_crash_after:
                self.agent_crash_after = None
                self._at_reset_at = time.monotonic() + 0.01   # dies once the Done is answered

    def _lpc(self, header, t_first):
        n = int.from_bytes(header[4:7], "little")
        if crc8(header[4:7]) != header[7]:
            self.drain_idle(0.02)
            return
        body = self.read(n + 4, self.wire_time(n + 4) + 0.2)
        if len(body) < n + 4:
            self.counts["dropped"] += 1
            return
        msg = header + body[:n]
        if frame_fcs(msg) != struct.unpack_from("<I", body, n)[0]:
            self.counts["nack"] += 1
            return
        if self.paced:
            self.wait_wire(t_first, len(msg) + 4)
        cmd, seq, payload = header[0], header[1], bytes(body[:n])
        model = self.model
        rec = {"cmd": cmd, "seq": seq, "payload": payload, "answer": None}
        model.frames.append(rec)
        nk = model._fault("nack", cmd)
        if nk:
            status, data = 1, nk["word"].to_bytes(4, "little")
        elif model._fault("silence", cmd):
            rec["answer"] = ("silent",)
            return
        elif cmd == 0x44:
            word = self.burn_status_word
            if word is None:
                word = self.burn_status(model.image_id) if model.image_id is not None else 1
            status, data = 0, (word & 0xFFFFFFFF).to_bytes(4, "little")
        else:
            status, data, _ = model._execute(cmd, payload, rec)
        rec["answer"] = ("ack", data) if status == 0 else ("nack", int.from_bytes(data, "little"))
        self._send(response_frame(cmd, seq, status, data), time.monotonic() + self.latency)
        if cmd == 0xAA and status == 0:
            self._at_reset_at = time.monotonic() + self.wire_time(32) + 0.005


def full_board(proc, line, **kw):
    """A FullBoard in the target process `proc`, on the stable link $folder/line<line>."""
    return proc.board(line, board_class=FullBoard, **kw)
