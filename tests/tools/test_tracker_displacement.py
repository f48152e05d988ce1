"""A movement whose displacement is the largest at its fundamental and whose
acceleration is the largest at its overtone (a punch, an arm exercise): its
artifact in the PPG is at the fundamental, where the acceleration's view
shows a weak line; the displacement's view counts it as motion."""

import numpy as np
import pytest

from pulsaro_tools.tracker import track_recording
from tracker_signals import FS, GRAVITY, recording, second_truth


def punches(seconds: int = 90, seed: int = 1):
    """A pulse at 140 bpm and a movement at 66 a minute whose third overtone
    has a third of its displacement (three times its acceleration): the
    accelerometer reads the acceleration, the PPG the displacement, at four
    pulse amplitudes. (ppg, acc, truth per second.)"""
    ppg, _, rate = recording(140.0, seconds, seed=seed)
    t = np.arange(len(ppg)) / FS
    w = 2.0 * np.pi * 66.0 / 60.0   # rad/s
    displacement = np.sin(w * t) + np.sin(3.0 * w * t + 0.7) / 3.0
    acceleration = 1.0 * (np.sin(w * t) + 3.0 * np.sin(3.0 * w * t + 0.7))   # m/s^2, to scale
    acc = 0.02 * np.random.default_rng(seed + 5).standard_normal((len(ppg), 3))
    acc[:, 2] += GRAVITY
    acc[:, 0] += acceleration
    return ppg + 40.0 * 4.0 * displacement, acc, second_truth(rate)


@pytest.mark.parametrize("offline", [False, True], ids=["causal", "offline"])
def test_an_artifact_at_the_movements_fundamental_is_motion(offline):
    """Offline on the pulse every second, causal from 30 s on (its first
    seconds may start on the artifact's line, four times the pulse). In the
    acceleration's view alone both tracks sat on 66 throughout."""
    ppg, acc, truth = punches()
    bpm, _ = track_recording(ppg, acc, offline=offline)
    error = np.abs(bpm - truth)[8:]
    assert not np.isnan(error).any()
    after = error if offline else error[22:]
    assert after.max() < 3.0, (int(np.argmax(after)), after.max())
