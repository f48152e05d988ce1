"""The tracker's second generation: every PPG channel (a stuck or clipping
channel left out while it is so), the offline track of a whole recording,
and the failures that made them: a rate that sits on the step line for a
while, and a step change of the rate."""

import os

import numpy as np
import pytest

from pulsaro_tools import tracker as tracker_module
from pulsaro_tools._tracker_core import TrackerCore
from pulsaro_tools.tracker import HeartRateTracker, RecordingTracker, track_recording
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


@pytest.fixture(scope="module")
def gappy():
    """Two channels, three live stretches between stretches off the wrist
    (one of them a single second long), motion in the middle one; with the
    offline track of the whole recording held in memory."""
    ppg, acc, _ = recording(np.linspace(75, 140, 150), 150, cadence_spm=150.0, leak=1.5, seed=17)
    ppg[40 * 50:52 * 50] = 0.0
    ppg[95 * 50:110 * 50] = 0.0
    ppg[118 * 50:131 * 50] = 0.0      # back for seconds 110 to 118 only: a short live stretch
    multi = channels(ppg, 2)
    multi[60 * 50:80 * 50, 1] = 4095.0
    core = TrackerCore(2, keep=True)
    bpm, confidence = np.empty(150), np.empty(150)
    core.run(multi, acc, 50, bpm, confidence)
    core.smooth(bpm, confidence)
    return multi, acc, bpm, confidence


@pytest.mark.parametrize("feed_seconds, drain", [(7, 3), (1, 1), (50, 3), (150, 4), (13, 64), (150, 3600)])
def test_offline_track_does_not_depend_on_how_its_evidence_was_drained(gappy, monkeypatch, tmp_path,
                                                                       feed_seconds, drain):
    ppg, acc, want_bpm, want_confidence = gappy
    assert np.isnan(want_bpm).any() and np.isfinite(want_bpm).sum() > 100
    monkeypatch.setattr(tracker_module, "DRAIN_UPDATES", drain)
    run = RecordingTracker(2, offline=True, folder=str(tmp_path))
    bpm, confidence = np.empty(150), np.empty(150)
    for start in range(0, 150, feed_seconds):
        stop = min(150, start + feed_seconds)
        run.feed(ppg[start * 50:stop * 50], acc[start * 50:stop * 50], bpm[start:stop], confidence[start:stop])
        assert run._core.kept()[0] < drain          # the rest went to the temporary file
    run.smooth(bpm, confidence)
    assert np.array_equal(bpm, want_bpm, equal_nan=True)
    assert np.array_equal(confidence, want_confidence)
    assert os.listdir(tmp_path) == []               # the file was never visible


def test_track_recording_drains_to_the_same_offline_track(gappy, monkeypatch):
    ppg, acc, want_bpm, want_confidence = gappy
    monkeypatch.setattr(tracker_module, "DRAIN_UPDATES", 5)
    bpm, confidence = track_recording(ppg, acc, offline=True)
    assert np.array_equal(bpm, want_bpm, equal_nan=True) and np.array_equal(confidence, want_confidence)


def fed(offline=True, seconds=20):
    """A RecordingTracker fed ``seconds`` of a pulse, with outputs of that length."""
    ppg, acc, _ = recording(80.0, seconds, seed=5)
    run = RecordingTracker(1, offline=offline)
    bpm, confidence = np.empty(seconds), np.empty(seconds)
    run.feed(ppg.reshape(-1, 1), acc, bpm, confidence)
    return run, bpm, confidence


def read_only(n):
    out = np.empty(n)
    out.setflags(write=False)
    return out


