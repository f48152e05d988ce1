"""The tracker's first seconds and the climbs exercise brings: a start beside
a line at half the rate or at the grid's floor that is stronger than the
pulse, a rise of 50 bpm in 40 s at the onset of running, and the same rise
through motion lines that hide the pulse, after rest and from the
recording's first second (and a steady rate under them), each causal and
offline."""

import numpy as np
import pytest

from pulsaro_tools._tracker_core import TrackerCore
from pulsaro_tools.tracker import track_recording
from pulsaro_tools.tracker_reference import ReferenceCore
from tracker_signals import FS, GRAVITY, recording, second_truth

BOTH = pytest.mark.parametrize("offline", [False, True], ids=["causal", "offline"])


def with_line(ppg, bpm, amplitude, until_s):
    """``ppg`` with a sinusoid at ``bpm`` of ``amplitude`` pulse amplitudes,
    fading out over the ten seconds before ``until_s``."""
    t = np.arange(len(ppg)) / FS
    fading = np.clip((until_s - t) / 10.0, 0.0, 1.0)
    return ppg + 40.0 * amplitude * fading * np.sin(2.0 * np.pi * bpm / 60.0 * t + 0.3)


def assert_on_track(bpm, truth, tolerance):
    """Every second from the first estimate on within ``tolerance`` bpm."""
    error = np.abs(bpm - truth)[7:]
    assert not np.isnan(error).any()
    assert error.max() < tolerance, (int(np.argmax(error)) + 7, error.max())


@BOTH
@pytest.mark.parametrize("cadence", [None, 160.0], ids=["at rest", "running"])
def test_a_start_beside_a_stronger_half_rate_line_is_no_lock(cadence, offline):
    """A pulse at 125 bpm and, for its first 40 s, a line at half its rate
    carrying 1.44 times the power of its fundamental (a line that neither the
    accelerometer nor the pulse's own harmonics explain): the track starts on
    the pulse, not on the half line, and stays there. The spectrum alone
    would pick the half line; the beats (steeper at the pulse's rate) speak
    for the pulse."""
    ppg, acc, rate = recording(125.0, 90, cadence_spm=cadence, seed=7)
    bpm, _ = track_recording(with_line(ppg, 62.5, 1.2, 50.0), acc, offline=offline)
    assert_on_track(bpm, second_truth(rate), 2.0)


@BOTH
def test_a_start_beside_a_stronger_line_at_the_floor_is_on_the_pulse(offline):
    """At rest, a pulse at 85 bpm and, for its first 20 s, a line at 38 bpm
    of twice its amplitude (baseline wander, as the first windows of a
    wearer at rest show it): the track starts on the pulse. From a start
    where every rate is alike the causal track took the floor's line."""
    ppg, acc, rate = recording(85.0, 60, seed=3)
    bpm, _ = track_recording(with_line(ppg, 38.0, 2.0, 30.0), acc, offline=offline)
    assert_on_track(bpm, second_truth(rate), 2.0)


@BOTH
def test_a_climb_of_50_bpm_in_40_s_is_followed(offline):
    """Rest at 90 bpm, then running at 160 steps a minute with the step in
    the PPG, the rate climbing to 140 over the first 40 s (1.25 bpm a
    second, an exercise onset's): the track stays on the rising pulse
    through the climb and after it, never more than 3 bpm off."""
    rest, rest_acc, rest_rate = recording(90.0, 30, seed=1)
    climb = np.r_[np.linspace(90.0, 140.0, 40), np.full(40, 140.0)]
    run, run_acc, run_rate = recording(climb, 80, cadence_spm=160.0, leak=2.0, seed=2)
    ppg, acc = np.concatenate([rest, run]), np.concatenate([rest_acc, run_acc])
    truth = second_truth(np.concatenate([rest_rate, run_rate]))
    bpm, _ = track_recording(ppg, acc, offline=offline)
    assert_on_track(bpm, truth, 3.0)


