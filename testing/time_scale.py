"""The factor the programs and modules put on their time-outs and pauses, as the tests compute it:
ZENTOR_TIME_SCALE, read at each call, 1 unless it is a number above 0 and up to 1000."""
import os

__all__ = ["scaled"]


def scaled(s):
    """A pause or time-out of s seconds as the programs and modules scale it now."""
    try:
        f = float(os.environ.get("ZENTOR_TIME_SCALE") or 1)
    except ValueError:
        f = 1.0
    return s * (f if 0 < f <= 1000 else 1.0)
