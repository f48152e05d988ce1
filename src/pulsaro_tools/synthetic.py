"""Synthetic wrist recordings whose true heart rate is known.

A recording is a pulse wave at a slowly varying rate (its phase is the
running integral of the rate, so every beat interval is exact) riding on
baseline wander and respiration, with the accelerometer resting under
gravity.  On top come, as asked: motion stretches (the wrist swinging at a
cadence, which the accelerometer measures and which leaks into the PPG at the
cadence and its first harmonic, in phase with the accelerometer), off-wrist
stretches (PPG exactly 0.0, the device lying still), and pressure stretches
where the baseline rises past the converter's ceiling and the PPG clips.

Everything is drawn from ``numpy.random.default_rng(seed)``: one seed, one
recording.  Long recordings are built in chunks so that the temporaries stay
small; the returned arrays themselves take 48 bytes per sample.
"""

import math
from dataclasses import dataclass
from typing import Optional, Sequence, Tuple

import numpy as np
from scipy.signal import lfilter

from .atomic import atomic_path
from .units import STANDARD_GRAVITY

Span = Tuple[float, float]
Signals = Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]   # t, ppg, acc, true_hr

CHUNK = 30_000          # samples generated at a time (10 minutes at 50 Hz)
CSV_HEADER = "t,ppg,acc_x,acc_y,acc_z,ref_hr"


@dataclass(frozen=True)
class Motion:
    """A stretch of wrist movement.

    Parameters
    ----------
    start, end : float
        When it lasts, seconds from the recording's start.
    cadence : float, default 1.8
        Swing rate, Hz (1.8 Hz is 108 steps per minute).
    intensity : float, default 6.0
        Peak acceleration on the strongest axis, m/s².
    leak : float, default 0.6
        The PPG artifact's amplitude as a share of the pulse amplitude.
    effort : float, default 0.0
        Beats per minute the heart rate climbs toward while it lasts.

    Examples
    --------
    >>> walk = Motion(start=10.0, end=40.0, cadence=1.8, intensity=5.0, effort=20.0)
    >>> t, ppg, acc, true_hr = make_recording(seed=5, duration=60.0, hr_range=(65.0, 65.0), motions=[walk])
    >>> float(true_hr[0]), float(true_hr[2000]) > 75.0, float(acc[1000:2000].std(axis=0).sum()) > 5.0
    (65.0, True, True)
    """

    start: float
    end: float
    cadence: float = 1.8
    intensity: float = 6.0
    leak: float = 0.6
    effort: float = 0.0


