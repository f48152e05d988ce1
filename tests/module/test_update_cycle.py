"""The analyzer's update cycle: gathering, calibration, wear check, motion level, trim."""

import builtins
import io
import math
from contextlib import redirect_stdout

import numpy as np
import pytest

from helpers import STILL_ACC, module_entries, spread_batch

NOT_WORN = "[Sensor] PPG sensor reading is 0. Sensor not worn.\n"
def pulse(n, start=0, period=40, base=2000.0):
    """A plain pulse train: one narrow beat every `period` samples."""
    return [base + (80.0 if (start + i) % period == 0 else 0.0) + 0.5 * math.sin(i / 7)
            for i in range(n)]


@pytest.fixture
def analyzer(pulsaro):
    return pulsaro.HeartRateAnalyzer()


@pytest.mark.parametrize("first, second, held_after, cycles", [
    (49, 0, 99, 0),     # not enough: only gathers
    (49, 1, 50, 1),     # the 100th sample starts a cycle, which keeps the last 50
    (50, 0, 50, 1),     # 50 zeros already buffered: the first second is a full cycle
    (100, 0, 50, 1),    # a long batch: one cycle, the rest beyond 100 trimmed away
])
def test_gathering_until_two_seconds(analyzer, first, second, held_after, cycles):
    results = [analyzer.update_hr(pulse(first), STILL_ACC)]
    if second:
        results.append(analyzer.update_hr(pulse(second, start=first), STILL_ACC))
    assert len(analyzer.ppg_array) == held_after
    assert analyzer.check_hr_count == cycles
    hr, window = results[-1]
    assert hr == 0.0 and type(hr) is float
    assert len(window) == (100 if cycles else 0)
    assert analyzer.is_fitting is False


def test_first_cycle_window_is_base_detrend_over_initial_zeros(pulsaro, analyzer):
    batch = pulse(50)
    expected = pulsaro.PolynomialDetrendProcessor([0.0] * 50 + batch, 100, 10, 2).process()
    hr, window = analyzer.update_hr(batch, STILL_ACC)
    assert window == expected
    assert all(type(v) is np.float64 for v in window)
    assert analyzer.ppg_array == batch


def test_empty_batch_below_window_changes_nothing(analyzer):
    before = dict(vars(analyzer))
    assert analyzer.update_hr([], STILL_ACC) == (0.0, [])
    assert vars(analyzer) == before


def test_not_worn_cycle_prints_once_and_resets(analyzer):
    analyzer.check_hr_count = 3
    analyzer.peak_bpm_values.extend([np.float64(70.0)])
    history = analyzer.peak_bpm_values
    out = io.StringIO()
    with redirect_stdout(out):
        hr, window = analyzer.update_hr([0.0] * 50, STILL_ACC)
    assert out.getvalue() == NOT_WORN
    assert (hr, len(window)) == (0.0, 100)
    assert analyzer.is_wearing is False
    assert analyzer.check_hr_count == 0
    assert analyzer.result_hr == 0.0 and type(analyzer.result_hr) is float
    assert analyzer.peak_bpm_values is history and history == []
    assert len(analyzer.ppg_array) == 100          # not trimmed to 50
    assert analyzer.is_fitting is False            # calibration step ran before the wear check


def test_worn_cycle_after_zeros_analyses_the_old_zeros(pulsaro, analyzer):
    with redirect_stdout(io.StringIO()):
        analyzer.update_hr([0.0] * 50, STILL_ACC)
    batch = pulse(50)
    hr, window = analyzer.update_hr(batch, STILL_ACC)
    assert window == pulsaro.PolynomialDetrendProcessor([0.0] * 100, 100, 10, 2).process()
    assert analyzer.is_wearing is True and analyzer.check_hr_count == 1
    assert analyzer.ppg_array == batch


def test_samples_summing_to_zero_count_as_not_worn(analyzer):
    analyzer.ppg_array = [5.0, -5.0] * 25
    with redirect_stdout(io.StringIO()) as out:
        analyzer.update_hr([1.0, -1.0] * 25, STILL_ACC)
    assert out.getvalue() == NOT_WORN and analyzer.is_wearing is False


def test_console_line_goes_to_current_stdout_not_a_rebound_print(analyzer, monkeypatch):
    captured = []
    monkeypatch.setattr(builtins, "print", lambda *a, **kw: captured.append(a))
    out = io.StringIO()
    with redirect_stdout(out):
        analyzer.update_hr([0] * 50, STILL_ACC)
    assert captured == [] and out.getvalue() == NOT_WORN


