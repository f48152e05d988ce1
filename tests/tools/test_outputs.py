"""Output files: the per-second table's columns and cells, whole-or-nothing
writing, and the plot."""

import csv
import os
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from pulsaro_tools.atomic import atomic_path, write_text_atomic
from pulsaro_tools.recording import Reference, Resampled
from pulsaro_tools.runner import Track
from pulsaro_tools.synthetic import make_recording, write_csv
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


def test_a_written_file_replaces_the_old_with_an_ordinary_mode(tmp_path, monkeypatch):
    target = tmp_path / "out.json"
    target.write_text("old\n")
    mask = _umask()
    with monkeypatch.context() as m:
        # the process-wide umask is not flipped to find it (other threads create files meanwhile)
        m.setattr(os, "umask", lambda mask: pytest.fail("os.umask called"))
        write_text_atomic(target, "new\n")
    assert target.read_text() == "new\n"
    assert sorted(os.listdir(tmp_path)) == ["out.json"]
    assert target.stat().st_mode & 0o777 == 0o666 & ~mask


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
    with pytest.raises(PlotUnavailable, match=r'pip install matplotlib \(in a clone: pip install "\.\[plot\]"\)'):
        require_matplotlib()


def test_a_plot_takes_its_format_from_a_suffix_beyond_the_temporary_name(tmp_path, plot_inputs):
    from pulsaro_tools.plot import write_plot

    path = write_plot(*plot_inputs, tmp_path / ("p" * 251 + ".svg"))   # 255 bytes, the longest name
    assert b"<svg" in path.read_bytes()[:400]
    assert os.listdir(tmp_path) == [path.name]


# -- what the target is --------------------------------------------------------

def pulsaro(*args, cwd):
    return subprocess.run([sys.executable, "-m", "pulsaro_tools", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=120)


@pytest.fixture
def gap_recording(tmp_path):
    """A short recording whose three-second gap draws a warning once it is read."""
    t, ppg, acc, true_hr = make_recording(7, 20.0)
    keep = (t < 8.0) | (t >= 11.0)
    write_csv(str(tmp_path / "rec.csv"), t[keep], ppg[keep], acc[keep], true_hr[keep])
    return tmp_path / "rec.csv"


def _socket(folder):
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(folder / "sock"))
    return "sock"


def _links(folder, *chain):
    for name, to in chain:
        os.symlink(to, folder / name)
    return chain[0][0]


