"""Coherence with the accelerometer: a motion line the accelerometer shows
only weakly, but with a steady gain and phase, is motion all the same, and a
PPG wholly coherent with the accelerometer holds no pulse evidence; nor is a
rate where the PPG shows no line a confident one."""

import numpy as np
import pytest

from pulsaro_tools.tracker import track_recording
from tracker_signals import FS, GRAVITY, recording

BOTH = pytest.mark.parametrize("offline", [False, True], ids=["causal", "offline"])


def weak_coherent_line(seed: int = 0):
    """A pulse at 100 bpm beside a motion line at 135 carrying four times its
    power (the spectrum's strongest line); the accelerometer's strongest line
    is an arm's movement at 170 a minute that the PPG does not show, and it
    carries the 135 line at a sixteenth of that line's power."""
    ppg, _, _ = recording(100.0, 120, seed=seed)
    t = np.arange(len(ppg)) / FS
    line = np.sin(2.0 * np.pi * 135.0 / 60.0 * t + 0.4)
    ppg += 40.0 * 2.0 * line
    rng = np.random.default_rng(seed)
    acc = 0.02 * rng.standard_normal((len(ppg), 3))
    acc[:, 2] += GRAVITY
    acc[:, 0] += 4.0 * np.sin(2.0 * np.pi * 170.0 / 60.0 * t) + 1.0 * line
    return ppg, acc


@BOTH
def test_a_pulse_beside_a_weak_but_coherent_motion_line_is_followed(offline):
    ppg, acc = weak_coherent_line()
    bpm, confidence = track_recording(ppg, acc, offline=offline)
    # the causal track starts on the line (the coherence needs its windows
    # first), unsure there, and leaves it within the recovery bound after
    # that; the offline one is on the pulse throughout
    settled = 60 if not offline else 8
    assert np.median(np.abs(bpm[settled:] - 100.0)) < 2.0
    assert not (np.abs(bpm[settled:] - 135.0) < 5.0).any()
    assert np.median(confidence[settled:]) > 0.5


@BOTH
@pytest.mark.parametrize("cadence", [110.0, 150.0])
def test_pure_coherent_artifact_is_never_a_confident_rate(cadence, offline):
    """Running from the start with the PPG holding the motion alone."""
    ppg, acc, _ = recording(90.0, 90, cadence_spm=cadence, leak=3.0, pulse=0.0, seed=4)
    _, confidence = track_recording(ppg, acc, offline=offline)
    assert confidence.max() < 0.3


@BOTH
@pytest.mark.parametrize("line, on_pulse", [(8.0, False), (4.0, True)], ids=["strong", "weaker"])
def test_a_rate_the_ppg_shows_no_line_at_is_not_confident(line, on_pulse, offline):
    """At rest, a pulse at 80 bpm and a line at 240 a minute, beyond the
    grid, of ``line`` pulse amplitudes: the strong one's evidence (the second
    harmonic's) puts the track on 120, where the PPG holds only noise, which
    then is never confident (it was, up to 0.84 causal, 0.95 offline); beside the weaker one the
    track is on the pulse and as sure of it as without the line."""
    ppg, acc, _ = recording(80.0, 90, seed=2)
    t = np.arange(len(ppg)) / FS
    ppg += 40.0 * line * np.sin(2.0 * np.pi * 240.0 / 60.0 * t)
    bpm, confidence = track_recording(ppg, acc, offline=offline)
    target = 80.0 if on_pulse else 120.0
    assert np.median(np.abs(bpm[8:] - target)) < 2.0
    if on_pulse:
        assert np.median(confidence[8:]) > 0.5
    else:
        assert confidence.max() < 0.2
