"""PeakDetector.detect_peaks: indices where the second difference turns from
positive to negative."""

import math
import warnings
from datetime import datetime

import numpy as np
import pytest
from hypothesis import given, strategies as st

from helpers import Num, info_entries, wrapped

ENTRY = "pulsaro.PeakDetector.detect_peaks"


A = 10**16

EXAMPLES = [
    ([], []),
    ([5], []),
    ([5, 1], []),
    ([0, 9, 0], []),  # one second difference, nothing to test
    ([0, 5, 0, 0], []),  # a raised sample at index 1 is not reported
    ([0, 0, 1, 0], [1]),  # four samples test only index 1
    ([0, 1, 3, 1, 0], [1]),
    ([0, 0, 5, 0, 0], [1]),
    ([0, 1, 3, 1, 0, 1, 3, 1, 0], [1, 5]),
    ([1, 2, 3, 4, 5, 6], []),
    ([7, 7, 7, 7, 7], []),
    ([0, 0, 0, 5, 0, 0, 0], [2]),
    ([0.0, 0.5, 2.5, 0.5, 0.0], [1]),
    # exact integer differences: 1, -1 ...
    ([0, A, 2 * A + 1, 3 * A + 1], [1]),
    # ... which as reals round away to 0, 0
    ([0.0, float(A), float(2 * A + 1), float(3 * A + 1)], []),
    # beyond 64 bits
    ([0, 2**70, 2**71 + 1, 3 * 2**70 + 1], [1]),
    ([-(2**63), 2**63 - 1, -(2**63), 2**63 - 1, -(2**63)], [2]),  # the peak at sample 3
    # NaN and infinities in exact floats: differences are NaN, comparisons false
    ([0.0, 0.0, math.nan, 0.0, 0.0], []),
    ([0.0, 0.0, math.inf, 0.0, 0.0], [1]),  # second differences inf, -inf, inf
    ([0.0, 0.0, 5.0, 0.0, 0.0, math.inf], [1]),
]


def representations(data):
    forms = {"list": list(data), "tuple": tuple(data), "wrapped": wrapped(data)}
    if all(isinstance(v, float) for v in data) or all(isinstance(v, int) and abs(v) < 2**53 for v in data):
        forms["float64 scalars"] = [np.float64(v) for v in data]
        forms["ndarray"] = np.array(data, dtype=np.float64)
        forms["strided ndarray"] = np.repeat(np.array(data, dtype=np.float64), 2)[::2]
    return forms


