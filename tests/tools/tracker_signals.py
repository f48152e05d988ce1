"""Synthetic wrist recordings for the tracker's tests: a pulse wave whose rate
follows a given track, an accelerometer with gravity and arm swing, and the
swing leaking into the PPG (the motion artifact)."""

from typing import Optional, Tuple

import numpy as np

FS = 50.0
GRAVITY = 9.80665


def per_sample(track_bpm, seconds: int) -> np.ndarray:
    """A per-second rate track (scalar or sequence) as one value per sample."""
    track = np.broadcast_to(np.asarray(track_bpm, dtype=float), (seconds,))
    return np.repeat(track, int(FS))


def wave(rate_bpm: np.ndarray, harmonic: float = 0.4) -> np.ndarray:
    """A pulse-like wave (fundamental plus second harmonic) at a varying rate."""
    phase = 2.0 * np.pi * np.cumsum(rate_bpm / 60.0) / FS
    return np.sin(phase) + harmonic * np.sin(2.0 * phase + 0.8)


def recording(
    heart_bpm,
    seconds: int,
    cadence_spm=None,
    leak: float = 0.0,
    pulse: float = 1.0,
    noise: float = 0.05,
    seed: int = 0,
) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(ppg, acc in m/s^2, true rate per sample).

    ``cadence_spm``: the step rate (steps per minute) of the motion, or None
    at rest; the wrist swings at half of it and the impacts come at the step
    rate.  ``leak``: the artifact's amplitude in the PPG relative to a pulse
    of amplitude ``pulse``.
    """
    rng = np.random.default_rng(seed)
    rate = per_sample(heart_bpm, seconds)
    n = len(rate)
    ppg = 2000.0 + 40.0 * pulse * wave(rate) + 40.0 * noise * rng.standard_normal(n)
    acc = np.zeros((n, 3))
    acc[:, 2] = GRAVITY
    acc += 0.02 * rng.standard_normal((n, 3))
    if cadence_spm is not None:
        steps = per_sample(cadence_spm, seconds)
        phase = 2.0 * np.pi * np.cumsum(steps / 60.0) / FS
        swing = np.sin(phase / 2.0)
        impact = np.sin(phase + 0.3)
        acc[:, 0] += 6.0 * swing
        acc[:, 1] += 3.0 * impact
        acc[:, 2] += 4.0 * impact + 2.0 * swing
        ppg += 40.0 * leak * (impact + 0.5 * swing)
    return ppg, acc, rate


def batches(ppg: np.ndarray, acc: np.ndarray, size: int = 50):
    for start in range(0, len(ppg) - size + 1, size):
        yield ppg[start:start + size], acc[start:start + size]


def second_truth(rate: np.ndarray, window_s: int = 8) -> np.ndarray:
    """The mean true rate over the eight seconds ending at each second."""
    per_second = rate.reshape(-1, int(FS)).mean(axis=1)
    out = np.full(len(per_second), np.nan)
    for s in range(window_s - 1, len(per_second)):
        out[s] = per_second[s - window_s + 1:s + 1].mean()
    return out


def estimates(tracker, ppg: np.ndarray, acc: np.ndarray, size: int = 50) -> np.ndarray:
    out = []
    for p, a in batches(ppg, acc, size):
        bpm = tracker.update(p, a).bpm
        out.append(np.nan if bpm is None else bpm)
    return np.array(out)


def first_second_within(est: np.ndarray, truth: np.ndarray, start: int, tol: float) -> Optional[int]:
    """First second at or after ``start`` from which on the estimate stays
    within ``tol`` bpm of the truth."""
    good = np.abs(est - truth) <= tol
    for s in range(start, len(est)):
        if good[s:].all():
            return s
    return None