@pytest.mark.parametrize(
    "misuse, message",
    [
        (lambda run, bpm, c: run.smooth(bpm[:-1], c[:-1]), r"bpm as .* one place per batch fed \(20\)"),
        (lambda run, bpm, c: run.smooth(bpm, np.empty(20, dtype=np.float32)), "confidence as a writable"),
        (lambda run, bpm, c: run.smooth(bpm, read_only(20)), "confidence as a writable"),
        (lambda run, bpm, c: run.smooth(np.empty(40)[::2], c), "bpm as a writable C-contiguous"),
        (lambda run, bpm, c: run.smooth([0.0] * 20, c), "bpm as a writable"),
        (lambda run, bpm, c: run.feed(np.zeros((75, 1)), np.zeros((75, 3)), np.empty(2), np.empty(2)),
         r"feed\(\) needs 2 \* 50 samples of ppg and of acc \(got 75 and 75\)"),
        (lambda run, bpm, c: run.feed(np.zeros((100, 1)), np.zeros((100, 3)), np.empty(2), np.empty(1)),
         r"2 places in confidence \(got 1\)"),
    ],
)
def test_misuse_is_refused_and_leaves_the_run_usable(misuse, message):
    run, bpm, confidence = fed()
    twin, twin_bpm, twin_confidence = fed()
    with pytest.raises(ValueError, match=message):
        misuse(run, bpm, confidence)
    assert run.batches == 20
    run.smooth(bpm, confidence)
    twin.smooth(twin_bpm, twin_confidence)
    assert np.array_equal(bpm, twin_bpm, equal_nan=True) and np.isfinite(bpm).any()


def test_the_offline_track_is_made_once_and_only_with_offline():
    run, bpm, confidence = fed()
    run.smooth(bpm, confidence)
    for call in (lambda: run.smooth(bpm, confidence),
                 lambda: run.feed(np.zeros((50, 1)), np.zeros((50, 3)), np.empty(1), np.empty(1))):
        with pytest.raises(ValueError, match="already made: smooth\\(\\) runs once"):
            call()
    causal, bpm, confidence = fed(offline=False)
    with pytest.raises(ValueError, match="offline=True"):
        causal.smooth(bpm, confidence)
    empty = RecordingTracker(1, offline=True)       # nothing fed: an empty track, as for a short file
    empty.smooth(np.empty(0), np.empty(0))
    with pytest.raises(ValueError, match=r"one place per batch fed \(0\)"):
        RecordingTracker(1, offline=True).smooth(np.empty(1), np.empty(1))


def test_a_feed_that_fails_part_of_the_way_closes_the_run(monkeypatch):
    """A drain that cannot be written (a full disk) leaves the core ahead of
    the track: the error comes out of the feed that drains next, and the run
    refuses everything after it instead of smoothing a track with a hole."""
    monkeypatch.setattr(tracker_module, "DRAIN_UPDATES", 4)
    writes = []

    def write(file, offset, arrays):
        writes.append(len(arrays[0]))
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(tracker_module._DrainedUpdates, "_write", staticmethod(write))
    ppg, acc, _ = recording(80.0, 20, seed=5)
    run = RecordingTracker(1, offline=True)
    bpm, confidence = np.empty(20), np.empty(20)
    run.feed(ppg[:250].reshape(-1, 1), acc[:250], bpm[:5], confidence[:5])   # one drain, written aside
    with pytest.raises(OSError, match="No space"):
        run.feed(ppg[250:].reshape(-1, 1), acc[250:], bpm[5:], confidence[5:])
    assert writes == [4]
    for call in (lambda: run.smooth(bpm, confidence),
                 lambda: run.feed(ppg[:50].reshape(-1, 1), acc[:50], bpm[:1], confidence[:1])):
        with pytest.raises(ValueError, match="an earlier feed\\(\\) failed part of the way through"):
            call()


def test_a_write_that_fails_after_the_last_feed_fails_the_smooth(monkeypatch):
    def write(file, offset, arrays):
        raise OSError(5, "Input/output error")

    monkeypatch.setattr(tracker_module._DrainedUpdates, "_write", staticmethod(write))
    monkeypatch.setattr(tracker_module, "DRAIN_UPDATES", 12)
    run, bpm, confidence = fed()        # 20 seconds: one drain, written aside
    with pytest.raises(OSError, match="Input/output"):
        run.smooth(bpm, confidence)
    with pytest.raises(ValueError, match="already made"):
        run.smooth(bpm, confidence)


def test_a_folder_that_cannot_take_the_file_is_refused_at_once(tmp_path):
    missing = str(tmp_path / "missing")
    with pytest.raises(FileNotFoundError):
        RecordingTracker(1, offline=True, folder=missing)
    RecordingTracker(1, offline=False, folder=missing)   # the causal track needs no file
