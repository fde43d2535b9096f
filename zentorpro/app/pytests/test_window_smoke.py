"""The real program's windows on a real X server (Xvfb): the main window maps, shows in a grab
taken from the server and closes on a key; the job window of -show burns and ends by its
button. Skipped where Xvfb or xdotool is missing."""
import os
import re
import shutil
import signal
import struct
import subprocess
import time
import zlib

import pytest

from waits import bound, until
from zentorpro_helpers import BUILD, Proc, image_bytes, make_package

XGRAB = os.path.join(BUILD, "zentorpro", "gui", "shots", "zentor_xgrab")

pytestmark = pytest.mark.skipif(not (shutil.which("Xvfb") and shutil.which("xdotool")),
                                reason="needs Xvfb and xdotool (scripts/setup)")


@pytest.fixture
def xserver(env):
    r, w = os.pipe()
    # -noreset: by default the server resets when its last client leaves, and a client that
    # connects meanwhile (the program, while xdotool polls) is turned away.
    p = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1400x900x24", "-nolisten", "tcp",
                          "-noreset"],
                         pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    deadline = time.monotonic() + bound(10)
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        chunk = os.read(r, 16)
        if not chunk:
            break
        number += chunk
    os.close(r)
    assert number.strip(), "Xvfb did not start"
    e = dict(env)
    e["DISPLAY"] = ":" + number.decode().strip()
    e.pop("QT_QPA_PLATFORM", None)
    yield e
    p.terminate()
    p.wait(bound(10))


def xdotool(env, *args, timeout=10):
    return subprocess.run(["xdotool"] + list(args), env=env, capture_output=True, text=True, timeout=bound(timeout))


def grab(env, shot):
    subprocess.run([XGRAB, shot], env=env, check=True, timeout=bound(20))


def wait_window(env, name, p, timeout=20):
    """The id of the first visible window named `name`, once there is one; fails at once when
    the program `p` (a Proc) has ended."""
    def first():
        ids = xdotool(env, "search", "--onlyvisible", "--name", name).stdout.split()
        return ids[0] if ids else None
    return until(first, "a visible window named %r" % name, timeout, proc=p.p, output=p.output, interval=0.1)


