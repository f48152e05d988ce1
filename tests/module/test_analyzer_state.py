"""HeartRateAnalyzer construction and calculate_stddev."""

import math
import warnings

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from helpers import module_entries


# The fourteen attributes in the order the constructor sets them, with the
# source line of each step.
ATTRIBUTES = [
    ("ppg_array", 103),
    ("check_hr_count", 104),
    ("hr_error_count", 105),
    ("peak_error_count", 106),
    ("is_fitting", 107),
    ("is_wearing", 108),
    ("is_moving_noise", 109),
    ("global_noise_threshold", 110),
    ("result_hr", 111),
    ("peak_bpm_values", 112),
    ("cal_hr_time", 113),
    ("threshold1", 114),
    ("threshold2", 115),
    ("threshold3", 116),
]


def typed(value):
    """A value with its exact type, so that 0 == 0.0 == False cannot pass."""
    if isinstance(value, list):
        return [typed(v) for v in value]
    return (type(value), value)


def test_default_construction(pulsaro):
    a = pulsaro.HeartRateAnalyzer()
    assert list(vars(a)) == [name for name, _ in ATTRIBUTES]
    expected = {
        "ppg_array": [0.0] * 50,
        "check_hr_count": 0,
        "hr_error_count": 0,
        "peak_error_count": 0,
        "is_fitting": False,
        "is_wearing": True,
        "is_moving_noise": False,
        "global_noise_threshold": 0.0,
        "result_hr": 0.0,
        "peak_bpm_values": [],
        "cal_hr_time": 5,
        "threshold1": 5.0,
        "threshold2": 10.0,
        "threshold3": 15.0,
    }
    assert {k: typed(v) for k, v in vars(a).items()} == {k: typed(v) for k, v in expected.items()}
    assert type(a.ppg_array) is list and type(a.peak_bpm_values) is list
    assert a.is_fitting is False and a.is_wearing is True and a.is_moving_noise is False


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((3,), {}, (3, 5.0, 10.0, 15.0)),
        ((), {"threshold2": 8}, (5, 5.0, 8, 15.0)),
        ((1, 2.5), {"threshold3": 7}, (1, 2.5, 10.0, 7)),
        ((), {"threshold3": 1, "threshold1": 2, "cal_hr_time": 3, "threshold2": 4}, (3, 2, 4, 1)),
        ((9, 8, 7, 6), {}, (9, 8, 7, 6)),
    ],
)
def test_constructor_arguments(pulsaro, args, kwargs, expected):
    a = pulsaro.HeartRateAnalyzer(*args, **kwargs)
    got = (a.cal_hr_time, a.threshold1, a.threshold2, a.threshold3)
    assert [typed(v) for v in got] == [typed(v) for v in expected]
    # the rest of the state does not depend on the arguments
    assert a.ppg_array == [0.0] * 50 and a.peak_bpm_values == [] and a.result_hr == 0.0


def test_arguments_are_stored_unchanged(pulsaro):
    """No conversion and no validation: the very objects are kept."""
    markers = [object(), "five", None, [1]]
    a = pulsaro.HeartRateAnalyzer(*markers)
    stored = [a.cal_hr_time, a.threshold1, a.threshold2, a.threshold3]
    assert all(x is y for x, y in zip(stored, markers))


def test_analyzers_own_their_lists(pulsaro):
    a = pulsaro.HeartRateAnalyzer()
    b = pulsaro.HeartRateAnalyzer()
    assert a.ppg_array is not b.ppg_array
    assert a.peak_bpm_values is not b.peak_bpm_values
    a.ppg_array.append(1.0)
    a.peak_bpm_values.append(60.0)
    c = pulsaro.HeartRateAnalyzer()
    assert len(b.ppg_array) == len(c.ppg_array) == 50
    assert b.peak_bpm_values == c.peak_bpm_values == []


def test_reinitialising_replaces_the_state(pulsaro):
    a = pulsaro.HeartRateAnalyzer(2)
    old_buffer = a.ppg_array
    a.ppg_array.append(1.0)
    a.result_hr = 70.0
    a.note = "kept"
    assert a.__init__() is None
    assert a.ppg_array is not old_buffer and a.ppg_array == [0.0] * 50
    assert a.result_hr == 0.0 and a.cal_hr_time == 5
    assert a.note == "kept"


