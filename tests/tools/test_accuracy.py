"""Scores on the reference's own windows, the printed table and its JSON form."""

import json

import numpy as np
import pytest

from pulsaro_tools.accuracy import format_accuracy, format_accuracy_json, score, score_track
from pulsaro_tools.recording import Reference
from pulsaro_tools.runner import Track

NAN = float("nan")


def make_track(exact, tracker=None, reference=None):
    n = len(exact)
    time = np.arange(1.0, n + 1)
    raw = np.nan_to_num(np.asarray(exact, dtype=float), nan=0.0)   # the analyzer reports 0 for "none"
    return Track(source="r.csv", methods=("exact",) if tracker is None else ("exact", "tracker"), time=time,
                 analyzer_hr=raw, worn=np.ones(n, bool), moving=np.zeros(n, bool), noise=np.zeros(n),
                 tracker_hr=None if tracker is None else np.asarray(tracker, dtype=float),
                 tracker_confidence=None if tracker is None else np.ones(n),
                 reference=reference.in_force_at(time) if reference is not None else None)


def test_windowed_reference_compares_the_estimate_at_each_window_end():
    # 4 s windows every 2 s, ending at 4, 6, 8, 10 and 12 s; the track is 10 s long
    reference = Reference(np.array([4.0, 6.0, 8.0, 10.0, 12.0]), np.array([60.0, 70.0, 80.0, NAN, 90.0]), 4.0, 2.0)
    exact = [NAN, NAN, NAN, 63.0, 0, 64.0, 0, NAN, 0, 100.0]   # seconds 1..10
    exact = [99.0 if v == 0 else v for v in exact]             # values between window ends never count
    track = make_track(exact)
    result = score(track, reference, "exact")
    # window 8 s has no estimate; the window with a NaN reference and the one past the end are no windows
    assert (result.windows, result.without_estimate) == (3, 1)
    assert result.mae == pytest.approx(4.5)                   # |63-60| and |64-70|
    assert result.rmse == pytest.approx(np.sqrt((9 + 36) / 2))
    assert (result.within_5, result.within_10) == (1 / 3, 2 / 3)  # the missing estimate is within neither


def test_instantaneous_reference_scores_every_second_of_both_methods():
    reference = Reference(np.arange(1.0, 6.0), np.array([60.0, 60.0, 60.0, 60.0, 60.0]), 0.0, 1.0)
    track = make_track([NAN, 61.0, 58.0, 70.0, 60.0], tracker=[59.0, 59.0, 59.0, NAN, NAN], reference=reference)
    exact, tracker = score_track(track, reference)
    assert (exact.method, exact.windows, exact.without_estimate, exact.mae) == ("exact", 5, 1, pytest.approx(13 / 4))
    assert (exact.within_5, exact.within_10) == (0.6, 0.8)
    assert (tracker.windows, tracker.without_estimate, tracker.mae, tracker.rmse) == (5, 2, 1.0, 1.0)


def test_no_reference_no_scores_and_no_estimate_at_all():
    track = make_track([NAN, NAN])
    assert score_track(track, None) == []
    result = score(track, Reference(np.array([1.0, 2.0]), np.array([60.0, 61.0]), 0.0, 1.0), "exact")
    assert (result.windows, result.without_estimate) == (2, 2)
    assert np.isnan(result.mae) and np.isnan(result.rmse) and result.within_5 == 0.0


def test_table_is_aligned_and_json_has_no_nan():
    reference = Reference(np.arange(1.0, 4.0), np.array([60.0, 60.0, 60.0]), 0.0, 1.0)
    track = make_track([61.0, 62.5, 70.0], tracker=[NAN, NAN, NAN], reference=reference)
    results = score_track(track, reference)
    lines = format_accuracy(results).splitlines()
    assert lines[0].split("  ")[0] == "method"
    assert lines[1].split() == ["exact", "3", "0", "4.50", "5.98", "66.7%", "100.0%"]
    assert lines[2].split() == ["tracker", "3", "3", "-", "-", "0.0%", "0.0%"]
    assert len({len(line) for line in lines[:3]}) == 1          # columns line up
    assert "windows with an estimate" in lines[3]
    document = json.loads(format_accuracy_json("r.csv", reference, results))
    assert document["reference"] == {"window_s": 0.0, "step_s": 1.0}
    assert document["methods"][1] == {"method": "tracker", "windows": 3, "without_estimate": 3, "mae": None,
                                      "rmse": None, "within_5": 0.0, "within_10": 0.0}
