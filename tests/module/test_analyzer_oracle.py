"""The native analyzer against the plain-interpreter rendering, cycle by cycle.

Every input kind is compared with the rendering fed the same objects: exact
floats, int samples, float subclasses (which leave the native paths), tuples,
(n, 3) arrays. Results and all attributes must agree exactly.
"""

import io
from contextlib import contextmanager, redirect_stdout

import numpy as np
import pytest
from hypothesis import given, strategies as st

from helpers import same

ATTRIBUTES = [
    "ppg_array", "check_hr_count", "hr_error_count", "peak_error_count", "is_fitting",
    "is_wearing", "is_moving_noise", "global_noise_threshold", "result_hr", "peak_bpm_values",
    "cal_hr_time", "threshold1", "threshold2", "threshold3",
]


def unrounded_residuals(buffer):
    x = np.arange(1.0, 101.0)
    X = np.vander(x, N=3, increasing=True)
    coefficients = np.linalg.solve(X.T @ X, X.T @ np.array(buffer[:100], dtype=float))
    return np.array(buffer[:100], dtype=float) - X @ coefficients


def tie_differences_only(got, want, buffer):
    """The order-2 fit may differ from NumPy's in its last bits, which shows
    only where a residual lies within rounding error of a 4-decimal tie."""
    residuals = unrounded_residuals(buffer)
    for i, (a, b) in enumerate(zip(got, want)):
        if a != b:
            distance_to_tie = abs(abs(residuals[i] * 1e4) % 1 - 0.5)
            if distance_to_tie > 1e-6 or abs(a - b) > 1.5e-4:
                return False
    return True


def run_both(pulsaro, plain, batches, **kwargs):
    native, oracle = pulsaro.HeartRateAnalyzer(**kwargs), plain.HeartRateAnalyzer(**kwargs)
    assert list(vars(native)) == ATTRIBUTES
    for ppg, acc in batches:
        buffer = list(native.ppg_array) + list(ppg)
        out_native, out_oracle = io.StringIO(), io.StringIO()
        with redirect_stdout(out_native):
            got = native.update_hr(ppg, acc)
        with redirect_stdout(out_oracle):
            want = oracle.update_hr(ppg, acc)
        if not same(got[1], want[1]):
            # a tie rounded the other way: permitted, and from here on the
            # two analyzers may legitimately part
            assert len(got[1]) == len(want[1]) == 100
            assert tie_differences_only(got[1], want[1], buffer)
            return
        assert same(got, want)
        assert out_native.getvalue() == out_oracle.getvalue()
        for name in ATTRIBUTES:
            assert same(getattr(native, name), getattr(oracle, name)), name


def heartbeat(n, rate, phase, base, noise, rng):
    t = np.arange(n) * 0.02
    return base + 30 * np.sin(2 * np.pi * rate / 60 * t + phase) ** 6 + rng.normal(0, noise, n)


@st.composite
def streams(draw, movement=False):
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)
    cycles = draw(st.integers(1, 9))
    rate = draw(st.floats(45, 180))
    ppg = heartbeat(50 * cycles, rate, draw(st.floats(0, 6)), draw(st.floats(-500, 3000)),
                    draw(st.floats(0.01, 5)), rng)
    if draw(st.booleans()):
        off = draw(st.integers(0, cycles - 1))
        ppg[50 * off:50 * off + 50] = 0.0
    spread = draw(st.floats(0.0, 30.0 if movement else 1.2))
    batches = []
    for c in range(cycles):
        size = draw(st.sampled_from([0, 1, 49, 50, 51]))
        acc = rng.normal([0.0, 0.0, 9.81], spread / 3 + 1e-9, (size, 3)).round(4)
        batches.append((ppg[50 * c:50 * c + 50].round(4).tolist(), acc.tolist()))
    return batches


class Num(float):
    """A float that is not an exact float: the object-protocol path."""


# (input kind: conversion of a stream's batches, cal_hr_time)
CONVERSIONS = {
    "exact floats": (lambda batches: batches, 2),
    "number-like": (lambda batches: [([Num(v) for v in ppg], [[Num(x) for x in row] for row in acc])
                                     for ppg, acc in batches], 2),
    "tuples": (lambda batches: [(tuple(ppg), tuple(tuple(row) for row in acc))
                                for ppg, acc in batches], 1),
    "arrays": (lambda batches: [(np.array(ppg), np.array(acc, dtype=float).reshape(-1, 3))
                                for ppg, acc in batches], 1),
    "ints": (lambda batches: [([int(v) for v in ppg], [[round(x) for x in row] for row in acc])
                              for ppg, acc in batches], 1),
}


