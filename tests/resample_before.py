"""The resampler as it was before it streamed, kept as the oracle that the
streamed clock must match bit for bit (one whole-recording pass per channel)."""

import math
import warnings
from dataclasses import dataclass
from fractions import Fraction
from typing import List, Optional, Tuple

import numpy as np

from pulsaro_tools.checks import RATE_RANGE, check_duration, check_rate, check_span, check_timestamps
from pulsaro_tools.errors import RecordingError, RecordingWarning
from pulsaro_tools.recording import ANALYZER_RATE, Recording, Reference, Resampled
from pulsaro_tools.resample import FILTER_WINDOW, JITTER, MAX_STEP, MAX_VALUE, _check_start, _gaps, _merge_gaps, _reference_warning, polyphase_factors
from pulsaro_tools.units import to_mps2, units_warning



@dataclass(frozen=True)
class _Stretch:
    """Samples without a gap: ``values[j]`` at ``start + j / fs`` when ``fs``
    is set, at ``times[j]`` otherwise."""

    values: np.ndarray            # (n, k)
    start: float
    end: float                    # end of the last sample's period
    fs: Optional[float] = None
    times: Optional[np.ndarray] = None


def to_analyzer_clock(rec: Recording) -> Resampled:
    """``rec`` on the 50 Hz clock in one pass over the whole recording."""
    source = rec.source
    notes: List[str] = list(rec.notes)
    acc = rec.acc           # shapes checked by Recording
    level_note = units_warning(acc, rec.acc_units, source)
    if level_note:
        notes.append(level_note)

    channels = 1 if rec.ppg.ndim == 1 else rec.ppg.shape[1]
    ppg = rec.ppg.reshape(len(rec.ppg), channels)
    ppg_stretches = _stretches(source, "PPG", ppg, rec.fs_ppg, rec.ppg_times, rec.ppg_start)
    # Each channel on its own, so a channel comes out exactly as it would
    # from a one-channel file (the filter's 2-D path rounds differently).
    per_channel = [ppg_stretches] if channels == 1 else [
        [_Stretch(s.values[:, [c]], s.start, s.end, fs=s.fs, times=s.times) for s in ppg_stretches]
        for c in range(channels)]
    acc_stretches = _stretches(source, "accelerometer", to_mps2(acc, rec.acc_units),
                               rec.fs_acc, rec.acc_times, rec.acc_start)

    origin = max(ppg_stretches[0].start, acc_stretches[0].start)
    end = min(ppg_stretches[-1].end, acc_stretches[-1].end)
    if end <= origin:
        raise RecordingError(source, "PPG and accelerometer do not overlap in time")
    check_duration(source, end - origin)
    # A tenth of a tick of slack: timestamps rounded to the millisecond
    # put the end a hair before the last tick.
    n = int(math.floor((end - origin) * ANALYZER_RATE + 0.1))
    if n < ANALYZER_RATE:
        raise RecordingError(source, "too short: %.3g s of PPG and accelerometer together, "
                             "at least one second needed" % ((end - origin),))
    clock = origin + np.arange(n) / ANALYZER_RATE

    ppg_out = np.column_stack([_fill(stretches, clock, 1) for stretches in per_channel])
    if rec.ppg.ndim == 1:
        ppg_out = ppg_out[:, 0]
    acc_out = _fill(acc_stretches, clock, 3)

    gaps = _merge_gaps(_gaps(ppg_stretches) + _gaps(acc_stretches), origin, clock[-1])
    for gap_start, gap_end in gaps:
        inside = slice(int(math.ceil(gap_start * ANALYZER_RATE - 1e-9)),
                       int(math.ceil(gap_end * ANALYZER_RATE - 1e-9)))
        ppg_out[inside] = 0.0
        acc_out[inside] = 0.0
        notes.append("%s: no samples from %.2f s to %.2f s (%.2f s); that stretch is zeros, "
                     "read as not worn" % (source, gap_start, gap_end, gap_end - gap_start))

    reference = None if rec.reference is None else rec.reference.on_clock(origin, n / ANALYZER_RATE)
    reference_note = _reference_warning(source, reference)
    if reference_note:
        notes.append(reference_note)
    for note in notes:
        warnings.warn(note, RecordingWarning, stacklevel=2)
    return Resampled(source=source, ppg=ppg_out, acc=acc_out, reference=reference,
                     gaps=tuple(gaps), notes=tuple(notes), origin=origin, acc_units=rec.acc_units)