def png_pixels(path):
    """Width, height and RGB rows of an 8-bit RGB or RGBA PNG (what Qt writes here)."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, w = 8, b"", 0
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, depth, ctype = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and ctype in (2, 6)
            bpp = 3 if ctype == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = w * bpp
    rows, prev = [], bytearray(stride)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 0xFF
            elif f == 2:
                line[i] = (line[i] + b) & 0xFF
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif f == 4:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(bytes(line))
        prev = line
    return w, h, bpp, rows


def test_main_window_maps_shows_and_closes_on_escape(xserver, tmp_path):
    p = Proc([], xserver)
    win = wait_window(xserver, "^Zentor $", p)
    geo = xdotool(xserver, "getwindowgeometry", win).stdout
    assert "635x" in geo, geo
    shot = str(tmp_path / "screen.png")
    grab(xserver, shot)
    w, h, bpp, rows = png_pixels(shot)
    assert (w, h) == (1400, 900)
    # The window is not a black screen: many distinct colours where it sits.
    colours = {rows[y][x * bpp:x * bpp + 3] for y in range(0, 600, 7) for x in range(0, 600, 7)}
    assert len(colours) > 5
    xdotool(xserver, "windowactivate", "--sync", win)
    xdotool(xserver, "key", "--window", win, "Escape")
    assert p.wait(20) == 0, p.stderr


def test_a_wait_for_a_window_ends_with_the_program(xserver):
    """The program ends before any window shows (its display cannot be opened): the wait fails
    then, with the exit code and what the program said, not at its bound."""
    p = Proc([], dict(xserver, DISPLAY=":%d" % 9999))
    with pytest.raises(AssertionError) as e:
        wait_window(xserver, "^Zentor $", p, timeout=1000)
    assert p.p.returncode == 69
    assert "the program ended first, exit code 69" in str(e.value) and "display" in str(e.value)


def test_show_job_burns_and_ends_by_its_button(xserver, frame_board, package):
    path, entries = package
    board = frame_board()
    p = Proc(["-com:5", "-bin:" + path, "-show"], xserver)
    win = wait_window(xserver, "^Zentor$", p)
    assert board.wait_event("transfer_done", len(entries), timeout=20)
    time.sleep(0.3)
    assert p.p.poll() is None  # the engine's close request does not end a shown job
    xdotool(xserver, "key", "--window", win, "Escape")
    time.sleep(0.2)
    assert p.p.poll() is None  # nor does Esc
    # Button 1000 "关闭" at (251, 153) dialog units, 50 x 14: its centre in pixels.
    xdotool(xserver, "mousemove", "--window", win, str(int(276 * 1.5)), str(int(160 * 1.625)))
    xdotool(xserver, "click", "1")
    assert p.wait(20) == 0, p.stderr


def geometry(env, win):
    """x, y, width, height of a window."""
    out = xdotool(env, "getwindowgeometry", win).stdout
    x, y = re.search(r"Position: (\d+),(\d+)", out).groups()
    w, h = re.search(r"Geometry: (\d+)x(\d+)", out).groups()
    return int(x), int(y), int(w), int(h)


def press_ok(env, box):
    """Return on a message box (its OK button has the focus)."""
    xdotool(env, "windowfocus", "--sync", box)
    xdotool(env, "key", "--window", box, "Return")


@pytest.mark.parametrize("case", ["missing port", "missing package", "range past the end"])
def test_show_job_errors_in_a_box_over_its_window(xserver, package, case):
    path, _ = package
    if case == "missing package":
        path += ".missing"
    elif case == "range past the end":
        path = os.path.join(xserver["_BASE"], "short.fwpkg")
        make_package(path, "--v1", "--image", "App:1:0x10000:0x2000:3000:11")
        with open(path, "r+b") as f:
            f.truncate(os.path.getsize(path) - 100)
    p = Proc(["-com:9", "-bin:" + path, "-show"], xserver)  # no board on COM9
    job = wait_window(xserver, "^Zentor$", p)
    box = wait_window(xserver, "^ZentorPro$", p)
    assert box != job
    # The box stands over the job window (its middle inside it), and the job waits for it.
    jx, jy, jw, jh = geometry(xserver, job)
    bx, by, bw, bh = geometry(xserver, box)
    assert jx < bx + bw / 2 < jx + jw and jy < by + bh / 2 < jy + jh, (jx, jy, jw, jh, bx, by, bw, bh)
    assert p.p.poll() is None
    press_ok(xserver, box)
    rc = p.wait(20)
    lines = p.stderr.splitlines()
    assert len(lines) == 1, lines
    if case == "missing port":
        assert rc == 17 and lines[0] == "Com9 open fail, please check com is busy or exist"
    else:
        assert rc in (16, 52) and path in lines[0], (rc, lines)


needs_wm = pytest.mark.skipif(not shutil.which("openbox") or not shutil.which("xprop"),
                              reason="needs openbox and xprop")


@pytest.fixture
def window_manager(xserver):
    """openbox on the server, up once it owns the screen's selection."""
    wm = subprocess.Popen(["openbox"], env=xserver, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        until(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in subprocess.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=xserver, capture_output=True, text=True).stdout,
            "openbox owning the screen", 15, proc=wm, interval=0.1)
        yield xserver
    finally:
        wm.terminate()
        wm.wait(bound(10))


@needs_wm
def test_main_window_minimises_but_does_not_maximise(window_manager):
    xserver = window_manager
    p = Proc([], xserver)
    win = wait_window(xserver, "^Zentor $", p)

    def allowed():
        out = subprocess.run(["xprop", "-id", win, "_NET_WM_ALLOWED_ACTIONS"], env=xserver,
                             capture_output=True, text=True).stdout
        return out if "_NET_WM_ACTION_CLOSE" in out else None
    actions = until(allowed, "the window manager's actions on the main window", 15, proc=p.p, output=p.output,
                    interval=0.1)
    assert "_NET_WM_ACTION_MINIMIZE" in actions, actions
    assert "MAXIMIZE" not in actions, actions
    xdotool(xserver, "windowactivate", "--sync", win)
    xdotool(xserver, "key", "--window", win, "Escape")
    assert p.wait(20) == 0, p.stderr


def test_show_job_error_box_ends_on_a_stop_signal(xserver, package):
    path, _ = package
    p = Proc(["-com:9", "-bin:" + path, "-show"], xserver)
    wait_window(xserver, "^ZentorPro$", p)
    p.p.send_signal(signal.SIGTERM)
    assert p.wait(20) == 17


