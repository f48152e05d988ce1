"""Heart-rate estimation: peak spacing to rate, re-analysis choice, history."""

import math

import numpy as np
import pytest

from helpers import STILL_ACC, spread_batch

def spiky_window(peaks, height=100.0, base=1000.0):
    """100 samples with narrow beats at the given positions on a gentle slope."""
    return [base + 0.1 * i + (height if i in peaks else 0.0) for i in range(100)]


def calibrated(pulsaro, window, **kwargs):
    """An analyzer that estimates in its next cycle, whose window will be `window`."""
    analyzer = pulsaro.HeartRateAnalyzer(**kwargs)
    analyzer.check_hr_count = analyzer.cal_hr_time
    analyzer.ppg_array = list(window[:50])
    return analyzer


def detrend(pulsaro, samples, order):
    return pulsaro.PolynomialDetrendProcessor(list(samples), 100, 10, order).process()


@pytest.mark.parametrize("peaks, rate", [
    ({25, 75}, 60.0),                  # 1.0 s apart
    ({20, 45, 70, 95}, 120.0),         # three intervals of 0.5 s
    ({10, 30, 90}, 3000 / 40),         # 20 and 60 samples: mean interval 0.8 s
])
def test_first_estimate_is_the_window_rate(pulsaro, peaks, rate):
    window = spiky_window(peaks)
    analyzer = calibrated(pulsaro, window)
    hr, returned = analyzer.update_hr(window[50:], STILL_ACC)
    assert hr == pytest.approx(rate, rel=1e-12)
    assert type(hr) is np.float64 and analyzer.result_hr is hr
    assert analyzer.peak_bpm_values == [hr]
    assert returned == detrend(pulsaro, window, 2)
    assert (analyzer.hr_error_count, analyzer.peak_error_count) == (0, 0)


@pytest.mark.parametrize("peaks", [set(), {50}, {10, 90}])   # none, one, 80 samples apart
def test_window_without_intervals_keeps_the_rate(pulsaro, peaks):
    window = spiky_window(peaks)
    analyzer = calibrated(pulsaro, window)
    analyzer.result_hr = 77.0
    analyzer.hr_error_count = 3
    analyzer.update_hr(window[50:], STILL_ACC)
    assert analyzer.result_hr == 77.0 and analyzer.hr_error_count == 3
    assert analyzer.peak_bpm_values == []


def test_history_mean_and_sixteen_value_limit(pulsaro):
    window = spiky_window({25, 75})
    analyzer = calibrated(pulsaro, window)
    analyzer.peak_bpm_values = [np.float64(r) for r in range(1, 17)]
    analyzer.update_hr(window[50:], STILL_ACC)
    assert analyzer.peak_bpm_values == list(range(2, 17)) + [60.0]
    assert analyzer.result_hr == np.mean(list(range(2, 17)) + [60.0])


def test_two_estimates_average(pulsaro):
    analyzer = calibrated(pulsaro, spiky_window({25, 75}))
    analyzer.update_hr(spiky_window({25, 75})[50:], STILL_ACC)
    analyzer.ppg_array = spiky_window({20, 45, 70, 95})[:50]
    analyzer.update_hr(spiky_window({20, 45, 70, 95})[50:], STILL_ACC)
    assert analyzer.result_hr == 90.0


def test_full_history_without_intervals_still_loses_its_oldest(pulsaro):
    window = spiky_window(set())
    analyzer = calibrated(pulsaro, window)
    analyzer.peak_bpm_values = [np.float64(70.0)] * 15 + [np.float64(80.0)]
    analyzer.update_hr(window[50:], STILL_ACC)
    assert len(analyzer.peak_bpm_values) == 15 and analyzer.peak_bpm_values[-1] == 80.0


# noise level, previous result_hr, thresholds -> re-analysis order (None: first pass stands)
@pytest.mark.parametrize("level, previous_hr, thresholds, order", [
    (4.5, 0.0, {}, None),
    (5.0, 0.0, {}, 5),            # already re-analysed although not "moving"
    (9.5, 0.0, {}, 5),
    (10.0, 0.0, {}, 7),
    (15.0, 139.5, {}, 7),
    (15.0, 140.0, {}, 25),
    (20.0, 0.0, {}, 7),           # the initial 0.0 never selects order 25
    (14.5, 150.0, {}, 7),
    (6.0, 0.0, {"threshold1": 8.0, "threshold2": 4.0}, 7),   # falling thresholds: no order-5 band
    (float("nan"), 0.0, {}, None),
])
def test_reanalysis_choice(pulsaro, level, previous_hr, thresholds, order):
    window = spiky_window({20, 45, 70, 95})
    analyzer = calibrated(pulsaro, window, **thresholds)
    analyzer.result_hr = previous_hr
    acc = spread_batch(level) if not math.isnan(level) else [[float("nan"), 0.0, 0.0]]
    hr, returned = analyzer.update_hr(window[50:], acc)
    assert returned == detrend(pulsaro, window, order or 2)


def test_empty_accelerometer_batch_keeps_the_first_pass(pulsaro):
    window = spiky_window({25, 75})
    analyzer = calibrated(pulsaro, window)
    hr, returned = analyzer.update_hr(window[50:], [])
    assert returned == detrend(pulsaro, window, 2) and hr == pytest.approx(60.0)


def test_reanalysis_rejects_twelve_sample_spacing(pulsaro):
    # 12 samples = 0.24 s: accepted by the first pass (> 0.2 s), rejected by a
    # re-analysis (<= 0.25 s).
    peaks = {30, 42}
    window = spiky_window(peaks)
    still = calibrated(pulsaro, window)
    still.update_hr(window[50:], STILL_ACC)
    assert still.result_hr == pytest.approx(250.0)
    moving = calibrated(pulsaro, window)
    moving.result_hr = 99.0
    moving.update_hr(window[50:], spread_batch(6.0))
    assert moving.result_hr == 99.0


def test_known_rate_stream_is_tracked(pulsaro):
    rate = 72.0
    t = np.arange(0, 60, 0.02)
    phase = np.pi * rate / 60 * t       # sin ** 8 peaks twice per period
    ppg = 2000 + 40 * np.sin(phase) ** 8 + 5 * np.sin(2 * np.pi * 0.1 * t)
    analyzer = pulsaro.HeartRateAnalyzer()
    for start in range(0, len(ppg), 50):
        hr, _ = analyzer.update_hr(ppg[start:start + 50].tolist(), STILL_ACC)
    assert hr == pytest.approx(rate, abs=3.0)
