"""Resampling onto the analyzer's 50 Hz clock, checked against known signals."""

import math
import warnings

import numpy as np
import pytest
from hypothesis import given, strategies as st

from pulsaro_tools.errors import RecordingError, RecordingWarning
from pulsaro_tools.recording import Recording, Reference
from pulsaro_tools.resample import polyphase_factors, to_analyzer_clock

GRAVITY = np.array([0.0, 0.0, 9.80665])


def _still(n):
    return np.tile(GRAVITY, (n, 1))


def _tone(times, freq, phase=0.0):
    return np.sin(2.0 * math.pi * freq * times + phase)


def _clock(out):
    return np.arange(len(out.ppg)) / 50.0


@pytest.mark.parametrize("fs, up, down", [(64.0, 25, 32), (32.0, 25, 16), (128.0, 25, 64),
                                          (25.6, 125, 64), (100.0, 1, 2), (50.0, 1, 1)])
def test_polyphase_factors_are_the_exact_ratio(fs, up, down):
    assert polyphase_factors(fs) == (up, down)


@pytest.mark.parametrize("fs", [64.0, 32.0, 25.6, 100.0])
def test_sinusoid_at_another_rate_lands_on_the_50_hz_clock(fs):
    n = int(fs * 40)
    t = np.arange(n) / fs
    rec = Recording("tone.csv", _tone(t, 1.3), np.column_stack([_tone(t, 2.1), np.zeros(n), 9.80665 + _tone(t, 0.7)]),
                    "m/s2", fs_ppg=fs, fs_acc=fs)
    out = to_analyzer_clock(rec)
    clock = _clock(out)
    assert len(out.ppg) == 2000 and out.acc.shape == (2000, 3)
    inner = slice(100, -100)      # the filter's edges settle within two seconds
    assert np.abs(out.ppg - _tone(clock, 1.3))[inner].max() < 2e-3
    assert np.abs(out.acc[:, 0] - _tone(clock, 2.1))[inner].max() < 2e-3
    # Gravity passes unchanged: no ripple from the level.
    assert np.abs(out.acc[:, 2] - 9.80665 - _tone(clock, 0.7))[inner].max() < 2e-3
    assert np.abs(out.ppg - _tone(clock, 1.3)).max() < 0.15
    assert out.gaps == () and out.notes == ()


def test_going_down_removes_what_would_alias():
    # 30 Hz cannot exist at 50 Hz; sampled naively it would fold to 20 Hz.
    fs = 64.0
    t = np.arange(int(fs * 20)) / fs
    rec = Recording("fast.csv", _tone(t, 30.0) + _tone(t, 1.0), _still(len(t)), "m/s2", fs_ppg=fs, fs_acc=fs)
    out = to_analyzer_clock(rec)
    residue = (out.ppg - _tone(_clock(out), 1.0))[100:-100]
    assert np.abs(residue).max() < 0.05


def test_jittery_timestamps_are_interpolated_on_their_times():
    rng = np.random.default_rng(3)
    t = np.cumsum(rng.uniform(0.005, 0.035, 3000))
    t -= t[0]
    rec = Recording("jitter.csv", _tone(t, 0.9), _still(len(t)), "m/s2", ppg_times=t, acc_times=t)
    out = to_analyzer_clock(rec)
    # The clock runs to one typical step past the last sample.
    assert abs(len(out.ppg) - int(t[-1] * 50)) <= 2
    # Linear interpolation of a 0.9 Hz tone between samples <= 35 ms apart.
    assert np.abs(out.ppg - _tone(_clock(out), 0.9)).max() < 8e-3


def test_jittery_timestamps_faster_than_the_clock_do_not_alias():
    # 200 Hz on average; a 40 Hz tone interpolated straight onto 50 Hz would fold to 10 Hz.
    rng = np.random.default_rng(4)
    t = np.cumsum(rng.uniform(0.002, 0.008, 6000))
    rec = Recording("phone.csv", _tone(t, 40.0) + _tone(t, 1.0), _still(len(t)), "m/s2", ppg_times=t, acc_times=t)
    out = to_analyzer_clock(rec)
    residue = (out.ppg - _tone(out.origin + _clock(out), 1.0))[100:-100]
    # Straight onto 50 Hz the residue is the folded tone (std 0.6); what is
    # left is the linear interpolation's own error at 40 Hz.
    assert residue.std() < 0.05 and np.abs(residue).max() < 0.15


