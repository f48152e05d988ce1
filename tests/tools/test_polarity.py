"""PPG polarity: which way the pulse moves at each beat, read from its shape
while the wrist is still, and the flip that feeds the exact analyzer a
rising pulse without touching anything else."""

import pathlib
import sys
import tracemalloc
import types
import warnings
from dataclasses import replace

import numpy as np
import pytest

from pulsaro_tools import pipeline, polarity, synthetic
from pulsaro_tools.cli import main
from pulsaro_tools.errors import RecordingError, RecordingWarning
from pulsaro_tools.polarity import apply_polarity, decide_polarity, polarity_choice
from pulsaro_tools.readers import read_recording
from pulsaro_tools.recording import Recording, Reference
from pulsaro_tools.resample import to_analyzer_clock
from pulsaro_tools.spool import Spool
from pulsaro_tools.synthetic import Motion, make_recording

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "data" / "recording.csv"


def _recording(ppg, acc, name="rec.csv", fs=50.0, **kwargs):
    return Recording(name, ppg, acc, "m/s2", fs_ppg=fs, fs_acc=fs, **kwargs)


@pytest.fixture(scope="module")
def rest():
    """A minute at rest: a clear, rising pulse and a still wrist."""
    _, ppg, acc, _ = make_recording(seed=4, duration=60.0)
    return _recording(ppg, acc)


def _negated(recording):
    return replace(recording, ppg=-recording.ppg)


def _table(source, tmp_path, name, **options):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RecordingWarning)
        done = pipeline.process(source, "both", table=tmp_path / name,
                                options=pipeline.ReadOptions(**options))
    return (tmp_path / name).read_bytes(), done


# ------------------------------------------------------------- whole runs

@pytest.mark.parametrize("make", [
    lambda: read_recording(str(EXAMPLE)),
    lambda: _recording(*synthetic.motion_recording(1)[1:3], name="motion.csv"),
], ids=["committed example", "motion preset"])
def test_upright_tables_stay_and_negated_copies_are_flipped_back(tmp_path, make):
    recording = make()
    upright, done = _table(recording, tmp_path, "upright.csv")
    kept, _ = _table(recording, tmp_path, "kept.csv", polarity="rising")
    flipped, flipped_done = _table(_negated(recording), tmp_path, "negated.csv")
    assert upright == kept                      # auto left the upright recording alone
    assert flipped == upright                   # and turned the negated one back, bit for bit
    assert not any("polarity" in note or "falls" in note for note in done.notes)
    assert [note for note in flipped_done.notes if "falls at each beat" in note] == [
        f"{recording.source}: the PPG falls at each beat, as a sensor's light intensity does (judged from "
        f"{decide_polarity(recording).seconds:.0f} s of still signal); it is negated for the analyzer; "
        "set --ppg-polarity rising if it rises"]


def test_light_intensity_is_flipped_for_the_analyzer_and_the_tracker_does_not_mind(tmp_path):
    # a sensor's own output: the light that comes back, falling at each beat, on a level
    t, ppg, acc, true_hr = make_recording(seed=8, duration=90.0)
    reference = Reference.sampled_each_second(t, true_hr)
    intensity = _recording(4095.0 - ppg, acc, name="intensity.csv", reference=reference)
    auto = _table(intensity, tmp_path, "auto.csv")[1]
    kept = _table(intensity, tmp_path, "kept.csv", polarity="rising")[1]
    mae = [next(a.mae for a in done.summary.accuracy if a.method == "exact") for done in (auto, kept)]
    assert mae[0] < 5.0 and mae[1] > 20.0
    # The tracker's spectra do not see the sign; its transform packs the PPG
    # with an accelerometer axis into one complex input, so the sign reaches
    # the rounding only (about 1e-12 bpm), within its oracle's tolerance.
    np.testing.assert_allclose(auto.track.tracker_hr, kept.track.tracker_hr, rtol=0.0, atol=1e-9)
    np.testing.assert_allclose(auto.track.tracker_confidence, kept.track.tracker_confidence, rtol=0.0, atol=1e-9)
    assert np.isfinite(kept.track.tracker_hr).sum() > 70


def test_the_day_preset_is_read_as_rising_and_its_negation_as_falling():
    _, ppg, acc, _ = synthetic.day_long(1)
    day = _recording(ppg, acc, name="day.csv")
    found = decide_polarity(day)
    assert found.decision == "rising"
    assert decide_polarity(_negated(day)) == replace(found, decision="falling", score=-found.score)


