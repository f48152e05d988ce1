"""The analyzer's object-protocol paths: a rebound np or math, kept builtins,
replaced attributes. Each must give what the native paths give."""

import builtins
import io
from contextlib import redirect_stdout

import numpy as np
import pytest

from helpers import Forwarding, QUIET_ACC, module_entries, still_stream


def run(pulsaro, batches, acc=QUIET_ACC, **kwargs):
    analyzer = pulsaro.HeartRateAnalyzer(cal_hr_time=1, **kwargs)
    results = [analyzer.update_hr(b, acc) for b in batches]
    return results, analyzer


@pytest.fixture
def rebound(pulsaro, monkeypatch):
    def rebind(name):
        proxy = Forwarding(getattr(pulsaro, name))
        monkeypatch.setattr(pulsaro, name, proxy)
        return proxy
    return rebind


def test_rebound_np_and_math_give_the_native_results(pulsaro, rebound):
    batches = still_stream(6)
    want, _ = run(pulsaro, batches)
    np_proxy, math_proxy = rebound("np"), rebound("math")
    got, analyzer = run(pulsaro, batches)
    assert got == want
    assert [type(hr) for hr, _ in got] == [type(hr) for hr, _ in want]
    assert {"mean", "array", "vander", "dot", "linalg"} <= set(np_proxy.used)
    assert set(math_proxy.used) == {"sqrt"}


def with_window_changed(impl, monkeypatch, module_name, trigger, change):
    """Six cycles of a calibrated analyzer in which each lookup of
    module_name.trigger first applies change to the latest detrended window."""
    windows = []

    class Keeping(impl.PolynomialDetrendProcessor):
        def process(self):
            window = super().process()
            windows.append(window)
            return window

    class Changing(Forwarding):
        def __getattr__(self, name):
            if name == trigger and windows:
                change(windows[-1])
            return super().__getattr__(name)

    with monkeypatch.context() as patch:
        patch.setattr(impl, "PolynomialDetrendProcessor", Keeping)
        patch.setattr(impl, module_name, Changing(getattr(impl, module_name)))
        analyzer = impl.HeartRateAnalyzer(cal_hr_time=1)
        cycles = [analyzer.update_hr(b, QUIET_ACC) for b in still_stream(6)]
    return cycles, analyzer.peak_bpm_values, analyzer.result_hr


LOOKUPS = [
    ("np", "mean"),                  # the mean step, then the variance step
    ("np", "array"),                 # between the two fetches of the variance step
    ("PeakDetector", "find_peaks"),  # just before the peak finder reads the window
]


@pytest.mark.parametrize("module_name, trigger", LOOKUPS)
def test_window_changed_by_a_lookup_is_read_again(pulsaro, plain, monkeypatch, module_name, trigger):
    """A name lookup that runs code may change the window between its uses;
    each use then sees the window as it is, as the method's own reads do."""
    def change(window):
        window[:] = [v + 1.5 if i % 7 == 0 else v for i, v in enumerate(window)]

    assert (with_window_changed(pulsaro, monkeypatch, module_name, trigger, change)
            == with_window_changed(plain, monkeypatch, module_name, trigger, change))


@pytest.mark.parametrize("module_name, trigger", LOOKUPS)
def test_window_item_replaced_in_place_by_a_lookup_is_read_again(pulsaro, plain, monkeypatch,
                                                                module_name, trigger):
    """The lookup frees a window item and at once makes a new float of
    another value, which the float allocator may place at the freed item's
    address: the window holds a different number where a pointer compare
    alone would see the same item."""
    def change(window):
        for i in range(0, len(window), 5):
            window[i] = None
            window[i] = window[i - 1] + 2.5

    assert (with_window_changed(pulsaro, monkeypatch, module_name, trigger, change)
            == with_window_changed(plain, monkeypatch, module_name, trigger, change))


def test_deleted_math_fails_at_the_deviation_step(pulsaro, monkeypatch):
    monkeypatch.delattr(pulsaro, "math")
    analyzer = pulsaro.HeartRateAnalyzer()
    with pytest.raises(NameError, match="^name 'math' is not defined$") as info:
        analyzer.update_hr(still_stream(1)[0], QUIET_ACC)
    assert module_entries(info.value) == [("pulsaro.HeartRateAnalyzer.update_hr", 167)]


def test_deleted_peak_detector_fails_only_once_estimating(pulsaro, monkeypatch):
    monkeypatch.delattr(pulsaro, "PeakDetector")
    analyzer = pulsaro.HeartRateAnalyzer(cal_hr_time=2)
    analyzer.update_hr(still_stream(1)[0], QUIET_ACC)
    with pytest.raises(NameError, match="PeakDetector") as info:
        analyzer.update_hr(still_stream(2)[1], QUIET_ACC)
    assert module_entries(info.value)[0][0] == "pulsaro.HeartRateAnalyzer.update_hr"
    assert analyzer.is_fitting is True and len(analyzer.ppg_array) == 100


def test_rebound_peak_detector_is_called_with_the_window(pulsaro, monkeypatch):
    calls = []

    class Detector:
        @staticmethod
        def find_peaks(data, **kwargs):
            calls.append((len(data), kwargs))
            return [10, 60]

    monkeypatch.setattr(pulsaro, "PeakDetector", Detector)
    (hr, _), = run(pulsaro, still_stream(1))[0]
    assert hr == pytest.approx(60.0)
    assert calls[0][0] == 100
    assert set(calls[0][1]) == {"height", "distance", "max_num"}
    assert (calls[0][1]["distance"], calls[0][1]["max_num"]) == (12, 8)
    assert type(calls[0][1]["height"]) is np.float64


