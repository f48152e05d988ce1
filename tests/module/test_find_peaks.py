"""PeakDetector.find_peaks: strict local maxima above a height, tallest first,
greedily spaced, capped, returned in index order."""

import math

import numpy as np
import pytest
import scipy.signal
from hypothesis import given, strategies as st

from helpers import Num, info_entries, wrapped

ENTRY = "pulsaro.PeakDetector.find_peaks"
KEY_ENTRY = "pulsaro.PeakDetector.find_peaks.lambda"


def spikes(n, **at):
    signal = [0] * n
    for index, value in at.items():
        signal[int(index[1:])] = value
    return signal


FIVE = spikes(30, i3=61, i8=95, i13=72, i18=88, i23=55)

# (data, keyword arguments, expected)
EXAMPLES = [
    ([], {}, []),
    ([70], {}, []),
    ([0, 70], {}, []),
    ([0, 60, 0], {}, [1]),
    ([0, 50, 0], {}, []),
    ([0, 50.5, 0], {}, [1]),
    ([0, 70, 70, 0], {}, []),
    ([80, 0, 0], {}, []),
    ([0, 0, 80], {}, []),
    ([0, 60, 0, 60, 0], {"distance": 3}, [1]),
    ([0, 60, 0, 60, 0], {"distance": 2}, [1, 3]),
    (spikes(30, i10=90, i15=80, i22=70), {"distance": 8}, [10, 22]),
    (spikes(30, i2=60, i6=90), {}, [2, 6]),
    (FIVE, {"max_num": 2}, [8, 18]),
    (FIVE, {"max_num": 2.0}, [8, 18]),
    (FIVE, {"max_num": 0}, [3, 8, 13, 18, 23]),
    (FIVE, {"max_num": -1}, [3, 8, 13, 18, 23]),
    (FIVE, {"max_num": 2.5}, [3, 8, 13, 18, 23]),
    (FIVE, {"max_num": "2"}, [3, 8, 13, 18, 23]),
    (FIVE, {"max_num": None}, [3, 8, 13, 18, 23]),
    (FIVE, {"max_num": 10**30}, [3, 8, 13, 18, 23]),
    (FIVE, {"max_num": 1}, [8]),
    (FIVE, {"distance": 5}, [3, 8, 13, 18, 23]),
    (FIVE, {"distance": 5.5}, [8, 18]),
    (FIVE, {"distance": 10**30}, [8]),
    (FIVE, {"distance": -(10**30)}, [3, 8, 13, 18, 23]),
    (FIVE, {"distance": math.inf}, [8]),
    (FIVE, {"distance": math.nan}, [3, 8, 13, 18, 23]),
    (FIVE, {"height": 70}, [8, 13, 18]),
    (FIVE, {"height": 72}, [8, 18]),
    (FIVE, {"height": 71.5}, [8, 13, 18]),
    (FIVE, {"height": math.nan}, []),
    (FIVE, {"height": -math.inf}, [3, 8, 13, 18, 23]),
    (FIVE, {"height": 2**60}, []),
    # integer samples with a real height, real samples with the int default
    ([1, 52, 3, 51, 0], {"height": 51.5}, [1]),
    ([1.0, 52.25, 3.0, 51.0, 0.0], {}, [1, 3]),
    # equal heights: the smaller index wins within the distance; 0.0 and -0.0 are equal
    ([0, 60, 0, 60, 0, 60, 0], {"distance": 3, "height": 0}, [1, 5]),
    ([-1.0, -0.0, -1.0, 0.0, -1.0], {"distance": 3, "height": -1}, [1]),
    ([-1.0, 0.0, -1.0, -0.0, -1.0], {"distance": 3, "height": -1}, [1]),
    # NaN is never greater, so it is no peak and hides its neighbours
    ([0, math.nan, 0, 70, 0, 60, math.nan], {}, [3]),
    ([0, 70, math.nan, 80, 0], {}, []),
    # a suppressed candidate suppresses nobody
    (spikes(40, i10=90, i17=85, i24=80, i31=75), {"distance": 8}, [10, 24]),
    # the tallest peaks first, the cap stops the walk, the result is in index order
    (spikes(40, i5=60, i12=99, i20=70, i30=98), {"distance": 3, "max_num": 2}, [12, 30]),
    # huge ints compared exactly with reals
    ([0, 2**53 + 1, 0], {"height": float(2**53)}, [1]),
    ([0, 2**53, 0], {"height": float(2**53)}, []),
    ([0, 10**30, 0], {"height": 1e30}, []),
    ([0, 10**30 + 2 * 10**13, 0, 10**30 + 10**13, 0], {"height": 1e30}, [1]),  # 1e30 is 10**30 + 19884624838656
]


