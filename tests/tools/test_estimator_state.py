"""The analyzer's state exported and imported (and pickled): a run stopped
anywhere and resumed from its state gives every answer and every attribute
of an uninterrupted run, bit for bit; a state that no analyzer makes is
refused, naming the attribute."""

import contextlib
import io
import pickle

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import pulsaro
from pulsaro_tools import synthetic
from pulsaro_tools.estimator_state import ATTRIBUTES, analyzer_from_state, analyzer_state
from state_checks import same

BATCH = 50


@pytest.fixture(scope="module")
def example():
    """The example recording: off the wrist 100-120 s, moving 200-230 s."""
    _, ppg, acc, _ = synthetic.example_recording()
    return ppg, acc


def feed(analyzer, ppg, acc, size, as_lists):
    """Every answer and the attributes after it, batch by batch."""
    out = []
    with contextlib.redirect_stdout(io.StringIO()):   # the not-worn line
        for start in range(0, len(ppg), size):
            p, a = ppg[start:start + size], acc[start:start + size]
            if as_lists:
                p, a = p.tolist(), a.tolist()
            answer = analyzer.update_hr(p, a)
            # the buffer grows in place until it holds a window: copy the lists
            out.append((answer, {k: list(v) if type(v) is list else v for k, v in vars(analyzer).items()}))
    return out


def by_pickle(analyzer):
    return pickle.loads(pickle.dumps(analyzer))


def by_state(analyzer):
    return analyzer_from_state(analyzer_state(analyzer))


# seconds: calibrating, off the wrist (the buffer keeps every sample), worn
# again and estimating, moving
@pytest.mark.parametrize("cut_s", [3, 110, 150, 215])
@pytest.mark.parametrize("as_lists", [True, False], ids=["lists", "arrays"])
@pytest.mark.parametrize("restore", [by_pickle, by_state], ids=["pickle", "state"])
def test_resumed_analyzer_answers_as_an_uninterrupted_one(example, cut_s, as_lists, restore):
    ppg, acc = example
    cut = cut_s * BATCH
    whole = feed(pulsaro.HeartRateAnalyzer(), ppg, acc, BATCH, as_lists)
    first = pulsaro.HeartRateAnalyzer()
    feed(first, ppg[:cut], acc[:cut], BATCH, as_lists)
    resumed = restore(first)
    assert same(vars(resumed), vars(first))
    assert resumed.ppg_array is not first.ppg_array and resumed.peak_bpm_values is not first.peak_bpm_values
    rest = feed(resumed, ppg[cut:], acc[cut:], BATCH, as_lists)
    assert len(rest) == len(whole) - cut_s
    for second, (answer, expected) in enumerate(zip(rest, whole[cut_s:]), start=cut_s):
        assert same(answer, expected), f"second {second}"


@settings(max_examples=25)
@given(size=st.integers(1, 160), cut=st.integers(0, 60 * BATCH), seed=st.integers(0, 3),
       restore=st.sampled_from([by_pickle, by_state]))
def test_any_cut_and_batch_size_resumes_exactly(size, cut, seed, restore):
    _, ppg, acc, _ = synthetic.make_recording(seed, 60.0, off_wrist=[(20.0, 26.0)],
                                              motions=[synthetic.Motion(35.0, 50.0)])
    cut -= cut % size
    whole = feed(pulsaro.HeartRateAnalyzer(cal_hr_time=2), ppg, acc, size, True)
    first = pulsaro.HeartRateAnalyzer(cal_hr_time=2)
    feed(first, ppg[:cut], acc[:cut], size, True)
    rest = feed(restore(first), ppg[cut:], acc[cut:], size, True)
    assert same(rest, whole[cut // size:])


def test_state_is_every_attribute_in_order_with_its_own_lists(example):
    ppg, acc = example
    analyzer = pulsaro.HeartRateAnalyzer(3, 4, 8.0, threshold3=12)
    feed(analyzer, ppg[:60 * BATCH], acc[:60 * BATCH], BATCH, False)
    state = analyzer_state(analyzer)
    assert tuple(state) == ATTRIBUTES == tuple(vars(analyzer))
    assert type(state["result_hr"]) is np.float64 and type(state["threshold1"]) is int
    state["ppg_array"].append(1.0)
    state["peak_bpm_values"].clear()
    assert len(analyzer.ppg_array) == BATCH and analyzer.peak_bpm_values
    made = analyzer_from_state(analyzer_state(analyzer))
    assert tuple(vars(made)) == ATTRIBUTES


def good_state():
    return analyzer_state(pulsaro.HeartRateAnalyzer())


def changed(**values):
    state = good_state()
    state.update(values)
    return state


def without(name):
    state = good_state()
    del state[name]
    return state


BAD_STATES = [
    (without("result_hr"), "'result_hr' is missing"),
    (changed(extra=1), "unknown attribute 'extra'"),
    (changed(check_hr_count=1.0), "'check_hr_count' must be an int"),
    (changed(cal_hr_time=True), "'cal_hr_time' must be an int"),
    (changed(hr_error_count=-1), "'hr_error_count' must be an int of 0 or more"),
    (changed(is_wearing=1), "'is_wearing' must be True or False"),
    (changed(is_fitting=np.bool_(True)), "'is_fitting' must be True or False"),
    (changed(result_hr="72"), "'result_hr' must be a real number"),
    (changed(threshold2=1j), "'threshold2' must be a real number"),
    (changed(global_noise_threshold=None), "'global_noise_threshold' must be a real number"),
    (changed(ppg_array=tuple([0.0] * 50)), "'ppg_array' must be a list"),
    (changed(ppg_array=[0.0] * 49 + ["1"]), "'ppg_array' holds '1'"),
    (changed(ppg_array=[0.0] * 49 + [True]), "'ppg_array' holds True"),
    (changed(ppg_array=[np.complex128(1)]), "'ppg_array' holds"),
    (changed(peak_bpm_values=[60.0] * 17), "'peak_bpm_values' holds 17 values, more than 16"),
    (changed(peak_bpm_values=[float("nan")]), "'peak_bpm_values' holds NaN"),
]


@pytest.mark.parametrize("state, message", BAD_STATES)
def test_a_state_no_analyzer_makes_is_refused(state, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(")):
        analyzer_from_state(state)


@pytest.mark.parametrize("state", [None, [("ppg_array", [])], "state"])
def test_a_state_that_is_no_dict_is_refused(state):
    with pytest.raises(ValueError, match="must be a dict"):
        analyzer_from_state(state)


@pytest.mark.parametrize("spoil, message", [
    (lambda a: delattr(a, "is_moving_noise"), "'is_moving_noise' is missing"),
    (lambda a: setattr(a, "ppg_array", None), "'ppg_array' must be a list"),
    (lambda a: setattr(a, "note", "mine"), "unknown attribute 'note'"),
])
def test_an_analyzer_holding_what_no_analyzer_makes_is_not_exported(spoil, message):
    analyzer = pulsaro.HeartRateAnalyzer()
    spoil(analyzer)
    with pytest.raises(ValueError, match=f"analyzer: .*{message}"):
        analyzer_state(analyzer)