def make_recording(seed: int, duration: float, *, fs: float = 50.0,
                   hr_range: Tuple[float, float] = (60.0, 90.0), hr_period: float = 180.0,
                   motions: Sequence[Motion] = (), off_wrist: Sequence[Span] = (),
                   pressure: Sequence[Span] = (), ceiling: float = 4095.0,
                   baseline: float = 2000.0, pulse_amplitude: float = 150.0,
                   wander: float = 60.0, respiration_rate: float = 0.25,
                   respiration_depth: float = 0.15, noise: float = 1.5,
                   hr_response: float = 30.0) -> Signals:
    """A synthetic recording whose true heart rate is known at every sample.

    The rate wanders smoothly inside ``hr_range`` on a time scale of
    ``hr_period`` seconds and climbs by each motion's ``effort`` with a time
    constant of ``hr_response`` seconds.

    Parameters
    ----------
    seed : int
        Seed of ``numpy.random.default_rng``: one seed, one recording.
    duration : float
        Length, seconds.
    fs : float, default 50.0
        Sampling rate of both channels, Hz.
    hr_range : (float, float), default (60.0, 90.0)
        Lowest and highest resting rate, bpm (within 20 to 250).
    hr_period : float, default 180.0
        Time scale of the rate's wander, seconds.
    motions : sequence of Motion
        Stretches of movement.
    off_wrist : sequence of (float, float)
        Stretches (start, end seconds) off the wrist: PPG exactly 0.0.
    pressure : sequence of (float, float)
        Stretches where the baseline rises past ``ceiling`` and the PPG clips.
    ceiling : float, default 4095.0
        The converter's largest count.
    baseline, pulse_amplitude, wander : float
        PPG level, pulse height and baseline wander, converter counts.
    respiration_rate, respiration_depth : float, default 0.25, 0.15
        Breathing rate, Hz, and its modulation of the pulse amplitude (a
        share of it).
    noise : float, default 1.5
        Standard deviation of the PPG's white noise, counts.
    hr_response : float, default 30.0
        Time constant of the rate's response to effort, seconds.

    Returns
    -------
    t : numpy.ndarray
        Sample times, seconds, shape (n,).
    ppg : numpy.ndarray
        PPG in converter counts (0 to ``ceiling``), shape (n,).
    acc : numpy.ndarray
        Accelerometer rows in m/s² (gravity on z), shape (n, 3).
    true_hr : numpy.ndarray
        The true heart rate at every sample, bpm, shape (n,).

    Raises
    ------
    ValueError
        When ``duration`` or ``fs`` is not positive, or ``hr_range`` is not
        increasing within 20 to 250 bpm.

    Examples
    --------
    >>> t, ppg, acc, true_hr = make_recording(seed=3, duration=60.0, hr_range=(70.0, 70.0))
    >>> t.shape, ppg.shape, acc.shape, float(true_hr.min()), float(true_hr.max())
    ((3000,), (3000,), (3000, 3), 70.0, 70.0)
    >>> t, ppg, acc, _ = make_recording(seed=3, duration=60.0, off_wrist=[(10.0, 20.0)])
    >>> bool((ppg[(t >= 10.0) & (t < 20.0)] == 0.0).all())
    True
    """
    if not (duration > 0 and fs > 0):
        raise ValueError("duration and fs must be positive")
    lo, hi = hr_range
    if not (20.0 <= lo <= hi <= 250.0):
        raise ValueError("hr_range must be increasing and within 20 .. 250 bpm")
    rng = np.random.default_rng(seed)
    n = int(round(duration * fs))
    t = np.arange(n) / fs

    true_hr = _heart_rate(rng, t, fs, lo, hi, hr_period, motions, hr_response)
    # Cardiac phase in beats: the running sum of the rate in beats per sample.
    phase = np.cumsum(true_hr / (60.0 * fs))

    ppg = np.empty(n)
    acc = np.empty((n, 3))
    wander_phases = rng.uniform(0.0, 2.0 * math.pi, 3)
    resp_phase = rng.uniform(0.0, 2.0 * math.pi)
    motion_params = [(m, rng.uniform(0.0, 2.0 * math.pi, 3), rng.uniform(0.6, 1.0, 3),
                      rng.uniform(0.0, 2.0 * math.pi)) for m in motions]
    for lo_i in range(0, n, CHUNK):
        hi_i = min(n, lo_i + CHUNK)
        tc = t[lo_i:hi_i]
        m = hi_i - lo_i
        breath = np.sin(2.0 * math.pi * respiration_rate * tc + resp_phase)
        level = (baseline
                 + wander * np.sin(2.0 * math.pi * 0.013 * tc + wander_phases[0])
                 + 0.5 * wander * np.sin(2.0 * math.pi * 0.031 * tc + wander_phases[1])
                 + 0.3 * wander * breath)
        beat = _pulse_shape(phase[lo_i:hi_i] % 1.0)
        chunk_ppg = level + pulse_amplitude * (1.0 + respiration_depth * breath) * beat
        chunk_ppg += rng.normal(0.0, noise, m)

        chunk_acc = rng.normal(0.0, 0.03, (m, 3))
        chunk_acc[:, 2] += STANDARD_GRAVITY
        for motion, axis_phase, axis_gain, harmonic_phase in motion_params:
            envelope = _envelope(tc, motion.start, motion.end)
            if not envelope.any():
                continue
            swing = 2.0 * math.pi * motion.cadence * tc
            harmonic = 0.4 * np.sin(2.0 * swing + harmonic_phase)
            for axis in range(3):
                wave = np.sin(swing + axis_phase[axis]) + harmonic
                chunk_acc[:, axis] += motion.intensity * axis_gain[axis] * envelope * wave
            # The PPG artifact follows the first axis, cadence and harmonic.
            artifact = np.sin(swing + axis_phase[0]) + 1.25 * harmonic
            chunk_ppg += motion.leak * pulse_amplitude * envelope * artifact
            chunk_acc += envelope[:, None] * rng.normal(0.0, 0.1 * motion.intensity, (m, 3))

        for start, end in pressure:
            # Pressing the sensor lifts the baseline to half a pulse below
            # the ceiling, so the upper half of every beat clips.
            push = _envelope(tc, start, end) * (ceiling - baseline - 0.5 * pulse_amplitude)
            chunk_ppg += push
        np.clip(chunk_ppg, 0.0, ceiling, out=chunk_ppg)
        for start, end in off_wrist:
            off = (tc >= start) & (tc < end)
            chunk_ppg[off] = 0.0
            chunk_acc[off] = rng.normal(0.0, 0.02, (int(off.sum()), 3)) + (0.0, 0.0, STANDARD_GRAVITY)
        ppg[lo_i:hi_i] = chunk_ppg
        acc[lo_i:hi_i] = chunk_acc
    return t, ppg, acc, true_hr


