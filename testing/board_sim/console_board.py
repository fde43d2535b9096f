#!/usr/bin/python3
"""Console personality of the simulated board (chip family 0), run by board_sim's line.

The board answers each 13-byte boot frame with a banner and the prompt of that frame's mode
("korbinite #" for ROM boot, "korbinite $" for flash boot). A "burn ..." line makes it a YMODEM
receiver: 'C' every --c-interval ms until the header, then board_sim's receiver (ACK+'C' after
the header and after EOT, ACK per data block and after the closing block, a repeated block
acknowledged and not written twice, and the same transfer fault switches). The image goes to
--out-dir as <seq>_<name>. "re" makes the board silent for --reset-time ms, then it answers
boot frames again. Stray 0x03 and 0x00 bytes are ignored. No text it sends holds a capital 'C',
since the host's sender looks for 'C' anywhere.

  console_board.py [board_sim options] [--banner-len N] [--prompt-split] [--wrong-prompt]
                   [--reset-time MS]

--banner-len 0 sends the prompt alone; --prompt-split sends the prompt in two writes 40 ms
apart; --wrong-prompt answers with the other mode's prompt. Transcript events: "boot_frame"
(mode), "prompt", "line" (text), "reset", plus board_sim's "header", "block", "transfer_done".
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import board_sim as bs  # noqa: E402

ROM_FRAME = bytes.fromhex("EFBEADDE0100422003000000" "02")
FLASH_FRAME = bytes.fromhex("EFBEADDE0100633004000000" "03")
PROMPT_ROM = b"korbinite #"
PROMPT_FLASH = b"korbinite $"


def banner(length):
    text = b"\r\nkorbinite boot rom v1.2 ready, uart 115200 8n1\r\n"
    return (text * (length // len(text) + 1))[:length]


class ConsoleBoard(bs.Board):
    def __init__(self, line, args, opts):
        self.line = line
        self.args = args
        self.opts = opts
        self.out_dir = args.out_dir
        self.transfer_seq = 0
        self.offer_gen = 0
        self.offering = False
        self.fresh()

    def fresh(self):
        self.phase = "console"   # console | receive | reset | removed
        self.buf = bytearray()
        self.rx = None

    # board_sim's hooks -------------------------------------------------------------------------
    def control(self, cmd):
        if cmd == "remove":
            self.phase = "removed"
            self.stop_c_offers()
            self.line.clear_pending_writes()
            self.line.log("removed")
        elif cmd == "insert":
            self.fresh()
            self.line.log("inserted")
        elif cmd == "quit":
            self.line.quit = True

    def host_speed_seen(self, hs):
        pass

    def transfer_finished(self, rx, acked):
        self.rx = None
        self.phase = "console"
        self.save_transfer(rx)
        if acked:
            self.closing_ack()

    def transfer_cancelled(self, rx):
        # back at the console prompt, as after a finished transfer
        self.rx = None
        self.phase = "console"
        self.stop_c_offers()

    # input ---------------------------------------------------------------------------------------
    def listening(self):
        return self.phase not in ("removed", "reset")

    def scan_one(self):
        b = self.buf
        if b[0] == 0xEF:
            if len(b) < 13:
                return False if ROM_FRAME.startswith(bytes(b)) or FLASH_FRAME.startswith(bytes(b)) \
                    else self.skip()
            frame = bytes(b[:13])
            if frame in (ROM_FRAME, FLASH_FRAME):
                del b[:13]
                self.on_boot_frame(frame == FLASH_FRAME)
                return True
            return self.skip()
        nl = b.find(b"\n")
        if b[0] in (0x00, 0x03) or (nl < 0 and len(b) > 512):
            return self.skip()
        if nl < 0:
            return False
        text = bytes(b[:nl]).replace(b"\x00", b"").replace(b"\x03", b"").strip()
        del b[:nl + 1]
        self.on_line(text)
        return True

    def on_boot_frame(self, flash):
        self.line.log("boot_frame", mode="flash" if flash else "rom")
        if self.args.silent_connect:
            return
        prompt = PROMPT_FLASH if flash else PROMPT_ROM
        if self.opts.wrong_prompt:
            prompt = PROMPT_ROM if flash else PROMPT_FLASH
        text = banner(self.opts.banner_len) + (b"\r\n" if self.opts.banner_len else b"")
        if self.opts.prompt_split:
            self.line.write(text + prompt[:5], 0.002)
            self.line.write(prompt[5:] + b" ", 0.040)
        else:
            self.line.write(text + prompt + b" ", 0.002)
        self.line.log("prompt", text=prompt.decode())

    def on_line(self, text):
        if not text:
            return
        self.line.log("line", text=text.decode("latin-1"))
        if text.startswith(b"burn"):
            self.transfer_seq += 1
            self.line.log("transfer_start", seq=self.transfer_seq)
            self.phase = "receive"
            self.rx = bs.YmodemReceive(self)
            self.start_c_offers(0.001)
        elif text == b"re":
            self.phase = "reset"
            self.stop_c_offers()
            self.line.log("reset")

            def back():
                if self.phase == "reset":
                    self.fresh()
                    self.line.log("console_ready")
            self.line.after(self.opts.reset_time / 1000.0, back)


def main(argv=None):
    p = argparse.ArgumentParser(add_help=False)
    p.add_argument("--banner-len", type=int, default=60)
    p.add_argument("--prompt-split", action="store_true")
    p.add_argument("--wrong-prompt", action="store_true")
    p.add_argument("--reset-time", type=float, default=300)
    opts, rest = p.parse_known_args(argv)
    bs.PERSONALITIES["console"] = lambda line, args: ConsoleBoard(line, args, opts)
    return bs.main(rest + ["--personality", "console"])


if __name__ == "__main__":
    sys.exit(main())
