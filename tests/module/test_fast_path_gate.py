"""When native code may stand in for a call: patched NumPy and math functions
are called as the interpreter-level methods call them, and builtins replaced
before the import are called as often as those methods call them."""

import json
import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from helpers import QUIET_ACC, same, still_stream

def outcomes(module, batches, raw):
    """Everything the methods compute from one stream, and calls of each kind."""
    analyzer = module.HeartRateAnalyzer(cal_hr_time=1, threshold1=0.0)
    cycles = [analyzer.update_hr(batch, QUIET_ACC) for batch in batches]
    return {
        "cycles": cycles,
        "result_hr": analyzer.result_hr,
        "noise": analyzer.global_noise_threshold,
        "detrend": module.PolynomialDetrendProcessor(raw, 100, 10, 2).process(),
        "stddev": analyzer.calculate_stddev([1.0, 2.5, 4.0]),
    }


# Each replacement changes its result, so the outcome shows whether it was used.
PATCHES = [
    (np, "mean", lambda orig: lambda *a, **kw: orig(*a, **kw) + 0.125),
    (np, "array", lambda orig: lambda *a, **kw: orig(*a, **kw) * 2),
    (np, "vander", lambda orig: lambda *a, **kw: orig(*a, **kw)[:, ::-1]),
    (np, "dot", lambda orig: lambda a, b: orig(a, b) + 1.0),
    (np.linalg, "solve", lambda orig: lambda a, b: orig(a, b) * 2),
    (math, "sqrt", lambda orig: lambda v: orig(v) * 2),
]


@pytest.mark.parametrize("owner, name, make", PATCHES,
                         ids=[f"{o.__name__}.{n}" for o, n, _ in PATCHES])
def test_patched_function_is_called_and_its_result_used(pulsaro, plain, monkeypatch,
                                                        owner, name, make):
    batches = still_stream(4)
    raw = batches[0] + batches[1]
    unpatched = outcomes(pulsaro, batches, raw)
    calls = []
    original = getattr(owner, name)
    replacement = make(original)

    def counted(*args, **kwargs):
        calls.append(name)
        return replacement(*args, **kwargs)

    monkeypatch.setattr(owner, name, counted)
    got = outcomes(pulsaro, batches, raw)
    native_calls, calls[:] = len(calls), []
    want = outcomes(plain, batches, raw)
    assert native_calls == len(calls) > 0
    assert same(got, want)
    assert not same(got, unpatched)


@pytest.mark.parametrize("acc", [
    QUIET_ACC,                                   # float rows: float variances
    np.array(QUIET_ACC),                         # a float64 array: NumPy double variances
    [[0, 0, 10], [1, -1, 9]] * 25,               # int rows: float variances
], ids=["float rows", "float64 array", "int rows"])
def test_replaced_sqrt_receives_the_objects_the_methods_would_hand_it(pulsaro, plain, monkeypatch,
                                                                     acc):
    """Once math.sqrt is not the original, each variance computed natively
    is handed on as the object the interpreter's arithmetic makes: a NumPy
    double for the window and for rows of NumPy scalars, a float otherwise."""
    original = math.sqrt

    def received(module):
        seen = []

        def recording(value):
            seen.append((type(value), value))
            return original(value)

        with monkeypatch.context() as patch:
            patch.setattr(math, "sqrt", recording)
            analyzer = module.HeartRateAnalyzer(cal_hr_time=1)
            for batch in still_stream(3):
                analyzer.update_hr(batch, acc)
        return seen

    got = received(pulsaro)
    assert {t for t, _ in got} >= {np.float64}
    assert got == received(plain)


SCRIPT = textwrap.dedent("""
    import builtins, json, sys
    name = sys.argv[1]
    original = getattr(builtins, name)
    calls = 0

    def counted(*args, **kwargs):
        global calls
        calls += 1
        return original(*args, **kwargs)

    setattr(builtins, name, counted)
    import pulsaro
    setattr(builtins, name, original)
    raw = [2000.0 + (i % 40 == 0) * 80.0 + 0.5 * (i % 7) for i in range(100)]
    acc = [[0.0, 0.0, 9.81], [0.02, -0.01, 9.8]] * 25
    analyzer = pulsaro.HeartRateAnalyzer()
    counts, results = {}, {}

    def run(label, thunk):
        global calls
        calls = 0
        results[label] = repr(thunk())
        counts[label] = calls

    run("process", pulsaro.PolynomialDetrendProcessor(raw, 100, 10, 2).process)
    run("worn cycle", lambda: analyzer.update_hr(raw[50:], acc))
    run("not worn", lambda: pulsaro.HeartRateAnalyzer().update_hr([0.0] * 50, acc))
    print(json.dumps({"counts": counts, "results": results}))
""")

# (builtin, calls by process() on a 100-sample list of order 2, by a worn
# calibrating cycle, by a not-worn cycle): range for the abscissae, the sample
# loop and each sample's terms; sum and round once per sample; the wear check
# and the six accelerometer sums.
BUILTIN_CALLS = [
    ("range", 102, 102, 102),
    ("sum", 100, 107, 101),
    ("round", 100, 100, 100),
    ("print", 0, 0, 1),
]


@pytest.mark.parametrize("name, process, worn, not_worn", BUILTIN_CALLS)
def test_builtins_replaced_before_import_are_called(name, process, worn, not_worn):
    def run(replace):
        proc = subprocess.run([sys.executable, "-c", SCRIPT, replace], capture_output=True,
                              text=True, check=True, timeout=120)
        return json.loads(proc.stdout.splitlines()[-1])

    replaced = run(name)
    assert replaced["counts"] == {"process": process, "worn cycle": worn, "not worn": not_worn}
    # the interpreter's own builtins give the same results on the native paths
    assert replaced["results"] == run("abs")["results"]


@pytest.mark.parametrize("name, calls", [("dot", 2), ("vander", 1), ("linalg.solve", 1)])
def test_function_patched_before_the_first_fit_is_called(name, calls):
    script = textwrap.dedent(f"""
        import numpy, pulsaro
        owner, attr = (numpy.linalg, "solve") if "{name}" == "linalg.solve" else (numpy, "{name}")
        original, calls = getattr(owner, attr), []
        setattr(owner, attr, lambda *a, **kw: calls.append(1) or original(*a, **kw))
        pulsaro.PolynomialDetrendProcessor([1.0, 3.0, 2.0, 4.0], 4, 10, 1).process()
        print(len(calls))
    """)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          check=True, timeout=120)
    assert int(proc.stdout) == calls
