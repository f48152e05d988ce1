"""Output files: the per-second table's columns and cells, whole-or-nothing
writing, and the plot."""

import csv
import os
import sys

import numpy as np
import pytest

from pulsaro_tools.atomic import atomic_path, write_text_atomic
from pulsaro_tools.recording import Reference, Resampled
from pulsaro_tools.runner import Track
from pulsaro_tools.table import default_table_path, write_table

NAN = float("nan")


def small_track(methods=("exact",), reference=True):
    n = 4
    tracker = "tracker" in methods
    return Track(source="walk.csv", methods=methods, time=np.arange(1.0, n + 1),
                 analyzer_hr=np.array([0.0, 0.0, 71.42857142857143, 72.1]),
                 worn=np.array([True, False, True, True]), moving=np.array([False, False, True, False]),
                 noise=np.array([0.1, NAN, 6.25, 0.2]),
                 tracker_hr=np.array([NAN, NAN, 70.5, 71.0]) if tracker else None,
                 tracker_confidence=np.array([0.0, 0.0, 0.8, 0.9]) if tracker else None,
                 reference=np.array([NAN, 70.0, 70.0, 72.0]) if reference else None)


@pytest.mark.parametrize("methods, reference, header", [
    (("exact",), True, "time,hr,hr_raw,worn,moving,noise,reference"),
    (("tracker",), False, "time,tracker_hr,tracker_confidence,worn,moving,noise"),
    (("exact", "tracker"), True, "time,hr,hr_raw,tracker_hr,tracker_confidence,worn,moving,noise,reference"),
])
def test_table_columns_follow_the_methods_and_the_reference(tmp_path, methods, reference, header):
    path = write_table(small_track(methods, reference), tmp_path / "walk.hr.csv")
    lines = path.read_text().splitlines()
    assert lines[0] == header and len(lines) == 5


def test_table_cells_no_estimate_empty_raw_value_kept_numbers_exact(tmp_path):
    track = small_track(("exact", "tracker"))
    rows = list(csv.DictReader(open(write_table(track, tmp_path / "t.csv"), newline="")))
    assert [r["time"] for r in rows] == ["1", "2", "3", "4"]
    assert [r["hr"] for r in rows] == ["", "", "71.42857142857143", "72.1"]
    assert [r["hr_raw"] for r in rows] == ["0.0", "0.0", "71.42857142857143", "72.1"]
    assert [r["worn"] + r["moving"] for r in rows] == ["10", "00", "11", "10"]
    assert [r["noise"] for r in rows] == ["0.1", "", "6.25", "0.2"]
    assert [r["tracker_hr"] for r in rows] == ["", "", "70.5", "71.0"]
    assert [float(r["tracker_confidence"]) for r in rows] == track.tracker_confidence.tolist()
    assert [r["reference"] for r in rows] == ["", "70.0", "70.0", "72.0"]


@pytest.mark.parametrize("recording, table", [
    ("data/walk.csv", "data/walk.hr.csv"),
    ("data/S6.pkl", "data/S6.hr.csv"),
    ("data/e4_export", "data/e4_export.hr.csv"),      # an E4 folder
])
def test_default_table_is_beside_the_input(recording, table):
    assert default_table_path(recording).as_posix() == table


@pytest.mark.parametrize("where", [".", "..", "./"])
def test_a_folder_named_by_dots_gets_its_own_name(tmp_path, monkeypatch, where):
    inner = tmp_path / "e4_export" / "inner"
    inner.mkdir(parents=True)
    monkeypatch.chdir(inner)
    expected = {".": tmp_path / "e4_export" / "inner.hr.csv", "./": tmp_path / "e4_export" / "inner.hr.csv",
                "..": tmp_path / "e4_export.hr.csv"}[where]
    assert default_table_path(where) == expected


def test_a_failed_write_leaves_the_old_file_and_no_temporary(tmp_path):
    target = tmp_path / "out.csv"
    target.write_text("old\n")
    with pytest.raises(ZeroDivisionError):
        with atomic_path(target) as tmp:
            tmp.write_text("half a tab")
            1 / 0
    assert target.read_text() == "old\n"
    assert sorted(os.listdir(tmp_path)) == ["out.csv"]


def test_a_written_file_replaces_the_old_with_an_ordinary_mode(tmp_path):
    target = tmp_path / "out.json"
    target.write_text("old\n")
    write_text_atomic(target, "new\n")
    assert target.read_text() == "new\n"
    assert sorted(os.listdir(tmp_path)) == ["out.json"]
    assert target.stat().st_mode & 0o777 == 0o666 & ~_umask()


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_unwritable_folder_is_an_os_error(tmp_path):
    with pytest.raises(OSError):
        write_text_atomic(tmp_path / "missing" / "out.csv", "x")


# -- the plot ------------------------------------------------------------------

@pytest.fixture
def plot_inputs():
    n = 60
    rng = np.random.default_rng(1)
    track = Track(source="walk.csv", methods=("exact", "tracker"), time=np.arange(1.0, n + 1),
                  analyzer_hr=np.r_[np.zeros(5), np.full(n - 5, 72.0)], worn=np.r_[np.ones(40, bool), np.zeros(20, bool)],
                  moving=np.r_[np.zeros(20, bool), np.ones(20, bool), np.zeros(20, bool)], noise=np.zeros(n),
                  tracker_hr=np.full(n, 71.0), tracker_confidence=np.ones(n), reference=np.full(n, 72.5))
    resampled = Resampled("walk.csv", rng.normal(size=n * 50), np.zeros((n * 50, 3)),
                          Reference(np.arange(8.0, n + 1, 2.0), np.full(27, 72.5), 8.0, 2.0))
    return track, resampled


def test_plot_is_a_png(tmp_path, plot_inputs):
    from pulsaro_tools.plot import draw, write_plot

    path = write_plot(*plot_inputs, tmp_path / "hr.png")
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert sorted(os.listdir(tmp_path)) == ["hr.png"]
    hr_axes, ppg_axes = draw(*plot_inputs).axes
    assert {line.get_label() for line in hr_axes.get_lines()} == {"exact analyzer", "tracker", "reference"}
    assert len(ppg_axes.get_lines()) == 1


def test_plot_failure_leaves_no_file(tmp_path, plot_inputs, monkeypatch):
    from matplotlib.figure import Figure

    from pulsaro_tools.plot import write_plot

    def broken_savefig(self, fname, **kwargs):
        with open(fname, "wb") as f:
            f.write(b"\x89PNG half")
        raise RuntimeError("disk full")

    monkeypatch.setattr(Figure, "savefig", broken_savefig)
    with pytest.raises(RuntimeError, match="disk full"):
        write_plot(*plot_inputs, tmp_path / "hr.png")
    assert os.listdir(tmp_path) == []


def test_missing_matplotlib_is_a_clear_error(monkeypatch):
    from pulsaro_tools.plot import PlotUnavailable, require_matplotlib

    monkeypatch.setitem(sys.modules, "matplotlib.figure", None)
    with pytest.raises(PlotUnavailable, match=r'pip install "pulsaro\[plot\]"'):
        require_matplotlib()
