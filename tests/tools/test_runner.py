"""The exact runner against a plain replay loop, and the per-second reference."""

import csv
import io
import pathlib
from contextlib import redirect_stdout

import numpy as np
import pytest

from pulsaro_tools.recording import Reference, Resampled
from pulsaro_tools.runner import analyze, method_names, run_exact

RECORDING = pathlib.Path(__file__).resolve().parents[2] / "examples" / "data" / "recording.csv"


@pytest.fixture(scope="module")
def channels():
    with open(RECORDING, newline="") as f:
        rows = [[float(row[k]) for k in ("ppg", "acc_x", "acc_y", "acc_z")] for row in csv.DictReader(f)]
    samples = np.array(rows)
    return samples[:, 0].copy(), samples[:, 1:].copy()


def replay(pulsaro, ppg_rows, acc_rows, batch=50):
    """What an application does by hand: one analyzer, one-second list batches."""
    analyzer = pulsaro.HeartRateAnalyzer()
    seen = []
    with redirect_stdout(io.StringIO()):
        for start in range(0, len(ppg_rows) - batch + 1, batch):
            hr, _ = analyzer.update_hr(ppg_rows[start:start + batch], acc_rows[start:start + batch])
            seen.append((float(hr), analyzer.is_wearing, analyzer.is_moving_noise,
                         float(analyzer.global_noise_threshold)))
    return seen


def test_runner_matches_a_plain_replay(pulsaro, channels):
    ppg, acc = channels
    expected = replay(pulsaro, ppg.tolist(), acc.tolist())
    hr, worn, moving, noise = run_exact(ppg, acc)
    assert len(hr) == len(expected) == len(ppg) // 50
    assert hr.tolist() == [e[0] for e in expected]
    assert worn.tolist() == [e[1] for e in expected]
    assert moving.tolist() == [e[2] for e in expected]
    # off the wrist the analyzer measures no noise; the track says so instead of repeating the last level
    assert np.array_equal(noise, np.where(worn, [e[3] for e in expected], np.nan), equal_nan=True)
    assert not worn.all() and moving.any() and (hr > 0).any()   # the recording exercises every state


def test_track_marks_seconds_without_estimate_and_keeps_the_raw_value(channels):
    ppg, acc = channels
    extra = 30   # a trailing part-second is not fed
    track = analyze(Resampled("rec.csv", np.concatenate([ppg, ppg[:extra]]),
                              np.concatenate([acc, acc[:extra]])), "exact")
    assert len(track) == len(ppg) // 50
    assert track.time[:3].tolist() == [1.0, 2.0, 3.0]
    calibrating = track.analyzer_hr == 0.0
    assert calibrating[:4].all()                                # calibration before the first estimate
    assert np.isnan(track.exact_hr[calibrating]).all()
    assert (track.exact_hr[~calibrating] == track.analyzer_hr[~calibrating]).all()
    assert track.reference is None and track.tracker_hr is None


@pytest.mark.parametrize("method", ["exact", "tracker", "both"])
def test_methods_and_progress(channels, method, monkeypatch):
    from pulsaro_tools import runner
    from pulsaro_tools.tracker import track_recording

    ppg, acc = channels
    steps = []
    monkeypatch.setattr(runner, "_CHUNK", 70)   # several chunks, a short last one
    monkeypatch.setattr(runner, "_progress_bar", lambda total, label, show: _Bar(total, steps))
    track = analyze(Resampled("rec.csv", ppg, acc), method, show_progress=True)
    assert track.methods == method_names(method)
    if "tracker" in track.methods:
        bpm, confidence = track_recording(ppg, acc)
        assert np.array_equal(track.hr("tracker"), bpm, equal_nan=True)
        assert np.array_equal(track.tracker_confidence, confidence)
    else:
        with pytest.raises(KeyError):
            track.hr("tracker")
    # the bar is told every batch once per pass (the analyzer always runs)
    assert steps[0] == len(track) * len(set(track.methods) | {"exact"})
    assert sum(steps[1:]) == steps[0] and all(step > 0 for step in steps[1:])


class _Bar:
    def __init__(self, total, steps):
        self.steps = steps
        steps.append(total)

    def __enter__(self):
        return self.steps.append

    def __exit__(self, *exc):
        return False


def test_unknown_method_is_refused():
    with pytest.raises(ValueError, match="unknown method 'fast'"):
        method_names("fast")


NAN = float("nan")


@pytest.mark.parametrize("reference, expected", [
    # 8 s windows every 2 s: known from each window's end, held until the next one ends
    (Reference(np.array([8.0, 10.0, 12.0]), np.array([60.0, 62.0, 64.0]), 8.0, 2.0),
     [NAN] * 7 + [60, 60, 62, 62, 64, 64, NAN, NAN]),
    # per-second values, slightly early timestamps still belong to their second
    (Reference(np.array([0.9999999, 2.0, 3.0]), np.array([70.0, NAN, 72.0]), 0.0, 1.0),
     [70, NAN, 72] + [NAN] * 12),
    # a per-sample (50 Hz) reference: the value at each second's end, the last one
    # held for at most a second
    (Reference(np.arange(750) / 50, np.arange(750) / 5, 0.0, 0.02),
     [10.0 * k for k in range(1, 15)] + [149.8]),
    (Reference(np.arange(500) / 50, np.arange(500) / 5, 0.0, 0.02),
     [10.0 * k for k in range(1, 10)] + [99.8] + [NAN] * 5),
])
def test_reference_in_force_at_each_second(reference, expected):
    got = reference.in_force_at(np.arange(1.0, 16.0))
    np.testing.assert_allclose(got, expected, equal_nan=True)
