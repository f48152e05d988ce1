"""Every public constructor and method called with hostile arguments: each
call ends in a result or an ordinary exception. A SystemError means the
module returned NULL without an exception, or a result with one set."""

import io
import math
import warnings
from contextlib import redirect_stdout

import numpy as np
import pytest

import junk

GOOD_PPG = [1000.0 + 40.0 * math.sin(i / 4.0) for i in range(100)]
GOOD_ACC = [[0.0, 0.0, 9.81], [0.5, 0.25, 9.5]] * 25


def analyzer_with(pulsaro, name, value):
    """A calibrated analyzer whose attribute `name` is then set to value."""
    analyzer = pulsaro.HeartRateAnalyzer(cal_hr_time=1)
    with redirect_stdout(io.StringIO()):
        analyzer.update_hr(GOOD_PPG[:50], GOOD_ACC)
    setattr(analyzer, name, value)
    return analyzer


def update(pulsaro, analyzer, ppg, acc):
    junk.current["analyzer"] = analyzer
    return analyzer.update_hr(ppg, acc)


def window_size(value):
    """The detrend builds a list of window_size abscissae before anything
    else: a huge size is a real request for that much memory, not junk."""
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool) and abs(value) > 10**4:
        pytest.skip("a window of that many samples asks for that much memory")
    return value


def handed_to_numpy(value):
    """calculate_stddev gives its argument to np.mean and np.array as it is,
    and the estimation takes np.mean of the history list itself.
    NumPy reads a list's items without holding references to them
    (upstream behaviour), so an item that clears or grows the list during
    the conversion makes NumPy read freed memory: NumPy's fault, and one
    that may crash the run later, so such lists are not handed over."""
    if isinstance(value, list) and any(
            isinstance(item, junk.Misbehaving) and item.mode in ("clear", "grow") for item in value):
        pytest.skip("NumPy reads a list changed under its conversion (upstream)")
    return value


# (what the call is, how it is made from pulsaro and one junk value)
CALLS = {
    "find_peaks(data)": lambda p, v: p.PeakDetector.find_peaks(v),
    "find_peaks(height=)": lambda p, v: p.PeakDetector.find_peaks(GOOD_PPG, height=v),
    "find_peaks(distance=)": lambda p, v: p.PeakDetector.find_peaks(GOOD_PPG, 1000.0, v),
    "find_peaks(max_num=)": lambda p, v: p.PeakDetector.find_peaks(GOOD_PPG, 1000.0, 3, v),
    "detect_peaks(data)": lambda p, v: p.PeakDetector.detect_peaks(v),
    "detrend(ppg_array)": lambda p, v: p.PolynomialDetrendProcessor(v, 100, 0, 2).process(),
    "detrend(window_size)": lambda p, v: p.PolynomialDetrendProcessor(GOOD_PPG, window_size(v), 0, 2).process(),
    "detrend(window_interval)":
        lambda p, v: p.PolynomialDetrendProcessor(GOOD_PPG, 50, v, 2).process(),
    "detrend(order)": lambda p, v: p.PolynomialDetrendProcessor(GOOD_PPG, 100, 0, v).process(),
    "HeartRateAnalyzer(cal_hr_time)":
        lambda p, v: update(p, p.HeartRateAnalyzer(v), GOOD_PPG, GOOD_ACC),
    "HeartRateAnalyzer(threshold1)":
        lambda p, v: update(p, p.HeartRateAnalyzer(1, v), GOOD_PPG, GOOD_ACC),
    "calculate_stddev(values)":
        lambda p, v: p.HeartRateAnalyzer().calculate_stddev(handed_to_numpy(v)),
    "update_hr(ppg)": lambda p, v: update(p, analyzer_with(p, "is_fitting", False), v, GOOD_ACC),
    "update_hr(acc)": lambda p, v: update(p, analyzer_with(p, "is_fitting", False), GOOD_PPG, v),
    "update_hr with ppg_array":
        lambda p, v: update(p, analyzer_with(p, "ppg_array", v), GOOD_PPG[:50], GOOD_ACC),
    "update_hr with peak_bpm_values":
        lambda p, v: update(p, analyzer_with(p, "peak_bpm_values", handed_to_numpy(v)),
                            GOOD_PPG, GOOD_ACC),
    "update_hr with result_hr":
        lambda p, v: update(p, analyzer_with(p, "result_hr", v), GOOD_PPG, GOOD_ACC),
}


@pytest.fixture
def restored_namespace(pulsaro):
    saved = dict(vars(pulsaro))
    yield
    namespace = vars(pulsaro)
    namespace.clear()
    namespace.update(saved)
    junk.current["analyzer"] = None


# NumPy's warnings raised as errors take the module's error paths from
# inside its NumPy calls.
@pytest.mark.parametrize("warning_action", ["ignore", "error"])
@pytest.mark.parametrize("make_value", junk.JUNK.values(), ids=junk.JUNK)
@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS)
def test_hostile_call_ends_in_a_result_or_an_ordinary_exception(
        pulsaro, restored_namespace, call, make_value, warning_action):
    value = make_value()
    try:
        with warnings.catch_warnings(), redirect_stdout(io.StringIO()):
            warnings.simplefilter(warning_action)
            call(pulsaro, value)
    except SystemError as exc:
        # np.dot of object arrays returns with a failed item's exception set
        # (upstream); the interpreter names that exception's class
        if not str(exc).startswith("<class '"):
            pytest.fail(f"SystemError: {exc}")
    except (Exception, RecursionError):
        pass
