"""The recording model shared by the readers, the resampler and the runners.

A reader returns a :class:`Recording` holding the channels as the device wrote
them (own rates or timestamps, own accelerometer units).  The resampler turns it
into a :class:`Resampled` recording on one 50 Hz clock with the accelerometer in
m/s^2, which is what the analyzer and the tracker are fed.
"""

import math
import re
from dataclasses import dataclass
from typing import Optional, Tuple

import numpy as np

from .checks import MAX_DURATION
from .errors import RecordingError

ANALYZER_RATE = 50.0          # samples per second the analyzer expects
ACC_UNITS = ("m/s2", "g", "counts64", "mg")   # counts64: 1/64 g per count
_COUNTS_PER_G = re.compile(r"^([1-9][0-9]{0,8})/g$")   # "4096/g": counts of a sensor at 4096 per g
_EPS = 1e-6                   # seconds; absorbs rounding in reference timestamps


def counts_per_g(units: str) -> Optional[int]:
    """The counts per g of a unit named ``N/g`` (a sensor's raw counts, as
    ``4096/g``); None for any other name.

    Examples
    --------
    >>> counts_per_g("4096/g"), counts_per_g("g"), counts_per_g("0/g")
    (4096, None, None)
    """
    match = _COUNTS_PER_G.match(str(units))
    return int(match.group(1)) if match else None


class BadReference(ValueError):
    """A reference whose timing cannot be scored: ``field`` (``times``,
    ``window`` or ``step``) and what is wrong with it, so that a reader can
    name the field by its own key (``ref_step``, say).

    Examples
    --------
    >>> error = BadReference("step", "0 s is not a length above 0 s and at most 31 days")
    >>> error.field, str(error)
    ('step', 'reference step 0 s is not a length above 0 s and at most 31 days')
    """

    def __init__(self, field: str, problem: str) -> None:
        super().__init__("reference %s %s" % (field, problem))
        self.field = field
        self.problem = problem