def representations(data):
    """The same window as the ways callers pass it, all of which must agree."""
    forms = {"list": list(data), "tuple": tuple(data), "wrapped": wrapped(data)}
    if all(isinstance(v, (int, float)) for v in data) and all(abs(v) <= 2**53 for v in data if isinstance(v, int)):
        forms["float64 scalars"] = [np.float64(v) for v in data]
        forms["ndarray"] = np.array(data, dtype=np.float64)
        doubled = np.repeat(np.array(data, dtype=np.float64), 2)
        forms["strided ndarray"] = doubled[::2]
        forms["big-endian ndarray"] = np.array(data, dtype=">f8")
    return forms


@pytest.mark.parametrize("data, kwargs, expected", EXAMPLES)
def test_examples_in_every_representation(pulsaro, data, kwargs, expected):
    for form, window in representations(data).items():
        result = pulsaro.PeakDetector.find_peaks(window, **kwargs)
        assert result == expected, form
        assert all(type(i) is int for i in result)


@pytest.mark.parametrize("height", [np.float64(70), 70, 70.0, Num(70)])
@pytest.mark.parametrize("distance", [np.float64(5), 5, 5.0, Num(5)])
def test_parameters_of_every_kind(pulsaro, height, distance):
    # above 70: 8 (95), 18 (88), 23 (75), 13 (72), 20 (71) in ranked order;
    # gaps of 5 are allowed, 20 lies 2 from 18
    data = spikes(30, i3=61, i8=95, i13=72, i18=88, i20=71, i23=75)
    for window in (data, [np.float64(v) for v in data], wrapped(data)):
        assert pulsaro.PeakDetector.find_peaks(window, height, distance, 2) == [8, 18]
        assert pulsaro.PeakDetector.find_peaks(window, height, distance, Num(3)) == [8, 18, 23]
        assert pulsaro.PeakDetector.find_peaks(window, height, distance) == [8, 13, 18, 23]


def test_result_is_new_and_data_untouched(pulsaro):
    data = [0.0, 60.0, 0.0, 70.0, 0.0]
    snapshot = list(data)
    first = pulsaro.PeakDetector.find_peaks(data)
    second = pulsaro.PeakDetector.find_peaks(data)
    assert first == second == [1, 3] and first is not second
    assert data == snapshot
    assert pulsaro.PeakDetector().find_peaks(data) == [1, 3]


# ---- the native route agrees with the object protocol ----------------------

reals = st.one_of(
    st.integers(-4, 4).map(float),  # ties and plateaus
    st.floats(-100, 100),
    st.sampled_from([0.0, -0.0, math.nan, math.inf, -math.inf, 1e308]),
)
heights = st.one_of(
    st.floats(-5, 5),
    st.integers(-5, 5),
    st.sampled_from([math.nan, -math.inf, 2**53, -(2**60)]),
    st.floats(-5, 5).map(np.float64),
)
distances = st.one_of(
    st.integers(-3, 40),
    st.floats(-3, 40),
    st.sampled_from([math.nan, math.inf, 10**20, -(10**20)]),
    st.integers(0, 20).map(np.float64),
)
caps = st.one_of(st.integers(-2, 12), st.sampled_from([2.0, 3.5, math.nan, 10**25, 0.0]))


