"""The clock made in pieces against the resampler as it was, whole: every
awkward piece boundary gives the same 50 Hz samples bit for bit, and the same
table through the analyzer and the tracker."""

import io
import warnings
from contextlib import redirect_stdout

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import resample_before
from pulsaro_tools import resample
from pulsaro_tools.recording import Recording, Reference
from pulsaro_tools.resample import stream_analyzer_clock, to_analyzer_clock

GRAVITY = np.array([0.0, 0.0, 9.80665])


def _signal(rng, n, width, level):
    """A PPG-like or accelerometer-like signal: a level, a slow wander and noise."""
    t = np.arange(n)[:, None]
    return level + 40.0 * np.sin(t / 37.0 + rng.uniform(0, 6, width)) + rng.normal(0, 3.0, (n, width))


def _steady(rng, fs_ppg, fs_acc, seconds, channels=1, start=(0.0, 0.0)):
    n, m = int(fs_ppg * seconds), int(fs_acc * seconds)
    ppg = _signal(rng, n, channels, 2000.0)
    return Recording("steady.csv", ppg[:, 0] if channels == 1 else ppg, _signal(rng, m, 3, 0.0) * 0.05 + GRAVITY,
                     "m/s2", fs_ppg=fs_ppg, fs_acc=fs_acc, ppg_start=start[0], acc_start=start[1])