@dataclass(frozen=True)
class Reference:
    """A reference heart-rate track.

    ``times[k]`` is the end of reference window ``k`` in seconds from the start
    of the recording (the moment at which an estimate is compared with it);
    ``window`` is the window length in seconds (0 for an instantaneous rate,
    e.g. a per-sample column) and ``step`` the spacing of successive windows.

    Raises
    ------
    ValueError
        Unless ``times`` and ``bpm`` are one-dimensional and of one length.
    BadReference
        (a ValueError) unless ``times`` are finite and increase, ``window``
        lies within 0 s to 31 days and ``step`` above 0 s up to 31 days
        (the longest recording taken); rates may be NaN (none).

    Examples
    --------
    >>> Reference(np.array([8.0, 10.0]), np.array([60, 62]), 8.0, 2.0).bpm
    array([60., 62.])
    >>> Reference(np.array([8.0, 6.0]), np.array([60, 62]), 8.0, 2.0)
    Traceback (most recent call last):
    ...
    pulsaro_tools.recording.BadReference: reference times[1] = 6 s goes back from 8 s
    """

    times: np.ndarray     # float64, shape (k,)
    bpm: np.ndarray       # float64, shape (k,)
    window: float
    step: float

    def __post_init__(self) -> None:
        times = np.asarray(self.times, dtype=np.float64)
        bpm = np.asarray(self.bpm, dtype=np.float64)
        if times.ndim != 1 or bpm.shape != times.shape:
            raise ValueError("a reference needs one rate per time (shapes %s and %s)" % (times.shape, bpm.shape))
        window, step = float(self.window), float(self.step)
        days = MAX_DURATION / 86400.0
        if not 0.0 <= window <= MAX_DURATION:
            raise BadReference("window", "%g s is not a length from 0 s to %g days" % (window, days))
        if not 0.0 < step <= MAX_DURATION:
            raise BadReference("step", "%g s is not a length above 0 s and at most %g days" % (step, days))
        bad = np.flatnonzero(~np.isfinite(times))
        if bad.size:
            raise BadReference("times[%d]" % bad[0], "is not a finite number (%g)" % times[bad[0]])
        back = np.flatnonzero(np.diff(times) <= 0.0)
        if back.size:
            k = back[0] + 1
            raise BadReference("times[%d]" % k, "= %g s %s %g s" % (
                times[k], "repeats" if times[k] == times[k - 1] else "goes back from", times[k - 1]))
        _set(self, times=times, bpm=bpm, window=window, step=step)

    @classmethod
    def of_windows(cls, bpm: np.ndarray, window: float, step: float) -> "Reference":
        """The rates of successive windows: window ``k`` covers
        [k * step, k * step + window) seconds and is compared at its end.

        Parameters
        ----------
        bpm : ndarray, shape (k,)
            One rate per window, in order.
        window, step : float
            The windows' length and spacing in seconds.

        Returns
        -------
        Reference

        Raises
        ------
        BadReference
            For a window or step the class refuses, or a step too short to
            tell the windows' ends apart.

        Examples
        --------
        >>> Reference.of_windows(np.array([61.0, 62.0, 64.0]), 8.0, 2.0).times
        array([ 8., 10., 12.])
        """
        times = window + step * np.arange(len(bpm), dtype=np.float64)
        try:
            return cls(times=times, bpm=np.asarray(bpm).astype(np.float64), window=window, step=step)
        except BadReference as exc:
            if exc.field in ("window", "step"):
                raise
            raise BadReference("step", "%g s is too short to tell windows of %g s apart" % (step, window)) from None

    @classmethod
    def sampled_each_second(cls, times: np.ndarray, bpm: np.ndarray) -> "Reference":
        """An instantaneous rate given per sample, taken at each whole second.

        Parameters
        ----------
        times : ndarray, shape (n,)
            Increasing sample times in seconds from the recording start.
        bpm : ndarray, shape (n,)
            The rate at each sample (NaN: none).

        Returns
        -------
        Reference
            At each whole second 1, 2, ... up to the last sample, the value of
            the last sample at or before it; seconds whose value is not a
            number are left out.  Window 0 (instantaneous), step 1 s.

        Examples
        --------
        >>> times = np.arange(160) / 50.0                 # 3.18 s of samples
        >>> bpm = np.where(times < 2.0, 70.0, np.nan)
        >>> Reference.sampled_each_second(times, bpm).times
        array([1.])
        """
        if len(times) == 0:
            return cls(times=np.empty(0), bpm=np.empty(0), window=0.0, step=1.0)
        first = max(1.0, math.ceil(times[0] - 1e-9))
        seconds = np.arange(first, math.floor(times[-1]) + 1.0)
        at = np.searchsorted(times, seconds + 1e-9, side="right") - 1
        values = bpm[at]
        keep = np.isfinite(values)
        return cls(times=seconds[keep], bpm=values[keep].astype(np.float64), window=0.0, step=1.0)

    def in_force_at(self, times: np.ndarray) -> np.ndarray:
        """The reference rate in force at each of ``times`` (NaN where none).

        A reference window counts from its end time (the moment its rate is
        known) until the next window ends: for windows every ``step`` seconds
        the value holds for ``step`` seconds (at least one), so a moment gets
        the latest window that ended at or before it and not longer ago than
        that.

        Parameters
        ----------
        times : ndarray, shape (m,)
            Moments in seconds on the reference's clock.

        Returns
        -------
        ndarray, shape (m,)
            The rate in bpm, NaN where no window is in force.

        Examples
        --------
        >>> eight = Reference(np.array([8.0, 10.0]), np.array([60.0, 62.0]), 8.0, 2.0)
        >>> eight.in_force_at(np.arange(7.0, 13.0))
        array([nan, 60., 60., 62., 62., nan])
        """
        times = np.asarray(times, dtype=np.float64)
        if len(self.times) == 0:
            return np.full(times.shape, np.nan)
        ref_times = np.asarray(self.times, dtype=np.float64)
        ref_bpm = np.asarray(self.bpm, dtype=np.float64)
        hold = max(float(self.step), 1.0)
        latest = np.searchsorted(ref_times, times + _EPS, side="right") - 1
        index = np.clip(latest, 0, None)
        valid = (latest >= 0) & (times - ref_times[index] < hold - _EPS)
        return np.where(valid, ref_bpm[index], np.nan)

    def on_clock(self, origin: float, duration: float) -> "Reference":
        """The reference on a clock that starts ``origin`` seconds into this
        one and lasts ``duration`` seconds, keeping the windows that end inside it.

        Examples
        --------
        >>> eight = Reference(np.array([8.0, 10.0, 12.0]), np.array([60.0, 62.0, 64.0]), 8.0, 2.0)
        >>> eight.on_clock(1.5, 9.0).times
        array([6.5, 8.5])
        """
        times = np.asarray(self.times, dtype=np.float64) - origin
        keep = (times >= 0.0) & (times <= duration + 1e-9)
        return Reference(times=times[keep], bpm=np.asarray(self.bpm, dtype=np.float64)[keep],
                         window=self.window, step=self.step)


