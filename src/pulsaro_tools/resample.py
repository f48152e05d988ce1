"""Put a recording on the analyzer's clock: 50 Hz, PPG and accelerometer
sample for sample, the accelerometer in m/s^2.

Each channel is cut into stretches at timestamp gaps longer than
:data:`MAX_STEP` seconds.  A stretch sampled at a steady rate (a rate given by
the file, or timestamps that stay within a quarter period of a regular grid)
is resampled polyphase (``scipy.signal.resample_poly``, whose filter removes
what would alias when going down, e.g. 64 -> 50 Hz); a stretch with jittery
timestamps is interpolated linearly on its timestamps (when its mean rate is
above 50 Hz, onto a steady grid at that rate, then polyphase down).  The common clock
starts at the later of the two channels' first samples and ends at the
earlier end; gaps become zeros in both channels, which the analyzer reads as
a sensor not worn, and are reported.

The clock is made in pieces (:func:`stream_analyzer_clock`), so a month of
samples, or a day-long gap, never has to be in memory at once; the input is
read in slices of at most :data:`ROWS` rows, each handed back
(:func:`pulsaro_tools.spool.release`) once read.  The pieces join to exactly
what one pass over the whole recording gives (:func:`to_analyzer_clock`
joins them): a stretch of at most :data:`ROWS` samples is filtered whole; a
longer one in overlapping pieces, each given the samples within the filter's
reach, the same filter phase, the same continuation beyond the stretch's ends
(SciPy's ``padtype="line"``: a line through the first and last samples) and
the stretch mean summed in NumPy's own order (pairwise for a PPG channel,
row by row for the accelerometer's three axes, as NumPy 1.21 and 2.x both do).
"""

import math
import warnings
from dataclasses import dataclass
from fractions import Fraction
from typing import Callable, Dict, Iterator, List, Optional, Tuple, Union

import numpy as np

from .checks import MAX_GAP, RATE_RANGE, check_duration, check_rate, check_span, check_timestamps
from .errors import RecordingError, RecordingWarning
from .recording import ANALYZER_RATE, Recording, Reference, Resampled
from .spool import release
from .units import to_mps2, units_warning

MAX_STEP = 1.0          # seconds: a longer step between timestamps is a gap
# Largest sample magnitude taken: far beyond any sensor, and far enough inside
# the double range that the analyzer's sums of squares cannot overflow.
MAX_VALUE = 1e100
REFERENCE_RANGE = (25.0, 250.0)   # bpm: where a reference's median must lie
JITTER = 0.25           # periods a timestamp may stray from a steady grid
MAX_DENOMINATOR = 100   # bound on the polyphase up/down factors
# Kaiser beta 6: passband ripple and stop-band leakage both near 1e-3 for
# the rates wrist devices use (25.6, 32, 64, 128 Hz).
FILTER_WINDOW = ("kaiser", 6.0)
ROWS = 1 << 20          # input rows read at a time; a stretch up to this long is filtered whole
_BEHIND = 4 << 20       # bytes before a slice read that are handed back with it
CHUNK_SECONDS = 3600    # seconds of the 50 Hz clock per piece by default

Chunk = Tuple[np.ndarray, np.ndarray]   # (PPG (k,) or (k, channels), accelerometer (k, 3)) at 50 Hz


@dataclass(frozen=True)
class AnalyzerClock:
    """What the analyzer's clock of a recording is, without its samples.

    The fields are those of :class:`~pulsaro_tools.recording.Resampled`
    but the arrays: ``samples`` ticks of 50 Hz from ``origin`` (seconds on the
    recording's own clock), ``channels`` PPG channels (``ppg_ndim`` 1 for a
    single channel given as shape (n,)), gaps and reference already on the
    new clock, the reader's and the resampler's remarks in ``notes``.

    Examples
    --------
    >>> clock = AnalyzerClock("a.csv", samples=125, channels=1)
    >>> clock.duration, clock.seconds
    (2.5, 2)
    """

    source: str
    samples: int
    channels: int
    ppg_ndim: int = 1
    reference: Optional[Reference] = None
    gaps: Tuple[Tuple[float, float], ...] = ()
    notes: Tuple[str, ...] = ()
    origin: float = 0.0
    acc_units: str = "m/s2"

    @property
    def duration(self) -> float:
        """Seconds on the clock: the number of samples over 50 Hz."""
        return self.samples / ANALYZER_RATE

    @property
    def seconds(self) -> int:
        """Complete one-second batches on the clock."""
        return self.samples // int(ANALYZER_RATE)

    @classmethod
    def of(cls, resampled: Resampled) -> "AnalyzerClock":
        """The clock of a recording already resampled whole."""
        return cls(resampled.source, len(resampled.ppg), 1 if resampled.ppg.ndim == 1 else resampled.ppg.shape[1],
                   resampled.ppg.ndim, resampled.reference, resampled.gaps, resampled.notes,
                   resampled.origin, resampled.acc_units)