@pytest.mark.parametrize("index", range(len(ATTRIBUTES)), ids=[name for name, _ in ATTRIBUTES])
def test_failing_attribute_store(pulsaro, index):
    """A subclass whose property refuses the value: the error leaves with the
    constructor's entry at that attribute's line; earlier ones stay set."""
    name, line = ATTRIBUTES[index]

    def refuse(self, value):
        raise ValueError(f"no {name}")

    Analyzer = type("Analyzer", (pulsaro.HeartRateAnalyzer,),
                    {name: property(lambda self: None, refuse)})
    a = object.__new__(Analyzer)
    with pytest.raises(ValueError) as info:
        pulsaro.HeartRateAnalyzer.__init__(a)
    assert str(info.value) == f"no {name}"
    assert module_entries(info.value) == [("pulsaro.HeartRateAnalyzer.__init__", line)]
    assert list(vars(a)) == [n for n, _ in ATTRIBUTES[:index]]

    with pytest.raises(ValueError) as info:
        Analyzer()
    assert module_entries(info.value) == [("pulsaro.HeartRateAnalyzer.__init__", line)]


def test_attribute_stores_go_through_setattr(pulsaro):
    seen = []

    class Analyzer(pulsaro.HeartRateAnalyzer):
        def __setattr__(self, key, value):
            seen.append(key)
            object.__setattr__(self, key, value)

    Analyzer()
    assert seen == [name for name, _ in ATTRIBUTES]


@pytest.mark.parametrize(
    "values, expected",
    [
        ([2, 4, 4, 4, 5, 5, 7, 9], 2.0),  # population form: the sample form gives 2.138...
        ([1.0, 2.0], 0.5),
        ([7.25], 0.0),
        ((3, 3, 3), 0.0),
        (np.array([1.0, 3.0]), 1.0),
    ],
)
def test_calculate_stddev(pulsaro, values, expected):
    result = pulsaro.HeartRateAnalyzer().calculate_stddev(values)
    assert type(result) is float
    assert result == expected


def test_calculate_stddev_of_nothing_is_nan(pulsaro):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # NumPy's mean of an empty slice
        result = pulsaro.HeartRateAnalyzer().calculate_stddev([])
    assert type(result) is float
    assert math.isnan(result)


@given(st.lists(st.floats(-1e6, 1e6), min_size=1, max_size=40))
def test_calculate_stddev_is_the_population_formula(pulsaro, values):
    mean = np.mean(values)
    expected = math.sqrt(np.mean((np.array(values) - mean) ** 2))
    assert pulsaro.HeartRateAnalyzer().calculate_stddev(values) == expected


class Additive:
    """Enough arithmetic for NumPy's mean of an object array, no subtraction."""

    def __init__(self, v):
        self.v = v

    def __add__(self, other):
        return type(self)(self.v + getattr(other, "v", other))

    __radd__ = __add__

    def __truediv__(self, other):
        return type(self)(self.v / other)


class Unreal(Additive):
    """Every step but the final square root works."""

    def __sub__(self, other):
        return type(self)(self.v - getattr(other, "v", other))

    def __pow__(self, exponent):
        return type(self)(self.v ** exponent)


# NumPy refuses ragged sequences from 1.24 on; before, it makes an object
# array (with a warning) and the subtraction of step 2 fails instead.
RAGGED_LINE = 119 if tuple(map(int, np.__version__.split(".")[:2])) >= (1, 24) else 120


@pytest.mark.filterwarnings("ignore:Creating an ndarray from ragged")
@pytest.mark.parametrize(
    "make_values, line",
    [
        (lambda: ["a", "b"], 119),
        (lambda: None, 119),
        (lambda: [[1, 2], [3]], RAGGED_LINE),
        (lambda: [Additive(1), Additive(2)], 120),
        (lambda: [Unreal(1), Unreal(2)], 121),
    ],
    ids=["strings", "None", "ragged", "no-subtraction", "no-float"],
)
def test_calculate_stddev_passes_errors_through(pulsaro, make_values, line):
    """Errors of NumPy and math.sqrt leave unchanged, with the entry of the
    step that failed."""
    with pytest.raises(Exception) as direct:
        values = make_values()
        mean = np.mean(values)
        math.sqrt(np.mean((np.array(values) - mean) ** 2))
    with pytest.raises(Exception) as info:
        pulsaro.HeartRateAnalyzer().calculate_stddev(make_values())
    assert type(info.value) is type(direct.value)
    assert str(info.value) == str(direct.value)
    assert module_entries(info.value) == [("pulsaro.HeartRateAnalyzer.calculate_stddev", line)]
