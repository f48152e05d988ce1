"""The recording model's value types: the reference's conversions."""

import numpy as np
import pytest

from pulsaro_tools.recording import Reference

NAN = float("nan")


@pytest.mark.parametrize("times, bpm, seconds, values", [
    # 50 Hz samples: each whole second takes the last sample at or before it
    (np.arange(160) / 50.0, np.arange(160.0), [1.0, 2.0, 3.0], [50.0, 100.0, 150.0]),
    # a second whose sample is not a number is left out
    (np.arange(160) / 50.0, np.where(np.arange(160) == 100, NAN, 1.0), [1.0, 3.0], [1.0, 1.0]),
    # a timestamp a hair late still counts for its second
    (np.array([0.0, 1.0000000001, 2.5]), np.array([60.0, 61.0, 62.0]), [1.0, 2.0], [61.0, 61.0]),
    # samples that start late: no second before the first sample
    (np.array([2.5, 3.0, 4.2]), np.array([60.0, 61.0, 62.0]), [3.0, 4.0], [61.0, 61.0]),
    (np.array([0.0, 0.5]), np.array([60.0, 61.0]), [], []),
    (np.empty(0), np.empty(0), [], []),
])
def test_a_per_sample_rate_is_taken_at_each_whole_second(times, bpm, seconds, values):
    reference = Reference.sampled_each_second(times, bpm)
    assert reference.times.tolist() == seconds and reference.bpm.tolist() == values
    assert (reference.window, reference.step) == (0.0, 1.0)


def test_windows_are_compared_at_their_ends_and_survive_a_new_clock():
    reference = Reference.of_windows(np.array([60, 62, 64, 66]), 8.0, 2.0)
    assert reference.times.tolist() == [8.0, 10.0, 12.0, 14.0] and reference.bpm.dtype == np.float64
    moved = reference.on_clock(3.0, 9.0)          # the clock runs from 3 s to 12 s of the old one
    assert moved.times.tolist() == [5.0, 7.0, 9.0] and moved.bpm.tolist() == [60.0, 62.0, 64.0]
    assert (moved.window, moved.step) == (8.0, 2.0)
    assert np.isnan(Reference.of_windows(np.empty(0), 8.0, 2.0).in_force_at(np.arange(3.0))).all()