def _timed(rng, rate, seconds, jitter, gaps=(), channels=1, units="m/s2", scale=1.0):
    """Timestamped channels at ``rate`` (jitter: a share of the period), with gaps (from, length)."""
    times = np.arange(int(rate * seconds)) / rate
    times = times + rng.uniform(-jitter, jitter, len(times)) / rate
    for at, length in gaps:
        times[times >= at] += length
    ppg = _signal(rng, len(times), channels, 2000.0)
    acc = (_signal(rng, len(times), 3, 0.0) * 0.05 + GRAVITY) * scale
    return Recording("timed.csv", ppg[:, 0] if channels == 1 else ppg, acc, units, ppg_times=times,
                     acc_times=times.copy(),
                     reference=Reference.of_windows(np.full(int(seconds // 2), 71.0), 8.0, 2.0))


CASES = {
    "64 Hz": lambda rng: _steady(rng, 64.0, 32.0, 40),
    "25.6 Hz, starts apart": lambda rng: _steady(rng, 25.6, 25.6, 40, start=(0.013, 0.5)),
    "128 and 100 Hz, 3 channels": lambda rng: _steady(rng, 128.0, 100.0, 30, channels=3),
    "50 Hz": lambda rng: _steady(rng, 50.0, 50.0, 20),
    "63.98 Hz measured, gaps": lambda rng: _timed(rng, 63.98, 60, 0.05, gaps=((17.3, 4.2), (40.0, 30.5))),
    "jittery 64 Hz in g, 2 channels": lambda rng: _timed(rng, 64.0, 40, 0.4, channels=2, units="g",
                                                         scale=1 / 9.80665),
    "jittery 32 Hz, a gap": lambda rng: _timed(rng, 32.0, 40, 0.4, gaps=((11.01, 2.5),)),
    "64 Hz, 20 min gaps": lambda rng: _timed(rng, 64.0, 90, 0.0, gaps=((30.0, 1200.0), (60.0, 1500.5))),
}


def _before(rec):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return resample_before.to_analyzer_clock(rec)


def _streamed(rec, chunk_seconds):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        clock, chunks = stream_analyzer_clock(rec, chunk_seconds)
        parts = list(chunks)
    return clock, np.concatenate([p for p, _ in parts]), np.concatenate([a for _, a in parts])


@pytest.fixture(params=[None, 5, 64, 1000], ids=["whole", "rows5", "rows64", "rows1000"])
def rows(request, monkeypatch):
    """How many input rows are read at a time (and the longest stretch filtered whole)."""
    if request.param is not None:
        monkeypatch.setattr(resample, "ROWS", request.param)
    return request.param


@pytest.mark.parametrize("case", sorted(CASES))
@pytest.mark.parametrize("chunk_seconds", [0.02, 1, 7, 2.98, 13, 3600])
def test_pieces_join_to_the_whole_clock_bit_for_bit(case, chunk_seconds, rows):
    rec = CASES[case](np.random.default_rng(len(case)))
    before = _before(rec)
    clock, ppg, acc = _streamed(rec, chunk_seconds)
    assert np.array_equal(ppg, before.ppg) and ppg.shape == before.ppg.shape
    assert np.array_equal(acc, before.acc)
    assert (clock.samples, clock.gaps, clock.notes, clock.origin) == (len(before.ppg), before.gaps,
                                                                       before.notes, before.origin)


def _table_before(rec, method, offline):
    """The table as the whole-recording path made it: resample all, run all, format."""
    import pulsaro
    from pulsaro_tools.runner import Track, channel_mean, method_names
    from pulsaro_tools.table import format_table
    from pulsaro_tools.tracker import track_recording

    whole = _before(rec)
    ppg, n = channel_mean(whole.ppg), len(whole.ppg) // 50
    analyzer, rows = pulsaro.HeartRateAnalyzer(), []
    with redirect_stdout(io.StringIO()):
        for i in range(n):      # every second fed, gaps too
            hr, _ = analyzer.update_hr(ppg[i * 50:i * 50 + 50].tolist(), whole.acc[i * 50:i * 50 + 50].tolist())
            rows.append((hr, analyzer.is_wearing, analyzer.is_moving_noise,
                         analyzer.global_noise_threshold if analyzer.is_wearing else np.nan))
    hr, worn, moving, noise = (np.array(column) for column in zip(*rows))
    tracker_hr = tracker_confidence = None
    if method != "exact":
        tracker_hr, tracker_confidence = track_recording(whole.ppg, whole.acc, offline=offline)
    times = np.arange(1, n + 1, dtype=float)
    reference = whole.reference.in_force_at(times) if whole.reference is not None else None
    return format_table(Track(whole.source, method_names(method), times, hr, worn, moving, noise,
                              tracker_hr, tracker_confidence, reference))


@pytest.mark.parametrize("case", ["63.98 Hz measured, gaps", "128 and 100 Hz, 3 channels", "64 Hz, 20 min gaps"])
@pytest.mark.parametrize("method, offline", [("exact", False), ("tracker", True), ("both", False),
                                             ("both", True)])
def test_a_streamed_run_writes_the_table_of_the_whole_run_byte_for_byte(case, method, offline, tmp_path,
                                                                         monkeypatch):
    from pulsaro_tools import pipeline, table

    rec = CASES[case](np.random.default_rng(3))
    expected = _table_before(rec, method, offline)
    monkeypatch.setattr(resample, "ROWS", 64)            # the filter and the statistics in pieces
    monkeypatch.setattr(resample, "CHUNK_SECONDS", 7)
    monkeypatch.setattr(table, "TABLE_ROWS", 5)          # the table written five rows at a time
    monkeypatch.setattr(pipeline, "stream_analyzer_clock",
                        lambda r, _stacklevel=2: stream_analyzer_clock(r, 2.98, _stacklevel=_stacklevel))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        done = pipeline.process(rec, method, table=tmp_path / "t.hr.csv", offline=offline)
    assert (tmp_path / "t.hr.csv").read_text() == expected
    assert done.recording.samples // 50 == len(done.track)


def _broken_clock(change):
    rng = np.random.default_rng(5)
    rec = _timed(rng, 64.0, 30, 0.1)
    times = rec.ppg_times.copy()
    change(times)
    return Recording("broken.csv", rec.ppg, rec.acc, "m/s2", ppg_times=times, acc_times=rec.acc_times)


def _with_sample(index, value):
    rec = _steady(np.random.default_rng(6), 64.0, 32.0, 30)
    ppg = rec.ppg.copy()
    for i, v in zip(index, value):
        ppg[i] = v
    return Recording("bad.csv", ppg, rec.acc, "m/s2", fs_ppg=64.0, fs_acc=32.0)


def _set(index, value):
    def change(times):
        times[index] = value
    return change


def _shift(index, by):
    def change(times):
        times[index:] += by
    return change


REFUSED = {
    "time not finite after a step back": _broken_clock(lambda t: (_set(300, t[200])(t), _set(1500, np.nan)(t))),
    "time goes backwards": _broken_clock(_set(700, 1.0)),
    "time stands still at a slice's edge": _broken_clock(lambda t: _set(64, t[63])(t)),
    "largest jump past a day": _broken_clock(lambda t: (_shift(100, 90000.0)(t), _shift(1000, 95000.0)(t))),
    "more than 31 days": _broken_clock(lambda t: [_shift(k, 80000.0)(t) for k in range(100, 1900, 50)]),
    "NaN after a huge sample": _with_sample([5, 900], [1e200, np.nan]),
    "huge samples": _with_sample([1000, 7], [-1e150, 1e120]),
}


@pytest.mark.parametrize("case", sorted(REFUSED))
def test_a_recording_refused_in_slices_is_refused_as_whole(case, monkeypatch):
    rec = REFUSED[case]
    with pytest.raises(Exception) as whole:
        _before(rec)
    monkeypatch.setattr(resample, "ROWS", 64)
    with pytest.raises(type(whole.value)) as sliced:
        _streamed(rec, 3600)
    assert str(sliced.value) == str(whole.value)


def test_the_units_note_from_a_long_accelerometer_in_slices(monkeypatch):
    rec = _timed(np.random.default_rng(8), 64.0, 30, 0.1, scale=1 / 9.80665)   # in g, said m/s2
    monkeypatch.setattr(resample, "ROWS", 100)
    clock, _, _ = _streamed(rec, 3600)
    assert clock.notes == _before(rec).notes and "looks like g" in clock.notes[0]


@given(fs=st.sampled_from([25.6, 32.0, 64.0, 100.0, 128.0, 63.98]), seconds=st.floats(2.0, 12.0),
       starts=st.tuples(st.floats(0.0, 0.5), st.floats(0.0, 0.5)),
       gap=st.one_of(st.none(), st.tuples(st.floats(0.1, 0.9), st.floats(1.01, 4.0))),
       rows=st.integers(9, 400), chunk=st.integers(1, 300))
@settings(deadline=None)
def test_any_piece_and_slice_size_gives_the_whole_clock(fs, seconds, starts, gap, rows, chunk):
    rng = np.random.default_rng(int(seconds * 1000))
    n = int(fs * seconds)
    times = starts[0] + np.arange(n) / fs
    if gap is not None:
        times[int(n * gap[0]):] += gap[1]
    ppg = _signal(rng, n, 2, 2000.0)
    acc = _signal(rng, n, 3, 0.0) * 0.05 + GRAVITY
    rec = Recording("any.csv", ppg, acc, "m/s2", ppg_times=times, acc_times=times + starts[1])
    before = _before(rec)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(resample, "ROWS", rows)
        _, ppg_out, acc_out = _streamed(rec, chunk / 50.0)
    assert np.array_equal(ppg_out, before.ppg) and np.array_equal(acc_out, before.acc)
