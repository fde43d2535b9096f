"""Whole images into the simulated target over pseudo-terminals, with faults and interrupts."""
import os
import signal
import threading
import time

import pytest
import serial

import Download
import Halvreth as H
from download_helpers import Image, Line
from ostrel_fixture import texts
from waits import bound

AGENT_BAUD = 1500000


class Reader(threading.Thread):
    """Reads one image's record and the processed size meanwhile, as the host's status accessors
    do (what it reads is not kept: the record log has every change)."""

    def __init__(self, mgr, image):
        super().__init__(daemon=True)
        self.mgr, self.image = mgr, image
        self.stop_event = threading.Event()

    def run(self):
        while not self.stop_event.wait(0.002):
            self.mgr.GetDLDStat(self.image)
            self.mgr.GetDLDProcSize()

    def finish(self):
        self.stop_event.set()
        self.join()


def agent_image(size=30000):
    return Image("agentboot", os.urandom(size), Download.OBMIDENTIFIER)


@pytest.mark.parametrize("detect", [0, 1])
def test_agent_boot_then_two_images_in_crc_mode(target, open_port, ostrel_capture, record_log, detect):
    t = target(mode="BOOT", buffer_len=1000)
    s = open_port(t)
    m = Download.DLDManage(Line(detect=detect))
    agent = agent_image()
    m.SetDLDSynDetStepStart()
    m.DLDStatInit(agent)
    reader = Reader(m, agent)
    reader.start()
    assert m.TryDownload(s, agent, 12345) == 0
    reader.finish()
    assert s.step == 0
    states, sizes = record_log(m.GetDLDStat(agent))
    assert states == [(H.gdldidle, 0), (H.gdldstart, 0), (H.gdldsuccess, 0)]
    assert sizes == [0, agent.imghd.lenth(), agent.size]
    head_frames = [f for mode, f in t.get("frames") if mode == "BOOT"]
    assert head_frames[0][0] == Download.GetVersionCmd
    # detect 1: the head goes without a preamble, the body with one.
    assert t.get("counts")["echo"] == (1 if detect else 2)
    assert ("Thread0", "log", "GetBootVagEstPara 1") in ostrel_capture if detect else True

    s.baudrate = AGENT_BAUD
    boot = Image("bootloader", os.urandom(70000), Download.OBMIDENTIFIER)
    system = Image("system", os.urandom(151824 - 272), Download.DKBIDENTIFIER)
    progress, set_size = [], m.SetDLDProcSize
    m.SetDLDProcSize = lambda img, n: (progress.append((img, n)), set_size(img, n))[1]
    for image, ident in ((boot, Download.OBMIDENTIFIER), (system, Download.DKBIDENTIFIER)):
        m.DLDStatInit(image)
        reader = Reader(m, image)
        reader.start()
        assert m.DLDPreSync(s) == 0
        assert m.TryDownloadForm(s, image, ident) == 0
        reader.finish()
        assert record_log(m.GetDLDStat(image))[0] == [(H.gdldidle, 0), (H.gdldstart, 0), (H.gdldsuccess, 0)]
        assert s.step == 1
    # The size after the head and after each body part, as set and as the record took it.
    assert [n for img, n in progress if img is system] == [272, 65808, 131344, 151824]
    assert record_log(m.GetDLDStat(system))[1] == [0, 272, 65808, 131344, 151824]
    images = t.get("images")
    assert [(i["mode"], i["imageid"], i["body"]) for i in images] == [
        ("BOOT", Download.OBMIDENTIFIER, agent.body), ("AGENT", Download.OBMIDENTIFIER, boot.body),
        ("AGENT", Download.DKBIDENTIFIER, system.body)]
    assert t.burn_status(Download.DKBIDENTIFIER) == 0
    # The body parts of the system image, each its own establishment.
    parts = [len(p) for mode, ident, p in t.get("pieces") if ident == Download.DKBIDENTIFIER]
    assert parts == [65536, 65536, 20480]
    lines = texts(ostrel_capture, "Thread0", "log")
    assert [l for l in lines if l.startswith("imginfo.size=151824")] == [
        "imginfo.size=151824, RemainLen=151824, Offset=0", "imginfo.size=151824, RemainLen=151552, Offset=272",
        "imginfo.size=151824, RemainLen=86016, Offset=65808", "imginfo.size=151824, RemainLen=20480, Offset=131344",
        "imginfo.size=151824, RemainLen=0, Offset=131344"]
    assert "{system.bin-percent files transferred   100%}" in lines