@dataclass(frozen=True)
class Recording:
    """One recording as read from disk.

    Each channel has either a uniform rate (``fs_*``, with ``*_times`` None) or
    per-sample timestamps in seconds from the recording start (``*_times``,
    with ``fs_*`` None).  ``acc`` has shape (n, 3) in ``acc_units``.
    A uniformly sampled channel's first sample is at ``*_start`` seconds (two
    channels of one device may start at different moments).
    ``ppg`` has shape (n,) for one PPG channel and (n, k) for k >= 2 channels
    sampled together.  ``notes`` are the reader's remarks on the input (units
    read from the resting level), reported with the resampler's own; to them
    is added one when a reference is given of which no window, or none with
    a rate, ends within the stretch both channels cover (nothing would be
    scored against it).

    Raises
    ------
    RecordingError
        For accelerometer rows that are not three axes, PPG that is neither
        (n,) nor (n, channels), or units that are none of :data:`ACC_UNITS`
        (the rest, rates and clocks, is checked on the way to the
        analyzer's clock).

    Examples
    --------
    >>> rec = Recording("a.csv", np.array([1, 2, 3]), np.zeros((3, 3)), "g", fs_ppg=50.0, fs_acc=50.0,
    ...                 notes=("read as g",))
    >>> rec.ppg.dtype, rec.notes
    (dtype('float64'), ('read as g',))
    >>> Recording("a.csv", np.ones(3), np.zeros((3, 2)), "g")
    Traceback (most recent call last):
    ...
    pulsaro_tools.errors.RecordingError: a.csv: accelerometer rows must have 3 axes (shape (3, 2))
    """

    source: str                          # the path, as named in messages
    ppg: np.ndarray                      # float64, shape (n,) or (n, k)
    acc: np.ndarray                      # float64, shape (m, 3)
    acc_units: str                       # one of ACC_UNITS
    fs_ppg: Optional[float] = None
    fs_acc: Optional[float] = None
    ppg_times: Optional[np.ndarray] = None
    acc_times: Optional[np.ndarray] = None
    reference: Optional[Reference] = None
    ppg_start: float = 0.0
    acc_start: float = 0.0
    notes: Tuple[str, ...] = ()

    def __post_init__(self) -> None:
        acc = np.asarray(self.acc, dtype=np.float64)
        if acc.ndim != 2 or acc.shape[1] != 3:
            raise RecordingError(self.source, "accelerometer rows must have 3 axes (shape %s)" % (acc.shape,))
        if self.acc_units not in ACC_UNITS and counts_per_g(self.acc_units) is None:
            raise RecordingError(self.source, "unknown accelerometer units %r (known: %s, N/g)"
                                 % (self.acc_units, ", ".join(ACC_UNITS)))
        ppg = np.asarray(self.ppg, dtype=np.float64)
        if ppg.ndim not in (1, 2) or (ppg.ndim == 2 and ppg.shape[1] == 0):
            raise RecordingError(self.source, "PPG must have shape (n,) or (n, channels) (shape %s)"
                                 % (ppg.shape,))
        notes = tuple(self.notes)
        unscored = _unscored_note(self.source, self.reference, _span(len(ppg), self.fs_ppg, self.ppg_times,
                                                                     self.ppg_start),
                                  _span(len(acc), self.fs_acc, self.acc_times, self.acc_start))
        if unscored is not None and unscored not in notes:
            notes += (unscored,)
        _set(self, ppg=ppg, acc=acc, notes=notes)


