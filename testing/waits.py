"""The tests' waits for an event: a window, a process's end, a file, a line of output, a board's
record. A wait returns as soon as its event occurs, so a quiet machine loses nothing by a long
bound; the bound is the one the test names times a factor that every test shares, so that a
machine with every core busy still meets it: ZENTOR_TEST_WAIT_FACTOR, 4 unless it is a number
above 0 and up to 100. A wait that watches the program under test fails at once when that
program has ended, with its exit code and what it wrote, rather than at its bound.

Only a wait that expects its event is meant: a check that something does NOT happen within a
time keeps its own short bound (scaling it would only slow the suite).

    win = until(lambda: find_window(), "the main window", 20, proc=p.p, output=p.output)
    rc = p.wait(bound(20))
"""
import os
import time

__all__ = ["DEFAULT_FACTOR", "bound", "factor", "until"]

DEFAULT_FACTOR = 4.0


def factor():
    """The shared factor on the waits' bounds, read at each call."""
    try:
        f = float(os.environ.get("ZENTOR_TEST_WAIT_FACTOR") or DEFAULT_FACTOR)
    except ValueError:
        return DEFAULT_FACTOR
    return f if 0 < f <= 100 else DEFAULT_FACTOR


def bound(seconds):
    """A wait of `seconds` on a quiet machine, as long as a busy one may need."""
    return seconds * factor()


def until(cond, what, timeout=10, proc=None, output=None, interval=0.02):
    """Polls cond() until it returns something true, and returns that. Fails (AssertionError
    naming `what`) after bound(timeout) seconds, or as soon as `proc` (anything with poll(): a
    Popen) has ended without the event: then with its exit code and output() when given."""
    deadline = time.monotonic() + bound(timeout)
    while True:
        got = cond()
        if got:
            return got
        if proc is not None and proc.poll() is not None:
            got = cond()  # the event may have come just before the end
            if got:
                return got
            raise AssertionError("%s: the program ended first, exit code %s%s"
                                 % (what, proc.poll(), "; output: %s" % output() if output else ""))
        if time.monotonic() > deadline:
            raise AssertionError("%s: not within %.0f s%s" % (what, bound(timeout),
                                                              "; output: %s" % output() if output else ""))
        time.sleep(interval)
