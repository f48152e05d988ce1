"""Memory and reference leaks: every method's success, error, fast and
generic paths run a few thousand times, after which the interpreter's count
of allocated blocks and the arguments' reference counts are back where they
were. On a debug interpreter the total reference count is compared too."""

import gc
import io
import math
import sys
from contextlib import redirect_stdout

import numpy as np
import pytest

import pulsaro

ITERATIONS = 3000
WARM_UP = 50
# Free lists, NumPy's caches and the like may hold on to a few blocks more
# after the loop than before; a leak of one block per call shows up as
# ITERATIONS blocks.
BLOCK_SLACK = 150
REFCOUNT_SLACK = 50


class Real(float):
    """A float subclass: takes every method's object-protocol path."""


PPG = [1000.0 + 40.0 * math.sin(i / 3.0) + (60.0 if i % 40 == 0 else 0.0) for i in range(100)]
ACC = [[0.1 * (i % 5), 0.0, 9.81] for i in range(50)]


def analyzer():
    return pulsaro.HeartRateAnalyzer(cal_hr_time=1)


def update(made, ppg, acc):
    made.ppg_array = made.ppg_array[-50:]
    return made.update_hr(ppg, acc)


# (path, the arguments, how the call is made from pulsaro and them, the
# exception it ends in or None). The arguments are made once, so that their
# reference counts can be compared.
def cases():
    ppg_generic = [Real(v) for v in PPG]
    acc_generic = [[Real(x), Real(y), z] for x, y, z in ACC]
    return {
        "find_peaks fast": ([PPG], lambda a: pulsaro.PeakDetector.find_peaks(a[0], 1000.0, 12, 8), None),
        "find_peaks array": ([np.array(PPG)], lambda a: pulsaro.PeakDetector.find_peaks(a[0]), None),
        "find_peaks generic": ([ppg_generic], lambda a: pulsaro.PeakDetector.find_peaks(a[0]), None),
        "find_peaks error": ([PPG[:10] + ["x"] + PPG[:10]],
                             lambda a: pulsaro.PeakDetector.find_peaks(a[0]), TypeError),
        "find_peaks binding error": ([PPG], lambda a: pulsaro.PeakDetector.find_peaks(a[0], hight=3),
                                     TypeError),
        "detect_peaks fast": ([PPG], lambda a: pulsaro.PeakDetector.detect_peaks(a[0]), None),
        "detect_peaks ints": ([[int(v) for v in PPG]],
                              lambda a: pulsaro.PeakDetector.detect_peaks(a[0]), None),
        "detect_peaks generic": ([ppg_generic], lambda a: pulsaro.PeakDetector.detect_peaks(a[0]), None),
        "detect_peaks error": ([[1.0, 2.0, None, 1.0]],
                               lambda a: pulsaro.PeakDetector.detect_peaks(a[0]), TypeError),
        "detrend fast": ([PPG], lambda a: pulsaro.PolynomialDetrendProcessor(a[0], 100, 10, 2).process(),
                         None),
        "detrend generic": ([ppg_generic],
                            lambda a: pulsaro.PolynomialDetrendProcessor(a[0], 100, 10, 7).process(), None),
        "detrend error": ([PPG[:50] + ["x"] * 50],
                          lambda a: pulsaro.PolynomialDetrendProcessor(a[0], 100, 10, 2).process(),
                          ValueError),
        "calculate_stddev fast": ([PPG], lambda a: pulsaro.HeartRateAnalyzer().calculate_stddev(a[0]), None),
        "calculate_stddev error": ([["x", 1.0]],
                                   lambda a: pulsaro.HeartRateAnalyzer().calculate_stddev(a[0]), Exception),
        "update_hr fast": ([analyzer(), PPG[:50], ACC],
                           lambda a: update(*a), None),
        "update_hr moving": ([analyzer(), PPG[:50], [[0.0, 0.0, 0.0], [30.0, 0.0, 9.8]] * 25],
                             lambda a: update(*a), None),
        "update_hr array acc": ([analyzer(), PPG[:50], np.array(ACC)],
                                lambda a: update(*a), None),
        "update_hr generic": ([analyzer(), ppg_generic[:50], acc_generic],
                              lambda a: update(*a), None),
        "update_hr not worn": ([analyzer(), [0.0] * 50, ACC], lambda a: update(*a), None),
        "update_hr error": ([analyzer(), PPG[:50], [[1.0, 2.0]] * 50],
                            lambda a: update(*a), IndexError),
    }


CASES = cases()

# Paths that call into NumPy. Debian's NumPy is a release build: on the
# debug interpreter its own increments and decrements are not counted in
# sys.gettotalrefcount(), so each NumPy call moves the total by about a
# hundred (upstream build mismatch, not a leak); those paths are held to the
# other two counts there.
THROUGH_NUMPY = {"detrend generic", "detrend error", "calculate_stddev fast",
                 "calculate_stddev error", "update_hr generic"}


def run(call, args, expected):
    try:
        call(args)
    except BaseException as exc:
        if expected is None or not isinstance(exc, expected):
            raise
    else:
        assert expected is None, f"no {expected.__name__} raised"


def counts(args):
    gc.collect()
    total = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0
    return sys.getallocatedblocks(), [sys.getrefcount(a) for a in args], total


@pytest.mark.parametrize("name", CASES)
def test_repeated_calls_leak_nothing(name):
    args, call, expected = CASES[name]
    with redirect_stdout(io.StringIO()) as out, np.errstate(all="ignore"):
        for _ in range(WARM_UP):
            run(call, args, expected)
        blocks, refcounts, total = counts(args)
        for _ in range(ITERATIONS):
            run(call, args, expected)
            out.seek(0)
            out.truncate()
        blocks_after, refcounts_after, total_after = counts(args)
    assert refcounts_after == refcounts
    # Under PYTHONMALLOC=malloc (the sanitizer run) both counts stay 0.
    assert blocks_after - blocks < BLOCK_SLACK
    if name not in THROUGH_NUMPY:
        assert total_after - total < REFCOUNT_SLACK
