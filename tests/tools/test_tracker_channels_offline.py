"""The tracker's second generation: every PPG channel (a stuck or clipping
channel left out while it is so), the offline track of a whole recording,
and the failures that made them: a rate that sits on the step line for a
while, and a step change of the rate."""

import numpy as np
import pytest

from pulsaro_tools.tracker import HeartRateTracker, track_recording
from test_tracker import RECOVERY_BOUND_S
from tracker_signals import GRAVITY, batches, first_second_within, recording, second_truth


def channels(ppg: np.ndarray, count: int, seed: int = 3) -> np.ndarray:
    """``count`` channels of one pulse: each its own offset, gain and noise."""
    rng = np.random.default_rng(seed)
    columns = [1000.0 * (c + 1) + (1.0 + 0.2 * c) * (ppg - ppg.mean())
               + 4.0 * rng.standard_normal(len(ppg)) for c in range(count)]
    return np.stack(columns, axis=1)


@pytest.mark.parametrize("spoil", ["saturated", "clipped", "flat"])
def test_a_dead_channel_is_left_out_while_it_is_dead(spoil):
    ppg, acc, rate = recording(95.0, 60, seed=7)
    multi = channels(ppg, 3)
    bad = slice(15 * 50, 45 * 50)
    if spoil == "saturated":
        multi[bad, 1] = 4095.0
    elif spoil == "clipped":      # every peak cut flat at the rail
        rail = np.percentile(multi[:, 1], 55)
        multi[bad, 1] = np.minimum(multi[bad, 1], rail)
    else:
        multi[bad, 1] = multi[15 * 50, 1]
    truth = second_truth(rate)
    bpm, _ = track_recording(multi, acc)
    assert np.isfinite(bpm[8:]).all()                    # the live channels carry on
    assert np.abs(bpm[8:] - truth[8:]).max() < 1.5


def test_no_estimate_only_when_every_channel_is_dead():
    ppg, acc, _ = recording(80.0, 40, seed=2)
    multi = channels(ppg, 2)
    multi[10 * 50:30 * 50, :] = 0.0
    bpm, confidence = track_recording(multi, acc)
    assert np.isnan(bpm[11:30]).all() and (confidence[11:30] == 0.0).all()
    assert np.isfinite(bpm[38:]).all()


def test_channels_are_streamed_like_a_recording_and_their_count_is_fixed():
    ppg, acc, _ = recording(100.0, 20, seed=4)
    multi = channels(ppg, 3)
    bpm, confidence = track_recording(multi, acc)
    tracker = HeartRateTracker()
    streamed = [tracker.update(p, a) for p, a in batches(multi, acc)]
    np.testing.assert_array_equal(bpm, [np.nan if e.bpm is None else e.bpm for e in streamed])
    np.testing.assert_array_equal(confidence, [e.confidence for e in streamed])
    with pytest.raises(ValueError, match="ppg has 2 channels, while this stream's first batch had 3"):
        tracker.update(multi[:50, :2], acc[:50])
    # one column is the same stream as the plain (n,) signal
    np.testing.assert_array_equal(track_recording(ppg[:, None], acc)[0], track_recording(ppg, acc)[0])


def test_offline_has_the_causal_gaps_and_stays_in_range():
    ppg, acc, _ = recording(np.linspace(70, 150, 90), 90, cadence_spm=150.0, leak=1.5, seed=9)
    ppg[40 * 50:55 * 50] = 0.0
    causal, _ = track_recording(ppg, acc)
    offline, confidence = track_recording(ppg, acc, offline=True)
    np.testing.assert_array_equal(np.isnan(offline), np.isnan(causal))
    rated = offline[np.isfinite(offline)]
    assert ((rated >= 30.0) & (rated <= 240.0)).all()
    assert ((confidence >= 0.0) & (confidence <= 1.0)).all()


def test_a_step_change_is_followed_without_lag_offline():
    """Rest at 80 bpm, then 120 from second 40 on (faster than a heart
    changes: the track has to give up the old line): the causal track is on
    the new rate within 20 s; the offline track as soon as the window is."""
    rate = np.r_[np.full(40, 80.0), np.full(50, 120.0)]
    ppg, acc, per_sample_rate = recording(rate, 90, seed=6)
    truth = second_truth(per_sample_rate)
    causal, _ = track_recording(ppg, acc)
    offline, _ = track_recording(ppg, acc, offline=True)
    assert first_second_within(causal, np.full(90, 120.0), 40, 2.0) <= 40 + 20
    assert first_second_within(offline, np.full(90, 120.0), 40, 2.0) <= 40 + 8
    assert np.nanmean(np.abs(offline - truth)[8:]) < np.nanmean(np.abs(causal - truth)[8:])


@pytest.mark.parametrize("offline", [False, True], ids=["causal", "offline"])
def test_rate_on_the_step_line_coasts_and_is_found_again(offline):
    """The rate climbs onto a strong step line (160 steps/min, artifact three
    times the pulse), rides it for half a minute, then drops away from it.
    The track must never fall to the bottom of the grid or to half the
    cadence while it is hidden, and must be back on the rate within 25 s of
    the separation (the recovery bound of the pure-artifact test)."""
    heart = np.r_[np.linspace(120, 160, 30), np.full(30, 160.0), np.linspace(160, 125, 20),
                  np.full(40, 125.0)]
    rest, rest_acc, rest_rate = recording(120.0, 20, seed=1)
    moving, moving_acc, moving_rate = recording(heart, len(heart), cadence_spm=160.0, leak=3.0, seed=8)
    moving += rest[-1] - moving[0]
    ppg = np.concatenate([rest, moving])
    acc = np.concatenate([rest_acc, moving_acc])
    truth = second_truth(np.concatenate([rest_rate, moving_rate]))
    bpm, _ = track_recording(ppg, acc, offline=offline)
    assert (bpm[8:] > 100.0).all()                       # never the grid's floor or half the cadence
    separated = 20 + 70                                  # the rate is 10 bpm off the line here
    back = first_second_within(bpm, truth, separated, 3.0)
    assert back is not None and back <= separated + RECOVERY_BOUND_S


def test_units_are_not_judged_on_seconds_of_hard_movement_in_multichannel_streams():
    ppg, acc, _ = recording(130.0, 30, seed=12)
    acc[8 * 50:14 * 50] = np.tile([2.0, 4.4 * GRAVITY, 0.0], (300, 1))
    bpm, _ = track_recording(channels(ppg, 2), acc, offline=True)
    assert np.isfinite(bpm[8:]).all()


def test_a_refused_batch_leaves_the_stream_as_it_was():
    """An absurd but finite second (1e160 m/s^2) is refused before the core
    sees it; the stream then goes on exactly as if it had never come."""
    ppg, acc, _ = recording(90.0, 30, seed=13)
    tracker, twin = HeartRateTracker(), HeartRateTracker()
    for second, (p, a) in enumerate(batches(ppg, acc)):
        if second == 15:
            with pytest.raises(ValueError, match="values beyond"):
                tracker.update(p, a * 1e160)
        assert tracker.update(p, a) == twin.update(p, a)
    assert tracker.update(ppg[:50], acc[:50]).bpm is not None