def arm_exercise(climb: bool, seed: int = 1, rest_s: int = 30):
    """``rest_s`` seconds at rest at 90 bpm, then 100 s of an arm exercise
    whose movement has five lines, at 96, 108, ... 144 a minute, each in the
    PPG at 0.7 pulse amplitudes: the heart climbs to 140 over its first 40 s
    (``climb``) through every line, whose suppression hides the pulse as it
    passes, or stays at 90 below them. (ppg, acc, truth per second.)"""
    rest, rest_acc, rest_rate = recording(90.0, rest_s, seed=seed)
    heart = np.r_[np.linspace(90.0, 140.0, 40), np.full(60, 140.0)] if climb else 90.0
    moving, _, moving_rate = recording(heart, 100, seed=seed + 1)
    rng = np.random.default_rng(seed + 2)
    acc = 0.02 * rng.standard_normal((len(moving), 3))
    acc[:, 2] += GRAVITY
    t = np.arange(len(moving)) / FS
    for i, bpm in enumerate((96.0, 108.0, 120.0, 132.0, 144.0)):
        line = np.sin(2.0 * np.pi * bpm / 60.0 * t + 1.3 * i)
        acc[:, i % 3] += 3.0 * line
        moving += 40.0 * 0.7 * line
    ppg, acc = np.concatenate([rest, moving]), np.concatenate([rest_acc, acc])
    return ppg, acc, second_truth(np.concatenate([rest_rate, moving_rate]))


@BOTH
def test_a_climb_under_the_motion_lines_is_followed(offline):
    """The causal track expects the climb (the filter's climbing mode) where
    the lines hide the pulse: no more than 12 s of it more than 5 bpm off the
    rising rate, never 20 off, and on the rate after it. With the random
    walk alone it lagged 21 s more than 5 bpm behind, by up to 29."""
    ppg, acc, truth = arm_exercise(climb=True)
    bpm, _ = track_recording(ppg, acc, offline=offline)
    error = np.abs(bpm - truth)[8:]
    assert not np.isnan(error).any()
    assert np.count_nonzero(error > 5.0) <= 12 and error.max() < 20.0, (np.count_nonzero(error > 5.0), error.max())
    assert error[-40:].max() < 5.0


@BOTH
def test_a_recording_begun_in_the_climb_is_followed(offline):
    """The same exercise and climb from the recording's first second: the
    track starts in the climbing mode as well (its long-run share), so it
    climbs from its first estimate, no more than 4 s more than 5 bpm off and
    never 12 off. Started steady, the causal track lagged 7 s more than
    5 bpm behind, by up to 14."""
    ppg, acc, truth = arm_exercise(climb=True, rest_s=0)
    bpm, _ = track_recording(ppg, acc, offline=offline)
    error = np.abs(bpm - truth)[8:]
    assert not np.isnan(error).any()
    assert np.count_nonzero(error > 5.0) <= 4 and error.max() < 12.0, (np.count_nonzero(error > 5.0), error.max())


@BOTH
@pytest.mark.parametrize("rest_s", [30, 0], ids=["after rest", "from the start"])
def test_a_steady_rate_under_the_same_motion_does_not_climb(rest_s, offline):
    ppg, acc, truth = arm_exercise(climb=False, rest_s=rest_s)
    bpm, _ = track_recording(ppg, acc, offline=offline)
    assert_on_track(bpm, truth, 3.0)


@pytest.mark.parametrize("rest_s", [30, 0], ids=["after rest", "from the start"])
def test_native_core_matches_the_reference_through_a_climb(rest_s):
    """Causal and offline, both modes carrying weight (from the first update
    on, when the recording begins in the climb)."""
    ppg, acc, _ = arm_exercise(climb=True, rest_s=rest_s)
    native, reference = TrackerCore(1, keep=True), ReferenceCore(1, keep=True)
    got = [native.update(ppg[s:s + 50], acc[s:s + 50]) for s in range(0, len(ppg), 50)]
    want = [reference.update(ppg[s:s + 50], acc[s:s + 50]) for s in range(0, len(ppg), 50)]
    np.testing.assert_allclose(np.array(got), np.array(want), rtol=1e-9, atol=1e-9)
    bpm, confidence = np.empty(len(got)), np.empty(len(got))
    native.smooth(bpm, confidence)
    np.testing.assert_allclose(np.c_[bpm, confidence], np.c_[reference.smooth()], rtol=1e-9, atol=1e-9)
