"""The native tracker core against its NumPy reference: the same constants,
the same estimates to floating-point tolerance, and a boundary that refuses
what it cannot read."""

import math
import pickle
import sys
import threading

import numpy as np
import pytest
from scipy import signal

from pulsaro_tools import _tracker_core, tracker_design
from pulsaro_tools.tracker_reference import ReferenceCore
from tracker_signals import recording


def test_core_is_built_with_the_design_constants():
    native = _tracker_core.design()
    for name, values in native.items():
        if name == "fir_taps":
            expected = tracker_design.fir_taps()
        elif name == "HIGHPASS_SOS":
            expected = [v for section in tracker_design.HIGHPASS_SOS for v in section]
        else:
            expected = [getattr(tracker_design, name)]
        np.testing.assert_allclose(values, expected, rtol=1e-15, atol=1e-17, err_msg=name)


def test_highpass_is_the_fourth_order_butterworth_it_claims():
    sos = signal.butter(4, 0.4, btype="highpass", fs=tracker_design.RATE, output="sos")
    np.testing.assert_allclose(np.array(tracker_design.HIGHPASS_SOS), sos, rtol=1e-13)


def stitched():
    """Rest, running with the cadence in the PPG, off the wrist, rest again."""
    parts = [
        recording(70.0, 30, seed=11),
        recording(np.linspace(110, 160, 60), 60, cadence_spm=165.0, leak=2.0, seed=12),
        recording(150.0, 15, seed=13),
        recording(np.linspace(150, 100, 45), 45, cadence_spm=120.0, leak=1.0, seed=14),
    ]
    ppg = np.concatenate([p[0] for p in parts])
    acc = np.concatenate([p[1] for p in parts])
    ppg[105 * 50:120 * 50] = 0.0
    acc[105 * 50:120 * 50] = 0.0
    return ppg, acc


@pytest.mark.parametrize("batch", [50, 37, 125, 1, 3000, 7500])
def test_native_core_matches_the_reference(batch):
    ppg, acc = stitched()
    if batch == 1:
        ppg, acc = ppg[:20 * 50], acc[:20 * 50]
    native, reference = _tracker_core.TrackerCore(), ReferenceCore()
    got, want = [], []
    for start in range(0, len(ppg) - batch + 1, batch):
        p, a = ppg[start:start + batch], acc[start:start + batch]
        got.append(native.update(p, a))
        want.append(reference.update(p, a))
    got, want = np.array(got), np.array(want)
    assert np.array_equal(np.isnan(got[:, 0]), np.isnan(want[:, 0]))
    assert np.isfinite(want[:, 0]).sum() > 0
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9)


def three_channels():
    """The stitched recording as three channels, one saturating for a while
    and one clipping its peaks for another while."""
    ppg, acc = stitched()
    rng = np.random.default_rng(21)
    multi = np.stack([ppg, 0.8 * ppg + 300.0 + rng.standard_normal(len(ppg)),
                      1.3 * ppg - 500.0 + rng.standard_normal(len(ppg))], axis=1)
    multi[40 * 50:70 * 50, 1] = 4095.0
    rail = np.percentile(multi[:, 2], 60)
    multi[20 * 50:50 * 50, 2] = np.minimum(multi[20 * 50:50 * 50, 2], rail)
    return multi, acc