@pytest.mark.parametrize("peaks, rate", [
    ((10, 60), 60.0),             # a tuple of ints: the object-protocol intervals
    ([np.int64(10), np.int64(60)], 60.0),
    ([10.0, 35.0, 60.0], 120.0),
])
def test_peak_sequences_of_other_kinds(pulsaro, monkeypatch, peaks, rate):
    class Detector:
        find_peaks = staticmethod(lambda data, **kwargs: peaks)

    monkeypatch.setattr(pulsaro, "PeakDetector", Detector)
    (hr, _), = run(pulsaro, still_stream(1))[0]
    assert hr == pytest.approx(rate)


def test_kept_builtins_ignore_later_rebinding(pulsaro, monkeypatch):
    batches = still_stream(4)
    want, _ = run(pulsaro, batches)

    def broken(*args, **kwargs):
        raise AssertionError("a rebound builtin was called")

    for name in ("sum", "range", "round", "print"):
        monkeypatch.setattr(builtins, name, broken)
    got, _ = run(pulsaro, batches)
    out = io.StringIO()
    with redirect_stdout(out):
        pulsaro.HeartRateAnalyzer().update_hr([0.0] * 50, QUIET_ACC)
    monkeypatch.undo()
    assert got == want
    assert out.getvalue() == "[Sensor] PPG sensor reading is 0. Sensor not worn.\n"


def test_history_that_is_not_a_list(pulsaro):
    class History(list):
        pass

    analyzer = pulsaro.HeartRateAnalyzer(cal_hr_time=1)
    analyzer.peak_bpm_values = History([np.float64(60.0)] * 16)
    for batch in still_stream(3):
        analyzer.update_hr(batch, QUIET_ACC)
    assert type(analyzer.peak_bpm_values) is History
    assert len(analyzer.peak_bpm_values) == 16
    assert analyzer.result_hr == np.mean(analyzer.peak_bpm_values)


def test_buffer_replaced_by_a_property_sees_each_access(pulsaro):
    reads = []

    class Logged(pulsaro.HeartRateAnalyzer):
        @property
        def ppg_array(self):
            reads.append("get")
            return self.__dict__["_buffer"]

        @ppg_array.setter
        def ppg_array(self, value):
            reads.append("set")
            self.__dict__["_buffer"] = value

    analyzer = Logged(cal_hr_time=1)
    reads.clear()
    analyzer.update_hr(still_stream(1)[0], QUIET_ACC)
    # extend, length, detrend, wear check, first-pass only, trim (get, set)
    assert reads == ["get", "get", "get", "get", "get", "set"]


def test_accelerometer_rows_that_empty_the_batch(pulsaro, plain):
    class Row:
        def __init__(self, batch, values):
            self.batch, self.values = batch, values

        def __getitem__(self, i):
            self.batch.clear()        # the batch empties under the iteration
            return self.values[i]

    def hostile_batch():
        batch = []
        batch.extend(Row(batch, [3.0, 0.5, 9.81]) for _ in range(5))
        return batch

    native, oracle = pulsaro.HeartRateAnalyzer(), plain.HeartRateAnalyzer()
    assert native.update_hr(still_stream(1)[0], hostile_batch()) == oracle.update_hr(
        still_stream(1)[0], hostile_batch())
    assert native.global_noise_threshold == oracle.global_noise_threshold
    assert native.is_moving_noise is oracle.is_moving_noise


def test_accelerometer_batch_that_overstates_its_length(pulsaro, plain):
    """Its length alone is no native batch: the rows are read through the
    object protocol, not refused for the memory the length would take."""
    class Overstated:
        def __len__(self):
            return 2**60

        def __iter__(self):
            return iter([[0.5, -0.25, 9.75], [1.0, 0.0, 9.5]] * 2)

    native, oracle = pulsaro.HeartRateAnalyzer(), plain.HeartRateAnalyzer()
    assert native.update_hr(still_stream(1)[0], Overstated()) == oracle.update_hr(
        still_stream(1)[0], Overstated())
    assert native.global_noise_threshold == oracle.global_noise_threshold
    assert native.is_moving_noise is oracle.is_moving_noise


@pytest.mark.parametrize("window", [
    [float("inf")] + [1.0] * 99,           # inf - inf in the deviations
    [1e200, -1e200] * 50,                  # squares overflow
])
def test_window_statistics_report_numpy_floating_point_conditions(pulsaro, monkeypatch, window):
    class Detrend:
        def __init__(self, *args):
            pass

        def process(self):
            return [np.float64(v) for v in window]

    monkeypatch.setattr(pulsaro, "PolynomialDetrendProcessor", Detrend)
    analyzer = pulsaro.HeartRateAnalyzer(cal_hr_time=1)
    with np.errstate(all="raise"), pytest.raises(FloatingPointError) as info:
        analyzer.update_hr(still_stream(1)[0], QUIET_ACC)
    assert module_entries(info.value)[0] == ("pulsaro.HeartRateAnalyzer.update_hr", 191)


def test_history_mean_reports_numpy_floating_point_conditions(pulsaro):
    first, second = still_stream(2)
    analyzer = pulsaro.HeartRateAnalyzer(cal_hr_time=1)
    analyzer.ppg_array = first
    analyzer.peak_bpm_values = [np.float64("inf"), np.float64("-inf")]
    with np.errstate(all="raise"), pytest.raises(FloatingPointError):
        analyzer.update_hr(second, QUIET_ACC)
    assert len(analyzer.peak_bpm_values) == 3      # the new rate was appended first