@given(st.lists(reals, max_size=300), heights, distances, caps, st.sampled_from(["list", "float64", "tuple", "array", "mixed"]))
def test_native_route_matches_object_protocol(pulsaro, values, height, distance, cap, form):
    if form == "float64":
        data = [np.float64(v) for v in values]
    elif form == "tuple":
        data = tuple(values)
    elif form == "array":
        data = np.array(values, dtype=np.float64)
    elif form == "mixed":  # exact ints next to floats, compared exactly
        data = [int(v) if math.isfinite(v) and v == int(v) else v for v in values]
    else:
        data = values
    expected = pulsaro.PeakDetector.find_peaks(wrapped(values), height, distance, cap)
    assert pulsaro.PeakDetector.find_peaks(data, height, distance, cap) == expected


@given(st.lists(st.integers(-(2**64), 2**64) | st.integers(-3, 3), max_size=80), st.integers(-(2**60), 2**60) | st.integers(-3, 3))
def test_large_ints_match_object_protocol(pulsaro, values, height):
    expected = pulsaro.PeakDetector.find_peaks(wrapped(values), height, 3, 5)
    assert pulsaro.PeakDetector.find_peaks(values, height, 3, 5) == expected
    floats = [float(v) for v in values]
    assert pulsaro.PeakDetector.find_peaks(floats, height, 3, 5) == pulsaro.PeakDetector.find_peaks(wrapped(floats), height, 3, 5)


@given(
    st.lists(st.floats(-1000, 1000, allow_subnormal=False), min_size=3, max_size=600, unique=True),
    st.floats(-800, 800),
    st.integers(1, 60),
)
def test_agrees_with_scipy_when_uncapped(pulsaro, values, height, distance):
    # Distinct samples: no ties or plateaus. scipy's height is >=, ours is >,
    # so the threshold must not be a sample.
    if height in values:
        return
    x = np.array(values)
    expected = scipy.signal.find_peaks(x, height=height, distance=distance)[0].tolist()
    assert pulsaro.PeakDetector.find_peaks(values, height, distance, len(values) + 1) == expected
    assert pulsaro.PeakDetector.find_peaks(x, height, distance, None) == expected


def test_many_candidates_on_long_signals(pulsaro):
    rng = np.random.default_rng(7)
    for n in (100, 1000, 20000):
        x = rng.normal(size=n).round(2)  # rounding makes equal heights
        for distance, cap in ((1, 0), (3, 0), (25, 40), (n, 10), (7.5, 10**9)):
            expected = pulsaro.PeakDetector.find_peaks(wrapped(x.tolist()), 0.1, distance, cap) if n <= 1000 else None
            native = pulsaro.PeakDetector.find_peaks(x, 0.1, distance, cap)
            assert native == pulsaro.PeakDetector.find_peaks(x.tolist(), 0.1, distance, cap)
            if expected is not None:
                assert native == expected
            assert native == sorted(set(native))
            if isinstance(distance, int) and distance > 1:
                assert all(b - a >= distance for a, b in zip(native, native[1:]))


# ---- failures -------------------------------------------------------------


class Unsubscriptable:
    def __len__(self):
        return 3


class ShortUnsubscriptable:
    def __len__(self):
        return 2


class OnlyGreater(float):
    """Compares by > like a float, but refuses <, which the ranking uses."""

    def __lt__(self, other):
        raise TypeError("no ordering by <")


class Reads:
    """A window that fails at its k-th item read."""

    def __init__(self, values, fail_at):
        self.values, self.fail_at, self.reads = values, fail_at, 0

    def __len__(self):
        return len(self.values)

    def __getitem__(self, i):
        self.reads += 1
        if self.reads == self.fail_at:
            raise LookupError(f"read {self.reads}")
        return self.values[i]


