"""The beats as evidence beside the spectrum: where the beats are scattered
the spectrum leads, and the native core keeps to the reference where the
beats speak."""

import numpy as np
import pytest

from pulsaro_tools import _tracker_core
from pulsaro_tools.tracker import track_recording
from pulsaro_tools.tracker_reference import ReferenceCore
from tracker_signals import FS, GRAVITY

SECONDS = 120


def beats_wave(rate_bpm: float, seconds: int, rise: float = 0.1) -> np.ndarray:
    """A pulse that rises in ``rise`` of its beat and falls slowly, peak 1."""
    phase = (np.arange(int(seconds * FS)) * rate_bpm / 60.0 / FS) % 1.0
    return np.where(phase < rise, phase / rise, np.exp(-(phase - rise) * 4.0))


def walking(cadence_spm: float, seconds: int, seed: int) -> np.ndarray:
    """The wrist at the step rate only (nothing at twice it), in m/s^2."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * FS)) / FS
    acc = 0.02 * rng.standard_normal((len(t), 3))
    acc[:, 2] += GRAVITY
    acc[:, 0] += 3.0 * np.sin(2.0 * np.pi * cadence_spm / 60.0 * t)
    return acc


def hidden_pulse(seed: int = 0):
    """A clean pulse at 100 bpm under a stronger line at 170 (twice the step
    rate of 85), which the accelerometer does not carry."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(SECONDS * FS)) / FS
    line = 0.6 * np.sin(2.0 * np.pi * 170.0 / 60.0 * t)
    ppg = 2000.0 + 40.0 * (beats_wave(100.0, SECONDS) + line + 0.02 * rng.standard_normal(len(t)))
    return ppg, walking(85.0, SECONDS, seed)


def step_locked(seed: int = 0):
    """A wrist whose PPG beats with the step: a sharp artefact at the step
    rate of 85 (the beats a detector finds) and a line at twice it, stronger
    than the pulse at 100 (a smooth wave with no beat of its own to find);
    the accelerometer carries the step rate only."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(SECONDS * FS)) / FS
    artefact = beats_wave(85.0, SECONDS, rise=0.05) + 0.15 * np.sin(2.0 * np.pi * 170.0 / 60.0 * t)
    pulse = 0.3 * np.sin(2.0 * np.pi * 100.0 / 60.0 * t)
    ppg = 2000.0 + 40.0 * (artefact + pulse + 0.02 * rng.standard_normal(len(t)))
    return ppg, walking(85.0, SECONDS, seed)


@pytest.mark.parametrize("offline", [False, True], ids=["causal", "offline"])
def test_overtones_of_a_step_locked_ppg_are_motion(offline):
    ppg, acc = step_locked()
    bpm, _ = track_recording(ppg, acc, offline=offline)
    settled = bpm[40:]
    assert np.median(np.abs(settled - 100.0)) < 3.0
    assert np.mean(np.abs(settled - 170.0) < 5.0) < 0.05


def scattered_beats(seed: int = 0):
    """A clean pulse line at 120 bpm under strong motion, with sharp bumps at
    random moments (about two a second) that a beat detector takes for beats."""
    rng = np.random.default_rng(seed)
    n = int(SECONDS * FS)
    t = np.arange(n) / FS
    ppg = 40.0 * np.sin(2.0 * np.pi * 2.0 * t) + 0.8 * rng.standard_normal(n)
    bump = 60.0 * np.exp(-0.5 * (np.arange(-10, 11) / 2.0) ** 2)
    for at in rng.choice(n - 30, size=2 * SECONDS, replace=False):
        ppg[at:at + 21] += bump
    return 2000.0 + ppg, walking(70.0, SECONDS, seed)


@pytest.mark.parametrize("offline", [False, True], ids=["causal", "offline"])
def test_the_spectrum_leads_over_scattered_beats(offline):
    ppg, acc = scattered_beats()
    truth = 120.0
    bpm, _ = track_recording(ppg, acc, offline=offline)
    settled = bpm[40:]
    assert np.isfinite(settled).all()
    assert np.median(np.abs(settled - truth)) < 3.0
    assert np.mean(np.abs(settled - truth) < 5.0) > 0.9


def beats_spoke(steps) -> bool:
    return min(step[2].min() for step in steps if step is not None) < -0.1


def overtone_cut(steps) -> bool:
    """The gain at 170 bpm, which the accelerometer does not carry, was cut."""
    at = int(np.argmin(np.abs(ReferenceCore()._rates - 170.0)))
    return min(step[1][at] for step in steps if step is not None) < 0.5


@pytest.mark.parametrize("signal, acted", [(lambda: hidden_pulse(seed=3), beats_spoke), (step_locked, overtone_cut)],
                         ids=["hidden pulse", "step-locked"])
def test_native_core_matches_the_reference_where_the_beats_decide(signal, acted):
    ppg, acc = signal()
    native, reference = _tracker_core.TrackerCore(1, keep=True), ReferenceCore(1, keep=True)
    got, want = [], []
    for start in range(0, len(ppg), 50):
        got.append(native.update(ppg[start:start + 50], acc[start:start + 50]))
        want.append(reference.update(ppg[start:start + 50], acc[start:start + 50]))
    np.testing.assert_allclose(np.array(got), np.array(want), rtol=1e-9, atol=1e-9)
    assert acted(reference._steps)
    bpm, confidence = np.empty(len(got)), np.empty(len(got))
    native.smooth(bpm, confidence)
    want_bpm, want_confidence = reference.smooth()
    np.testing.assert_allclose(bpm, want_bpm, rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(confidence, want_confidence, rtol=1e-9, atol=1e-9)