def crc_setup(target, open_port, body=8000, **kw):
    t = target(mode="AGENT", buffer_len=kw.pop("buffer_len", 2048), **kw)
    s = open_port(t, baud=AGENT_BAUD)
    m = Download.DLDManage(Line())
    image = Image("system", os.urandom(body), Download.DKBIDENTIFIER)
    m.DLDStatInit(image)
    return t, s, m, image


def test_lost_data_ack_is_not_appended_twice(target, open_port):
    t, s, m, image = crc_setup(target, open_port)
    t.fault("lost_ack", at=1)
    assert m.TryDownloadForm(s, image, Download.DKBIDENTIFIER) == 0
    assert t.get("images")[0]["body"] == image.body
    assert t.get("counts")["duplicate"] == 1
    data = [f for _, f in t.get("frames") if f[0] == Download.DownloadDataCmd]
    # head: frame 0; body: frame 0 lost and retried with its number, then 1..3
    assert [f[1] for f in data] == [0, 0, 0, 1, 2, 3]


def test_test_mode_corrupts_attempts_and_data_lands_once(target, open_port, fresh_download):
    t, s, m, image = crc_setup(target, open_port, body=3000, buffer_len=1024)
    Download.TestProtocol = H.TestProtocolMagic
    assert m.TryDownloadForm(s, image, Download.DKBIDENTIFIER) == 0
    assert t.get("images")[0]["body"] == image.body
    frames = [f for _, f in t.get("frames")]
    # Every data frame: CID, then (length CRC: dropped before parsing), then FCS, then intact.
    data = [f for f in frames if f[0] == Download.DownloadDataCmd]
    assert [f[2] for f in data][:3] == [0xFF, 0xCD, 0xCD] and data[1][-4:] == b"\xcc\xdd\xee\xff"
    assert t.get("counts")["duplicate"] == 0


@pytest.mark.parametrize("fault,kw,result", [
    ("buflen", {"value": 0, "at": 1}, "RspDataLenErr"),
    ("wrong_id", {"id": 0x54494D48, "at": 1}, "UnknownImageError"),
    ("nack", {"cmd": Download.VerifyImageCmd, "times": 5}, "MsgMaxCntErr"),
    ("bad_crc", {"cmd": Download.DataHeadCmd, "times": 5}, "MsgMaxCntErr"),
    ("dh_short", {"times": 5}, "MsgMaxCntErr"),      # each short answer fails its check
    ("silence", {"cmd": Download.DoneCmd, "times": 3}, "UartReadWriteTimeOutErr"),
    ("reset", {"cmd": Download.DownloadDataCmd, "at": 2}, "UartReadWriteTimeOutErr"),
    ("pre_silent", {"times": 100}, "PreambleNoRspErr"),
    ("pre_reset", {"at": 2}, "DownloadBreakError"),
    ("done_lpc", {"status": 1, "at": 1}, "CommandIDError"),
])
def test_faults_end_in_codes_and_failed_records(target, open_port, fault, kw, result):
    t, s, m, image = crc_setup(target, open_port, body=70000)
    t.fault(fault, **kw)
    ret = m.TryDownloadForm(s, image, Download.DKBIDENTIFIER)
    expected = Download.PreambleNoRspErr if result == "PreambleNoRspErr" else getattr(H, result)
    assert ret == expected
    rec = m.GetDLDStat(image)
    assert (rec.dldstate, rec.dlderrval) == (H.gdldfail, expected)
    assert not any(i["body"] == image.body for i in t.get("images"))
    if fault == "pre_reset":              # reset before the second body part
        assert rec.processize == 272 + 0x10000


def test_lpc_done_with_status_0_is_accepted(target, open_port):
    t, s, m, image = crc_setup(target, open_port)
    t.fault("done_lpc", status=0, at=1)
    assert m.TryDownloadForm(s, image, Download.DKBIDENTIFIER) == 0


def test_image_no_larger_than_head_fails_without_traffic(target, open_port):
    t, s, m, image = crc_setup(target, open_port)
    image.size = 272
    agent = agent_image()
    agent.size = 272
    m.DLDStatInit(agent)
    assert m.TryDownloadForm(s, image, Download.DKBIDENTIFIER) == H.ImageSizeErr
    assert m.TryDownload(s, agent, 0) == H.ImageSizeErr
    for i in (image, agent):
        assert (m.GetDLDStat(i).dldstate, m.GetDLDStat(i).dlderrval) == (H.gdldfail, H.ImageSizeErr)
    assert t.get("frames") == [] and t.get("counts")["echo"] == 0