@pytest.mark.parametrize(
    "args, kwargs, exc_type, message, entries",
    [
        ((5,), {}, TypeError, "object of type 'int' has no len()", [(ENTRY, 21)]),
        ((None,), {}, TypeError, "object of type 'NoneType' has no len()", [(ENTRY, 21)]),
        ((Unsubscriptable(),), {}, TypeError, "'Unsubscriptable' object is not subscriptable", [(ENTRY, 22)]),
        (({1, 2, 3},), {}, TypeError, "'set' object is not subscriptable", [(ENTRY, 22)]),
        (([0, "a", 0],), {}, TypeError, "'>' not supported between instances of 'str' and 'int'", [(ENTRY, 22)]),
        (([0, 60, "a"],), {}, TypeError, "'>' not supported between instances of 'int' and 'str'", [(ENTRY, 22)]),
        (([0, 60, 0],), {"height": "50"}, TypeError, "'>' not supported between instances of 'int' and 'str'", [(ENTRY, 25)]),
        (([0.0, 60.0, 0.0],), {"height": None}, TypeError, "'>' not supported between instances of 'float' and 'NoneType'", [(ENTRY, 25)]),
        (
            ([OnlyGreater(v) for v in (0, 60, 0, 70, 0)],),
            {},
            TypeError,
            "no ordering by <",
            [(ENTRY, 27)],
        ),
        # reads: 1..4 the scan of index 1, 5 its height test, 6 its ranking key
        ((Reads([0, 60, 0], fail_at=6),), {}, LookupError, "read 6", [(ENTRY, 27), (KEY_ENTRY, 27)]),
        ((Reads([0, 60, 0], fail_at=5),), {}, LookupError, "read 5", [(ENTRY, 25)]),
        ((Reads([0, 60, 0], fail_at=3),), {}, LookupError, "read 3", [(ENTRY, 22)]),
        (([0, 60, 0, 70, 0],), {"distance": "3"}, TypeError, "'<' not supported between instances of 'int' and 'str'", [(ENTRY, 32)]),
        (([0, 60, 0, 70, 0],), {"distance": None}, TypeError, "'<' not supported between instances of 'int' and 'NoneType'", [(ENTRY, 32)]),
    ],
)
def test_failures_carry_the_line_of_their_step(pulsaro, args, kwargs, exc_type, message, entries):
    with pytest.raises(exc_type) as info:
        pulsaro.PeakDetector.find_peaks(*args, **kwargs)
    assert info.value.args[0] == message
    assert info_entries(info) == entries


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((ShortUnsubscriptable(),), {}, []),  # fewer than 3 samples: nothing is read
        (([0, 0, 0],), {"height": "50"}, []),  # no candidate, height never compared
        (([0, 60, 0],), {"distance": "3"}, [1]),  # one peak, distance never compared
        (([OnlyGreater(v) for v in (0, 60, 0)],), {}, [1]),  # one candidate, nothing to order
    ],
)
def test_operands_that_are_never_reached(pulsaro, args, kwargs, expected):
    assert pulsaro.PeakDetector.find_peaks(*args, **kwargs) == expected


def test_cap_whose_equality_raises(pulsaro):
    class BadCap:
        def __eq__(self, other):
            raise ArithmeticError("cap")

    with pytest.raises(ArithmeticError) as info:
        pulsaro.PeakDetector.find_peaks([0, 60, 0, 70, 0], max_num=BadCap())
    assert info_entries(info) == [(ENTRY, 37)]


# ---- hostile objects: exceptions, never a crash ---------------------------


def test_comparison_that_empties_the_window(pulsaro):
    window = []

    class Clearing(float):
        def __gt__(self, other):
            window.clear()
            return True

    window.extend([Clearing(0), Clearing(60), Clearing(0), Clearing(5)])
    with pytest.raises(IndexError, match="list index out of range") as info:
        pulsaro.PeakDetector.find_peaks(window)
    assert info_entries(info) == [(ENTRY, 22)]