def _heart_rate(rng: np.random.Generator, t: np.ndarray, fs: float, lo: float, hi: float,
                period: float, motions: Sequence[Motion], response: float) -> np.ndarray:
    """A smooth rate inside [lo, hi], plus each motion's effort (lagged)."""
    drift = np.zeros(len(t))
    weights = (1.0, 0.5, 0.25)
    for k, weight in enumerate(weights):
        f = 1.0 / (period * (1.0 + 0.7 * k)) * rng.uniform(0.8, 1.25)
        drift += weight * np.sin(2.0 * math.pi * f * t + rng.uniform(0.0, 2.0 * math.pi))
    drift /= sum(weights)
    rate = lo + (hi - lo) * 0.5 * (1.0 + drift)
    if any(m.effort for m in motions):
        target = np.zeros(len(t))
        for m in motions:
            target[(t >= m.start) & (t < m.end)] += m.effort
        alpha = 1.0 - math.exp(-1.0 / (response * fs))
        rate += lfilter([alpha], [1.0, alpha - 1.0], target)
    return np.clip(rate, 30.0, 230.0)


def _pulse_shape(phase: np.ndarray) -> np.ndarray:
    """One beat over the cardiac phase in [0, 1): a sharp systolic wave and a
    small, broad diastolic (reflected) wave."""
    systolic = np.exp(-0.5 * ((phase - 0.18) / 0.07) ** 2)
    diastolic = 0.12 * np.exp(-0.5 * ((phase - 0.50) / 0.10) ** 2)
    beat: np.ndarray = systolic + diastolic
    return beat


def _envelope(t: np.ndarray, start: float, end: float, ramp: float = 1.0) -> np.ndarray:
    """1 inside [start, end), ramping up and down over ``ramp`` seconds."""
    rise = np.clip((t - start) / ramp, 0.0, 1.0)
    fall = np.clip((end - t) / ramp, 0.0, 1.0)
    envelope: np.ndarray = np.minimum(rise, fall)
    return envelope


# ---------------------------------------------------------------- presets

EXAMPLE_SEED = 20240611
EXAMPLE_OFF_WRIST = (100.0, 120.0)
EXAMPLE_MOTION = (200.0, 230.0)


def example_recording(seed: int = EXAMPLE_SEED) -> Signals:
    """The committed example recording (``examples/data/recording.csv``).

    Five minutes at 50 Hz: rest at 72 to 80 bpm, off the wrist from 100 to
    120 s, moving from 200 to 230 s (walking, then harder from 215 s).

    Parameters
    ----------
    seed : int, optional
        The committed recording's seed by default.

    Returns
    -------
    (t, ppg, acc, true_hr)
        As :func:`make_recording` returns them.

    Examples
    --------
    >>> t, ppg, acc, true_hr = example_recording()
    >>> len(t) / 50.0, float(ppg[5500]), 72.0 <= float(true_hr.min()) <= float(true_hr.max()) <= 92.0
    (300.0, 0.0, True)
    """
    start, end = EXAMPLE_MOTION
    half = (start + end) / 2.0
    return make_recording(seed, 300.0, hr_range=(72.0, 80.0), hr_period=300.0,
                          off_wrist=(EXAMPLE_OFF_WRIST,),
                          motions=(Motion(start, half, cadence=1.6, intensity=5.0, leak=0.4, effort=6.0),
                                   Motion(half, end, cadence=2.4, intensity=9.0, leak=0.8, effort=12.0)))


def motion_recording(seed: int, duration: float = 600.0) -> Signals:
    """A tracker's test: rest, then walking and running stretches at
    cadences that cross the heart rate, with the rate climbing under effort.

    The seed also draws the cadences and the resting rate, so different seeds
    give different crossings.

    Parameters
    ----------
    seed : int
        Draws the recording; the benchmarks use seeds 1 to 5.
    duration : float, default 600.0
        Length, seconds.

    Returns
    -------
    (t, ppg, acc, true_hr)
        As :func:`make_recording` returns them, at 50 Hz.

    Examples
    --------
    >>> t, ppg, acc, true_hr = motion_recording(seed=1)
    >>> len(t) / 50.0, bool(float(true_hr.max()) - float(true_hr.min()) > 10.0)
    (600.0, True)
    """
    rng = np.random.default_rng([seed, 1])
    rest = rng.uniform(55.0, 75.0)
    motions = []
    at = 60.0
    while at + 90.0 < duration:
        length = rng.uniform(60.0, 150.0)
        running = rng.random() < 0.5
        cadence = rng.uniform(2.4, 3.0) if running else rng.uniform(1.5, 2.0)
        motions.append(Motion(at, min(at + length, duration - 20.0), cadence=cadence,
                              intensity=rng.uniform(8.0, 14.0) if running else rng.uniform(4.0, 7.0),
                              leak=rng.uniform(0.5, 1.2), effort=rng.uniform(50.0, 80.0) if running
                              else rng.uniform(15.0, 30.0)))
        at += length + rng.uniform(40.0, 90.0)
    return make_recording(seed, duration, hr_range=(rest, rest + 10.0), motions=motions)