@pytest.mark.parametrize("data, expected", EXAMPLES)
def test_examples_in_every_representation(pulsaro, data, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # inf - inf of NumPy scalars
        for form, window in representations(data).items():
            result = pulsaro.PeakDetector.detect_peaks(window)
            assert result == expected, form
            assert all(type(i) is int for i in result)


def test_short_windows_are_not_read(pulsaro):
    class Unreadable:
        def __init__(self, n):
            self.n = n

        def __len__(self):
            return self.n

        def __getitem__(self, i):
            raise AssertionError("read")

    for n in range(3):
        assert pulsaro.PeakDetector.detect_peaks(Unreadable(n)) == []
    with pytest.raises(AssertionError):
        pulsaro.PeakDetector.detect_peaks(Unreadable(3))


def test_each_difference_is_one_interpreter_subtraction(pulsaro):
    class Traced:
        log = []

        def __init__(self, v):
            self.v = v

        def __sub__(self, other):
            Traced.log.append((self.v, other.v))
            return Traced(self.v - other.v)

        def __gt__(self, other):
            return self.v > other

        def __lt__(self, other):
            return self.v < other

    assert pulsaro.PeakDetector.detect_peaks([Traced(v) for v in (0, 1, 3, 1)]) == [1]
    # first differences 1, 2, -2, then their differences
    assert Traced.log == [(1, 0), (3, 1), (1, 3), (2, 1), (-2, 2)]


# ---- the native route agrees with the object protocol ----------------------

finite_reals = st.one_of(st.integers(-3, 3).map(float), st.floats(-1e6, 1e6), st.sampled_from([0.0, -0.0, 5e-324]))
any_reals = st.one_of(finite_reals, st.sampled_from([math.nan, math.inf, -math.inf, 1.7e308, -1.7e308]))


@given(st.lists(any_reals, max_size=200), st.sampled_from(["list", "tuple"]))
def test_exact_floats_match_object_protocol(pulsaro, values, form):
    data = tuple(values) if form == "tuple" else values
    assert pulsaro.PeakDetector.detect_peaks(data) == pulsaro.PeakDetector.detect_peaks(wrapped(values))


@given(st.lists(finite_reals, max_size=200), st.sampled_from(["float64", "array", "mixed"]))
def test_numpy_reals_match_object_protocol(pulsaro, values, form):
    if form == "array":
        data = np.array(values, dtype=np.float64)
    elif form == "mixed":
        data = [np.float64(v) if i % 3 else v for i, v in enumerate(values)]
    else:
        data = [np.float64(v) for v in values]
    expected = pulsaro.PeakDetector.detect_peaks(wrapped(list(data)))
    assert pulsaro.PeakDetector.detect_peaks(data) == expected


@given(st.lists(st.integers(-3, 3) | st.integers(-(2**64), 2**64) | st.integers(-(2**62), 2**62), max_size=120))
def test_ints_match_object_protocol(pulsaro, values):
    assert pulsaro.PeakDetector.detect_peaks(values) == pulsaro.PeakDetector.detect_peaks(wrapped(values))


@given(st.lists(st.integers(-5, 5) | st.floats(-5, 5), max_size=60))
def test_int_float_mixtures_match_object_protocol(pulsaro, values):
    assert pulsaro.PeakDetector.detect_peaks(values) == pulsaro.PeakDetector.detect_peaks(wrapped(values))


def test_numpy_scalar_overflow_is_reported_as_numpy_reports_it(pulsaro):
    scalars = [np.float64(v) for v in (0.0, 1.7e308, -1.7e308, 0.0)]
    with np.errstate(over="raise"):
        with pytest.raises(FloatingPointError, match="overflow") as info:
            pulsaro.PeakDetector.detect_peaks(scalars)
    assert info_entries(info) == [(ENTRY, 50)]
    with np.errstate(invalid="raise"):
        with pytest.raises(FloatingPointError, match="invalid") as info:
            pulsaro.PeakDetector.detect_peaks(np.array([0.0, np.inf, np.inf, 0.0]))
    assert info_entries(info) == [(ENTRY, 50)]
    with pytest.warns(RuntimeWarning, match="overflow"):
        assert pulsaro.PeakDetector.detect_peaks(scalars) == []
    # exact floats overflow silently
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert pulsaro.PeakDetector.detect_peaks([0.0, 1.7e308, -1.7e308, 0.0]) == []


# ---- failures -------------------------------------------------------------


class Unsubscriptable:
    def __len__(self):
        return 3


class DifferenceOfNothing:
    """Subtracts into an object that cannot be subtracted again."""

    def __sub__(self, other):
        return object()


@pytest.mark.parametrize(
    "data, exc_type, message, line",
    [
        (5, TypeError, "object of type 'int' has no len()", 48),
        (None, TypeError, "object of type 'NoneType' has no len()", 48),
        (Unsubscriptable(), TypeError, "'Unsubscriptable' object is not subscriptable", 50),
        ({1, 2, 3}, TypeError, "'set' object is not subscriptable", 50),
        (["a", "b", "c"], TypeError, "unsupported operand type(s) for -: 'str' and 'str'", 50),
        ([1, 2, None, 4], TypeError, "unsupported operand type(s) for -: 'NoneType' and 'int'", 50),
        (
            [DifferenceOfNothing() for _ in range(3)],
            TypeError,
            "unsupported operand type(s) for -: 'object' and 'object'",
            51,
        ),
        (
            [datetime(2024, 1, d) for d in (1, 2, 4, 5)],
            TypeError,
            "'>' not supported between instances of 'datetime.timedelta' and 'int'",
            54,
        ),
    ],
)
def test_failures_carry_the_line_of_their_step(pulsaro, data, exc_type, message, line):
    with pytest.raises(exc_type) as info:
        pulsaro.PeakDetector.detect_peaks(data)
    assert info.value.args[0] == message
    assert info_entries(info) == [(ENTRY, line)]


def test_second_differences_compared_only_when_there_are_two(pulsaro):
    # three datetimes: one second difference, no comparison made
    assert pulsaro.PeakDetector.detect_peaks([datetime(2024, 1, d) for d in (1, 2, 4)]) == []
    assert pulsaro.PeakDetector.detect_peaks({1, 2}) == []


# ---- hostile objects: exceptions, never a crash ---------------------------


def test_subtraction_that_empties_the_window(pulsaro):
    window = []

    class Clearing(Num):
        def __sub__(self, other):
            window.clear()
            return Num(0)

    window.extend(Clearing(v) for v in range(6))
    with pytest.raises(IndexError, match="list index out of range") as info:
        pulsaro.PeakDetector.detect_peaks(window)
    assert info_entries(info) == [(ENTRY, 50)]


def test_length_is_taken_once(pulsaro):
    class Shrinking:
        def __init__(self):
            self.calls = 0

        def __len__(self):
            self.calls += 1
            return 5 if self.calls == 1 else 1

        def __getitem__(self, i):
            return [0, 1, 3, 1, 0][i]

    window = Shrinking()
    assert pulsaro.PeakDetector.detect_peaks(window) == [1]
    assert window.calls == 1


@pytest.mark.parametrize(
    "verdict, exc_type",
    [
        (lambda: np.array([1, 2]), ValueError),
        (lambda: type("NoTruth", (), {"__bool__": lambda self: 1 // 0})(), ZeroDivisionError),
    ],
)
def test_comparisons_returning_odd_objects(pulsaro, verdict, exc_type):
    class Odd:
        def __sub__(self, other):
            return Odd()

        def __gt__(self, other):
            return verdict()

    with pytest.raises(exc_type) as info:
        pulsaro.PeakDetector.detect_peaks([Odd() for _ in range(4)])
    assert info_entries(info) == [(ENTRY, 54)]