@pytest.mark.parametrize("kind", CONVERSIONS)
@given(batches=streams())
def test_still_wearer_streams_match_exactly(pulsaro, plain, kind, batches):
    convert, cal_hr_time = CONVERSIONS[kind]
    run_both(pulsaro, plain, convert(batches), cal_hr_time=cal_hr_time)


@contextmanager
def continuing_from_the_module(pulsaro, plain):
    """The rendering's re-analysis windows (order 5 and up) are checked against
    the module's, then replaced by them: from order 5 on the fit is not
    reproducible to the last digit, so those windows may differ within a
    tolerance (order 25, whose coefficients are rounding noise, in shape and
    type only), while everything computed from them must agree exactly."""
    rendering = plain.PolynomialDetrendProcessor
    orders = []

    class Continuing(rendering):
        def process(self):
            want = super().process()
            if self.order < 5:
                return want
            got = pulsaro.PolynomialDetrendProcessor(
                self.ppg_array, self.window_size, self.window_interval, self.order).process()
            assert len(got) == len(want) == self.window_size
            assert all(type(v) is np.float64 for v in got)
            if self.order < 25:
                assert np.allclose(got, want, rtol=0, atol=1e-3)
            orders.append(self.order)
            return got

    plain.PolynomialDetrendProcessor = Continuing
    try:
        yield orders
    finally:
        plain.PolynomialDetrendProcessor = rendering


@given(streams(movement=True))
def test_moving_wearer_streams_match_downstream(pulsaro, plain, batches):
    with continuing_from_the_module(pulsaro, plain):
        run_both(pulsaro, plain, batches, cal_hr_time=1)


def test_moving_stream_reaches_every_reanalysis(pulsaro, plain):
    # a fast pulse under rising movement: orders 5, 7 and, at 140 bpm and up, 25
    rng = np.random.default_rng(5)
    ppg = heartbeat(50 * 12, 150.0, 0.4, 1800.0, 0.5, rng).round(4).tolist()
    spreads = [0.3, 0.3, 30.0, 30.0, 7.0, 7.0, 12.0, 12.0, 0.3, 0.3, 0.3, 0.3]
    batches = [(ppg[50 * c:50 * c + 50],
                rng.normal([0.0, 0.0, 9.81], spread / 3, (50, 3)).round(4).tolist())
               for c, spread in enumerate(spreads)]
    with continuing_from_the_module(pulsaro, plain) as orders:
        run_both(pulsaro, plain, batches, cal_hr_time=1)
    assert {5, 7, 25} <= set(orders)


@pytest.mark.parametrize("cal_hr_time", [0, 1, 5])
def test_recorded_example_matches(pulsaro, plain, cal_hr_time):
    # The committed recording: a still stretch, off the wrist, moving. Only the
    # still part compares exactly; from order 5 on the fit is not reproducible.
    import csv
    import pathlib
    path = pathlib.Path(__file__).resolve().parents[2] / "examples" / "data" / "recording.csv"
    with open(path) as fh:
        rows = [[float(v) for v in r] for r in list(csv.reader(fh))[1:]]
    still = rows[:50 * 180]
    batches = [([r[1] for r in still[i:i + 50]], [r[2:] for r in still[i:i + 50]])
               for i in range(0, len(still), 50)]
    run_both(pulsaro, plain, batches, cal_hr_time=cal_hr_time)


@pytest.mark.parametrize("acc", [
    [[i * 37 % 11, 0.25 * i, 981] for i in range(50)],          # int, float and int axes
    [[2**39 - i, -(2**39) + i, 0] for i in range(50)],          # ints near the exact-sum limit
    [[2**45 + i, 1, 2] for i in range(50)],                     # beyond it: the object protocol
    [[True, False, 1]] * 10,                                   # bools are ints, not exact ints
    [[1, 2.5, 3]] * 5 + [[1.5, 2.5, 3]] * 5,                    # an axis mixing ints and floats
])
def test_integer_accelerometer_axes(pulsaro, plain, acc):
    ppg = heartbeat(50, 70.0, 0.3, 1500.0, 0.5, np.random.default_rng(3)).round(4).tolist()
    run_both(pulsaro, plain, [(ppg, acc)])
