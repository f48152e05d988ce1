"""The checks that the readers and the resampler share: a sampling rate,
and a clock that advances, does not jump by more than a day and does not run
for more than a month.  Each raises a :class:`RecordingError` naming the file
and, where a reader says how, the file's own row.  The clock checks pass
over the timestamps a bounded piece at a time, so a clock too long for
memory (a spooled memory map) is checked without a copy of it.
"""

import math
from typing import Iterator, Optional, Tuple

import numpy as np

from .errors import RecordingError
from .spool import release

MAX_GAP = 24 * 3600.0   # seconds: a longer gap is a broken clock, not a wrist off
MAX_DURATION = 31 * 24 * 3600.0   # seconds: the longest recording taken
RATE_RANGE = (1.0, 10000.0)       # Hz: sampling rates taken
PIECE_ROWS = 1 << 18              # entries per step of a pass over a long clock


def check_rate(source: str, channel: str, fs: Optional[float]) -> float:
    """A sampling rate as a float, checked.

    Parameters
    ----------
    source : str
        The file, as named in messages.
    channel : str
        What the rate is of, as named in messages ("PPG", "BVP.csv", "given").
    fs : float
        The rate in Hz (samples per second).

    Returns
    -------
    float
        ``fs`` as a float.

    Raises
    ------
    RecordingError
        When ``fs`` is not a positive finite number, or lies outside
        1-10,000 Hz (:data:`RATE_RANGE`).

    Examples
    --------
    >>> check_rate("a.npz", "fs_ppg", 64)
    64.0
    >>> check_rate("a.npz", "fs_ppg", 0.001)
    Traceback (most recent call last):
    ...
    pulsaro_tools.errors.RecordingError: a.npz: fs_ppg sampling rate 0.001 Hz is outside 1-10000 Hz
    """
    try:
        rate = float(fs)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        raise RecordingError(source, "%s sampling rate %r is not a positive number" % (channel, fs)) from None
    if not (math.isfinite(rate) and rate > 0.0):
        raise RecordingError(source, "%s sampling rate %r is not a positive number" % (channel, fs))
    low, high = RATE_RANGE
    if not low <= rate <= high:
        raise RecordingError(source, "%s sampling rate %.4g Hz is outside %g-%g Hz" % (channel, rate, low, high))
    return rate


def check_timestamps(source: str, times: np.ndarray, first_row: int = 1, what: str = "sample") -> None:
    """Raise unless ``times`` are finite and strictly increasing.

    Parameters
    ----------
    source : str
        The file, as named in messages.
    times : ndarray, shape (n,)
        Timestamps in seconds.
    first_row, what :
        How messages number the entries: ``what first_row + index``, so a
        reader can name the file's own line ("time goes backwards at row 7").

    Raises
    ------
    RecordingError
        Naming the first entry that is not a finite number, or that stands
        still or goes backwards.

    Examples
    --------
    >>> check_timestamps("a.csv", np.array([0.0, 0.02, 0.02]), first_row=2, what="row")
    Traceback (most recent call last):
    ...
    pulsaro_tools.errors.RecordingError: a.csv: time stands still at row 4 (0.02 s after 0.02 s)
    """
    times = np.asarray(times)
    for lo, piece in _pieces(times):
        bad = np.flatnonzero(~np.isfinite(piece))
        if bad.size:
            raise RecordingError(source, "time at %s %d is not a finite number" % (what, first_row + lo + bad[0]))
    for lo, piece in _pieces(times, overlap=1):
        back = np.flatnonzero(np.diff(piece) <= 0.0)
        if back.size:
            k = lo + back[0] + 1
            verb = "stands still" if times[k] == times[k - 1] else "goes backwards"
            raise RecordingError(source, "time %s at %s %d (%.6g s after %.6g s)"
                                 % (verb, what, first_row + k, times[k], times[k - 1]))


def check_span(source: str, times: np.ndarray, first_row: int = 1, what: str = "sample") -> None:
    """Raise for a clock that jumps by more than 24 hours or spans more than 31 days.

    Parameters
    ----------
    source : str
        The file, as named in messages.
    times : ndarray, shape (n,)
        Increasing timestamps in seconds (checked by :func:`check_timestamps`).
    first_row, what :
        How messages number the entries (``what first_row + index``).

    Raises
    ------
    RecordingError
        Naming the jump or the length (a clock read in the wrong unit, or a
        device whose clock was reset, gives either).

    Examples
    --------
    >>> check_span("a.csv", np.array([0.0, 0.02, 90000.0]), first_row=2, what="row")
    Traceback (most recent call last):
    ...
    pulsaro_tools.errors.RecordingError: a.csv: time jumps by 9e+04 s (25 hours) at row 4; gaps of at most 24 hours are taken
    """
    times = np.asarray(times)
    if len(times) < 2:
        return
    k, longest = 0, -math.inf
    for lo, piece in _pieces(times, overlap=1):
        step = np.diff(piece)
        at = int(np.argmax(step))
        if step[at] > longest:          # the first of equal longest steps, as np.argmax
            k, longest = lo + at, float(step[at])
    if longest > MAX_GAP:
        raise RecordingError(source, "time jumps by %.4g s (%.0f hours) at %s %d; gaps of at most %g hours "
                             "are taken" % (longest, longest / 3600.0, what, first_row + k + 1, MAX_GAP / 3600.0),
                             option="--time-unit s|ms|us|ns")
    check_duration(source, times[-1] - times[0], option="--time-unit s|ms|us|ns")


def check_duration(source: str, seconds: float, option: Optional[str] = None) -> None:
    """Raise for a recording longer than 31 days.

    Parameters
    ----------
    source : str
        The file, as named in messages.
    seconds : float
        The recording's length in seconds.
    option : str, optional
        The console option that may settle it, for the message.

    Raises
    ------
    RecordingError
        Naming the length in days.

    Examples
    --------
    >>> check_duration("a.csv", 40 * 86400.0)
    Traceback (most recent call last):
    ...
    pulsaro_tools.errors.RecordingError: a.csv: 40 days of recording; at most 31 days are taken
    """
    if seconds > MAX_DURATION:
        raise RecordingError(source, "%.4g days of recording; at most %g days are taken"
                             % (seconds / 86400.0, MAX_DURATION / 86400.0), option=option)


def _pieces(times: np.ndarray, overlap: int = 0) -> Iterator[Tuple[int, np.ndarray]]:
    """``times`` a bounded piece at a time (each piece's start and the piece,
    with ``overlap`` more entries), for passes that make no full-length
    temporary; a spooled array's pages are handed back once read."""
    for lo in range(0, max(len(times) - overlap, 0) if overlap else len(times), PIECE_ROWS):
        yield lo, np.asarray(times[lo:lo + PIECE_ROWS + overlap])
        release(times, lo, lo + PIECE_ROWS)