@pytest.mark.parametrize("batch, off_wrist", [(50, False), (37, False), (3000, False), (50, True)])
def test_native_core_matches_the_reference_with_channels_and_offline(batch, off_wrist):
    ppg, acc = three_channels()
    if off_wrist:     # every channel, so that the filter starts afresh after it
        ppg[105 * 50:120 * 50] = 0.0
    native = _tracker_core.TrackerCore(3, keep=True)
    reference = ReferenceCore(3, keep=True)
    got, want = [], []
    for start in range(0, len(ppg) - batch + 1, batch):
        p, a = ppg[start:start + batch], acc[start:start + batch]
        got.append(native.update(p, a))
        want.append(reference.update(p, a))
    np.testing.assert_allclose(np.array(got), np.array(want), rtol=1e-9, atol=1e-9)
    bpm, confidence = np.empty(len(got)), np.empty(len(got))
    native.smooth(bpm, confidence)
    want_bpm, want_confidence = reference.smooth()
    assert np.array_equal(np.isnan(bpm), np.isnan(want_bpm)) and np.isfinite(bpm).sum() > 0
    np.testing.assert_allclose(bpm, want_bpm, rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(confidence, want_confidence, rtol=1e-9, atol=1e-9)


def test_drained_updates_smoothed_back_in_chunks_give_the_in_memory_track():
    """Drained at uneven points (a drain of one update, drains that start or
    end off the wrist) and smoothed back one drain or several at a time, the
    offline track is the one smooth() makes of the same updates held in
    memory, bit for bit."""
    ppg, acc = three_channels()
    ppg[105 * 50:120 * 50] = 0.0                   # every channel off the wrist
    batches = len(ppg) // 50
    held = _tracker_core.TrackerCore(3, keep=True)
    want_bpm, want_confidence = np.empty(batches), np.empty(batches)
    held.run(ppg, acc, 50, want_bpm, want_confidence)
    held.smooth(want_bpm, want_confidence)
    drained = _tracker_core.TrackerCore(3, keep=True)
    bounds = [0, 7, 8, 60, 61, 110, 117, batches]
    records = []
    for start, stop in zip(bounds[:-1], bounds[1:]):
        out = np.empty(stop - start)
        drained.run(ppg[start * 50:stop * 50], acc[start * 50:stop * 50], 50, out, out.copy())
        updates, live = drained.kept()
        assert updates == stop - start and live <= updates
        record = np.empty(updates), np.empty((live, _tracker_core.ROW_WIDTH)), np.empty(_tracker_core.BELIEF)
        drained.drain(*record)
        assert drained.kept() == (0, 0)
        records.append(record)
    bpm, confidence = np.empty(batches), np.empty(batches)
    backward = np.ones(_tracker_core.BELIEF)
    for first, last in [(6, 7), (4, 6), (3, 4), (1, 3), (0, 1)]:    # records first to last - 1
        steps = np.concatenate([records[r][0] for r in range(first, last)])
        rows = np.concatenate([records[r][1] for r in range(first, last)])
        start, stop = bounds[first], bounds[last]
        drained.smooth_chunk(steps, rows, records[first][2], backward, bpm[start:stop], confidence[start:stop])
    assert np.isnan(bpm[110:117]).all() and np.isfinite(bpm).sum() > 100
    assert np.array_equal(bpm, want_bpm, equal_nan=True)
    assert np.array_equal(confidence, want_confidence)


def test_run_is_repeated_update():
    ppg, acc = stitched()
    batches = len(ppg) // 50
    bpm, confidence = np.empty(batches), np.empty(batches)
    _tracker_core.TrackerCore().run(ppg, acc, 50, bpm, confidence)
    one_by_one = _tracker_core.TrackerCore()
    for b in range(batches):
        expected = one_by_one.update(ppg[b * 50:(b + 1) * 50], acc[b * 50:(b + 1) * 50])
        got = (bpm[b], confidence[b])
        assert got == expected or (math.isnan(got[0]) and math.isnan(expected[0])
                                   and got[1] == expected[1])


W, S = _tracker_core.ROW_WIDTH, _tracker_core.BELIEF


def read_only(n):
    out = np.empty(n)
    out.setflags(write=False)
    return out


def chunk(core, dt, rows=None, before=None, backward=None, bpm=None):
    """core.smooth_chunk() of the time steps ``dt``, its other arguments
    well formed unless given (rows: one per time step)."""
    rows = np.full((len(dt) if rows is None else rows, W), 0.5)
    before = np.full(S, 1.0 / S) if before is None else before
    backward = np.ones(S) if backward is None else backward
    bpm = np.empty(len(dt)) if bpm is None else bpm
    core.smooth_chunk(dt, rows, before, backward, bpm, np.empty(len(dt)))
    return bpm, backward


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda c: c.update(np.zeros(50, dtype=np.float32), np.zeros((50, 3))), TypeError,
         "ppg must be a float64 array"),
        (lambda c: c.update(np.zeros(50), np.zeros((50, 2))), ValueError, "acc has the wrong shape"),
        (lambda c: c.update(np.zeros(50), np.zeros((49, 3))), ValueError, "same number"),
        (lambda c: c.update(np.zeros(50), np.zeros((3, 50)).T), ValueError, "not C-contiguous"),
        (lambda c: c.update([0.0] * 50, np.zeros((50, 3))), TypeError, "bytes-like object"),
        (lambda c: c.update(np.zeros(50)), TypeError, r"update\(ppg, acc\) takes 2 arguments \(1 given\)"),
        (lambda c: _tracker_core.screen(np.zeros(50), np.zeros((50, 3)), 1), TypeError,
         r"screen\(ppg, acc\) takes 2 arguments \(3 given\)"),
        (lambda c: c.run(np.zeros(100), np.zeros((100, 3)), 50, np.empty(3), np.empty(3)),
         ValueError, "batches of `batch` samples"),
        # 4 * (2**62 + 25) wraps to 100 in 64 bits: must not pass for 100 samples
        (lambda c: c.run(np.zeros(100), np.zeros((100, 3)), 2**62 + 25, np.empty(4), np.empty(4)),
         ValueError, "batches of `batch` samples"),
        (lambda c: c.run(np.zeros(100), np.zeros((100, 3)), 0, np.empty(0), np.empty(0)),
         ValueError, "batches of `batch` samples"),
        (lambda c: c.update(np.zeros((50, 2)), np.zeros((50, 3))), ValueError, "ppg has 2 channels, this stream 1"),
        (lambda c: c.update(np.zeros((50, 1, 1)), np.zeros((50, 3))), ValueError, "ppg has the wrong shape"),
        (lambda c: c.smooth(np.empty(1), np.empty(1)), ValueError, r"smooth\(\) needs bpm of length 0 \(one value per kept update\)"),
        (lambda c: c.drain(np.empty(1), np.empty((0, W)), np.empty(S)), ValueError, r"dt of 0 places and rows of 0"),
        (lambda c: c.drain(np.empty(0), np.empty((0, 3)), np.empty(S)), ValueError, "rows has the wrong shape"),
        (lambda c: c.drain(np.empty(0), np.empty((0, W)), np.empty(S - 1)), ValueError, r"drain\(\) needs before of length 264 \(one value per mode and rate\)"),
        (lambda c: c.drain(np.empty(0), np.empty((0, W))), TypeError, r"takes 3 arguments \(2 given\)"),
        (lambda c: chunk(c, np.ones(2), rows=1), ValueError, "one per live update"),
        (lambda c: chunk(c, np.array([1.0, np.nan]), rows=2), ValueError, "one per live update"),
        *[(lambda c, dt=dt: chunk(c, np.array([dt])), ValueError, "neither NaN .* nor finite and positive")
          for dt in (0.0, -1.0, np.inf, -np.inf)],
        (lambda c: chunk(c, np.ones(1), backward=np.ones(S - 1)), ValueError, r"smooth_chunk\(\) needs backward of length 264"),
        (lambda c: chunk(c, np.ones(1), before=np.ones((S, 1))), ValueError, "before has the wrong shape"),
        (lambda c: chunk(c, np.ones(1), bpm=np.empty(2)), ValueError,
         r"smooth_chunk\(\) needs bpm of length 1 \(one value per time step\)"),
        (lambda c: chunk(c, np.ones(1), backward=read_only(S)), (BufferError, ValueError), "writable|read-only"),
        (lambda c: c.smooth_chunk(np.ones(1), np.empty((1, W)), np.ones(S), np.empty(1), np.empty(1)), TypeError,
         r"takes 6 arguments \(5 given\)"),
        (lambda c: _tracker_core.TrackerCore(0), ValueError, "1 to 64 PPG channels"),
        (lambda c: _tracker_core.TrackerCore(1, True, 3), TypeError, "at most 2 arguments"),
    ],
)
def test_boundary_refuses_what_it_cannot_read(call, error, message):
    with pytest.raises(error, match=message):
        call(_tracker_core.TrackerCore())




