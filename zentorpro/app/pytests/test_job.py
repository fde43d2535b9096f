"""The command-line job as a process against the simulated boards."""
import fcntl
import os
import re
import shutil
import signal
import time

import pytest

from zentorpro_helpers import Proc, image_bytes, make_package, rewrite_in_place

BANNER = "=" * 54 + "\n" + "All images burn successfully\n" + "=" * 54 + "\n"


def job(env, *extra, com=5):
    return Proc(["-com:%d" % com] + list(extra), env)


def progress_values(text):
    return [float(v) for v in re.findall(r"progress\[([0-9.]+)%\]\r\n", text)]


def test_good_board_burns_everything_byte_exact_and_frees_the_port(env, frame_board, package):
    path, entries = package
    board = frame_board()
    p = job(env, "-chip:wifi", "-romboot", "-bin:" + path)
    assert p.wait() == 0, p.stderr
    out = p.stdout
    assert out.startswith("Connecting, please reset device...\r\n\n")
    assert BANNER in out
    values = progress_values(out)
    assert values and values == sorted(values) and values[-1] == 100.0
    # Every entry arrived byte-exact, loader first, in list order.
    images = board.images()
    got = dict(images)
    assert [n for n, _ in images] == ["loader.bin", "App", "Data", "Radio"]
    for name, off, length, _ in entries:
        assert got[name] == image_bytes(path, off, length), name
    # The port is free again: it opens exclusively.
    fd = os.open(os.path.join(env["ZENTOR_PORTS_DIR"], "COM5"), os.O_RDWR | os.O_NOCTTY)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    os.close(fd)


def test_flash_boot_starts_the_list_by_itself(env, frame_board, package):
    path, entries = package
    board = frame_board(phase="flash")
    p = job(env, "-flashboot", "-bin:" + path)
    assert p.wait() == 0, p.stderr
    assert board.events("flash_handshake") and not board.events("handshake")
    # No ROM reply gives no chip code here, so the loader is skipped; every image arrives.
    images = board.images()
    assert [n for n, _ in images] == ["App", "Data", "Radio"]
    for name, data in images:
        off, length = next((o, n) for nm, o, n, _ in entries if nm == name)
        assert data == image_bytes(path, off, length)


@pytest.mark.parametrize("refuse,code,text", [(False, 0, None), (True, 15, "Cmd fail")])
def test_only_erase_all_waits_for_the_reply(env, frame_board, package, refuse, code, text):
    path, _ = package
    board = frame_board(erase_delay=300, refuse_command=1 if refuse else None)
    p = job(env, "-onlyeraseall", "-bin:" + path)
    assert p.wait() == code, p.stderr
    erase = board.events("command")
    assert [(e["length"], e["erase"]) for e in erase] == [(0, 0xFFFFFFFF)]
    assert [n for n, _ in board.images()] == ["loader.bin"]  # the loader, then no image
    if not refuse:  # it ended only after the board's reply, 300 ms after the command
        assert time.monotonic() >= erase[0]["t"] + 0.3
    if text:
        assert text in p.stdout


def test_only_burn_selects_by_name_and_an_empty_selection_fails(env, frame_board, package):
    path, _ = package
    board = frame_board()
    p = job(env, "-onlyburn:app", "-bin:" + path)
    assert p.wait() == 0, p.stderr
    assert [n for n, _ in board.images()] == ["loader.bin", "App"]

    p = job(env, "-onlyburn:nomatch", "-bin:" + path)
    assert p.wait() == 52
    assert "nomatch" in p.stderr


@pytest.mark.parametrize("fault,code,text", [
    # the second image command (the loader has none)
    (dict(refuse_command=2, refuse_rc=7), 15, "Fail ack ret:7"),
    # the loader's transfer is answered, the first image's is not
    (dict(no_reply=True, fault_transfer=2), 14, "Wait SELoadr ACK overtime"),
], ids=["refused-image", "no-reply-after-transfer"])
def test_board_failure_gives_its_exit_code(env, frame_board, package, fault, code, text):
    path, _ = package
    frame_board(**fault)
    p = job(env, "-bin:" + path)
    assert p.wait() == code
    assert text in p.stdout


def test_silent_board_times_out_after_the_given_time(env, frame_board, package):
    path, _ = package
    board = frame_board(silent_connect=True)
    p = job(env, "-timeout:300", "-bin:" + path)
    assert p.wait() == 1
    assert "Wait connect success flag (korbinite) overtime." in p.stdout
    # 300 ms / 15 = 20 ticks: at most a handshake per tick went out, where the default time-out
    # would have sent thousands (a tick skips its frame while one is still leaving the line, so
    # there may be fewer).
    assert 1 <= len(board.wait_event("handshake")) <= 20