def _span(n: int, fs: Optional[float], times: Optional[np.ndarray], start: float) -> Optional[Tuple[float, float]]:
    """The seconds a channel covers, when its clock says so plainly."""
    if times is not None:
        times = np.asarray(times, dtype=np.float64)
        return (float(times[0]), float(times[-1])) if len(times) else None
    try:
        rate, first = float(fs), float(start)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        return None
    return (first, first + n / rate) if rate > 0.0 and math.isfinite(rate) else None


def _unscored_note(source: str, reference: Optional[Reference], ppg: Optional[Tuple[float, float]],
                   acc: Optional[Tuple[float, float]]) -> Optional[str]:
    """A note when none of the reference's windows could be scored: none
    that has a rate ends within the stretch both channels cover (the
    windows the resampler's :meth:`Reference.on_clock` keeps)."""
    if reference is None or ppg is None or acc is None:
        return None
    origin, end = max(ppg[0], acc[0]), min(ppg[1], acc[1])
    if not (math.isfinite(origin) and math.isfinite(end) and end > origin):
        return None                  # the resampler has its own words for that
    times = reference.times - origin
    scored = (times >= 0.0) & (times <= end - origin + 1e-9) & np.isfinite(reference.bpm)
    if scored.any():
        return None
    if len(times) == 0:
        return "%s: the reference has no windows; nothing is scored against it" % source
    return ("%s: none of the reference's %d windows ends, with a rate, within the %.4g s the recording covers; "
            "nothing is scored against it" % (source, len(times), end - origin))


@dataclass(frozen=True)
class Resampled:
    """A recording on the analyzer's clock: sample ``i`` is at ``i / 50`` s.

    ``acc`` is in m/s^2.  ``gaps`` lists the (start, end) seconds of stretches
    where the timestamps jumped by more than a second; those samples are zeros.
    ``origin`` is the moment of sample 0 in seconds on the recording's own
    clock (the later of the two channels' starts); reference times and gaps
    are already on the new clock.  ``ppg`` has the recording's channels:
    shape (n,) for one, (n, k) for k >= 2.  ``acc_units`` are the units the
    accelerometer was read in (before the conversion to m/s^2).  ``notes``
    are the reader's and the resampler's remarks on the input, one line each.

    Raises
    ------
    ValueError
        Unless ``acc`` has shape (n, 3) for the ``n`` samples of ``ppg``.

    Examples
    --------
    >>> out = Resampled("a.csv", np.ones(100), np.zeros((100, 3)), gaps=((0.5, 1.0),))
    >>> out.duration, out.gaps
    (2.0, ((0.5, 1.0),))
    """

    source: str
    ppg: np.ndarray                      # float64, shape (n,) or (n, k)
    acc: np.ndarray                      # float64, shape (n, 3), m/s^2
    reference: Optional[Reference] = None
    gaps: Tuple[Tuple[float, float], ...] = ()
    notes: Tuple[str, ...] = ()
    origin: float = 0.0
    acc_units: str = "m/s2"

    def __post_init__(self) -> None:
        ppg = np.asarray(self.ppg, dtype=np.float64)
        acc = np.asarray(self.acc, dtype=np.float64)
        if ppg.ndim not in (1, 2) or acc.shape != (len(ppg), 3):
            raise ValueError("expected PPG of shape (n,) or (n, channels) and accelerometer rows (n, 3), "
                             "found %s and %s" % (ppg.shape, acc.shape))
        _set(self, ppg=ppg, acc=acc, gaps=tuple((float(lo), float(hi)) for lo, hi in self.gaps),
             notes=tuple(self.notes))

    @property
    def duration(self) -> float:
        """Seconds on the clock: the number of samples over 50 Hz."""
        return len(self.ppg) / ANALYZER_RATE


def _set(frozen: object, **fields: object) -> None:
    """Store what ``__post_init__`` made of the fields of a frozen dataclass."""
    for name, value in fields.items():
        object.__setattr__(frozen, name, value)
