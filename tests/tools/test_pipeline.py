"""One recording through the library's pipeline: the notes on the result, the
table's place, and the hook before the run."""

import warnings

import pytest

from pulsaro_tools import pipeline
from pulsaro_tools.errors import RecordingError, RecordingWarning
from pulsaro_tools.recording import Recording
from pulsaro_tools.synthetic import make_recording, write_csv
from pulsaro_tools.table import default_table_path


@pytest.fixture
def odd_csv(tmp_path):
    """A recording in g with a three-second gap: one note from the reader, one from the resampler."""
    t, ppg, acc, _ = make_recording(7, 20.0)
    keep = (t < 8.0) | (t >= 11.0)
    path = tmp_path / "odd.csv"
    write_csv(str(path), t[keep], ppg[keep], acc[keep] / 9.80665)
    return path


def test_notes_come_back_on_the_result_and_as_warnings(odd_csv):
    with pytest.warns(RecordingWarning) as caught:
        done = pipeline.process(odd_csv, "exact", table=default_table_path)
    assert [str(w.message) for w in caught] == list(done.notes)
    assert len(done.notes) == 2
    assert "is one g in g, so it is read as g" in done.notes[0]
    assert "no samples from 8.00 s to 11.00 s" in done.notes[1]
    assert done.summary.table == str(odd_csv.with_name("odd.hr.csv"))
    assert odd_csv.with_name("odd.hr.csv").read_text().startswith("time,hr,hr_raw,")


@pytest.mark.parametrize("table, written", [(None, []), ("elsewhere.csv", ["elsewhere.csv"])])
def test_the_table_goes_where_it_is_asked(tmp_path, table, written):
    t, ppg, acc, _ = make_recording(5, 10.0)
    recording = Recording(str(tmp_path / "mem.csv"), ppg, acc, "m/s2", fs_ppg=50.0, fs_acc=50.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        done = pipeline.process(recording, table=None if table is None else tmp_path / table)
    assert sorted(p.name for p in tmp_path.iterdir()) == written
    assert (done.summary.name, done.summary.seconds, len(done.track), done.notes) == ("mem.csv", 10.0, 10, ())
    assert done.summary.table == (None if table is None else str(tmp_path / table))


def test_before_run_sees_the_notes_first_and_can_stop_the_run(odd_csv, monkeypatch):
    def never(*args, **kwargs):
        raise AssertionError("ran after the hook refused")

    seen = []

    def refuse(resampled):
        seen.append(resampled.notes)
        raise RecordingError(resampled.source, "not this one")

    monkeypatch.setattr(pipeline, "analyze_stream", never)
    with pytest.warns(RecordingWarning), pytest.raises(RecordingError, match="odd.csv: not this one"):
        pipeline.process(odd_csv, table=default_table_path, before_run=refuse)
    assert len(seen) == 1 and len(seen[0]) == 2
    assert not odd_csv.with_name("odd.hr.csv").exists()

