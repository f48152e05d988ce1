"""Threads: analyzers of their own on eight threads give exactly the results
of a sequential run; eight threads sharing one analyzer (which the caller
is meant to serialise) get ordinary exceptions at worst."""

import io
import math
import random
import sys
import threading
from contextlib import redirect_stdout

import numpy as np
import pytest

THREADS = 8
CYCLES = 40


@pytest.fixture(autouse=True)
def frequent_switches():
    """Hand the interpreter lock over as often as the interpreter allows, so
    that threads interleave inside the module's calls into the interpreter."""
    saved = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(saved)


def stream(seed):
    """One wearer's batches: a pulse with noise, still and moving stretches,
    a stretch off the wrist, and batches of several kinds."""
    rng = random.Random(seed)
    period = rng.randint(30, 50)
    batches = []
    for cycle in range(CYCLES):
        ppg = [0.0] * 50 if cycle in (12, 13) else [
            2000.0 + (90.0 if (cycle * 50 + i) % period == 0 else 0.0) + rng.gauss(0.0, 2.0)
            for i in range(50)]
        spread = 0.0 if cycle % 7 else rng.uniform(3.0, 20.0)
        acc = [[rng.uniform(-spread, spread), 0.1 * i, 9.81] for i in range(50)]
        if cycle % 5 == 1:
            acc = np.array(acc)
        if cycle % 9 == 2:
            ppg = [int(v) for v in ppg]
        batches.append((ppg, acc))
    return batches


def replay(pulsaro, batches):
    analyzer = pulsaro.HeartRateAnalyzer(cal_hr_time=2)
    trace = []
    for ppg, acc in batches:
        heart_rate, window = analyzer.update_hr(ppg, acc)
        trace.append((heart_rate, list(window), analyzer.is_wearing, analyzer.is_moving_noise,
                      analyzer.global_noise_threshold, list(analyzer.peak_bpm_values)))
        trace.append(analyzer.calculate_stddev(ppg))
        trace.append(pulsaro.PeakDetector.detect_peaks(ppg))
    return trace


def run_threads(target, count):
    start = threading.Barrier(count)
    errors = []

    def body(index):
        start.wait()
        try:
            target(index)
        except BaseException as exc:  # reported to the test, not lost in the thread
            errors.append(exc)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return errors


def test_separate_analyzers_match_a_sequential_run(pulsaro):
    streams = [stream(seed) for seed in range(THREADS)]
    with redirect_stdout(io.StringIO()):
        expected = [replay(pulsaro, batches) for batches in streams]
        results = [None] * THREADS

        def run(index):
            results[index] = replay(pulsaro, streams[index])

        errors = run_threads(run, THREADS)
    assert errors == []
    for got, want in zip(results, expected):
        assert len(got) == len(want)
        for a, b in zip(got, want):
            # nan == nan is False: compare the texts, which keep the bits of
            # every float and the types of NumPy scalars' values
            assert repr(a) == repr(b)


def test_one_analyzer_hammered_by_eight_threads(pulsaro):
    analyzer = pulsaro.HeartRateAnalyzer(cal_hr_time=1)
    streams = [stream(100 + seed) for seed in range(THREADS)]
    unexpected = []

    def hammer(index):
        rng = random.Random(index)
        for ppg, acc in streams[index]:
            try:
                analyzer.update_hr(ppg, acc)
                analyzer.calculate_stddev(analyzer.ppg_array)
                if rng.random() < 0.2:
                    analyzer.ppg_array = analyzer.ppg_array[-rng.randint(0, 120):]
                if rng.random() < 0.1:
                    analyzer.peak_bpm_values = []
                if rng.random() < 0.05:
                    analyzer.__init__(rng.randint(0, 3))
            except SystemError as exc:
                unexpected.append(exc)
            except Exception:
                pass  # another thread's change mid-cycle: an ordinary error

    with redirect_stdout(io.StringIO()):
        errors = run_threads(hammer, THREADS)
    assert errors == [] and unexpected == []
    # still a working analyzer afterwards
    analyzer.__init__(1)
    with redirect_stdout(io.StringIO()):
        heart_rate, window = analyzer.update_hr([2000.0 + math.sin(i) for i in range(100)],
                                                [[0.0, 0.0, 9.81]] * 50)
    assert len(window) == 100