def shown(env, win):
    return win in xdotool(env, "search", "--onlyvisible", "--name", ".").stdout.split()


def gone(env, win, p, timeout=15):
    """Waits until a window is no longer shown."""
    until(lambda: not shown(env, win), "window %s gone" % win, timeout, proc=p.p, output=p.output, interval=0.1)


def answer(env, box, key, p):
    """A key on a box, as typed with the box in front, until the box goes (a box that maps
    before it takes keys may miss the first press). A box that took the key may take a while to
    go on a busy machine: it is activated again only while it is still shown (activating a
    window that is going would wait for ever), and each try waits longer."""
    for attempt in range(1, 6):
        if not shown(env, box):
            return
        xdotool(env, "windowactivate", box)
        deadline = time.monotonic() + bound(5)
        while xdotool(env, "getactivewindow").stdout.strip() != box and time.monotonic() < deadline:
            assert p.p.poll() is None, "zentorpro ended with %s; %s" % (p.p.poll(), p.output())
            time.sleep(0.05)
        xdotool(env, "key", key)
        deadline = time.monotonic() + 5 * attempt
        while shown(env, box) and time.monotonic() < deadline:
            assert p.p.poll() is None, "zentorpro ended with %s; %s" % (p.p.poll(), p.output())
            time.sleep(0.1)
    gone(env, box, p)


def write_config(home, package, entries, cells, per_row):
    """A configuration the main window loads at start: the package's entries, checked, and the
    multiple-burn grid's size."""
    os.makedirs(home, exist_ok=True)
    lines = ["[com_config]", "BAUD=115200", "DATABIT=8", "STOPBIT=0", "PARITY=78", "FLOWCTRL=0",
             "[file_config]"]
    for u, (name, offset, length, typ) in enumerate(entries, 1):
        lines += ["FILE_PATH%d=%s" % (u, package), "FILE_NAME%d=%s" % (u, name), "FILE_INDEX%d=%d" % (u, offset),
                  "FILE_SIZE%d=%d" % (u, length), "BURNADDR%d=0x0" % u, "BURNSIZE%d=%d" % (u, length),
                  "FILE_TYPE%d=%d" % (u, typ)]
    lines += ["[dlg_config]", "DLG_BURN_NUM=%d" % cells, "DLG_ONE_LINE_NUM=%d" % per_row, "MULTIPLE_BURN=0",
              "ERASE_ALL=0", "CONFIRM_CONNECT_SLEEP_TIMEOUT=100", "CONFIRM_CONNECT_WAIT_TIMEOUT=200"]
    with open(os.path.join(home, "zentor_config.ini"), "w") as f:
        f.write("\r\n".join(lines) + "\r\n")


def white_runs(row, bpp, x0, x1):
    """[start, end) of each run of pure white pixels between x0 and x1."""
    runs, start = [], None
    for x in range(x0, x1):
        white = row[x * bpp:x * bpp + 3] == b"\xff\xff\xff"
        if white and start is None:
            start = x
        elif not white and start is not None:
            runs.append((start, x))
            start = None
    if start is not None:
        runs.append((start, x1))
    return runs


def grid_row(shot, win):
    """The white status fields across the first row of cells of a window at (x, y, w, h):
    [start, end) per field, in screen pixels; None while the window is not painted yet."""
    x, y, w, h = win
    _, _, bpp, rows = png_pixels(shot)
    # Down the first cell's left part to the top of its status field, then into it.
    for top in range(y + 30, y + 200):
        if rows[top][(x + 30) * bpp:(x + 30) * bpp + 3] == b"\xff\xff\xff":
            return [r for r in white_runs(rows[top + 10], bpp, x, x + w) if r[1] - r[0] > 20]
    return None