def to_analyzer_clock(rec: Recording) -> Resampled:
    """``rec`` on one 50 Hz clock, accelerometer in m/s^2, gaps zeroed.

    Parameters
    ----------
    rec : Recording
        As a reader returns it: PPG of shape (n,) or (n, k) channels, the
        accelerometer (m, 3) in ``rec.acc_units``, each at its own rate (Hz) or
        timestamps (seconds).

    Returns
    -------
    Resampled
        Both channels at 50 Hz from the later of their starts; each PPG
        channel resampled on its own (the shape stays (n,) or (n, k)); the
        accelerometer in m/s^2; gaps of more than a second zeroed; the
        reader's and the resampler's remarks in ``notes`` (also issued as
        :class:`RecordingWarning`).  The pieces of
        :func:`stream_analyzer_clock`, joined.

    Raises
    ------
    RecordingError
        For a rate that is not a number of Hz within 1-10,000, timestamps
        that do not advance or jump by more than 24 hours, a recording
        longer than 31 days, samples that are not finite or exceed 1e100 in
        magnitude, channels that do not overlap or overlap for less than a
        second.

    Examples
    --------
    >>> still = np.tile([0.0, 0.0, 9.81], (64, 1))
    >>> rec = Recording("a.csv", np.ones((128, 2)), still, "m/s2", fs_ppg=64.0, fs_acc=32.0)
    >>> to_analyzer_clock(rec).ppg.shape
    (100, 2)
    """
    clock, chunks = stream_analyzer_clock(rec, _stacklevel=3)
    ppg_parts, acc_parts = [], []
    for ppg, acc in chunks:
        ppg_parts.append(ppg)
        acc_parts.append(acc)
    return Resampled(source=clock.source, ppg=np.concatenate(ppg_parts), acc=np.concatenate(acc_parts),
                     reference=clock.reference, gaps=clock.gaps, notes=clock.notes, origin=clock.origin,
                     acc_units=clock.acc_units)


def stream_analyzer_clock(rec: Recording, chunk_seconds: float = CHUNK_SECONDS, *,
                          _stacklevel: int = 2) -> Tuple[AnalyzerClock, Iterator[Chunk]]:
    """``rec`` on the analyzer's clock in pieces: what the clock is, then its samples.

    Every check of :func:`to_analyzer_clock` is made, and every remark
    issued (as :class:`RecordingWarning`), before this returns; the samples
    come from the iterator, ``chunk_seconds`` of the clock at a time, in order.

    Parameters
    ----------
    rec : Recording
        As a reader returns it (its arrays may be spooled memory maps).
    chunk_seconds : float
        Length of each piece; the last one is what remains.  Whole seconds
        keep the pieces to whole one-second batches.

    Returns
    -------
    clock : AnalyzerClock
        Length, channels, origin, gaps, reference and notes.
    chunks : iterator of (ndarray, ndarray)
        PPG pieces of shape (k,) or (k, channels) and accelerometer pieces of
        shape (k, 3) in m/s^2, which joined are :func:`to_analyzer_clock`'s.

    Raises
    ------
    RecordingError
        As :func:`to_analyzer_clock`, before anything is returned.

    Examples
    --------
    >>> still = np.tile([0.0, 0.0, 9.81], (320, 1))
    >>> rec = Recording("a.csv", np.ones(640), still, "m/s2", fs_ppg=64.0, fs_acc=32.0)
    >>> clock, chunks = stream_analyzer_clock(rec, chunk_seconds=4)
    >>> clock.samples, [len(ppg) for ppg, acc in chunks]
    (500, [200, 200, 100])
    """
    size = int(round(float(chunk_seconds) * ANALYZER_RATE))
    if size < 1:
        raise ValueError("chunk_seconds must be at least one tick (0.02 s), not %r" % (chunk_seconds,))
    plan = _Plan(rec)
    for note in plan.clock.notes:
        warnings.warn(note, RecordingWarning, stacklevel=_stacklevel)
    return plan.clock, plan.chunks(size)