def test_long_not_worn_run_keeps_the_buffer_bounded(analyzer):
    out = io.StringIO()
    with redirect_stdout(out):
        for _ in range(2000):
            analyzer.update_hr([0.0] * 50, STILL_ACC)
            assert len(analyzer.ppg_array) <= 150
    assert out.getvalue() == NOT_WORN * 2000
    assert len(analyzer.ppg_array) == 100
    # the first worn cycle afterwards still sees a window of zeros, then trims
    batch = pulse(50)
    analyzer.update_hr(batch, STILL_ACC)
    assert analyzer.is_wearing is True and analyzer.ppg_array == batch


def test_not_worn_cycles_keep_the_most_recent_window(pulsaro, plain):
    """Off the wrist the buffer is replaced by a new list of its last 100
    samples (a cap of the module's own choosing: nothing else bounds it); both
    the module and the rendering must keep exactly those samples."""
    batches = [[(-1) ** i * (1000.0 * b + i // 2 + 1) for i in range(50)] for b in range(4)]
    for module in (pulsaro, plain):
        analyzer = module.HeartRateAnalyzer()
        held = [0.0] * 50
        with redirect_stdout(io.StringIO()):
            for batch in batches:          # every pair sums to zero: never worn
                before = analyzer.ppg_array
                analyzer.update_hr(batch, STILL_ACC)
                held = (held + batch)[-100:]
                assert analyzer.ppg_array == held
                assert analyzer.ppg_array is not before
                assert before[-len(batch):] == batch       # the old list is left as it was
        assert analyzer.is_wearing is False


# (accelerometer batch, noise level, its type, moving): the movement cut is
# strictly above 5; an empty batch gives the integer 0; identical samples
# (which sum exactly) give 0.0.
@pytest.mark.parametrize("acc, level, kind, moving", [
    (spread_batch(5.0), 5.0, float, False),
    (spread_batch(5.000001), 5.000001, float, True),
    (spread_batch(4.0), 4.0, float, False),
    (spread_batch(12.5), 12.5, float, True),
    ([], 0, int, False),
    ([[1.5, -2.0, 9.75]] * 50, 0.0, float, False),
])
def test_noise_level_and_movement_flag(analyzer, acc, level, kind, moving):
    analyzer.is_moving_noise = not moving
    analyzer.update_hr(pulse(50), acc)
    assert analyzer.global_noise_threshold == level
    assert type(analyzer.global_noise_threshold) is kind
    assert analyzer.is_moving_noise is moving


def test_whole_number_axes_whose_running_total_passes_64_bits(analyzer):
    """2**24 rows of the largest ints the native statistics take: the exact
    total is 2**64 - 2**24, so a 64-bit running total wraps around to a
    small wrong mean. The interpreter's integers give a still wearer."""
    analyzer.update_hr(pulse(50), [[2**40 - 1] * 3] * 2**24)
    assert analyzer.global_noise_threshold == 0.0
    assert analyzer.is_moving_noise is False


def test_moving_wearer_holds_the_counter_back_one_cycle(analyzer):
    counts = []
    batches = [STILL_ACC, spread_batch(8.0), STILL_ACC, STILL_ACC]
    for i, acc in enumerate(batches):
        analyzer.update_hr(pulse(50, start=50 * i), acc)
        counts.append(analyzer.check_hr_count)
    assert counts == [1, 2, 2, 3]


def test_calibration_with_the_defaults_estimates_in_the_fifth_cycle(analyzer):
    fitting = []
    for i in range(6):
        analyzer.update_hr(pulse(50, start=50 * i), STILL_ACC)
        fitting.append(analyzer.is_fitting)
    assert fitting == [False, False, False, False, True, True]
    assert analyzer.check_hr_count == 5
    assert analyzer.result_hr == pytest.approx(75.0)   # one beat every 40 samples


def test_cal_hr_time_one_estimates_in_the_first_worn_cycle(pulsaro):
    analyzer = pulsaro.HeartRateAnalyzer(cal_hr_time=1)
    analyzer.update_hr(pulse(50, start=0), STILL_ACC)
    assert analyzer.is_fitting is True and analyzer.check_hr_count == 1


def test_not_worn_while_estimating_keeps_is_fitting_until_next_cycle(pulsaro):
    analyzer = pulsaro.HeartRateAnalyzer(cal_hr_time=1)
    analyzer.update_hr(pulse(50), STILL_ACC)
    with redirect_stdout(io.StringIO()):
        analyzer.ppg_array = [0.0] * 50
        analyzer.update_hr([0.0] * 50, STILL_ACC)
    assert analyzer.is_fitting is True and analyzer.check_hr_count == 0


# ---- failures: the exception, its entries, and what stays changed -------------

UPDATE = "pulsaro.HeartRateAnalyzer.update_hr"


# (accelerometer batch, exception, message, entries): an axis sum fails in its
# own generator expression, on its own line; the buffer stays untrimmed.
@pytest.mark.parametrize("acc, exc_type, message, entries", [
    ([5, 6], TypeError, "^'int' object is not subscriptable$", [(UPDATE, 160), ("genexpr", 160)]),
    ([[1.0, 2.0]], IndexError, "list index out of range", [(UPDATE, 162), ("genexpr", 162)]),
    ([[1.0]], IndexError, "list index out of range", [(UPDATE, 161), ("genexpr", 161)]),
])
def test_accelerometer_sample_failures(analyzer, acc, exc_type, message, entries):
    with pytest.raises(exc_type, match=message) as info:
        analyzer.update_hr(pulse(50), acc)
    assert module_entries(info.value) == entries
    assert analyzer.is_wearing is True
    assert analyzer.check_hr_count == 1
    assert len(analyzer.ppg_array) == 100          # not trimmed


def test_accelerometer_without_length(analyzer):
    with pytest.raises(TypeError, match="has no len"):
        analyzer.update_hr(pulse(50), None)
    assert analyzer.is_wearing is True and len(analyzer.ppg_array) == 100


def test_not_iterable_batch_changes_nothing(analyzer):
    before = dict(vars(analyzer))
    with pytest.raises(TypeError, match="not iterable") as info:
        analyzer.update_hr(5, STILL_ACC)
    assert module_entries(info.value)[0][0] == "pulsaro.HeartRateAnalyzer.update_hr"
    assert vars(analyzer) == before


def test_uncomparable_cal_hr_time_fails_after_the_append(pulsaro):
    analyzer = pulsaro.HeartRateAnalyzer(cal_hr_time="5")
    with pytest.raises(TypeError, match="'<' not supported"):
        analyzer.update_hr(pulse(50), STILL_ACC)
    assert len(analyzer.ppg_array) == 100


def test_non_numeric_samples_keep_failing_until_replaced(analyzer):
    for _ in range(2):
        with pytest.raises((TypeError, ValueError)):
            analyzer.update_hr(["a"] * 50, STILL_ACC)
    assert analyzer.check_hr_count == 2  # calibration ran before the detrend each time


def test_unsliceable_buffer(analyzer):
    import collections
    analyzer.ppg_array = collections.deque(analyzer.ppg_array)
    with pytest.raises(TypeError, match="^'collections.deque' object is unsliceable$") as info:
        analyzer.update_hr(pulse(50), STILL_ACC)
    assert module_entries(info.value) == [
        ("pulsaro.HeartRateAnalyzer.update_hr", 143),
        ("pulsaro.PolynomialDetrendProcessor.process", 81)]


# ---- state through attribute access ------------------------------------------

def test_subclass_properties_see_every_read_and_write(pulsaro):
    log = []

    class Watched(pulsaro.HeartRateAnalyzer):
        @property
        def is_moving_noise(self):
            log.append("get")
            return self.__dict__.get("_moving", False)

        @is_moving_noise.setter
        def is_moving_noise(self, value):
            log.append(("set", value))
            self.__dict__["_moving"] = value

    analyzer = Watched()
    log.clear()
    analyzer.update_hr(pulse(50), spread_batch(6.0))
    assert log == ["get", ("set", True)]


@pytest.mark.parametrize("batch", [
    [1e16, 1.0, -1e16, -1.0] * 12 + [0.5, -0.5],     # zero only when summed exactly
    [0.1, 0.2, -0.3] * 16 + [0.0, 0.0],               # rounding leaves a remainder
    [0.1, 0.2, -0.3] * 16 + [0.0, np.float64(0.0)],   # a NumPy double: the object protocol
])
def test_wear_check_sums_as_the_interpreter_does(pulsaro, plain, batch):
    native, oracle = pulsaro.HeartRateAnalyzer(), plain.HeartRateAnalyzer()
    with redirect_stdout(io.StringIO()):
        native.update_hr(batch, STILL_ACC)
        oracle.update_hr(batch, STILL_ACC)
    assert native.is_wearing is oracle.is_wearing
    assert native.ppg_array == oracle.ppg_array