# The grid of the multiple-burn window is laid out for the window it is shown in, however the
# window manager's maximise and the window's first show interleave: opened ten times in a row
# from the main window, the first row's cells reach across the maximised window each time
# (cells end 100 px short of its right edge).
@needs_wm
def test_multiple_burn_grid_fills_its_maximised_window(window_manager, package, tmp_path):
    xserver = window_manager
    path, entries = package
    per_row = 2
    write_config(xserver["ZENTOR_HOME"], path, entries, 4, per_row)
    p = Proc([], xserver)
    answer(xserver, wait_window(xserver, "^ZentorPro$", p), "Return", p)  # "Load existing config?": Yes
    main = wait_window(xserver, "^Zentor $", p)
    mh = geometry(xserver, main)[3]
    shot = str(tmp_path / "screen.png")
    for opening in range(10):
        multi = open_multiple_burn(xserver, main, mh, path, p)
        deadline = time.monotonic() + bound(20)
        while True:
            win = geometry(xserver, multi)
            grab(xserver, shot)
            runs = grid_row(shot, win)
            full = win[2] > 1300 and runs is not None and len(runs) == per_row and \
                win[0] + win[2] - 130 < runs[-1][1] <= win[0] + win[2] - 90
            if full or time.monotonic() > deadline or p.p.poll() is not None:
                break
            time.sleep(0.2)
        assert full, (opening, win, runs, p.p.poll())
        close_multiple_burn(xserver, multi, p)
    close_main(xserver, main, p)


def open_multiple_burn(env, main, mh, path, p):
    """Opened as the operator opens it: "Multiple burn" in the main window, then OK."""
    # "Multiple burn" (1084) at (240, 366) dialog units, 50 x 14, in the 666 px high client
    # part below the menu bar.
    xdotool(env, "windowactivate", "--sync", main)
    xdotool(env, "mousemove", "--window", main, str(int(265 * 1.5)), str(mh - (666 - int(373 * 1.625))))
    xdotool(env, "click", "1")
    answer(env, wait_window(env, "^ZentorPro$", p), "Return", p)  # "Com will disconnect ...": OK
    return wait_window(env, "^" + re.escape(path) + "$", p)


def close_multiple_burn(env, multi, p):
    """Closed as the operator closes it: Esc, then "YES" in the confirmation."""
    xdotool(env, "windowactivate", "--sync", multi)
    xdotool(env, "key", "Escape")
    confirm = wait_window(env, "^Confirm$", p)
    xdotool(env, "windowactivate", "--sync", confirm)
    xdotool(env, "type", "YES")
    answer(env, confirm, "Return", p)
    gone(env, multi, p)


def close_main(env, main, p):
    xdotool(env, "windowactivate", "--sync", main)
    xdotool(env, "key", "--window", main, "Escape")
    assert p.wait(20) == 0, p.stderr


def stacking(env):
    """Client windows of the window manager, bottom to top."""
    out = subprocess.run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"], env=env, capture_output=True,
                         text=True).stdout
    return [int(w, 16) for w in re.findall(r"0x[0-9a-f]+", out)]


def xprop_of(env, win, prop):
    return subprocess.run(["xprop", "-id", str(win), prop], env=env, capture_output=True, text=True).stdout


def colours_in(shot, area):
    """Every other pixel's colour in area (x, y, w, h) of a screen grab, counted."""
    _, _, bpp, rows = png_pixels(shot)
    x, y, w, h = area
    counts = {}
    for yy in range(y, y + h, 2):
        for xx in range(x, x + w, 2):
            c = bytes(rows[yy][xx * bpp:xx * bpp + 3])
            counts[c] = counts.get(c, 0) + 1
    return counts


def grab_until(env, shot, area, colour, timeout=20):
    """Grabs the screen until `colour` covers some of `area`; the colour counts of the last grab."""
    deadline = time.monotonic() + bound(timeout)
    while True:
        grab(env, shot)
        counts = colours_in(shot, area)
        if counts.get(colour, 0) > 200 or time.monotonic() > deadline:
            return counts
        time.sleep(0.2)


def keep_shot(shot, name):
    """A copy of a grab in $ZENTOR_KEEP_SHOTS, when set, to look at."""
    if os.environ.get("ZENTOR_KEEP_SHOTS"):
        shutil.copy(shot, os.path.join(os.environ["ZENTOR_KEEP_SHOTS"], name))


LOST_GREY = bytes((192, 192, 192))
PASS_GREEN = bytes((0, 176, 80))
FAIL_RED = bytes((255, 0, 0))