# ------------------------------------------------------------- the decision

def _moving_throughout(seed):
    _, ppg, acc, _ = make_recording(seed, 120.0, motions=[Motion(0.0, 120.0, cadence=1.7, leak=1.0)])
    return _recording(ppg, acc)


def _off_wrist_but_20_s(rest):
    ppg = rest.ppg.copy()
    ppg[1250:] = 0.0                 # the last worn window is half zeros
    return replace(rest, ppg=ppg)


def _with_a_saturated_channel(rest):
    return replace(rest, ppg=np.column_stack([-rest.ppg, np.full(len(rest.ppg), 4095.0)]))


def _on_jittery_timestamps(rest):
    rng = np.random.default_rng(0)
    times = np.arange(len(rest.ppg)) / 50.0 + rng.uniform(-0.006, 0.006, len(rest.ppg))
    return Recording("rec.csv", -rest.ppg, rest.acc, "m/s2", ppg_times=times, fs_acc=50.0)


def _with_gaps_in_the_clock(rest):
    # a 2 s gap in the middle of every window (5-7 s, 15-17 s, ...): a line
    # drawn across one would be a slope of its own
    times = np.arange(len(rest.ppg)) / 50.0
    times = times + 2.0 * np.floor((times + 3.0) / 8.0)
    return Recording("rec.csv", -rest.ppg, rest.acc, "m/s2", ppg_times=times, acc_times=times)


def _bursts_far_apart(rest):
    # three samples an hour apart: most windows hold no sample at all
    times = np.arange(30) // 3 * 3600.0 + np.arange(30) % 3 / 50.0
    return Recording("rec.csv", rest.ppg[:30], rest.acc[:30], "m/s2", ppg_times=times, acc_times=times)


def _shorter_than_a_window(rest):
    return replace(rest, ppg=rest.ppg[:400], acc=rest.acc[:400])


@pytest.mark.parametrize("change, decision, seconds", [
    (lambda rest: rest, "rising", 60.0),
    (_negated, "falling", 60.0),
    (lambda rest: replace(rest, ppg=4095.0 - rest.ppg), "falling", 60.0),   # raw intensity, a level
    (lambda rest: _moving_throughout(2), "unknown", 0.0),          # a swinging arm shows its own waveform
    (lambda rest: _negated(_moving_throughout(3)), "unknown", 0.0),
    (_off_wrist_but_20_s, "unknown", 20.0),                         # zeros are not worn
    (_with_a_saturated_channel, "falling", 60.0),                   # the live channel decides
    (_on_jittery_timestamps, "falling", 60.0),
    (_with_gaps_in_the_clock, "unknown", 0.0),
    (_shorter_than_a_window, "unknown", 0.0),
    (_bursts_far_apart, "unknown", 0.0),
], ids=["rising", "negated", "intensity", "moving", "moving negated", "off wrist", "saturated channel",
        "timestamps", "gaps", "short", "empty windows"])
def test_decision(rest, change, decision, seconds):
    found = decide_polarity(change(rest))
    assert (found.decision, found.seconds) == (decision, seconds)


def test_pure_noise_on_a_still_wrist_is_no_shape():
    rng = np.random.default_rng(3)
    _, _, acc, _ = make_recording(seed=4, duration=60.0)
    found = decide_polarity(_recording(2000.0 + rng.normal(0.0, 5.0, len(acc)), acc))
    assert found.decision == "unknown" and found.seconds == 60.0 and abs(found.score) < polarity.MARGIN


def test_a_long_recording_is_read_in_bounded_slices_spread_over_it():
    # three hours on memory maps, moving for all but the last half hour, with
    # the PPG's light intensity: only windows from the end can tell
    hours = 3 * 3600.0
    t, ppg, acc, _ = make_recording(6, hours, fs=25.0, hr_period=600.0,
                                    motions=[Motion(0.0, hours - 1800.0, cadence=1.9)])
    tables = []
    for values in (4095.0 - ppg, acc):
        spool = Spool(values.shape[1] if values.ndim == 2 else 1)
        spool.append(values)
        tables.append(spool.finish())
    recording = Recording("day.csv", tables[0][:, 0], tables[1], "m/s2", fs_ppg=25.0, fs_acc=25.0)
    del t, ppg, acc
    tracemalloc.start()
    try:
        found = decide_polarity(recording)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert found.decision == "falling"
    assert 30.0 <= found.seconds <= polarity.MAX_SEGMENTS * polarity.SEGMENT_WINDOWS * polarity.WINDOW
    assert peak < tables[0].nbytes / 20          # no temporary of the recording's length