def day_long(seed: int, duration: float = 86400.0) -> Signals:
    """A day at 50 Hz (4.32 million samples): a night at a low rate, days of
    sitting with walks, one run, the watch off for a shower, a few moments
    pressed against something.

    Parameters
    ----------
    seed : int
        Draws the recording.
    duration : float, default 86400.0
        Length, seconds.

    Returns
    -------
    (t, ppg, acc, true_hr)
        As :func:`make_recording` returns them (about 200 MB of arrays).

    Examples
    --------
    >>> t, ppg, acc, true_hr = day_long(seed=1, duration=3600.0)   # the first, still hour
    >>> len(t), float(acc.std(axis=0).sum()) < 0.2
    (180000, True)
    """
    rng = np.random.default_rng([seed, 2])
    motions = []
    off = []
    pressure = []
    at = 8 * 3600.0                                  # the night is still
    while at < duration - 3600.0:
        at += rng.uniform(600.0, 3600.0)
        if rng.random() < 0.1:
            length = rng.uniform(900.0, 2400.0)
            motions.append(Motion(at, at + length, cadence=rng.uniform(2.5, 2.9), intensity=11.0,
                                  leak=1.0, effort=rng.uniform(70.0, 95.0)))
        else:
            length = rng.uniform(120.0, 900.0)
            motions.append(Motion(at, at + length, cadence=rng.uniform(1.5, 2.0), intensity=5.0,
                                  leak=0.5, effort=20.0))
        at += length
        if rng.random() < 0.15:
            pressure.append((at + 30.0, at + 30.0 + rng.uniform(5.0, 40.0)))
    shower = rng.uniform(9 * 3600.0, 20 * 3600.0)
    off.append((shower, shower + 900.0))
    return make_recording(seed, duration, hr_range=(52.0, 80.0), hr_period=3600.0,
                          motions=motions, off_wrist=off, pressure=pressure)


# ---------------------------------------------------------------- writing

def write_csv(path: str, t: np.ndarray, ppg: np.ndarray, acc: np.ndarray,
              true_hr: Optional[np.ndarray] = None) -> None:
    """Write a recording in the CSV layout the readers take by default.

    Columns ``t,ppg,acc_x,acc_y,acc_z`` and, with a true rate, ``ref_hr``;
    the file is written whole or not at all.

    Parameters
    ----------
    path : str
        The CSV file to (over)write.
    t : numpy.ndarray
        Sample times, seconds (written to the millisecond).
    ppg : numpy.ndarray
        PPG samples.
    acc : numpy.ndarray
        Accelerometer rows (n, 3), m/s².
    true_hr : numpy.ndarray, optional
        The true rate per sample, bpm.

    Raises
    ------
    OSError
        When the file cannot be written; it is then unchanged.

    Examples
    --------
    >>> import tempfile
    >>> from pathlib import Path
    >>> path = Path(tempfile.mkdtemp()) / "rest.csv"
    >>> write_csv(str(path), *make_recording(seed=1, duration=2.0))
    >>> lines = path.read_text().splitlines()
    >>> lines[0], len(lines)
    ('t,ppg,acc_x,acc_y,acc_z,ref_hr', 101)
    """
    columns = [t, ppg, acc[:, 0], acc[:, 1], acc[:, 2]]
    header = CSV_HEADER if true_hr is not None else CSV_HEADER.rsplit(",", 1)[0]
    fmt = "%.3f,%.4f,%.4f,%.4f,%.4f"
    if true_hr is not None:
        columns.append(true_hr)
        fmt += ",%.2f"
    table = np.column_stack(columns)
    with atomic_path(path) as temporary:
        with open(temporary, "w", newline="\n") as out:
            out.write(header + "\n")
            for lo in range(0, len(table), CHUNK * 10):
                np.savetxt(out, table[lo:lo + CHUNK * 10], fmt=fmt)