def test_comparison_that_grows_the_window(pulsaro):
    # the length is taken once: samples appended during the scan are not scanned
    window = []

    class Growing(float):
        def __gt__(self, other):
            window.append(Growing(0))
            return float(self) > float(other)

    window.extend(Growing(v) for v in [0, 60, 0, 70, 0])
    assert pulsaro.PeakDetector.find_peaks(window) == [1, 3]


def raising_len():
    return type("RaisingLen", (), {"__len__": lambda self: 1 // 0})()


def negative_len():
    return type("NegativeLen", (), {"__len__": lambda self: -1})()


def huge_len():
    return type("HugeLen", (), {"__len__": lambda self: 2**70})()


def lying_len():
    """Claims ten samples, holds five."""
    return type("Lying", (), {"__len__": lambda self: 10,
                              "__getitem__": lambda self, i: [0, 1, 0, 1, 0][i]})()


# Both peak finders take the length once, then read what it promised.
@pytest.mark.parametrize("finder, make, exc_type, line", [
    ("find_peaks", raising_len, ZeroDivisionError, 21),
    ("find_peaks", negative_len, ValueError, 21),
    ("find_peaks", huge_len, OverflowError, 21),
    ("find_peaks", lying_len, IndexError, 22),
    ("detect_peaks", raising_len, ZeroDivisionError, 48),
    ("detect_peaks", negative_len, ValueError, 48),
    ("detect_peaks", lying_len, IndexError, 50),
])
def test_lengths_that_lie_or_fail(pulsaro, finder, make, exc_type, line):
    with pytest.raises(exc_type) as info:
        getattr(pulsaro.PeakDetector, finder)(make())
    assert info_entries(info) == [(f"pulsaro.PeakDetector.{finder}", line)]


@pytest.mark.parametrize(
    "verdict, exc_type",
    [
        (lambda: np.array([True, False]), ValueError),  # ambiguous truth value
        (lambda: type("NoTruth", (), {"__bool__": lambda self: 1 // 0})(), ZeroDivisionError),
        (lambda: type("BadTruth", (), {"__bool__": lambda self: 2})(), TypeError),
    ],
)
def test_comparisons_returning_odd_objects(pulsaro, verdict, exc_type):
    class Odd:
        def __gt__(self, other):
            return verdict()

        __lt__ = __gt__

    with pytest.raises(exc_type) as info:
        pulsaro.PeakDetector.find_peaks([Odd(), Odd(), Odd()])
    assert info_entries(info) == [(ENTRY, 22)]


def test_comparisons_returning_truthy_objects(pulsaro):
    class Yes:
        def __gt__(self, other):
            return "yes"

        def __lt__(self, other):
            return []

    # every sample "exceeds" its neighbours and the height; all compare equal in ranking
    assert pulsaro.PeakDetector.find_peaks([Yes() for _ in range(7)], distance=3) == [1, 4]


def candidates_signal(count, seed):
    """A signal with exactly `count` strict local maxima above 50, some of
    equal height, separated by single low samples."""
    rng = np.random.default_rng(seed)
    heights = rng.integers(51, 80, count).astype(float)
    signal = [0.0]
    for h in heights:
        signal += [h, 0.0]
    return signal


# The peak finder ranks up to 64 candidates by repeated selection and sorts
# more than that once: both sides of the change must agree with the object
# protocol and with the interpreter-level rendering.
@pytest.mark.parametrize("count", [63, 64, 65])
@pytest.mark.parametrize("distance, max_num", [(1, 10), (3, 10), (12, 8), (5, 0), (2.5, 70)])
def test_selection_around_64_candidates(pulsaro, plain, count, distance, max_num):
    for seed in range(3):
        data = candidates_signal(count, seed)
        want = plain.PeakDetector.find_peaks(data, 50, distance, max_num)
        assert pulsaro.PeakDetector.find_peaks(data, 50, distance, max_num) == want
        assert pulsaro.PeakDetector.find_peaks(wrapped(data), 50, distance, max_num) == want
        assert pulsaro.PeakDetector.find_peaks(np.array(data), 50, distance, max_num) == want