def interrupt_when(cond, timeout=10):
    """SIGINT to the main thread once cond() holds (checked from a helper thread)."""
    main = threading.main_thread().ident

    def run():
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if cond():
                signal.pthread_kill(main, signal.SIGINT)
                return
            time.sleep(0.005)

    th = threading.Thread(target=run, daemon=True)
    th.start()
    return th


def test_ctrl_c_during_the_sequence_sends_disconnect(target, open_port, ostrel_capture, monkeypatch):
    # Unscaled time-outs: the silenced sequence outlasts any scheduling delay of the interrupter.
    monkeypatch.setenv("ZENTOR_TIME_SCALE", "1")
    t, s, m, image = crc_setup(target, open_port)
    t.fault("silence", cmd=Download.DataHeadCmd, times=100)
    th = interrupt_when(lambda: any(f[0] == Download.DataHeadCmd for _, f in t.get("frames")))
    assert m.TryDownloadForm(s, image, Download.DKBIDENTIFIER) == H.DownloadBreakError
    th.join()

    def disconnects():
        return [f for _, f in t.get("frames") if f[0] == Download.DisconnectCmd]
    # the target may still be taking in the second copy when the call returns
    end = time.monotonic() + bound(5)
    while len(disconnects()) < 2 and time.monotonic() < end:
        time.sleep(0.01)
    assert len(disconnects()) == 2             # written twice in the one answered attempt
    assert "DLDEstablishProcess:Sending disconnect for test end" in texts(ostrel_capture, "Thread0", "log")
    assert m.GetDLDStat(image).dlderrval == H.DownloadBreakError


def test_ctrl_c_during_the_preamble_sends_no_disconnect(target, open_port, ostrel_capture, monkeypatch):
    monkeypatch.setenv("ZENTOR_TIME_SCALE", "1")
    t, s, m, image = crc_setup(target, open_port)
    t.fault("pre_silent", times=100)
    s.timeout = 2.0
    # Interrupt only once the target has taken a silenced preamble: the call is then under way.
    th = interrupt_when(lambda: t.get("_faults")[0]["times"] < 100, timeout=5)
    assert m.TryDownloadForm(s, image, Download.DKBIDENTIFIER) == H.DownloadBreakError
    th.join()
    assert s.timeout == 2.0
    assert t.get("frames") == []
    assert texts(ostrel_capture, "Thread0", "logError")[0].startswith("Download->DLDIdleProcess DownloadBreak")


class LineLog:
    """The data frames of several lines in the order they went out, across all lines. A line's
    port is held before its `hold_at`-th data frame until every line has got that far: lines
    that can only run one after another never all get there (the hold gives up after 30 s)."""

    DATA_FRAME = bytes([Download.DownloadDataCmd])

    def __init__(self, n_lines, hold_at):
        self.order = []
        self.lock = threading.Lock()
        self.hold_at = hold_at
        self.midway = threading.Barrier(n_lines, timeout=30)
        log = self

        class Port(serial.Serial):
            line, sent = None, 0

            def write(self, data):
                if bytes(data[:1]) == log.DATA_FRAME and bytes(data[2:4]) == b"\xcd\x32":
                    self.sent += 1
                    with log.lock:
                        log.order.append(self.line)
                    if self.sent == log.hold_at:
                        log.midway.wait()
                return super().write(data)

        self.Port = Port

    def between(self, line):
        """The lines that sent data frames after `line`'s first and before its last one."""
        k = [i for i, x in enumerate(self.order) if x == line]
        return set(self.order[k[0]:k[-1]]) - {line}