def _stretches(source: str, channel: str, values: np.ndarray, fs: Optional[float],
               times: Optional[np.ndarray], start: float) -> List[_Stretch]:
    """The channel cut at its gaps (a rate-given channel has none)."""
    if len(values) == 0:
        raise RecordingError(source, "no %s samples" % channel)
    bad = np.flatnonzero(~np.isfinite(values).all(axis=1))
    if bad.size:
        raise RecordingError(source, "%s sample %d is not a finite number" % (channel, bad[0] + 1))
    huge = np.flatnonzero((np.abs(values) > MAX_VALUE).any(axis=1))
    if huge.size:
        raise RecordingError(source, "%s sample %d is %.3g, beyond any sensor (at most %g)"
                             % (channel, huge[0] + 1, np.abs(values[huge[0]]).max(), MAX_VALUE))
    if times is None:
        fs = check_rate(source, channel, fs)
        start = _check_start(source, channel, start)
        return [_Stretch(values, start, start + len(values) / fs, fs=fs)]

    times = np.asarray(times, dtype=np.float64)
    if times.shape != (len(values),):
        raise RecordingError(source, "%s has %d timestamps for %d samples"
                             % (channel, times.size, len(values)))
    check_timestamps(source, times)
    if len(times) == 1:
        raise RecordingError(source, "a single %s sample cannot make one second" % channel)
    check_span(source, times)
    step = np.diff(times)
    median_rate = 1.0 / float(np.median(step))
    low, high = RATE_RANGE
    if not low <= median_rate <= high:
        raise RecordingError(source, "%s timestamps step by %.4g s (median), i.e. %.4g Hz; rates of "
                             "%g-%g Hz are taken (is the clock's unit right?)"
                             % (channel, 1.0 / median_rate, median_rate, low, high),
                             option="--time-unit s|ms|us|ns")
    cuts = np.flatnonzero(step > MAX_STEP) + 1
    bounds = np.concatenate(([0], cuts, [len(times)]))
    # A lone sample between two gaps has no period of its own: borrow the
    # channel's typical step.
    typical = float(np.median(step[step <= MAX_STEP])) if np.any(step <= MAX_STEP) else MAX_STEP
    out = []
    for lo, hi in zip(bounds[:-1], bounds[1:]):
        out.append(_timed_stretch(values[lo:hi], times[lo:hi], typical))
    return out


def _timed_stretch(values: np.ndarray, times: np.ndarray, typical: float) -> _Stretch:
    """A stretch from timestamps: steady if they keep to a regular grid."""
    n = len(times)
    if n < 2:
        return _Stretch(values, float(times[0]), float(times[0]) + typical, fs=1.0 / typical)
    period = (times[-1] - times[0]) / (n - 1)
    stray = np.abs(times - (times[0] + np.arange(n) * period)).max()
    if stray <= JITTER * period:
        return _Stretch(values, float(times[0]), float(times[-1]) + period, fs=1.0 / period)
    rate = round(1.0 / period)
    if rate > ANALYZER_RATE:
        # Faster than the clock: interpolating straight onto 50 Hz would fold
        # what lies above 25 Hz into the band, so put the samples on a steady
        # grid at their own mean rate first and let the polyphase filter go down.
        grid = times[0] + np.arange(int((times[-1] - times[0]) * rate) + 1) / rate
        steady = np.column_stack([np.interp(grid, times, values[:, c]) for c in range(values.shape[1])])
        return _Stretch(steady, float(times[0]), float(grid[-1]) + 1.0 / rate, fs=float(rate))
    return _Stretch(values, float(times[0]), float(times[-1]) + typical, times=times)


def _fill(stretches: List[_Stretch], clock: np.ndarray, width: int) -> np.ndarray:
    """The channel's values at the clock's instants; zeros where no stretch is."""
    out = np.zeros((len(clock), width))
    for stretch in stretches:
        lo = int(np.searchsorted(clock, stretch.start - 1e-9, side="left"))
        hi = int(np.searchsorted(clock, stretch.end - 1e-9, side="left"))
        if hi <= lo:
            continue
        at = clock[lo:hi]
        if stretch.times is not None:
            for c in range(width):
                out[lo:hi, c] = np.interp(at, stretch.times, stretch.values[:, c])
        else:
            out[lo:hi] = _polyphase_at(stretch, at)
    return out


def _polyphase_at(stretch: _Stretch, at: np.ndarray) -> np.ndarray:
    """A steady stretch resampled polyphase to about 50 Hz and read at ``at``.

    When 50 Hz is not an exact rational multiple of the rate (a rate measured
    from timestamps, say 63.98 Hz), or the stretch starts between two clock
    ticks, the polyphase output is read by linear interpolation between its
    samples; otherwise it is taken sample for sample.
    """
    fs = float(stretch.fs)  # type: ignore[arg-type]
    up, down = polyphase_factors(fs)
    values = stretch.values
    if up == down:
        dense = values
    elif len(values) < 2:
        dense = np.repeat(values, max(1, up // down), axis=0)
    else:
        # The polyphase branches pass a constant with slightly different
        # gains, which would put a ripple proportional to the level (a PPG
        # baseline of thousands of counts, gravity) at up/down's repeat
        # rate, e.g. 2 Hz for 32 -> 50 Hz: resample around the mean instead.
        # padtype="line" continues each edge along its trend, so the filter
        # does not pull the first and last samples toward zero.
        from scipy.signal import resample_poly   # SciPy's signal package takes a second to import

        level = values.mean(axis=0)
        dense = resample_poly(values - level, up, down, axis=0, window=FILTER_WINDOW, padtype="line")
        dense += level
    rate = fs * up / down
    position = (at - stretch.start) * rate
    whole = np.rint(position)
    last = len(dense) - 1
    if np.all(np.abs(position - whole) < 1e-6):
        on_grid: np.ndarray = dense[np.clip(whole.astype(np.int64), 0, last)]
        return on_grid
    below = np.clip(np.floor(position).astype(np.int64), 0, last)
    above = np.minimum(below + 1, last)
    frac = np.clip(position - below, 0.0, 1.0)[:, None]
    between: np.ndarray = dense[below] * (1.0 - frac) + dense[above] * frac
    return between