REFUSED = {
    "a folder": (lambda f: (f / "tables").mkdir() or "tables", ["--out", "{}"], "a folder, not a file to write"),
    "a socket": (_socket, ["--out", "{}"], "a socket, not a file to write"),
    "a missing folder": (lambda f: "tables/rec.csv", ["--out", "{}"], "its folder does not exist"),
    "a loop of links": (lambda f: _links(f, ("a.csv", "b.csv"), ("b.csv", "a.csv")), ["--out", "{}"],
                        "Too many levels of symbolic links"),
    "the input as --out": (lambda f: "rec.csv", ["--out", "{}"], "is the recording rec.csv; --out would"),
    "the input as --json": (lambda f: "rec.csv", ["--json", "{}"], "is the recording rec.csv; --json would"),
    "the input as --plot, by a link": (lambda f: _links(f, ("p.png", "rec.csv")), ["--plot", "{}"],
                                       "is the recording rec.csv; --plot would"),
    "the input by a hard link": (lambda f: os.link(f / "rec.csv", f / "t.csv") or "t.csv", ["--out", "{}"],
                                 "is the recording"),
    "two outputs in one file": (lambda f: "t.csv", ["--out", "{}", "--json", "./{}"],
                                "is named by both --out and --json"),
    "a plot as text": (lambda f: "p.txt", ["--plot", "{}"], "cannot draw a '.txt' image; formats: "),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_an_output_that_cannot_be_written_is_refused_before_the_recording_is_read(gap_recording, case):
    folder = gap_recording.parent
    make, options, problem = REFUSED[case]
    name = make(folder)
    before = sorted(os.listdir(folder))
    recording = gap_recording.read_bytes()
    proc = pulsaro("run", gap_recording.name, *[o.format(name) for o in options], cwd=folder)
    # one line and no warning about the gap: nothing was read before the outputs were checked
    assert (proc.returncode, proc.stdout) == (2, ""), proc.stderr
    assert proc.stderr.startswith("pulsaro: error: ") and proc.stderr.count("\n") == 1, proc.stderr
    assert problem in proc.stderr and f": error: {options[-1].format(name)}: " in proc.stderr
    assert sorted(os.listdir(folder)) == before and gap_recording.read_bytes() == recording


def test_a_fifo_is_written_into_while_it_is_read(gap_recording):
    folder = gap_recording.parent
    os.mkfifo(folder / "pipe")
    got = []
    reader = threading.Thread(target=lambda: got.append((folder / "pipe").read_text()), daemon=True)
    reader.start()
    proc = pulsaro("run", "rec.csv", "--method", "exact", "--out", "pipe", cwd=folder)
    reader.join(10)
    assert proc.returncode == 0, proc.stderr
    assert got[0].startswith("time,hr,") and len(got[0].splitlines()) == 1 + 20
    assert stat.S_ISFIFO(os.lstat(folder / "pipe").st_mode)
    assert sorted(os.listdir(folder)) == ["pipe", "rec.csv"]


@pytest.mark.parametrize("chain, written", [
    ([("out.csv", "tables/real.csv")], "tables/real.csv"),
    ([("out.csv", "hop.csv"), ("hop.csv", "tables/real.csv")], "tables/real.csv"),    # a chain
    ([("out.csv", "tables/new.csv")], "tables/new.csv"),                              # dangling
])
def test_a_link_stays_a_link_and_the_file_it_ends_in_gets_the_table(gap_recording, chain, written):
    folder = gap_recording.parent
    (folder / "tables").mkdir()
    (folder / "tables" / "real.csv").write_text("old\n")
    _links(folder, *chain)
    proc = pulsaro("run", "rec.csv", "--method", "exact", "--out", "out.csv", cwd=folder)
    assert proc.returncode == 0, proc.stderr
    assert all(os.path.islink(folder / name) for name, _ in chain)
    assert (folder / written).read_text().startswith("time,hr,")
    assert sorted(os.listdir(folder / "tables")) == sorted({"real.csv", os.path.basename(written)})


def test_the_longest_name_gets_its_table(gap_recording):
    name = "t" * (255 - len(".hr.csv")) + ".hr.csv"
    proc = pulsaro("run", "rec.csv", "--method", "exact", "--out", name, cwd=gap_recording.parent)
    assert proc.returncode == 0, proc.stderr
    assert sorted(os.listdir(gap_recording.parent)) == sorted(["rec.csv", name])


def test_stdout_redirected_to_a_file_gets_the_table_and_the_summary_after_it(gap_recording):
    folder = gap_recording.parent
    with open(folder / "out.txt", "w") as out:
        proc = subprocess.run([sys.executable, "-m", "pulsaro_tools", "run", "rec.csv", "--method", "exact",
                               "--out", "/dev/stdout"], cwd=folder, stdout=out, stderr=subprocess.PIPE,
                              text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    text = (folder / "out.txt").read_text()
    assert text.startswith("time,hr,") and "rec.csv: 20 s" in text, text
    assert sorted(os.listdir(folder)) == ["out.txt", "rec.csv"]


def test_a_device_is_written_as_it_is_without_a_temporary_or_a_rename(tmp_path, monkeypatch):
    from pulsaro_tools import atomic

    monkeypatch.setattr(atomic.os, "replace", lambda a, b: pytest.fail(f"renamed {a} over {b}"))
    with atomic_path("/dev/null") as path:
        assert path == type(path)("/dev/null")
        path.write_text("time,hr\n")
    write_text_atomic("/dev/null", "{}")
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)


# -- a writer stopped part-way -------------------------------------------------

# the console, stalled once the table is in its temporary file (before the sync and the rename)
STALLED_CONSOLE = """
import os, sys, time
def stall(fd):
    print("written", flush=True)
    time.sleep(60)
os.fsync = stall
from pulsaro_tools import cli
sys.argv[0] = "pulsaro"
cli.console()
"""


def _stopped_writer(folder, out, how):
    """Run the console on rec.csv with --out ``out`` and stop it with signal ``how`` while it writes."""
    proc = subprocess.Popen([sys.executable, "-c", STALLED_CONSOLE, "run", "rec.csv", "--method", "exact",
                             "--out", out], cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "written\n"
        assert [n for n in os.listdir(folder) if n.endswith(".tmp.csv")], "no temporary file while writing"
        proc.send_signal(how)
        proc.wait(30)
    finally:
        proc.kill()
    return proc.returncode, proc.stderr.read()


def test_sigterm_while_writing_leaves_nothing_behind(gap_recording):
    status, stderr = _stopped_writer(gap_recording.parent, "rec.hr.csv", signal.SIGTERM)
    assert status == 128 + signal.SIGTERM
    assert stderr.splitlines()[-1:] == ["pulsaro: terminated"] and "Traceback" not in stderr, stderr
    assert os.listdir(gap_recording.parent) == ["rec.csv"]


def test_the_next_write_removes_what_a_killed_writer_left_and_only_that(gap_recording):
    folder = gap_recording.parent
    status, _ = _stopped_writer(folder, "rec.hr.csv", signal.SIGKILL)
    assert status == -signal.SIGKILL
    left = set(os.listdir(folder)) - {"rec.csv"}
    assert len(left) == 1
    write_text_atomic(folder / "other.csv", "x\n")                 # another target's write keeps it
    assert set(os.listdir(folder)) == {"rec.csv", "other.csv"} | left
    with atomic_path(folder / "rec.hr.csv") as tmp:               # as does a writer at work on this one
        write_text_atomic(folder / "rec.hr.csv", "second\n")
        tmp.write_text("first\n")
    assert (folder / "rec.hr.csv").read_text() == "first\n"
    assert sorted(os.listdir(folder)) == ["other.csv", "rec.csv", "rec.hr.csv"]


def test_a_leftover_of_another_machine_goes_once_a_minute_old_unless_its_writer_holds_it(gap_recording,
                                                                                         monkeypatch):
    from pulsaro_tools import atomic

    folder, target = gap_recording.parent, gap_recording.parent / "rec.hr.csv"
    _stopped_writer(folder, target.name, signal.SIGKILL)
    [killed] = [folder / n for n in os.listdir(folder) if n.endswith(".tmp.csv")]
    monkeypatch.setattr(atomic, "_host_key", lambda: "0the")      # the killed writer's pid says nothing here
    with atomic_path(target) as at_work:
        assert killed.exists()                                     # fresh: kept
        at_work.write_text("first\n")
        monkeypatch.setattr(atomic, "_host_key", lambda: "1the")  # now this writer's is another machine's too
        for path in (killed, at_work):
            os.utime(path, (time.time() - 120,) * 2)
        write_text_atomic(target, "second\n")
        assert not killed.exists() and at_work.exists()            # a minute old; the lock keeps a writer's
    assert target.read_text() == "first\n"