# A jig cell's adapter is unplugged while the maximised jig window waits for boards: the port's
# "Application Error" box belongs to the jig window and stays above it, also after a click on
# the window; the cell shows that its port is lost. Plugged back in, "Connect all" opens the
# port again and the cell burns its board byte-exact.
@needs_wm
def test_jig_box_stays_over_its_maximised_window_and_the_lost_cell_reconnects(window_manager, frame_board,
                                                                             package, tmp_path):
    xserver = window_manager
    path, entries = package
    write_config(xserver["ZENTOR_HOME"], path, entries, 2, 2)
    boards = {com: frame_board(com=com, start_removed=True) for com in (3, 5)}
    p = Proc([], xserver)
    answer(xserver, wait_window(xserver, "^ZentorPro$", p), "Return", p)  # "Load existing config?": Yes
    main = wait_window(xserver, "^Zentor $", p)
    mh = geometry(xserver, main)[3]
    multi = open_multiple_burn(xserver, main, mh, path, p)
    until(lambda: geometry(xserver, multi)[2] >= 1300, "the jig window maximised", 20, proc=p.p, output=p.output,
          interval=0.1)

    def click_connect_all():
        # "Connect all" (1061) at (7, 7) dialog units, 50 x 12, below the menu bar.
        xdotool(xserver, "windowactivate", "--sync", multi)
        xdotool(xserver, "mousemove", "--window", multi, str(int(32 * 1.5)), "46")
        xdotool(xserver, "click", "1")

    click_connect_all()
    for b in boards.values():
        b.wait_event("host_open")

    boards[5].stop()  # the adapter of the second cell is unplugged
    box = wait_window(xserver, "^Application Error$", p)
    assert int(box) != int(multi)
    time.sleep(0.5)  # a second report of the same loss would show by now
    boxes = xdotool(xserver, "search", "--onlyvisible", "--name", "^Application Error$").stdout.split()
    assert boxes == [box], boxes  # one box for one unplugged adapter
    assert "window id # 0x%x" % int(multi) in xprop_of(xserver, box, "WM_TRANSIENT_FOR")
    assert "_NET_WM_STATE_MODAL" in xprop_of(xserver, box, "_NET_WM_STATE")

    # A click on the jig window, away from the box: the box stays in front of it.
    mx, my, mw, mh2 = geometry(xserver, multi)
    bx, by, bw, bh = geometry(xserver, box)
    xdotool(xserver, "mousemove", str(mx + 60), str(my + mh2 - 60))
    xdotool(xserver, "click", "1")
    for _ in range(10):  # as long as the window manager may take to raise the clicked window
        order = stacking(xserver)
        assert order.index(int(box)) > order.index(int(multi)), order
        time.sleep(0.1)
    shot = str(tmp_path / "box.png")
    grab(xserver, shot)
    keep_shot(shot, "jig-box-after-click.png")
    answer(xserver, box, "Return", p)

    # The lost cell shows it in grey; nothing failed.
    cells = (mx, my + 60, mw, 200)
    counts = grab_until(xserver, shot, cells, LOST_GREY)
    keep_shot(shot, "jig-cell-port-lost.png")
    assert counts.get(LOST_GREY, 0) > 200, sorted(counts.items(), key=lambda kv: -kv[1])[:5]
    assert counts.get(FAIL_RED, 0) == 0  # no red "Fail" cell

    # Plugged back in with a board on it: "Connect all" opens the port and the board burns.
    again = frame_board(com=5)
    click_connect_all()
    # The list as the main window checks it: a radio configuration entry (type 13) starts unchecked.
    burned = [e for e in entries if e[3] != 13]
    again.wait_event("transfer_done", len(burned), timeout=30)
    got = [data for _, data in again.images()]
    assert got == [image_bytes(path, off, length) for _, off, length, _ in burned]
    # (The first cell, which never had a board, is then failed by the jig's round as a board that
    # never started: only the second cell's field is looked at.)
    second = (mx + mw // 2 + 20, my + 60, mw // 2 - 140, 200)
    counts = grab_until(xserver, shot, second, PASS_GREEN)
    assert counts.get(PASS_GREEN, 0) > 200, sorted(counts.items(), key=lambda kv: -kv[1])[:5]
    assert counts.get(LOST_GREY, 0) == 0 and counts.get(FAIL_RED, 0) == 0
    keep_shot(shot, "jig-cell-reconnected.png")

    close_multiple_burn(xserver, multi, p)
    close_main(xserver, main, p)