def test_run_refuses_read_only_output():
    with pytest.raises((BufferError, ValueError), match="writable|read-only"):
        _tracker_core.TrackerCore().run(np.zeros(100), np.zeros((100, 3)), 50, read_only(2), np.empty(2))


@pytest.mark.parametrize("dt", [1e300, 5e-324])
def test_smooth_chunk_takes_any_finite_positive_time_step(dt):
    """Time steps come back from the caller: one far outside what an update
    makes must still give a rate (the walk's reach is bounded before it
    becomes an integer)."""
    core = _tracker_core.TrackerCore()
    bpm, backward = chunk(core, np.array([dt, dt]))
    assert np.isfinite(bpm).all()
    assert np.isfinite(backward).all() and backward.max() == 1.0


def test_smooth_refuses_once_updates_were_drained():
    core = _tracker_core.TrackerCore(keep=True)
    out = np.empty(3)
    core.run(np.zeros(150), np.zeros((150, 3)), 50, out, out.copy())
    core.drain(np.empty(3), np.empty((0, W)), np.empty(S))
    with pytest.raises(ValueError, match="3 were drained: smooth_chunk"):
        core.smooth(np.empty(0), np.empty(0))


def _set_of(cores, ppg, acc, second):
    """Each core's one-second batch at `second`, its stream starting a few seconds into the signals after the last."""
    return [(core, np.ascontiguousarray(np.tile(ppg[(second + 3 * k) * 50:(second + 3 * k + 1) * 50, None],
                                                (1, core.channels))),
             np.ascontiguousarray(acc[(second + 3 * k) * 50:(second + 3 * k + 1) * 50]))
            for k, core in enumerate(cores)]


