"""The recording model's value types: what they refuse, that they stay as
made, and the reference's conversions."""

import dataclasses

import numpy as np
import pytest

from pulsaro_tools.errors import RecordingError
from pulsaro_tools.recording import BadReference, Recording, Reference, Resampled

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


def _recording(**change):
    fields = dict(source="x.csv", ppg=np.ones(100), acc=np.zeros((100, 3)), acc_units="g", fs_ppg=50.0, fs_acc=50.0)
    fields.update(change)
    return Recording(**fields)


@pytest.mark.parametrize("make, error, message", [
    (lambda: _recording(ppg=np.ones((100, 0))), RecordingError,
     "x.csv: PPG must have shape (n,) or (n, channels) (shape (100, 0))"),
    (lambda: _recording(ppg=np.ones((2, 2, 2))), RecordingError,
     "x.csv: PPG must have shape (n,) or (n, channels) (shape (2, 2, 2))"),
    (lambda: _recording(acc=np.zeros(300)), RecordingError, "x.csv: accelerometer rows must have 3 axes (shape (300,))"),
    (lambda: _recording(acc_units="furlongs"), RecordingError,
     "x.csv: unknown accelerometer units 'furlongs' (known: m/s2, g, counts64, mg, N/g)"),
    (lambda: Resampled("x.csv", np.ones(100), np.zeros((99, 3))), ValueError,
     "expected PPG of shape (n,) or (n, channels) and accelerometer rows (n, 3), found (100,) and (99, 3)"),
    (lambda: Reference(np.arange(3.0), np.arange(4.0), 0.0, 1.0), ValueError,
     "a reference needs one rate per time (shapes (3,) and (4,))"),
    (lambda: Reference(np.arange(3.0), np.ones(3), -1.0, 1.0), BadReference,
     "reference window -1 s is not a length from 0 s to 31 days"),
    (lambda: Reference(np.arange(3.0), np.ones(3), 8.0, np.nan), BadReference,
     "reference step nan s is not a length above 0 s and at most 31 days"),
    (lambda: Reference(np.array([1.0, np.inf]), np.ones(2), 8.0, 2.0), BadReference,
     "reference times[1] is not a finite number (inf)"),
    (lambda: Reference(np.array([1.0, 2.0, 2.0]), np.ones(3), 8.0, 2.0), BadReference,
     "reference times[2] = 2 s repeats 2 s"),
    (lambda: Reference.of_windows(np.ones(3), 31 * 86400.0, 1e-12), BadReference,
     "reference step 1e-12 s is too short to tell windows of 2.6784e+06 s apart"),
])
def test_value_types_refuse_what_breaks_their_shape(make, error, message):
    with pytest.raises(error) as info:
        make()
    assert str(info.value) == message


def test_value_types_hold_float_arrays_and_tuples_and_stay_as_made():
    recording = _recording(ppg=np.arange(100), notes=["read as g"])
    resampled = Resampled("x.csv", np.ones((100, 2)), np.zeros((100, 3)), gaps=[(np.float64(0.5), 1)],
                          notes=["a gap"])
    reference = Reference([1, 2], [60, 61], 0, 1)
    assert recording.ppg.dtype == np.float64 and recording.notes == ("read as g",)
    assert resampled.gaps == ((0.5, 1.0),) and type(resampled.gaps[0][1]) is float and resampled.notes == ("a gap",)
    assert reference.bpm.dtype == np.float64 and type(reference.step) is float
    for value, field in [(recording, "ppg"), (resampled, "notes"), (reference, "bpm")]:
        with pytest.raises(dataclasses.FrozenInstanceError):
            setattr(value, field, None)
