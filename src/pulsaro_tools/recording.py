"""The recording model shared by the readers, the resampler and the runners.

A reader returns a :class:`Recording` holding the channels as the device wrote
them (own rates or timestamps, own accelerometer units).  The resampler turns it
into a :class:`Resampled` recording on one 50 Hz clock with the accelerometer in
m/s^2, which is what the analyzer and the tracker are fed.
"""

import math
from dataclasses import dataclass
from typing import Optional, Tuple

import numpy as np

from .errors import RecordingError

ANALYZER_RATE = 50.0          # samples per second the analyzer expects
ACC_UNITS = ("m/s2", "g", "counts64", "mg")   # counts64: 1/64 g per count
_EPS = 1e-6                   # seconds; absorbs rounding in reference timestamps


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

    Examples
    --------
    >>> Reference(np.array([8.0, 10.0]), np.array([60, 62]), 8.0, 2.0).bpm
    array([60., 62.])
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
        _set(self, times=times, bpm=bpm, window=float(self.window), step=float(self.step))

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

        Examples
        --------
        >>> Reference.of_windows(np.array([61.0, 62.0, 64.0]), 8.0, 2.0).times
        array([ 8., 10., 12.])
        """
        times = window + step * np.arange(len(bpm), dtype=np.float64)
        return cls(times=times, bpm=np.asarray(bpm).astype(np.float64), window=window, step=step)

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
    read from the resting level), reported with the resampler's own.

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
        if self.acc_units not in ACC_UNITS:
            raise RecordingError(self.source, "unknown accelerometer units %r (known: %s)"
                                 % (self.acc_units, ", ".join(ACC_UNITS)))
        ppg = np.asarray(self.ppg, dtype=np.float64)
        if ppg.ndim not in (1, 2) or (ppg.ndim == 2 and ppg.shape[1] == 0):
            raise RecordingError(self.source, "PPG must have shape (n,) or (n, channels) (shape %s)"
                                 % (ppg.shape,))
        _set(self, ppg=ppg, acc=acc, notes=tuple(self.notes))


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