def test_update_many_is_each_core_updated_alone():
    ppg, acc = stitched()
    channels = [1, 2, 1, 3, 1]
    alone = [_tracker_core.TrackerCore(c) for c in channels]
    together = [_tracker_core.TrackerCore(c) for c in channels]
    for second in range(60):
        want = [core.update(p, a) for core, p, a in _set_of(alone, ppg, acc, second)]
        assert _tracker_core.update_many(_set_of(together, ppg, acc, second)) == [
            pytest.approx(w, nan_ok=True, abs=0, rel=0) for w in want]
    assert [c.state() for c in together] == [c.state() for c in alone]


@pytest.mark.parametrize("updates, error, message", [
    (lambda cores, p, a: tuple((c, p, a) for c in cores), TypeError, "takes a list"),
    (lambda cores, p, a: [(cores[0], p, a), (object(), p, a)], TypeError, "item 1 is not a .core, ppg, acc. tuple"),
    (lambda cores, p, a: [(cores[0], p, a, 1)], TypeError, "item 0 is not"),
    (lambda cores, p, a: [(cores[0], p, a), (cores[1], np.zeros((50, 2)), a)], ValueError,
     "ppg has 2 channels, this stream 1"),
    (lambda cores, p, a: [(cores[0], p, a), (cores[1], p, a[:49])], ValueError, "same number"),
    (lambda cores, p, a: [(cores[0], p, a), (cores[1], p, a), (cores[0], p, a)], RuntimeError,
     "the core of item 2 is being updated already"),
])
def test_update_many_refuses_a_set_whole_and_leaves_every_core_as_it_was(updates, error, message):
    ppg, acc = stitched()
    cores = [_tracker_core.TrackerCore() for _ in range(2)]
    for core in cores:
        core.update(ppg[:500], acc[:500])
    before = [c.state() for c in cores]
    with pytest.raises(error, match=message):
        _tracker_core.update_many(updates(cores, ppg[500:550], acc[500:550]))
    assert [c.state() for c in cores] == before   # nothing ran, and no core is left marked busy


@pytest.mark.skipif(sys.version_info < (3, 12), reason="a class exports a buffer from Python code from 3.12 on")
def test_update_many_reads_its_own_copy_of_a_list_emptied_during_a_buffer_export():
    ppg, acc = stitched()
    cores = [_tracker_core.TrackerCore() for _ in range(2)]
    twins = [_tracker_core.TrackerCore() for _ in range(2)]

    class Emptying:   # its export empties the caller's list, the only holder of the set's tuples
        def __init__(self, updates: list) -> None:
            self.updates = updates

        def __buffer__(self, flags: int) -> memoryview:
            self.updates.clear()
            return memoryview(ppg[:50])

    updates: list = []
    updates += [(cores[0], Emptying(updates), acc[:50]), (cores[1], ppg[:50].copy(), acc[:50].copy())]
    got = _tracker_core.update_many(updates)
    want = [twin.update(ppg[:50], acc[:50]) for twin in twins]
    assert got == [pytest.approx(w, nan_ok=True, abs=0, rel=0) for w in want] and updates == []
    assert [c.state() for c in cores] == [t.state() for t in twins]


def test_a_core_in_update_many_refuses_every_other_use_until_done():
    """update_many runs without the interpreter lock: meanwhile another thread's use of one of its cores is
    refused (never a race), and the core is whole and usable afterwards."""
    ppg, acc = stitched()
    cores = [_tracker_core.TrackerCore() for _ in range(40)]
    twin = _tracker_core.TrackerCore()
    refusals = set()
    for second in range(10):
        updates = _set_of(cores, ppg, acc, second)
        twin.update(*updates[-1][1:])
        worker = threading.Thread(target=_tracker_core.update_many, args=(updates,))
        worker.start()
        while worker.is_alive():
            for use in (lambda c: c.state(), pickle.dumps, lambda c: c.kept(),
                        lambda c: c.update(np.zeros(50), np.zeros((49, 3)))):   # idle: refused for its shape
                try:
                    use(cores[-1])
                except RuntimeError as exc:
                    refusals.add(str(exc))
                except ValueError:
                    pass
        worker.join()
    assert refusals == {"this TrackerCore is being updated by update_many() in another thread; "
                        "it cannot be used until that is done"}
    assert cores[-1].state() == twin.state()