# ------------------------------------------------------------- choice and notes

@pytest.mark.parametrize("change, asked, negate, note", [
    (_negated, None, True, "falls at each beat"),
    (_negated, "auto", True, "falls at each beat"),
    (_negated, "rising", False, None),                      # the user's word stands, and is not repeated
    (lambda rest: rest, "falling", True, None),
    (lambda rest: rest, "auto", False, None),
    (_shorter_than_a_window, None, False, None),            # undecided and not asked: silent
    (_shorter_than_a_window, "auto", False, "could not tell whether the PPG rises or falls at each beat "
                                             "(only 0 s of still, worn signal, 30 s needed)"),
    (lambda rest: _moving_throughout(2), "auto", False, "(only 0 s of still, worn signal"),
])
def test_choice_and_its_note(rest, change, asked, negate, note):
    flip, said = polarity_choice(change(rest), asked)
    assert flip is negate
    assert (said is None) if note is None else (note in said and said.startswith("rec.csv: "))


def test_apply_negates_every_channel_keeps_zeros_positive_and_warns(rest):
    ppg = np.column_stack([-rest.ppg, -rest.ppg + 5.0])
    ppg[:100] = 0.0
    recording = replace(rest, ppg=ppg)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        resampled = to_analyzer_clock(recording)
    with pytest.warns(RecordingWarning, match="falls at each beat") as caught:
        flipped = apply_polarity(resampled, recording)
    assert np.array_equal(flipped.ppg, -resampled.ppg)
    assert not np.signbit(flipped.ppg[:100]).any()
    assert flipped.notes == resampled.notes + (str(caught[0].message),)
    assert apply_polarity(resampled, recording, "rising") is resampled


def test_an_unknown_polarity_is_bad_input(rest):
    with pytest.raises(RecordingError, match=r"rec.csv: unknown PPG polarity 'up' \(known: auto, rising, "
                                             r"falling\)") as caught:
        pipeline.process(rest, options=pipeline.ReadOptions(polarity="up"))
    assert caught.value.option == "--ppg-polarity auto|rising|falling"


# ------------------------------------------------------------- the console

@pytest.fixture
def negated_csv(tmp_path, rest, monkeypatch):
    """A light-intensity recording as a file, and as the public excerpt ``evaluate`` runs."""
    path = tmp_path / "raw.csv"
    synthetic.write_csv(str(path), np.arange(len(rest.ppg)) / 50.0, -rest.ppg, rest.acc)
    excerpt = types.ModuleType("pulsaro_tools.public_data")
    excerpt.load_dalia_excerpt = lambda cache_dir=None: _negated(replace(rest, source="raw.csv"))
    monkeypatch.setitem(sys.modules, "pulsaro_tools.public_data", excerpt)
    return path


@pytest.mark.parametrize("command", [
    lambda path, out: ["run", str(path), "--out", str(out / "raw.hr.csv")],
    lambda path, out: ["batch", str(path.parent), "--out", str(out), "--workers", "1"],
    lambda path, out: ["evaluate", "--out", str(out / "raw.hr.csv")],
], ids=["run", "batch", "evaluate"])
def test_console_flips_with_one_warning_and_obeys_the_option(negated_csv, tmp_path, capsys, command):
    out = tmp_path / "out"
    out.mkdir()
    assert main(command(negated_csv, out) + ["--method", "exact"]) == 0
    auto = (out / "raw.hr.csv").read_bytes()
    warned = [line for line in capsys.readouterr().err.splitlines() if "falls at each beat" in line]
    assert len(warned) == 1 and warned[0].startswith("pulsaro: warning: ") and "raw.csv: the PPG" in warned[0]
    assert main(command(negated_csv, out) + ["--method", "exact", "--ppg-polarity", "rising"]) == 0
    assert "falls at each beat" not in capsys.readouterr().err
    assert (out / "raw.hr.csv").read_bytes() != auto


def test_console_refuses_an_unknown_polarity(negated_csv, capsys):
    with pytest.raises(SystemExit) as stop:
        main(["run", str(negated_csv), "--ppg-polarity", "up"])
    assert stop.value.code == 2
    assert "--ppg-polarity: invalid choice: 'up'" in capsys.readouterr().err