def test_port_that_does_not_open_gives_17(env, frame_board, package):
    path, _ = package
    p = job(env, "-bin:" + path, com=9)
    assert p.wait() == 17
    assert "Com9 open fail, please check com is busy or exist" in p.stderr
    p = Proc(["-bin:" + path], env)  # no -com: port 0
    assert p.wait() == 17

    board = frame_board()
    fd = os.open(board.port, os.O_RDWR | os.O_NOCTTY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    try:
        p = job(env, "-bin:" + path)
        assert p.wait() == 17
        assert "Com5 open fail" in p.stderr
    finally:
        os.close(fd)


def test_packages_without_images_give_52(env):
    base = env["_BASE"]
    empty = os.path.join(base, "empty.fwpkg")
    make_package(empty, "--v1")
    p = job(env, "-bin:" + empty)
    assert p.wait() == 52
    bad = os.path.join(base, "bad.fwpkg")
    make_package(bad, "--v1", "--image", "App:1:0:0x1000:100:1", "--flip-crc")
    p = job(env, "-bin:" + bad)
    assert p.wait() == 52
    assert "Crc error." in p.stderr


def test_chip_without_engine_exits_255_without_opening_a_port(env, package):
    path, _ = package
    p = job(env, "-chip:qx4610", "-bin:" + path, com=9)
    assert p.wait() == 255
    assert "Com9" not in p.stderr


def test_console_chip_burns_byte_exact_then_resets(env, console_board, tmp_path):
    fw = tmp_path / "console.bin"
    fw.write_bytes(os.urandom(2048))  # a multiple of 1024: one extra all-zero block
    board = console_board()
    p = job(env, "-chip:qx4630", "-bin:%s" % fw)
    assert p.wait() == 0, p.stderr
    assert board.images() == [("console.bin", fw.read_bytes())]
    assert board.events("transfer_done")[0]["blocks"] == [1, 2, 3]
    board.wait_event("reset")
    assert [e["text"] for e in board.events("line")] == ["burn 2000000 0 7f000", "re"]


def test_sigterm_while_connecting_gives_253_and_frees_the_port(env, frame_board, package):
    path, _ = package
    board = frame_board(silent_connect=True)
    p = job(env, "-bin:" + path)
    assert p.wait_stdout(b"Connecting, please reset device")
    time.sleep(0.1)
    p.p.send_signal(signal.SIGTERM)
    assert p.wait() == 253
    fd = os.open(board.port, os.O_RDWR | os.O_NOCTTY)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    os.close(fd)


def test_closed_stdout_does_not_kill_the_job(env, frame_board, package):
    path, _ = package
    frame_board()
    r, w = os.pipe()
    os.close(r)  # every write to stdout now fails with EPIPE
    p = Proc(["-com:5", "-bin:" + path], env, stdout=w)
    os.close(w)
    assert p.wait() == 0, p.stderr


@pytest.mark.parametrize("opts", [["-forceread:10"], ["-clearlog"], ["-erasemode:2"], ["-2ms"]])
def test_option_variants_still_burn(env, frame_board, package, opts):
    path, entries = package
    board = frame_board()
    p = job(env, "-bin:" + path, *opts)
    assert p.wait() == 0, p.stderr
    assert len(board.images()) == len(entries)
    if opts == ["-clearlog"]:
        assert "\x06" not in p.stdout  # the board's bytes are not echoed
    if opts == ["-forceread:10"]:
        assert "\x06" in p.stdout
    if opts == ["-erasemode:2"]:
        # Erase mode 2: no erase size in any image frame.
        commands = board.events("command")
        assert commands and all(c["erase"] == 0 for c in commands)


NO_DISPLAY_EXIT = 69  # used by no burn result, job or service code


def test_no_arguments_and_nothing_to_do(env):
    for k, v in (("DISPLAY", None), ("DISPLAY", ":1999"), ("WAYLAND_DISPLAY", "zentor-none-1999")):
        e = dict(env)
        if v:
            e[k] = v
        p = Proc([], e)
        assert p.wait() == NO_DISPLAY_EXIT, (k, v, p.stderr)
        assert p.stderr.count("\n") == 1 and "display" in p.stderr, (k, v, p.stderr)
    for args in (["-console"], ["hello"], ["-server:0", "-com:3"], ["-server:abc"]):
        p = Proc(args, env)
        assert p.wait() == 0, args


@pytest.mark.parametrize("display", [None, ":1999"])
def test_show_without_display_says_so_in_one_line(env, frame_board, package, display):
    path, entries = package
    board = frame_board()
    e = dict(env)
    if display:
        e["DISPLAY"] = display  # a display no server answers on
    p = Proc(["-com:5", "-show", "-bin:" + path], e)
    assert p.wait() == NO_DISPLAY_EXIT
    assert p.stderr.count("\n") == 1 and "display" in p.stderr, p.stderr
    assert board.images() == []
    # Nor does a package problem add a line before it.
    p = Proc(["-com:5", "-show", "-bin:" + path + ".missing"], e)
    assert p.wait() == NO_DISPLAY_EXIT
    assert p.stderr.count("\n") == 1 and "display" in p.stderr, p.stderr


def test_image_that_cannot_start_fails_with_16_instead_of_idling(env, frame_board):
    pkg = os.path.join(env["_BASE"], "zero.fwpkg")
    make_package(pkg, "--v1", "--image", "Empty:1:0x10000:0x1000:0:1")
    frame_board()
    p = job(env, "-bin:" + pkg)
    assert p.wait(timeout=10) == 16


@pytest.mark.parametrize("board_opts,boot,code", [
    ({"banner_len": 0}, "-romboot", 0),            # a lone prompt, below the delivery threshold
    ({"prompt_split": True, "banner_len": 200}, "-flashboot", 0),
    ({"wrong_prompt": True}, "-romboot", 1),       # the other mode's prompt never connects
])
def test_console_prompt_variants(env, console_board, tmp_path, board_opts, boot, code):
    fw = tmp_path / "c.bin"
    fw.write_bytes(os.urandom(1000))
    board = console_board(**board_opts)
    p = job(env, "-chip:qx4630", boot, "-bin:%s" % fw)
    assert p.wait() == code, p.stdout
    modes = {e["mode"] for e in board.events("boot_frame")}
    assert modes == {"flash" if boot == "-flashboot" else "rom"}
    if code == 0:
        assert board.images() == [("c.bin", fw.read_bytes())]
    else:
        assert "Wait connect success flag (korbinite) overtime." in p.stdout


def test_show_job_ended_by_a_signal_before_any_result_is_not_a_success(env, frame_board, package):
    path, entries = package
    frame_board(silent_connect=True)
    e = dict(env, QT_QPA_PLATFORM="offscreen")
    p = Proc(["-com:5", "-bin:" + path, "-show"], e)
    assert p.wait_stdout(b"Connecting", timeout=10)
    p.p.terminate()
    assert p.wait() == 253  # -3: closed before the engine set a result


def _replace_by_rename(path, offset, length):
    new = path + ".new"
    shutil.copyfile(path, new)
    rewrite_in_place(new, offset, length)
    os.replace(new, path)


@pytest.mark.parametrize("change", [rewrite_in_place, _replace_by_rename], ids=["in-place", "by-rename"])
def test_package_changed_while_the_job_burns_ends_with_16(env, frame_board, package, change):
    path, entries = package
    _, app_off, app_len, _ = entries[1]
    # The board keeps the ACK of App's first block until the package has changed. The waits are
    # long enough for the test to act under load; nothing here times out when all goes well.
    board = frame_board(hold_block=1, fault_transfer=2)
    slow = dict(env, ZENTOR_TIME_SCALE="0.2")
    p = job(slow, "-bin:" + path)
    board.wait_event("held", timeout=20)
    change(path, app_off, app_len)
    board.control("release")
    assert p.wait(timeout=30) == 16, p.stdout
    line = "File changed since the burn was prepared: %s\n" % path
    assert line in p.stdout
    assert line in p.stderr, p.stderr
    assert "All images burn successfully" not in p.stdout
    # Only the loader was taken whole; App never completed with a mix of both versions, and the
    # board was told the transfer is over (it waits for the host again).
    assert [n for n, _ in board.images()] == ["loader.bin"]
    assert [e["name"] for e in board.wait_event("transfer_cancelled")] == ["App"]


def test_a_package_with_nothing_for_this_board_is_no_pass(env, frame_board):
    path = os.path.join(env["_BASE"], "loader-only.fwpkg")
    make_package(path, "--v1", "--loader", "loader.bin:33:2000")  # the board reports code 66
    board = frame_board()
    p = job(env, "-bin:" + path)
    assert p.wait() == 256 - 3  # closed without a result
    assert "No image to burn\n" in p.stdout
    assert "All images burn successfully" not in p.stdout
    assert not board.images() and not board.events("command")