def test_timestamps_rounded_from_a_steady_rate_count_as_steady():
    fs = 64.0
    t = np.arange(int(fs * 30)) / fs
    x = _tone(t, 1.7)
    by_rate = to_analyzer_clock(Recording("a", x, _still(len(t)), "m/s2", fs_ppg=fs, fs_acc=fs))
    by_time = to_analyzer_clock(Recording("a", x, _still(len(t)), "m/s2",
                                          ppg_times=np.round(t, 3), acc_times=np.round(t, 3)))
    assert len(by_time.ppg) == len(by_rate.ppg)
    # Alike within what millisecond timestamps tell (0.4 ms at 1.7 Hz).
    assert np.abs(by_time.ppg - by_rate.ppg).max() < 5e-3


def test_channels_with_different_starts_and_ends_share_one_clock():
    # PPG 0 .. 20 s, accelerometer 2.5 .. 12.5 s, both 50 Hz: the clock runs
    # over the overlap, and sample i of both is the moment 2.5 + i / 50.
    ppg = np.arange(1000.0)
    acc = np.column_stack([np.arange(500.0) / 1000.0, np.zeros(500), np.full(500, 9.8)])
    rec = Recording("two.csv", ppg, acc, "m/s2", fs_ppg=50.0, fs_acc=50.0, acc_start=2.5,
                    reference=Reference(times=np.array([1.0, 5.0, 12.0, 15.0]), bpm=np.array([60.0, 61, 62, 63]),
                                        window=8.0, step=2.0))
    out = to_analyzer_clock(rec)
    assert out.origin == 2.5 and len(out.ppg) == 500
    np.testing.assert_array_equal(out.ppg, np.arange(125.0, 625.0))
    np.testing.assert_array_equal(out.acc[:, 0], np.arange(500.0) / 1000.0)
    np.testing.assert_allclose(out.reference.times, [2.5, 9.5])
    np.testing.assert_array_equal(out.reference.bpm, [61.0, 62.0])
    assert (out.reference.window, out.reference.step) == (8.0, 2.0)


def test_channels_at_64_and_32_hz_align_on_their_start_times():
    # A 0.5 Hz tone that both channels see, the accelerometer starting 1 s late.
    t_ppg = np.arange(64 * 30) / 64.0
    t_acc = 1.0 + np.arange(32 * 29) / 32.0
    acc = np.column_stack([_tone(t_acc, 0.5), np.zeros(len(t_acc)), np.full(len(t_acc), 1.0)])
    out = to_analyzer_clock(Recording("e4", _tone(t_ppg, 0.5), acc, "g", fs_ppg=64.0, fs_acc=32.0,
                                      acc_start=1.0))
    assert out.origin == 1.0 and len(out.ppg) == 29 * 50
    inner = slice(100, -100)
    assert np.abs(out.ppg - out.acc[:, 0] / 9.80665)[inner].max() < 2e-3


def _gapped(hole_from, hole_to, n=1500):
    t = np.arange(n) / 50.0
    t = t[(t < hole_from) | (t >= hole_to)]
    return t


def test_gap_longer_than_a_second_becomes_zeros_in_both_channels():
    t = _gapped(10.0, 13.0)
    rec = Recording("gap.csv", 100.0 + _tone(t, 1.0), _still(1500) + 1.0, "m/s2", ppg_times=t,
                    fs_acc=50.0)
    with pytest.warns(RecordingWarning) as caught:
        out = to_analyzer_clock(rec)
    assert out.gaps == ((pytest.approx(9.98 + 0.02), pytest.approx(13.0)),)
    zero = slice(500, 650)
    assert not out.ppg[zero].any() and not out.acc[zero].any()
    assert out.ppg[499] != 0.0 and out.ppg[650] != 0.0 and out.acc[650].all()
    assert len(out.ppg) == 1500
    assert out.notes == ("gap.csv: no samples from 10.00 s to 13.00 s (3.00 s); that stretch is zeros, "
                         "read as not worn",)
    assert tuple(str(w.message) for w in caught) == out.notes


def test_step_of_a_second_or_less_is_not_a_gap():
    t = _gapped(10.0, 10.98)
    rec = Recording("short.csv", 100.0 + _tone(t, 1.0), _still(len(t)), "m/s2", ppg_times=t, acc_times=t)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        out = to_analyzer_clock(rec)
    assert out.gaps == () and out.ppg.all()


