"""The analyzer's state as plain data, and an analyzer made again from it.

A :class:`pulsaro.HeartRateAnalyzer` keeps its whole state in its fourteen
public instance attributes (the sample buffer, the calibration counter, the
flags, the noise level, the heart-rate history and the four constructor
arguments).  :func:`analyzer_state` copies them into a dict, each value
with its exact type: Python ints stay ints, bools bools, floats floats, and
the NumPy scalars the analyzer itself stores (its estimates are NumPy
float64s; a buffer fed from a NumPy array holds NumPy samples) stay NumPy
scalars, so that an analyzer made from the dict by :func:`analyzer_from_state`
computes exactly what the original would have, bit for bit, down to the
types of the values it returns.

Pickling needs none of this: an analyzer pickles by default (its class is
importable and its state is its instance dictionary), and the unpickled one
resumes bit for bit as well.  The functions here are for a state that has to
be checked on the way in (a state store, a wire), which an unpickled one is
not.
"""

import math
from typing import Any, Dict, Tuple

import numpy as np

import pulsaro

__all__ = ["ATTRIBUTES", "MAX_BUFFER", "MAX_HISTORY", "analyzer_state", "analyzer_from_state"]

# The analyzer's public attributes, in the order its constructor makes them.
ATTRIBUTES = ("ppg_array", "check_hr_count", "hr_error_count", "peak_error_count", "is_fitting", "is_wearing",
              "is_moving_noise", "global_noise_threshold", "result_hr", "peak_bpm_values", "cal_hr_time",
              "threshold1", "threshold2", "threshold3")
# The buffer is cut back to 50 samples after every worn cycle but keeps every
# sample of a run of not-worn ones: a week of them at 50 Hz is the most a
# state may hold.
MAX_BUFFER = 50 * 86400 * 7
MAX_HISTORY = 16   # the analyzer keeps the last 16 window rates

_COUNTERS = ("check_hr_count", "hr_error_count", "peak_error_count", "cal_hr_time")
_FLAGS = ("is_fitting", "is_wearing", "is_moving_noise")
_NUMBERS = ("global_noise_threshold", "result_hr", "threshold1", "threshold2", "threshold3")
_LISTS: Tuple[Tuple[str, int], ...] = (("ppg_array", MAX_BUFFER), ("peak_bpm_values", MAX_HISTORY))


def _is_real(value: object) -> bool:
    """A real number the analyzer computes with: a Python int or float, or a
    NumPy integer or floating scalar (never a bool, a complex or a string)."""
    if isinstance(value, (bool, np.bool_)):
        return False
    return type(value) in (int, float) or isinstance(value, (np.integer, np.floating))


def _checked(state: Dict[str, Any], where: str) -> Dict[str, Any]:
    """``state``'s values in ATTRIBUTES order, lists copied, or ValueError
    naming the first attribute that is missing, unknown or wrong."""
    unknown = [key for key in state if key not in ATTRIBUTES]
    if unknown:
        raise ValueError(f"{where}: unknown attribute {unknown[0]!r}")
    for name in ATTRIBUTES:
        if name not in state:
            raise ValueError(f"{where}: attribute {name!r} is missing")
    for name in _COUNTERS:
        value = state[name]
        if type(value) is not int or value < 0:
            raise ValueError(f"{where}: attribute {name!r} must be an int of 0 or more, got {value!r}")
    for name in _FLAGS:
        if type(state[name]) is not bool:
            raise ValueError(f"{where}: attribute {name!r} must be True or False, got {state[name]!r}")
    for name in _NUMBERS:
        if not _is_real(state[name]):
            raise ValueError(f"{where}: attribute {name!r} must be a real number, got {state[name]!r}")
    copied = dict(state)
    for name, largest in _LISTS:
        values = state[name]
        if type(values) is not list:
            raise ValueError(f"{where}: attribute {name!r} must be a list, got {type(values).__name__}")
        if len(values) > largest:
            raise ValueError(f"{where}: attribute {name!r} holds {len(values)} values, more than {largest}")
        for value in values:
            if not _is_real(value):
                raise ValueError(f"{where}: attribute {name!r} holds {value!r}, not a real number")
        copied[name] = list(values)
    if any(math.isnan(value) for value in copied["peak_bpm_values"]):
        raise ValueError(f"{where}: attribute 'peak_bpm_values' holds NaN")
    return {name: copied[name] for name in ATTRIBUTES}


def analyzer_state(analyzer: pulsaro.HeartRateAnalyzer) -> Dict[str, Any]:
    """The analyzer's whole state: its public attributes, copied.

    Parameters
    ----------
    analyzer : pulsaro.HeartRateAnalyzer
        Any analyzer, fed or not.

    Returns
    -------
    dict
        One entry per attribute of :data:`ATTRIBUTES`, in that order: each
        value of its exact type (see the module's description), the lists
        new lists.  :func:`analyzer_from_state` takes it back.

    Raises
    ------
    ValueError
        When the analyzer holds what no analyzer makes (an attribute deleted,
        added or overwritten with the wrong kind of value): naming it.

    Examples
    --------
    >>> import pulsaro
    >>> analyzer = pulsaro.HeartRateAnalyzer(cal_hr_time=3)
    >>> _ = analyzer.update_hr([1.0, 2.0] * 25, [[0.0, 0.0, 9.81]] * 50)
    >>> state = analyzer_state(analyzer)
    >>> state["check_hr_count"], state["cal_hr_time"], len(state["ppg_array"]), state["result_hr"]
    (1, 3, 50, 0.0)
    >>> state["ppg_array"] is analyzer.ppg_array
    False
    """
    values = vars(analyzer)
    return _checked({name: values[name] for name in values if not name.startswith("_")}, "analyzer")


def analyzer_from_state(state: Dict[str, Any]) -> pulsaro.HeartRateAnalyzer:
    """A new analyzer whose attributes are ``state``'s.

    Parameters
    ----------
    state : dict
        As :func:`analyzer_state` gives it.

    Returns
    -------
    pulsaro.HeartRateAnalyzer
        Fed the same batches, it gives what the analyzer the state came from
        gives, bit for bit; its lists are its own.

    Raises
    ------
    ValueError
        For an attribute missing or unknown, a value of the wrong type (an
        int counter that is a float or a bool, a flag that is not a bool, a
        sample that is not a real number), a negative counter, or a list
        longer than an analyzer holds (:data:`MAX_BUFFER` samples,
        :data:`MAX_HISTORY` rates): naming the attribute.  No analyzer is
        made then.

    Examples
    --------
    >>> import pulsaro
    >>> analyzer = pulsaro.HeartRateAnalyzer()
    >>> copy = analyzer_from_state(analyzer_state(analyzer))
    >>> analyzer_state(copy) == analyzer_state(analyzer)
    True
    >>> analyzer_from_state(dict(analyzer_state(analyzer), check_hr_count=1.0))
    Traceback (most recent call last):
        ...
    ValueError: state: attribute 'check_hr_count' must be an int of 0 or more, got 1.0
    """
    if not isinstance(state, dict):
        raise ValueError(f"state: must be a dict of the analyzer's attributes, got {type(state).__name__}")
    checked = _checked(state, "state")
    analyzer = pulsaro.HeartRateAnalyzer(checked["cal_hr_time"], checked["threshold1"], checked["threshold2"],
                                         checked["threshold3"])
    for name in ATTRIBUTES:   # the constructor made them in this order, which setattr keeps
        setattr(analyzer, name, checked[name])
    return analyzer