class _Plan:
    """The checks, stretches, gaps and notes of a recording on the clock; its
    samples come from :meth:`chunks`."""

    def __init__(self, rec: Recording) -> None:
        source = rec.source
        notes: List[str] = list(rec.notes)
        acc = rec.acc           # shapes checked by Recording
        level_note = _units_note(acc, rec.acc_units, source)
        if level_note:
            notes.append(level_note)

        channels = 1 if rec.ppg.ndim == 1 else rec.ppg.shape[1]
        ppg = rec.ppg.reshape(len(rec.ppg), channels)
        ppg_stretches = _stretches(source, "PPG", _Rows(ppg, 0, len(ppg)), rec.fs_ppg, rec.ppg_times,
                                   rec.ppg_start)
        # Each channel on its own, so a channel comes out exactly as it would
        # from a one-channel file (the filter's 2-D path rounds differently).
        self._per_channel = [ppg_stretches] if channels == 1 else [
            [s.column(c) for s in ppg_stretches] for c in range(channels)]
        self._acc_stretches = acc_stretches = _stretches(
            source, "accelerometer", _Rows(acc, 0, len(acc), units=rec.acc_units), rec.fs_acc, rec.acc_times,
            rec.acc_start)

        self._origin = origin = max(ppg_stretches[0].start, acc_stretches[0].start)
        end = min(ppg_stretches[-1].end, acc_stretches[-1].end)
        if end <= origin:
            raise RecordingError(source, "PPG and accelerometer do not overlap in time")
        check_duration(source, end - origin)
        # A tenth of a tick of slack: timestamps rounded to the millisecond
        # put the end a hair before the last tick.
        self._n = n = int(math.floor((end - origin) * ANALYZER_RATE + 0.1))
        if n < ANALYZER_RATE:
            raise RecordingError(source, "too short: %.3g s of PPG and accelerometer together, "
                                 "at least one second needed" % ((end - origin),))

        last_tick = np.float64(origin) + np.float64(n - 1) / ANALYZER_RATE
        gaps = _merge_gaps(_gaps(ppg_stretches) + _gaps(acc_stretches), origin, float(last_tick))
        self._zeroed = []
        for gap_start, gap_end in gaps:
            self._zeroed.append((int(math.ceil(gap_start * ANALYZER_RATE - 1e-9)),
                                 int(math.ceil(gap_end * ANALYZER_RATE - 1e-9))))
            notes.append("%s: no samples from %.2f s to %.2f s (%.2f s); that stretch is zeros, "
                         "read as not worn" % (source, gap_start, gap_end, gap_end - gap_start))

        reference = None if rec.reference is None else rec.reference.on_clock(origin, n / ANALYZER_RATE)
        reference_note = _reference_warning(source, reference)
        if reference_note:
            notes.append(reference_note)
        self.clock = AnalyzerClock(source=source, samples=n, channels=channels, ppg_ndim=rec.ppg.ndim,
                                   reference=reference, gaps=tuple(gaps), notes=tuple(notes), origin=origin,
                                   acc_units=rec.acc_units)

    def chunks(self, size: int) -> Iterator[Chunk]:
        """The clock's samples, ``size`` ticks at a time."""
        origin, n = self._origin, self._n
        ppg_fills = [_Fill(stretches, origin, n, 1) for stretches in self._per_channel]
        acc_fill = _Fill(self._acc_stretches, origin, n, 3)
        for a in range(0, n, size):
            b = min(n, a + size)
            at = origin + np.arange(a, b) / ANALYZER_RATE
            ppg = np.column_stack([fill.take(a, b, at) for fill in ppg_fills])
            if self.clock.ppg_ndim == 1:
                ppg = ppg[:, 0]
            acc = acc_fill.take(a, b, at)
            for lo, hi in self._zeroed:
                lo, hi = max(lo, a), min(hi, b)
                if hi > lo:
                    ppg[lo - a:hi - a] = 0.0
                    acc[lo - a:hi - a] = 0.0
            yield ppg, acc