def test_units_are_converted_and_a_doubtful_level_warns():
    n = 500
    in_g = np.tile([0.0, 0.0, 1.0], (n, 1))
    out = to_analyzer_clock(Recording("g.csv", np.ones(n), in_g, "g", fs_ppg=50.0, fs_acc=50.0))
    np.testing.assert_allclose(out.acc[:, 2], 9.80665)
    with pytest.warns(RecordingWarning, match=r"looks like g, not m/s2; set --acc-units g if so"):
        out = to_analyzer_clock(Recording("g.csv", np.ones(n), in_g, "m/s2", fs_ppg=50.0, fs_acc=50.0))
    assert out.notes == ("g.csv: accelerometer resting level 1 looks like g, not m/s2; "
                         "set --acc-units g if so",)


@pytest.mark.parametrize("change, message", [
    (dict(fs_ppg=0.0), "x.csv: PPG sampling rate 0.0 is not a positive number"),
    (dict(fs_ppg=-64.0), "x.csv: PPG sampling rate -64.0 is not a positive number"),
    (dict(fs_acc=float("nan")), "x.csv: accelerometer sampling rate nan is not a positive number"),
    (dict(fs_acc=float("inf")), "x.csv: accelerometer sampling rate inf is not a positive number"),
    (dict(fs_acc="fast"), "x.csv: accelerometer sampling rate 'fast' is not a positive number"),
    (dict(fs_ppg=None, ppg_times=np.r_[0.0, 0.02, 0.01, np.arange(3, 500) / 50.0]),
     "x.csv: time goes backwards at sample 3 (0.01 s after 0.02 s)"),
    (dict(fs_ppg=None, ppg_times=np.r_[0.0, 0.02, 0.02, np.arange(3, 500) / 50.0]),
     "x.csv: time stands still at sample 3 (0.02 s after 0.02 s)"),
    (dict(ppg=np.r_[1.0, np.nan, np.ones(498)]), "x.csv: PPG sample 2 is not a finite number"),
    (dict(ppg_start=float("nan")), "x.csv: PPG start time nan is not a finite number"),
    (dict(acc_start=float("-inf")), "x.csv: accelerometer start time -inf is not a finite number"),
    (dict(ppg=np.ones(40), acc=_still(40)), "x.csv: too short: 0.8 s of PPG and accelerometer together, "
                                             "at least one second needed"),
    (dict(acc_start=20.0), "x.csv: PPG and accelerometer do not overlap in time"),
    (dict(acc=np.ones((500, 2))), "x.csv: accelerometer rows must have 3 axes (shape (500, 2))"),
])
def test_unusable_recordings_are_refused_with_one_line(change, message):
    fields = dict(source="x.csv", ppg=np.ones(500), acc=_still(500), acc_units="m/s2", fs_ppg=50.0, fs_acc=50.0)
    fields.update(change)
    with pytest.raises(RecordingError) as info:
        to_analyzer_clock(Recording(**fields))
    assert str(info.value) == message


@given(fs_ppg=st.sampled_from([25.6, 32.0, 50.0, 64.0, 100.0, 128.0]) | st.floats(20.0, 200.0),
       fs_acc=st.sampled_from([25.0, 32.0, 50.0, 100.0]) | st.floats(20.0, 200.0),
       ppg_start=st.floats(0.0, 3.0), acc_start=st.floats(0.0, 3.0))
def test_every_sample_lands_at_its_moment(fs_ppg, fs_acc, ppg_start, acc_start):
    # Each channel carries its own time as its value, so sample i of the
    # output must read origin + i / 50 s, whatever the rates and starts.
    t_ppg = ppg_start + np.arange(int(fs_ppg * 12)) / fs_ppg
    t_acc = acc_start + np.arange(int(fs_acc * 12)) / fs_acc
    acc = np.column_stack([t_acc, np.zeros(len(t_acc)), np.full(len(t_acc), 9.80665)])
    out = to_analyzer_clock(Recording("ramp", t_ppg, acc, "m/s2", fs_ppg=fs_ppg, fs_acc=fs_acc,
                                      ppg_start=ppg_start, acc_start=acc_start))
    assert out.origin == max(ppg_start, acc_start)
    end = min(t_ppg[-1] + 1 / fs_ppg, t_acc[-1] + 1 / fs_acc)
    assert abs(len(out.ppg) - (end - out.origin) * 50) < 1.1
    moments = out.origin + _clock(out)
    inner = slice(50, -50)
    assert np.abs(out.ppg - moments)[inner].max() < 2e-3        # a tenth of a tick
    assert np.abs(out.acc[:, 0] - moments)[inner].max() < 2e-3
