"""PolynomialDetrendProcessor: construction, process() and its failures.

The interpreter-level rendering of process() (np rebound to a proxy that
forwards to NumPy) is the oracle for the native fit.
"""

import math
import sys
import warnings

import numpy
import pytest
from hypothesis import given, strategies as st

from helpers import Num, module_entries

PROCESS = "pulsaro.PolynomialDetrendProcessor.process"
INIT = "pulsaro.PolynomialDetrendProcessor.__init__"


class NumpyProxy:
    """Forwards to NumPy and records which of its functions were called."""

    def __init__(self):
        self.calls = []
        proxy = self

        class Linalg:
            def __getattr__(self, name):
                return getattr(numpy.linalg, name)

            def solve(self, a, b):
                proxy.calls.append("solve")
                return numpy.linalg.solve(a, b)

        self.linalg = Linalg()

    def __getattr__(self, name):
        return getattr(numpy, name)

    def array(self, *args, **kwargs):
        self.calls.append("array")
        return numpy.array(*args, **kwargs)

    def vander(self, *args, **kwargs):
        self.calls.append("vander")
        return numpy.vander(*args, **kwargs)

    def dot(self, a, b):
        self.calls.append("dot")
        return numpy.dot(a, b)


@pytest.fixture(scope="module")
def P(pulsaro):
    return pulsaro.PolynomialDetrendProcessor


@pytest.fixture
def proxy(pulsaro):
    """Rebinds the module's np to a NumPy proxy for the test."""
    saved = pulsaro.np
    p = NumpyProxy()
    pulsaro.np = p
    yield p
    pulsaro.np = saved


@pytest.fixture(params=["native", "generic"])
def path(request, pulsaro):
    """Runs a test once with the start-up NumPy and once through the proxy."""
    if request.param == "native":
        yield None
    else:
        yield request.getfixturevalue("proxy")


def generic_run(pulsaro, fn):
    saved = pulsaro.np
    pulsaro.np = NumpyProxy()
    try:
        return fn()
    finally:
        pulsaro.np = saved