def _done(array: np.ndarray, lo: int, hi: int) -> None:
    """Hand rows ``lo:hi`` of a spooled array back once read, and the few
    megabytes before them: a read that overlaps the last one faults those
    back in (the system maps a file's pages in blocks of up to 2 MiB), and
    the reads here go forwards, so nothing needs them again."""
    row = max(1, array.strides[0] if array.ndim else array.itemsize)
    release(array, max(0, lo - (_BEHIND // row + 1)), hi)


class _Rows:
    """Rows ``lo:hi`` of a channel's samples, read as (k, width) float64
    copies: one column of several when ``column`` is set, in m/s^2 when
    ``units`` is; each slice read is handed back to a spooled array."""

    def __init__(self, array: np.ndarray, lo: int, hi: int, column: Optional[int] = None,
                 units: Optional[str] = None) -> None:
        self.array, self.lo, self.hi, self.col, self.units = array, lo, hi, column, units
        self.width = 1 if column is not None else array.shape[1]

    def __len__(self) -> int:
        return self.hi - self.lo

    def get(self, a: int, b: int) -> np.ndarray:
        block = self.array[self.lo + a:self.lo + b]
        if self.col is not None:
            block = block[:, [self.col]]
        out = to_mps2(block, self.units) if self.units is not None else np.array(block, dtype=np.float64)
        _done(self.array, self.lo + a, self.lo + b)
        return out

    def part(self, a: int, b: int) -> "_Rows":
        return _Rows(self.array, self.lo + a, self.lo + b, self.col, self.units)

    def column(self, c: int) -> "_Rows":
        return _Rows(self.array, self.lo, self.hi, c, self.units)


class _GridRows:
    """A jittery stretch put on a steady grid at ``rate`` from its first
    timestamp by linear interpolation, ``length`` samples, read by slices."""

    def __init__(self, times: np.ndarray, rows: "_Rows", rate: int, length: int) -> None:
        self.times, self.rows, self.rate, self.length = times, rows, rate, length
        self.width = rows.width

    def __len__(self) -> int:
        return self.length

    def get(self, a: int, b: int) -> np.ndarray:
        return _interp(self.times, self.rows, self.times[0] + np.arange(a, b) / self.rate)

    def column(self, c: int) -> "_GridRows":
        return _GridRows(self.times, self.rows.column(c), self.rate, self.length)


def _interp(times: np.ndarray, rows: "_Rows", at: np.ndarray) -> np.ndarray:
    """``np.interp`` of each column of ``rows`` (sampled at ``times``) at the
    increasing instants ``at``, reading only the samples around them (an
    interpolated value depends on its two neighbours alone)."""
    lo = max(0, int(np.searchsorted(times, at[0], side="right")) - 2)
    hi = min(len(times), int(np.searchsorted(times, at[-1], side="right")) + 2)
    values = rows.get(lo, hi)
    near = times[lo:hi]
    out = np.column_stack([np.interp(at, near, values[:, c]) for c in range(values.shape[1])])
    _done(times, lo, hi)
    return out


@dataclass(frozen=True)
class _Stretch:
    """Samples without a gap: ``values`` row ``j`` at ``start + j / fs`` when
    ``fs`` is set, at ``times[j]`` otherwise."""

    values: "_Values"
    start: float
    end: float                    # end of the last sample's period
    fs: Optional[float] = None
    times: Optional[np.ndarray] = None

    def column(self, c: int) -> "_Stretch":
        return _Stretch(self.values.column(c), self.start, self.end, fs=self.fs, times=self.times)


_Values = Union[_Rows, _GridRows]


def _reference_warning(source: str, reference: Optional[Reference]) -> Optional[str]:
    """A warning when the reference's median is not a heart rate (another
    column taken for it, say the PPG); it is scored all the same."""
    if reference is None:
        return None
    bpm = np.asarray(reference.bpm, dtype=np.float64)
    bpm = bpm[np.isfinite(bpm)]
    if bpm.size == 0:
        return None
    median = float(np.median(bpm))
    low, high = REFERENCE_RANGE
    if low <= median <= high:
        return None
    return ("%s: the reference's median %.4g bpm is no heart rate (%g-%g bpm); it is scored as it is, "
            "but check the reference column (--ref)" % (source, median, low, high))


def _units_note(acc: np.ndarray, units: str, source: str) -> Optional[str]:
    """:func:`units_warning` of the accelerometer, its resting level (the
    median magnitude of the non-zero rows) taken in slices when it is long."""
    if len(acc) <= ROWS:
        return units_warning(acc, units, source)

    def magnitudes() -> Iterator[np.ndarray]:
        for a, b in _slices(len(acc)):
            rows = np.asarray(acc[a:b], dtype=np.float64)
            magnitude = np.sqrt(np.einsum("ij,ij->i", rows, rows))
            _done(acc, a, b)
            yield magnitude[magnitude > 0.0]

    level = _median(magnitudes)
    # one row of that magnitude has that level again: sqrt(x * x) == x in IEEE arithmetic
    return units_warning(np.array([[0.0, 0.0, level]]), units, source)


def _slices(n: int, size: int = 0) -> Iterator[Tuple[int, int]]:
    size = size or ROWS
    for a in range(0, n, size):
        yield a, min(n, a + size)


def _median(chunks: Callable[[], Iterator[np.ndarray]]) -> float:
    """``np.median`` of the values the chunks hold together (NaN for none),
    without holding them together when there are many: the middle values
    are found by their bits (non-negative doubles order as their bits do)."""
    parts: List[np.ndarray] = []
    count = 0
    for values in chunks():
        count += len(values)
        if count <= ROWS:
            parts.append(values)
    if count <= ROWS:
        return float(np.median(np.concatenate(parts))) if count else float("nan")
    if count % 2:
        return _kth_smallest(chunks, count // 2)
    return (_kth_smallest(chunks, count // 2 - 1) + _kth_smallest(chunks, count // 2)) / 2


def _kth_smallest(chunks: Callable[[], Iterator[np.ndarray]], k: int) -> float:
    """The ``k``-th smallest (from 0) of non-negative doubles, sixteen bits a pass."""
    prefix = 0
    for shift in (48, 32, 16, 0):
        counts = np.zeros(1 << 16, dtype=np.int64)
        for values in chunks():
            bits = np.ascontiguousarray(values, dtype=np.float64).view(np.uint64)
            if shift < 48:
                bits = bits[(bits >> np.uint64(shift + 16)) == np.uint64(prefix)]
            digits = (bits >> np.uint64(shift)).astype(np.int64) & 0xFFFF
            counts += np.bincount(digits, minlength=1 << 16)
        below = np.cumsum(counts)
        digit = int(np.searchsorted(below, k, side="right"))
        if digit:
            k -= int(below[digit - 1])
        prefix = (prefix << 16) | digit
    return float(np.array([prefix], dtype=np.uint64).view(np.float64)[0])


def _check_finite(source: str, channel: str, rows: _Rows) -> None:
    """The first sample that is not finite, else the first beyond MAX_VALUE, refused."""
    huge_at = -1
    for a, b in _slices(len(rows)):
        values = rows.get(a, b)
        bad = np.flatnonzero(~np.isfinite(values).all(axis=1))
        if bad.size:
            raise RecordingError(source, "%s sample %d is not a finite number" % (channel, a + bad[0] + 1))
        if huge_at < 0:
            huge = np.flatnonzero((np.abs(values) > MAX_VALUE).any(axis=1))
            if huge.size:
                huge_at, largest = a + int(huge[0]), float(np.abs(values[huge[0]]).max())
    if huge_at >= 0:
        raise RecordingError(source, "%s sample %d is %.3g, beyond any sensor (at most %g)"
                             % (channel, huge_at + 1, largest, MAX_VALUE))


def _check_clock(source: str, times: np.ndarray) -> None:
    """:func:`check_timestamps` and :func:`check_span` of ``times``, in slices
    when they are long (each slice overlapping the last by one timestamp)."""
    if len(times) <= ROWS:
        check_timestamps(source, times)
        check_span(source, times)
        return
    for a, b in _slices(len(times)):   # every one finite first, as check_timestamps does
        bad = np.flatnonzero(~np.isfinite(times[a:b]))
        if bad.size:
            k = a + int(bad[0])
            check_timestamps(source, times[k:k + 1], first_row=k + 1)
        _done(times, a, b)
    widest, at = -math.inf, 0
    for a, b in _slices(len(times)):
        lo = max(0, a - 1)
        check_timestamps(source, times[lo:b], first_row=lo + 1)
        step = np.diff(times[lo:b])
        if len(step):
            k = int(np.argmax(step))
            if step[k] > widest:
                widest, at = float(step[k]), lo + k
        _done(times, lo, b)
    if widest > MAX_GAP:
        check_span(source, times[at:at + 2], first_row=at + 1)
    check_duration(source, float(times[-1] - times[0]), option="--time-unit s|ms|us|ns")


def _steps(times: np.ndarray, keep: Callable[[np.ndarray], np.ndarray]) -> Callable[[], Iterator[np.ndarray]]:
    """The steps between successive timestamps that ``keep`` keeps, slice by slice."""
    def chunks() -> Iterator[np.ndarray]:
        for a, b in _slices(len(times)):
            lo = max(0, a - 1)
            step = np.diff(times[lo:b])
            _done(times, lo, b)
            yield step[keep(step)]
    return chunks


def _stretches(source: str, channel: str, rows: _Rows, fs: Optional[float],
               times: Optional[np.ndarray], start: float) -> List[_Stretch]:
    """The channel cut at its gaps (a rate-given channel has none)."""
    if len(rows) == 0:
        raise RecordingError(source, "no %s samples" % channel)
    _check_finite(source, channel, rows)
    if times is None:
        fs = check_rate(source, channel, fs)
        start = _check_start(source, channel, start)
        return [_Stretch(rows, start, start + len(rows) / fs, fs=fs)]

    times = np.asarray(times, dtype=np.float64)
    if times.shape != (len(rows),):
        raise RecordingError(source, "%s has %d timestamps for %d samples"
                             % (channel, times.size, len(rows)))
    if len(times) == 1:
        check_timestamps(source, times)
        raise RecordingError(source, "a single %s sample cannot make one second" % channel)
    _check_clock(source, times)
    median_rate = 1.0 / _median(_steps(times, lambda step: np.ones(len(step), dtype=bool)))
    low, high = RATE_RANGE
    if not low <= median_rate <= high:
        raise RecordingError(source, "%s timestamps step by %.4g s (median), i.e. %.4g Hz; rates of "
                             "%g-%g Hz are taken (is the clock's unit right?)"
                             % (channel, 1.0 / median_rate, median_rate, low, high),
                             option="--time-unit s|ms|us|ns")
    cuts = [lo + 1 + np.flatnonzero(step > MAX_STEP) for lo, step in _indexed_steps(times)]
    bounds = np.concatenate([[0]] + cuts + [[len(times)]]).astype(np.int64)
    # A lone sample between two gaps has no period of its own: borrow the
    # channel's typical step.
    typical = _median(_steps(times, lambda step: step <= MAX_STEP))
    if math.isnan(typical):
        typical = MAX_STEP
    return [_timed_stretch(rows.part(lo, hi), times[lo:hi], typical)
            for lo, hi in zip(bounds[:-1].tolist(), bounds[1:].tolist())]


def _indexed_steps(times: np.ndarray) -> Iterator[Tuple[int, np.ndarray]]:
    for a, b in _slices(len(times)):
        lo = max(0, a - 1)
        step = np.diff(times[lo:b])
        _done(times, lo, b)
        yield lo, step


def _timed_stretch(rows: _Rows, times: np.ndarray, typical: float) -> _Stretch:
    """A stretch from timestamps: steady if they keep to a regular grid."""
    n = len(times)
    if n < 2:
        return _Stretch(rows, float(times[0]), float(times[0]) + typical, fs=1.0 / typical)
    period = (times[-1] - times[0]) / (n - 1)
    stray = 0.0
    for a, b in _slices(n):
        stray = max(stray, float(np.abs(times[a:b] - (times[0] + np.arange(a, b) * period)).max()))
        _done(times, a, b)
    if stray <= JITTER * period:
        return _Stretch(rows, float(times[0]), float(times[-1]) + period, fs=1.0 / period)
    rate = round(1.0 / period)
    if rate > ANALYZER_RATE:
        # Faster than the clock: interpolating straight onto 50 Hz would fold
        # what lies above 25 Hz into the band, so put the samples on a steady
        # grid at their own mean rate first and let the polyphase filter go down.
        length = int((times[-1] - times[0]) * rate) + 1
        last = times[0] + (length - 1) / rate
        return _Stretch(_GridRows(times, rows, rate, length), float(times[0]), float(last) + 1.0 / rate,
                        fs=float(rate))
    return _Stretch(rows, float(times[0]), float(times[-1]) + typical, times=times)


def _check_start(source: str, channel: str, start: float) -> float:
    """``start`` as a float, or a RecordingError when it is not a finite number."""
    try:
        value = float(start)
    except (TypeError, ValueError):
        raise RecordingError(source, "%s start time %r is not a finite number" % (channel, start)) from None
    if not math.isfinite(value):
        raise RecordingError(source, "%s start time %r is not a finite number" % (channel, start))
    return value


def polyphase_factors(fs: float) -> Tuple[int, int]:
    """Up and down factors whose ratio is 50 / ``fs`` (or close to it).

    Parameters
    ----------
    fs : float
        The channel's sampling rate in Hz (positive).

    Returns
    -------
    (int, int)
        ``(up, down)`` in lowest terms, ``down`` at most ``MAX_DENOMINATOR``,
        so that ``fs * up / down`` is the analyzer's 50 Hz.

    Examples
    --------
    >>> polyphase_factors(64.0), polyphase_factors(32.0), polyphase_factors(50.0), polyphase_factors(25.6)
    ((25, 32), (25, 16), (1, 1), (125, 64))
    """
    ratio = Fraction(ANALYZER_RATE / fs).limit_denominator(MAX_DENOMINATOR)
    if ratio == 0:
        ratio = Fraction(1, MAX_DENOMINATOR)
    return ratio.numerator, ratio.denominator


def _ticks_before(origin: float, n: int, value: float) -> int:
    """How many of the ``n`` clock ticks ``origin + i / 50`` lie before ``value``."""
    guess = math.ceil((value - origin) * ANALYZER_RATE) if math.isfinite(value) else (n if value > 0 else 0)
    i = int(min(max(guess, 0), n))
    while i > 0 and origin + (i - 1) / ANALYZER_RATE >= value:
        i -= 1
    while i < n and origin + i / ANALYZER_RATE < value:
        i += 1
    return i


class _Fill:
    """One channel's values at the clock's ticks, zeros where no stretch is,
    taken in increasing ranges of ticks."""

    def __init__(self, stretches: List[_Stretch], origin: float, n: int, width: int) -> None:
        self.width, self.origin = width, origin
        self.pending: List[Tuple[int, int, _Stretch]] = []
        for stretch in stretches:
            lo = _ticks_before(origin, n, stretch.start - 1e-9)
            hi = _ticks_before(origin, n, stretch.end - 1e-9)
            if hi > lo:
                self.pending.append((lo, hi, stretch))
        self.pending.reverse()          # the next stretch last, to pop
        self.readers: Dict[int, "_Reader"] = {}

    def take(self, a: int, b: int, at: np.ndarray) -> np.ndarray:
        out = np.zeros((b - a, self.width))
        while self.pending and self.pending[-1][1] <= a:
            self.pending.pop()              # before this range, done with
        for lo, hi, stretch in reversed(self.pending):
            if lo >= b:
                break
            l, h = max(lo, a), min(hi, b)
            key = id(stretch)
            if key not in self.readers:
                self.readers = {k: r for k, r in self.readers.items() if r.hi > a}
                self.readers[key] = _Reader(stretch, lo, hi, self.origin)
            out[l - a:h - a] = self.readers[key].read(at[l - a:h - a])
        return out


class _Reader:
    """Reads a stretch at clock ticks ``lo:hi``, in increasing ranges."""

    def __init__(self, stretch: _Stretch, lo: int, hi: int, origin: float) -> None:
        self.stretch, self.hi = stretch, hi
        if stretch.times is not None:
            return
        fs = float(stretch.fs)  # type: ignore[arg-type]
        self.dense = _Dense(stretch.values, fs)
        self.rate = fs * self.dense.up / self.dense.down
        # read sample for sample when every tick falls on a sample, else
        # interpolate between them -- decided over the whole stretch
        self.on_grid = True
        for a, b in _slices(hi - lo):
            at = origin + np.arange(lo + a, lo + b) / ANALYZER_RATE
            position = (at - stretch.start) * self.rate
            if not np.all(np.abs(position - np.rint(position)) < 1e-6):
                self.on_grid = False
                break

    def read(self, at: np.ndarray) -> np.ndarray:
        stretch = self.stretch
        if stretch.times is not None:
            assert isinstance(stretch.values, _Rows)
            return _interp(stretch.times, stretch.values, at)
        return self._polyphase_at(at)

    def _polyphase_at(self, at: np.ndarray) -> np.ndarray:
        """The stretch resampled polyphase to about 50 Hz and read at ``at``.

        When 50 Hz is not an exact rational multiple of the rate (a rate measured
        from timestamps, say 63.98 Hz), or the stretch starts between two clock
        ticks, the polyphase output is read by linear interpolation between its
        samples; otherwise it is taken sample for sample.
        """
        position = (at - self.stretch.start) * self.rate
        last = self.dense.length - 1
        if self.on_grid:
            index = np.clip(np.rint(position).astype(np.int64), 0, last)
            first = int(index[0])
            on_grid: np.ndarray = self.dense.get(first, int(index[-1]) + 1)[index - first]
            return on_grid
        below = np.clip(np.floor(position).astype(np.int64), 0, last)
        above = np.minimum(below + 1, last)
        frac = np.clip(position - below, 0.0, 1.0)[:, None]
        first = int(below[0])
        dense = self.dense.get(first, int(above[-1]) + 1)
        between: np.ndarray = dense[below - first] * (1.0 - frac) + dense[above - first] * frac
        return between


class _Dense:
    """A steady stretch resampled polyphase by ``up / down`` (to about 50 Hz),
    read by ranges of its output samples.

    The polyphase branches pass a constant with slightly different gains,
    which would put a ripple proportional to the level (a PPG baseline of
    thousands of counts, gravity) at up/down's repeat rate, e.g. 2 Hz for
    32 -> 50 Hz: the stretch is resampled around its mean.  padtype="line"
    continues each edge along its trend, so the filter does not pull the
    first and last samples toward zero.  A stretch of at most :data:`ROWS`
    samples goes through ``resample_poly`` whole; a longer one through
    ``upfirdn`` in pieces that reproduce it exactly (see the module notes).
    """

    def __init__(self, values: _Values, fs: float) -> None:
        self.values = values
        self.up, self.down = up, down = polyphase_factors(fs)
        n = len(values)
        self.whole: Optional[np.ndarray] = None
        if up == down:
            self.length = n
            return
        if n < 2:
            self.whole = np.repeat(values.get(0, n), max(1, up // down), axis=0)
            self.length = len(self.whole)
            return
        self.length = n * up // down + bool(n * up % down)
        if n <= ROWS:
            from scipy.signal import resample_poly   # SciPy's signal package takes a second to import

            rows = values.get(0, n)
            level = rows.mean(axis=0)
            self.whole = resample_poly(rows - level, up, down, axis=0, window=FILTER_WINDOW, padtype="line")
            self.whole += level
            return
        from scipy.signal import firwin

        self.level = _stretch_mean(values)
        first = values.get(0, 1)[0] - self.level
        self.last = values.get(n - 1, n)[0] - self.level
        self.first = first
        self.slope = (self.last - first) / (n - 1)
        # resample_poly's filter, padded so that its outputs fall on the samples' centres
        max_rate = max(up, down)
        half_len = 10 * max_rate
        h = firwin(2 * half_len + 1, 1.0 / max_rate, window=FILTER_WINDOW).astype(np.float64)
        h *= up
        pre_pad = down - half_len % down
        post_pad = 0
        self.skip = (half_len + pre_pad) // down
        while ((n - 1) * up + len(h) + pre_pad + post_pad - 1) // down + 1 < self.length + self.skip:
            post_pad += 1
        self.h = np.concatenate((np.zeros(pre_pad), h, np.zeros(post_pad)))
        self.taps = -(-len(self.h) // up)          # per phase

    def get(self, d0: int, d1: int) -> np.ndarray:
        """Output samples ``d0:d1``."""
        if self.whole is not None:
            return self.whole[d0:d1]
        if self.up == self.down:
            return self.values.get(d0, d1)
        from scipy.signal import upfirdn

        up, down = self.up, self.down
        y0, y1 = d0 + self.skip, d1 + self.skip         # on upfirdn's output
        need_lo = (y0 * down) // up - self.taps + 1
        need_hi = ((y1 - 1) * down) // up + 1
        start = (need_lo // down) * down                 # keeps the filter's phase
        y = upfirdn(self.h, self._continued(start, need_hi), up, down, axis=0)
        offset = (start // down) * up
        piece: np.ndarray = y[y0 - offset:y1 - offset]
        piece += self.level
        return piece

    def _continued(self, a: int, b: int) -> np.ndarray:
        """Samples ``a:b`` less the mean, continued beyond either end along
        the line through the first and the last (as upfirdn's mode "line")."""
        n = len(self.values)
        out = np.empty((b - a, self.values.width))
        lo, hi = max(a, 0), min(b, n)
        if hi > lo:
            out[lo - a:hi - a] = self.values.get(lo, hi) - self.level
        if a < 0:
            before = np.arange(a, min(0, b)).astype(np.float64)[:, None]
            out[:len(before)] = self.first + before * self.slope
        if b > n:
            after = (np.arange(max(a, n), b) - n + 1).astype(np.float64)[:, None]
            out[len(out) - len(after):] = self.last + after * self.slope
        return out


def _stretch_mean(values: _Values) -> np.ndarray:
    """``values.mean(axis=0)`` of the whole stretch, summed in slices in NumPy's
    order: pairwise for one column (a contiguous reduction), row by row for
    several (a reduction across rows)."""
    n = len(values)
    if values.width == 1:
        def pairwise(lo: int, hi: int) -> float:
            if hi - lo <= max(ROWS, 128):      # NumPy sums up to 128 in one block
                return float(np.add.reduce(values.get(lo, hi)[:, 0]))
            half = (hi - lo) // 2
            half -= half % 8
            return pairwise(lo, lo + half) + pairwise(lo + half, hi)

        return np.array([pairwise(0, n) / n])
    total: Optional[np.ndarray] = None
    for a, b in _slices(n):
        rows = values.get(a, b)
        total = np.add.reduce(rows if total is None else np.concatenate([total[None, :], rows]), axis=0)
    assert total is not None
    mean: np.ndarray = total / n
    return mean


def _gaps(stretches: List[_Stretch]) -> List[Tuple[float, float]]:
    """(from, to) seconds between successive stretches: from the end of the
    last sample's period before the gap to the first sample after it."""
    return [(a.end, b.start) for a, b in zip(stretches[:-1], stretches[1:])]


def _merge_gaps(gaps: List[Tuple[float, float]], origin: float,
                last_tick: float) -> List[Tuple[float, float]]:
    """Gaps of both channels on the new clock, overlaps merged, clipped to it."""
    clipped = []
    for lo, hi in sorted(gaps):
        lo, hi = max(lo, origin), min(hi, last_tick)
        if hi > lo:
            clipped.append([lo - origin, hi - origin])
    merged: List[List[float]] = []
    for lo, hi in clipped:
        if merged and lo <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], hi)
        else:
            merged.append([lo, hi])
    return [(float(lo), float(hi)) for lo, hi in merged]