def test_four_paced_lines_in_parallel(target, open_port, record_log):
    n_lines, body = 4, 60000
    # The third data frame is the body's second: every line is then in the middle of its body.
    log = LineLog(n_lines, hold_at=3)
    lines = []
    for i in range(n_lines):
        t = target(mode="AGENT", baud="auto", paced=True, latency=0.001)
        s = open_port(t, baud=921600, timeout=1.0, cls=log.Port)
        s.line = i
        m = Download.DLDManage(Line(i))
        img = Image("system", os.urandom(body), Download.DKBIDENTIFIER)
        m.DLDStatInit(img)
        lines.append((t, s, m, img))

    def one(k):
        _, s, m, img = lines[k]
        try:
            results[k] = m.TryDownloadForm(s, img, Download.DKBIDENTIFIER)
        except Exception as exc:  # a hold that gave up: the lines did not run side by side
            results[k] = exc

    stop = threading.Event()

    def poll():  # the host's accessors, read while the lines run
        while not stop.wait(0.01):
            for _, _, m, img in lines:
                m.GetDLDProcSize()
                m.GetDLDStat(img)

    p = threading.Thread(target=poll)
    p.start()
    results = [None] * n_lines
    threads = [threading.Thread(target=one, args=(k,)) for k in range(n_lines)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(60)
    stop.set()
    p.join()
    # Every line was held in the middle of its body until the others got there, and went on.
    assert not log.midway.broken
    assert results == [0] * n_lines
    # While each line was between its first and last data frame, every other line sent some.
    assert [log.between(k) for k in range(n_lines)] == [set(range(n_lines)) - {k} for k in range(n_lines)]
    assert [[i["body"] for i in t.get("images")] for t, _, _, _ in lines] == [[img.body] for _, _, _, img in lines]
    # each line's size after its head and after its one body part, to the total
    assert [record_log(m.GetDLDStat(img))[1] for _, _, m, img in lines] == [[0, 272, body + 272]] * n_lines
    assert [m.GetDLDProcSize() for _, _, m, _ in lines] == [body + 272] * n_lines


@pytest.mark.parametrize("fault,kw", [
    ("bad_crc", {"cmd": Download.DownloadDataCmd, "at": 1}),
    ("cut", {"cmd": Download.DownloadDataCmd, "keep": 3}),
    ("cut", {"cmd": Download.GetVersionCmd, "keep": 8}),
    ("wrong_echo", {"cmd": Download.VerifyImageCmd}),
    ("bad_seq", {"cmd": Download.DownloadDataCmd, "at": 2}),
    ("bad_ids", {"cmd": Download.SelImageCmd}),
    ("n13", {"cmd": Download.DataHeadCmd}),
    ("nack", {"cmd": Download.DownloadDataCmd, "word": H.CommandIDError}),
    ("version11", {}),
    ("dh_short", {"at": 2}),
    ("late", {"cmd": Download.VerifyImageCmd, "delay": 0.5}),
    ("drop_host", {"count": 1, "at": 3}),
    ("corrupt_host", {"cmd": Download.DownloadDataCmd}),
    ("pre_wrong", {}),
    ("pre_short", {"at": 1}),
    ("pre_both", {}),
])
def test_single_faults_are_retried_to_success(target, open_port, fault, kw):
    t, s, m, image = crc_setup(target, open_port, body=9000)
    t.fault(fault, **kw)
    assert m.TryDownloadForm(s, image, Download.DKBIDENTIFIER) == 0
    assert t.get("images")[0]["body"] == image.body
    assert (m.GetDLDStat(image).dldstate, m.GetDLDStat(image).dlderrval) == (H.gdldsuccess, 0)


def test_first_stage_checksum_fault_is_refused_and_retried(target, open_port):
    """A data frame damaged on the way is refused by the boot code and sent again."""
    t = target(mode="BOOT", buffer_len=1000)
    s = open_port(t)
    m = Download.DLDManage(Line())
    agent = agent_image(5000)
    m.DLDStatInit(agent)
    t.fault("corrupt_host", cmd=Download.DownloadDataCmd, at=2)
    assert m.TryDownload(s, agent, 0) == 0
    assert t.get("images")[0]["body"] == agent.body
    assert t.get("counts")["nack"] == 1


def test_agent_listens_at_the_speed_its_head_asks_for(target, open_port):
    t = target(mode="BOOT", baud="auto", strict_baud=True)
    s = open_port(t)
    m = Download.DLDManage(Line())
    from download_target import make_image
    agent = agent_image(3000)
    agent.data = make_image(agent.body, Download.OBMIDENTIFIER, baudratectrl=0x8000 | (AGENT_BAUD // 100))
    m.DLDStatInit(agent)
    assert m.TryDownload(s, agent, 0) == 0
    assert m.DLDPreSync(s) == Download.PreambleNoRspErr      # still at 115200: not heard
    s.baudrate = AGENT_BAUD
    assert m.DLDPreSync(s) == 0


@pytest.mark.parametrize("policy", [[700, 3, 1, 4096], (1, 5000)])
def test_target_chosen_buffer_lengths(target, open_port, policy):
    """Frame sizes follow whatever the target announces, frame by frame."""
    t, s, m, image = crc_setup(target, open_port, body=20000, buffer_len=policy)
    assert m.TryDownloadForm(s, image, Download.DKBIDENTIFIER) == 0
    assert t.get("images")[0]["body"] == image.body