def outcome(fn):
    """What a call did: the exact values (repr keeps every bit, -0.0 and NaN
    included) or the error with its entries, and the warnings it issued."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = fn()
            done = ("ok", [repr(v) for v in result], [type(v) for v in result])
        except Exception as e:  # noqa: BLE001 - the error itself is compared
            done = ("error", type(e), str(e), module_entries(e))
    return done, [(w.category, str(w.message)) for w in caught]


def same_both_ways(pulsaro, fn):
    native = outcome(fn)
    generic = generic_run(pulsaro, lambda: outcome(fn))
    assert native == generic
    return native


def unrounded_residuals(y, order):
    x = numpy.arange(1.0, len(y) + 1.0)
    X = numpy.vander(x, N=order + 1, increasing=True)
    c = numpy.linalg.solve(X.T @ X, X.T @ numpy.array(y, dtype=float))
    return numpy.array(y, dtype=float) - X @ c


def near_tie(r):
    scaled = r * 1e4
    return abs(scaled - math.floor(scaled) - 0.5) <= 1e-9 * 1e4 + 1e-12 * abs(scaled)


# ---- construction ----------------------------------------------------------


def test_init_stores_the_arguments_as_given(P):
    ppg, ws, wi, order = [1, 2], object(), None, object()
    w = P(ppg, ws, wi, order)
    assert w.ppg_array is ppg and w.window_size is ws
    assert w.window_interval is wi and w.order is order
    w = P(ppg, 100, order=2, window_interval=10)
    assert (w.window_size, w.window_interval, w.order) == (100, 10, 2)


@pytest.mark.parametrize("name,line", [("ppg_array", 70), ("window_size", 71),
                                       ("window_interval", 72), ("order", 73)])
def test_init_reports_the_line_of_the_attribute_it_cannot_set(P, name, line):
    Sub = type("Sub", (P,), {name: property(lambda self: 0)})
    with pytest.raises(AttributeError) as info:
        Sub([1.0], 1, 1, 0)
    assert module_entries(info.value) == [(INIT, line)]


# ---- results ---------------------------------------------------------------

EXAMPLES = [
    ([1, 2, 3, 4], 4, 0, [-1.5, -0.5, 0.5, 1.5]),
    ([1, 3, 2, 4], 4, 1, [-0.3, 0.9, -0.9, 0.3]),
    ([1, 3, 2, 4, 100, 200], 4, 1, [-0.3, 0.9, -0.9, 0.3]),
    ((1, 3, 2, 4), 4, 1, [-0.3, 0.9, -0.9, 0.3]),
    (numpy.array([1.0, 3.0, 2.0, 4.0, 9.0]), 4, 1, [-0.3, 0.9, -0.9, 0.3]),
    (numpy.array([1, 3, 2, 4]), 4, 1, [-0.3, 0.9, -0.9, 0.3]),
    (["1", "3", "2.0", "4e0"], 4, 1, [-0.3, 0.9, -0.9, 0.3]),
    ([1, 4, 9, 16, 25, 36], 6, 2, [0.0] * 6),
    ([7] * 10, 10, 0, [0.0] * 10),
    ([5.0] * 150, 100, 2, [0.0] * 100),
]


@pytest.mark.parametrize("ppg,ws,order,expected", EXAMPLES)
def test_examples(P, path, ppg, ws, order, expected):
    w = P(ppg, ws, None, order)
    result = w.process()
    assert result == expected
    assert all(type(v) is numpy.float64 for v in result)
    assert w.process() == result
    assert P(ppg, ws, "anything", order).process() == result


def test_module_orders_match_the_plain_steps(P, pulsaro):
    rng = numpy.random.default_rng(7)
    for order in (2, 5, 7):
        y = list(rng.normal(2000.0, 300.0, 120))
        same_both_ways(pulsaro, lambda: P(y, 100, 10, order).process())


def test_kept_fits_follow_the_window_length_and_order(P):
    # The fit of the sample numbers is kept per column count for the latest
    # window length (up to 4096 design entries); switching lengths and
    # orders back and forth, across that limit, repeats each first result.
    rng = numpy.random.default_rng(11)
    y = list(rng.normal(2000.0, 300.0, 1400))
    cases = [(100, 2), (37, 2), (100, 7), (1365, 2), (1366, 2), (100, 25), (160, 25), (1, 0)]
    first = {case: P(y, case[0], None, case[1]).process() for case in cases}
    for ws, order in cases[::-1] + cases:
        assert P(y, ws, None, order).process() == first[(ws, order)]


@pytest.mark.parametrize("ppg,ws", [
    (list(numpy.random.default_rng(ws).normal(2000.0, 300.0, 130).round(4)), ws)
    for ws in (3, 5, 9, 17, 100, 101, 130)
] + [
    ([0.0] * 4 + [1e305, -1e305] + [0.0] * 14, 20),  # filled at once, then appended to
])
def test_result_list_is_left_as_appends_leave_it(P, plain, ppg, ws):
    # The window's scalars go into the list in one go; its length and spare
    # capacity are those of appending them one by one.
    with numpy.errstate(over="ignore"):
        native = P(ppg, ws, None, 0 if ws == 20 else 2).process()
        expected = plain.PolynomialDetrendProcessor(ppg, ws, None, 0 if ws == 20 else 2).process()
    assert [repr(v) for v in native] == [repr(v) for v in expected]
    assert sys.getsizeof(native) == sys.getsizeof(expected)
    native.append(0.0)
    expected.append(0.0)
    assert sys.getsizeof(native) == sys.getsizeof(expected)


@pytest.mark.parametrize("ws,order", [(3, 3), (3, 4), (4, 6), (2, 1)])
def test_fits_with_too_few_samples_are_left_to_numpy(P, pulsaro, ws, order):
    # The normal matrix is singular in exact arithmetic; whether the solve
    # meets an exactly zero pivot is NumPy's to say.
    same_both_ways(pulsaro, lambda: P([1.0, 2.0, 5.0, 3.0], ws, None, order).process())


@given(st.integers(0, 2), st.integers(3, 120), st.integers(0, 5), st.data())
def test_native_fit_agrees_with_numpy_steps(pulsaro, order, ws, extra, data):
    P = pulsaro.PolynomialDetrendProcessor
    sample = st.one_of(st.floats(-5000, 5000, allow_nan=False), st.integers(-5000, 5000))
    y = data.draw(st.lists(sample, min_size=ws + extra, max_size=ws + extra))
    native = P(y, ws, None, order).process()
    generic = generic_run(pulsaro, lambda: P(y, ws, None, order).process())
    assert len(native) == len(generic) == ws
    r = unrounded_residuals(y[:ws], order)
    for a, b, ri in zip(native, generic, r):
        # Only a residual within rounding error of a four-decimal tie may
        # round differently when the sums were formed in another order.
        assert a == b or (abs(a - b) <= 1.0001e-4 and near_tie(ri)), (a, b, ri)


@given(st.floats(-1e6, 1e6, allow_nan=False))
def test_rounding_is_numpys_round_to_four_decimals(P, v):
    # For [2v, 0] with order 0 the mean is v exactly, so the residuals are
    # exactly v and -v and only the rounding is left to see.
    result = P([2 * v, 0.0], 2, None, 0).process()
    expected = [round(numpy.float64(v), 4), round(numpy.float64(0.0 - v), 4)]
    assert [repr(r) for r in result] == [repr(e) for e in expected]


@given(st.integers(-10**6, 10**6), st.sampled_from([1, 3, 5, 7, 9]))
def test_rounding_of_ties_is_numpys(P, k, half):
    v = k / 1e4 + half / 1e5  # on or next to a tie of the fourth decimal
    result = P([2 * v, 0.0], 2, None, 0).process()
    assert repr(result[0]) == repr(round(numpy.float64(v), 4))


def test_order_2_matches_polyfit(P):
    rng = numpy.random.default_rng(3)
    x = numpy.arange(1.0, 101.0)
    for _ in range(20):
        drift = rng.normal(0, 5, 3)
        y = 2000 + drift[0] * x + drift[1] * x**2 / 100 + 40 * numpy.sin(x / 3) + rng.normal(0, 2, 100)
        result = P(list(y), 100, 10, 2).process()
        expected = y - numpy.polyval(numpy.polyfit(x, y, 2), x)
        assert numpy.max(numpy.abs(numpy.array(result) - expected)) <= 1e-4


def test_number_like_samples_give_the_same_results(P):
    rng = numpy.random.default_rng(11)
    y = [float(v) for v in rng.normal(1000.0, 80.0, 100)]
    for order in (0, 1, 2, 5):
        plain = P(y, 100, 10, order).process()
        assert P([Num(v) for v in y], 100, 10, order).process() == plain
        assert P([repr(v) for v in y], 100, 10, order).process() == plain
        assert P(numpy.array(y), 100, 10, order).process() == plain


def test_samples_are_read_once_into_a_copy(P, pulsaro):
    ppg = [float(i % 7) for i in range(30)]

    class Meddler:
        def __float__(self):
            ppg.clear()  # the window already copied stays as it was
            return 3.0

    ppg[5] = Meddler()
    run = lambda: P(ppg if ppg else [0.0], 20, None, 1).process()  # noqa: E731
    first = outcome(run)
    ppg[:] = [float(i % 7) for i in range(30)]
    ppg[5] = Meddler()
    assert first == generic_run(pulsaro, lambda: outcome(run))
    assert first[0][0] == "ok" and len(first[0][1]) == 20


def test_nan_sample_gives_nan_everywhere_without_warnings(P, path):
    y = [float(i) for i in range(100)]
    y[40] = float("nan")
    with warnings.catch_warnings(), numpy.errstate(all="raise"):
        warnings.simplefilter("error")
        result = P(y, 100, 10, 2).process()
    assert len(result) == 100 and all(math.isnan(v) for v in result)


@pytest.mark.parametrize("ppg,order", [
    ([1e305, -1e305] + [0.0] * 8, 0),        # rounding overflows
    ([0.0] * 4 + [1e305, -1e305] + [0.0] * 4, 0),  # ... after quiet samples
    ([1e305] * 10, 1),                       # the normal equations overflow
    ([5e307, -5e307], 1),                    # the trend overflows
    ([math.inf] + [1.0] * 9, 2),             # infinities meet in the trend
    ([5e-324, 0.0, 1e-310, 3.0], 1),         # subnormal samples
    ([1e-300, 2e-300, 0.0, 1e-300], 0),
])
@pytest.mark.parametrize("errors", ["warn", "raise"])
def test_floating_point_conditions_are_numpys(P, pulsaro, ppg, order, errors):
    with numpy.errstate(all=errors):
        same_both_ways(pulsaro, lambda: P(ppg, len(ppg), None, order).process())


# ---- failures ----------------------------------------------------------------

FAILURES = [
    # ppg, ws, order, error, message, line
    ([1.0] * 5, 2.5, 0, TypeError, "'float' object cannot be interpreted as an integer", 80),
    (5, 100, 2, TypeError, "'int' object is unsliceable", 81),
    ({1.0, 2.0}, 2, 0, TypeError, "'set' object is unsliceable", 81),
    (None, 2, 0, TypeError, "'NoneType' object is unsliceable", 81),
    ([1.0, "abc", 3.0], 3, 0, ValueError, None, 81),
    ([1.0, 2.0, 3.0], 3, 1.5, TypeError, None, 82),
    ([1.0] * 99, 100, 2, ValueError, None, 84),
    ([], 3, 0, ValueError, None, 84),
    ([1.0] * 5, -2, 0, ValueError, None, 84),
    ([1.0] * 2, -2, 0, numpy.linalg.LinAlgError, "Singular matrix", 85),
    ([1.0] * 5, 0, 0, numpy.linalg.LinAlgError, "Singular matrix", 85),
    ([1.0] * 5, 0, 2, numpy.linalg.LinAlgError, "Singular matrix", 85),
    ([1.0] * 5, 1, 1, numpy.linalg.LinAlgError, "Singular matrix", 85),
    ([1.0] * 5, 1, 3, numpy.linalg.LinAlgError, "Singular matrix", 85),
]


@pytest.mark.parametrize("ppg,ws,order,error,message,line", FAILURES)
def test_failures(P, path, ppg, ws, order, error, message, line):
    with pytest.raises(error) as info:
        P(ppg, ws, 10, order).process()
    if message is not None:
        assert str(info.value) == message
    assert module_entries(info.value) == [(PROCESS, line)]


def test_failures_match_numpys_own_messages(P, pulsaro):
    for ppg, ws, order, *_ in FAILURES:
        same_both_ways(pulsaro, lambda: P(ppg, ws, 10, order).process())


def test_missing_np(P, pulsaro, monkeypatch):
    monkeypatch.delattr(pulsaro, "np")
    with pytest.raises(NameError) as info:
        P([1.0, 2.0], 2, 10, 0).process()
    assert str(info.value) == "name 'np' is not defined"
    assert module_entries(info.value) == [(PROCESS, 80)]


def test_rebound_np_is_called_at_each_step(P, proxy):
    assert P([1.0, 3.0, 2.0, 4.0], 4, 10, 1).process() == [-0.3, 0.9, -0.9, 0.3]
    assert proxy.calls == ["array", "array", "vander", "dot", "dot", "solve"]


def test_np_is_looked_up_again_at_every_step(P, pulsaro):
    replacement = NumpyProxy()

    class Rebinder:
        def __float__(self):
            pulsaro.np = replacement
            return 2.0

    saved = pulsaro.np
    try:
        result = P([1.0, 3.0, Rebinder(), 4.0], 4, 10, 1).process()
    finally:
        pulsaro.np = saved
    assert result == [-0.3, 0.9, -0.9, 0.3]
    assert replacement.calls == ["vander", "dot", "dot", "solve"]


# ---- attributes read at each use ---------------------------------------------


def counting_subclass(P, **values):
    """A processor whose attributes are properties that count their reads;
    a value may be a list of successive values (the last one repeats) or an
    exception class to raise at that read."""

    reads = {}

    def prop(name):
        def get(self):
            n = reads.get(name, 0)
            reads[name] = n + 1
            seq = values[name]
            v = seq[min(n, len(seq) - 1)]
            if isinstance(v, type) and issubclass(v, Exception):
                raise v("boom")
            return v
        return property(get, lambda self, v: None)

    Sub = type("Counted", (P,), {name: prop(name) for name in values})
    return Sub, reads


def test_attributes_are_read_where_they_are_used(P, path):
    y = [float(i * i % 11) for i in range(100)]
    Sub, reads = counting_subclass(P, ppg_array=[y], window_size=[100], order=[2])
    Sub(None, None, None, None).process()
    assert reads == {"window_size": 3, "order": 101, "ppg_array": 1}


CHANGING = [
    # window_size reads, order reads, expected outcome
    ([4, 6], [1], ValueError, [(PROCESS, 84)]),
    ([4, 4, 3], [1], None, None),
    ([4, 4, 5], [1], IndexError, [(PROCESS, 88), ("genexpr", 88)]),
    ([4, 4, -1], [1], None, None),
    ([4], [1, 0], None, None),
    ([4], [1, 1, 1, 0, 1], None, None),
    ([4], [1, 2], IndexError, [(PROCESS, 88), ("genexpr", 88)]),
    ([4], [1, 1, True, numpy.int64(1)], None, None),
    ([4], [1, RuntimeError], RuntimeError, [(PROCESS, 88), ("genexpr", 88)]),
    ([4], [RuntimeError], RuntimeError, [(PROCESS, 82)]),
    ([4], [1, 1, "one"], TypeError, [(PROCESS, 88), ("genexpr", 88)]),
    ([4, 4, RuntimeError], [1], RuntimeError, [(PROCESS, 87)]),
    ([4, RuntimeError], [1], RuntimeError, [(PROCESS, 81)]),
]


@pytest.mark.parametrize("ws,order,error,where", CHANGING)
def test_values_that_change_between_reads(P, pulsaro, ws, order, error, where):
    ppg = [1.0, 3.0, 2.0, 4.0, 8.0, 9.0]

    def run():  # fresh read counters for each run
        Sub, _ = counting_subclass(P, ppg_array=[ppg], window_size=ws, order=order)
        return Sub(None, None, None, None).process()

    (done, _warnings) = same_both_ways(pulsaro, run)
    if error is None:
        assert done[0] == "ok"
    else:
        assert done[1] is error and done[3] == where


def test_assignments_between_calls_take_effect(P):
    w = P([1.0, 3.0, 2.0, 4.0, 0.0, 0.0], 4, 10, 1)
    assert w.process() == [-0.3, 0.9, -0.9, 0.3]
    w.order = 0
    assert w.process() == [-1.5, 0.5, -0.5, 1.5]
    w.window_size = 2
    assert w.process() == [-1.0, 1.0]
    w.ppg_array = [5, 5]
    assert w.process() == [0.0, 0.0]


def test_whole_powers_below_two_to_53_are_exact_in_pow():
    """The fit takes x ** p from the design matrix's running products for
    whole abscissae up to 1024 and every power up to 30 whose exact value lies
    below 2**53: the C library's pow (which float ** calls) must give those
    exact values for every such pair, or the native trend would differ."""
    checked = 0
    for x in range(1, 1025):
        for p in range(31):
            exact = x ** p
            if exact >= 2 ** 53:
                break
            assert float(x) ** p == float(exact), (x, p)
            checked += 1
    assert checked > 1024 * 3
