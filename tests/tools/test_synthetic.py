"""Synthetic recordings: the truth they carry is really in the signal."""

import numpy as np
import pytest
from scipy.signal import find_peaks

from pulsaro_tools.readers import read_recording
from pulsaro_tools.resample import to_analyzer_clock
from pulsaro_tools.synthetic import (Motion, day_long, example_recording, make_recording,
                                     motion_recording, write_csv)


def _rate_from_beats(ppg, fs, high):
    """Beats per minute between the first and the last systolic peak, and
    the slice of samples they span."""
    peaks, _ = find_peaks(ppg, distance=int(fs * 60.0 / high * 0.7), prominence=np.ptp(ppg) * 0.3)
    return 60.0 * fs * (len(peaks) - 1) / (peaks[-1] - peaks[0]), slice(peaks[0], peaks[-1])


def test_same_seed_same_recording_other_seed_other_recording():
    a = make_recording(5, 30.0, motions=[Motion(10.0, 20.0)])
    b = make_recording(5, 30.0, motions=[Motion(10.0, 20.0)])
    c = make_recording(6, 30.0, motions=[Motion(10.0, 20.0)])
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)
    assert not np.array_equal(a[1], c[1]) and not np.array_equal(a[3], c[3])


@pytest.mark.parametrize("hr_range", [(40.0, 42.0), (70.0, 75.0), (120.0, 125.0), (195.0, 200.0)])
def test_pulse_wave_beats_at_the_true_rate(hr_range):
    t, ppg, acc, true_hr = make_recording(1, 60.0, hr_range=hr_range, noise=0.5, wander=5.0)
    assert hr_range[0] - 1e-9 <= true_hr.min() and true_hr.max() <= hr_range[1] + 1e-9
    rate, spanned = _rate_from_beats(ppg, 50.0, hr_range[1])
    assert rate == pytest.approx(true_hr[spanned].mean(), abs=0.5)
    np.testing.assert_allclose(np.linalg.norm(acc, axis=1).mean(), 9.80665, rtol=1e-3)


def test_rate_varies_slowly_and_climbs_under_effort():
    t, _, _, true_hr = make_recording(2, 600.0, hr_range=(60.0, 70.0),
                                      motions=[Motion(200.0, 400.0, effort=60.0)])
    per_second = true_hr[::50]
    assert np.abs(np.diff(per_second)).max() < 3.0          # bpm per second
    assert per_second[190] < 72.0 and per_second[390] > 115.0 and per_second[590] < 80.0


def test_motion_leaks_into_the_ppg_in_step_with_the_accelerometer():
    motion = [Motion(10.0, 50.0, cadence=2.2, intensity=6.0, leak=0.8)]
    _, with_leak, acc, _ = make_recording(3, 60.0, motions=motion)
    _, without, _, _ = make_recording(3, 60.0, motions=[Motion(10.0, 50.0, cadence=2.2, intensity=6.0, leak=0.0)])
    artifact = (with_leak - without)[600:2400]
    assert np.abs(with_leak - without)[:450].max() == 0.0    # nothing before the motion
    swing = acc[600:2400, 0] - acc[600:2400, 0].mean()
    assert np.corrcoef(artifact, swing)[0, 1] > 0.8
    spectrum = np.abs(np.fft.rfft(artifact))
    freqs = np.fft.rfftfreq(len(artifact), 1 / 50.0)
    top_two = sorted(freqs[np.argsort(spectrum)[-2:]])
    assert top_two == [pytest.approx(2.2, abs=0.05), pytest.approx(4.4, abs=0.05)]
    # The wrist's swing makes the analyzer's noise level (sum of per-axis
    # standard deviations over one second) exceed its movement cut of 5.
    assert acc[1000:1050].std(axis=0).sum() > 5.0 and acc[:50].std(axis=0).sum() < 1.0


def test_off_wrist_is_zeros_and_pressure_clips_at_the_ceiling():
    t, ppg, acc, _ = make_recording(4, 60.0, off_wrist=[(10.0, 20.0)], pressure=[(30.0, 40.0)], ceiling=4095.0)
    off = (t >= 10.0) & (t < 20.0)
    assert (ppg[off] == 0.0).all() and ppg[~off].min() > 0.0
    pressed = (t >= 31.0) & (t < 39.0)
    assert ppg.max() == 4095.0
    assert 0.2 < np.mean(ppg[pressed] == 4095.0) < 0.9        # the peaks clip, not everything
    assert not (ppg[t < 30.0] == 4095.0).any()


def test_written_csv_reads_back_with_its_reference(tmp_path):
    signals = make_recording(7, 20.0, hr_range=(80.0, 90.0))
    path = str(tmp_path / "synthetic.csv")
    write_csv(path, *signals)
    assert open(path).readline() == "t,ppg,acc_x,acc_y,acc_z,ref_hr\n"
    assert not list(tmp_path.glob("*.tmp"))
    rec = read_recording(path)
    np.testing.assert_allclose(rec.ppg, signals[1], atol=5e-5)
    np.testing.assert_allclose(rec.acc, signals[2], atol=5e-5)
    np.testing.assert_allclose(rec.reference.bpm, signals[3][50:1000:50][:len(rec.reference.bpm)], atol=5e-3)
    out = to_analyzer_clock(rec)
    assert len(out.ppg) == 1000 and out.notes == ()


def test_presets():
    t, ppg, acc, true_hr = example_recording()
    assert len(t) == 15000 and (ppg[5000:6000] == 0.0).all()
    assert acc[10050:10100].std(axis=0).sum() > 5.0          # moving at 201 s
    t, ppg, acc, true_hr = motion_recording(11)
    assert len(t) == 30000 and true_hr.max() > true_hr[:3000].max() + 10.0
    t, ppg, acc, true_hr = day_long(1, duration=3 * 3600.0)
    assert len(t) == 3 * 3600 * 50 and 40.0 <= true_hr.min() and true_hr.max() <= 200.0
