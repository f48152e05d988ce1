"""Many recordings on a real two-worker Dask cluster of processes."""

import os
import shutil
import subprocess
import sys

import pytest

distributed = pytest.importorskip("dask.distributed")

from pulsaro_tools.batch import Outcome, exit_status, recordings_in, run_on, table_names  # noqa: E402
from pulsaro_tools.pipeline import process  # noqa: E402
from pulsaro_tools.synthetic import make_recording, motion_recording, write_csv  # noqa: E402
from pulsaro_tools.table import default_table_path  # noqa: E402

from test_cli import RECORDING  # noqa: E402


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None,
                                  silence_logs=40) as cluster, distributed.Client(cluster) as client:
        yield client


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("recordings")
    shutil.copy(RECORDING, folder / "a_rest.csv")
    write_csv(str(folder / "b_motion.csv"), *motion_recording(3, 240.0))
    t, ppg, acc, _ = make_recording(4, 90.0)
    write_csv(str(folder / "c_plain.csv"), t, ppg, acc)
    (folder / "d_broken.csv").write_text("t,ppg,acc_x,acc_y,acc_z\n0,1,2,3\n")
    return folder


def test_batch_equals_each_recording_alone_and_a_failure_stays_local(client, folder, tmp_path):
    outcomes = run_on(client, folder, tmp_path / "out", method="both", echo=False)
    assert [o.name for o in outcomes] == ["a_rest.csv", "b_motion.csv", "c_plain.csv", "d_broken.csv"]
    broken = outcomes[-1]
    assert broken.summary is None and broken.bad_input
    assert broken.error.startswith(str(folder / "d_broken.csv") + ": ")
    alone = tmp_path / "alone"
    alone.mkdir()
    for outcome in outcomes[:-1]:
        stem = outcome.name[:-len(".csv")]
        summary = process(folder / outcome.name, "both", table=alone / f"{stem}.hr.csv").summary
        assert (tmp_path / "out" / f"{stem}.hr.csv").read_bytes() == (alone / f"{stem}.hr.csv").read_bytes()
        assert outcome.summary.accuracy == summary.accuracy
        assert (outcome.summary.seconds, outcome.summary.worn_share) == (summary.seconds, summary.worn_share)
    assert [len(o.summary.accuracy) for o in outcomes[:-1]] == [2, 2, 0]   # c_plain has no reference
    assert exit_status(outcomes) == 2


def test_batch_command_on_a_running_scheduler(client, folder, tmp_path):
    proc = subprocess.run([sys.executable, "-m", "pulsaro_tools", "batch", str(folder), "--out", str(tmp_path),
                           "--scheduler", client.scheduler.address], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 2
    assert proc.stderr.splitlines() == [f"pulsaro: error: {folder / 'd_broken.csv'}: row 2 has 4 cells, "
                                        "the header has 5"]
    lines = proc.stdout.splitlines()
    table = lines[lines.index("") + 1:]
    assert table[0].split() == ["recording", "length", "worn", "exact", "estimates", "exact", "MAE",
                                "tracker", "estimates", "tracker", "MAE"]
    assert table[1].split()[:2] == ["a_rest.csv", "0:05:00"]
    assert table[3].split()[:2] == ["c_plain.csv", "0:01:30"] and table[3].split()[-1] == "-"
    assert table[4].split() == ["d_broken.csv", "failed"]
    assert table[5] == "1 of 4 recordings failed:"
    assert sorted(os.listdir(tmp_path)) == ["a_rest.hr.csv", "b_motion.hr.csv", "c_plain.hr.csv"]


def test_what_counts_as_a_recording(tmp_path):
    for name in ["a.csv", "b.npz", "c.pkl", "d.zip", ".hidden.csv", "a.hr.csv", "notes.txt"]:
        (tmp_path / name).write_text("")
    (tmp_path / "e4").mkdir()
    (tmp_path / "e4" / "BVP.csv").write_text("")
    (tmp_path / "other").mkdir()
    assert [p.name for p in recordings_in(tmp_path)] == ["a.csv", "b.npz", "c.pkl", "d.zip", "e4"]


def test_table_names_are_those_of_run_unless_two_meet(tmp_path):
    for name in ["a.csv", "a.npz", "b.zip"]:
        (tmp_path / name).write_text("")
    for name in ["S1.e4", "walk"]:
        (tmp_path / name).mkdir()
        (tmp_path / name / "BVP.csv").write_text("")
    paths = recordings_in(tmp_path)
    assert table_names(paths) == ["S1.hr.csv", "a.csv.hr.csv", "a.npz.hr.csv", "b.hr.csv", "walk.hr.csv"]
    unique = [p for p in paths if p.stem != "a"]
    assert table_names(unique) == [default_table_path(p).name for p in unique]


@pytest.mark.parametrize("outcomes, status", [
    ([Outcome("a", error=None, summary=object())], 0),
    ([Outcome("a", summary=object()), Outcome("b", error="b: bad")], 2),
    ([Outcome("a", error="a: bad"), Outcome("b", error="b: KeyError", bad_input=False)], 1),
])
def test_exit_status(outcomes, status):
    assert exit_status(outcomes) == status


def test_batch_command_starts_its_own_local_cluster(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    t, ppg, acc, true_hr = make_recording(9, 40.0)
    write_csv(str(folder / "short.csv"), t, ppg, acc, true_hr)
    proc = subprocess.run([sys.executable, "-m", "pulsaro_tools", "batch", str(folder), "--out", str(tmp_path / "out"),
                           "--workers", "2", "--method", "both"], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-2].split()[:2] == ["recording", "length"]
    assert proc.stdout.splitlines()[-1].split()[:3] == ["short.csv", "0:00:40", "100%"]
    assert os.listdir(tmp_path / "out") == ["short.hr.csv"]


def test_batch_takes_every_suffix_run_takes_and_prints_each_warning_once(client, tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    t, ppg, acc, _ = make_recording(6, 30.0)
    write_csv(str(folder / "in_g.csv"), t, ppg, acc / 9.80665)
    rows = "".join("%.3f\t%.4f\t%.4f\t%.4f\t%.4f\n" % (a, b, *c) for a, b, c in zip(t, ppg, acc))
    (folder / "tabs.txt").write_text("# logger export\ntime\tBVP\tax\tay\taz\n" + rows)
    (folder / "notes.txt").write_text("subject 4, left wrist\n")
    proc = subprocess.run([sys.executable, "-m", "pulsaro_tools", "batch", str(folder), "--out", str(tmp_path / "out"),
                           "--scheduler", client.scheduler.address], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    [warning] = proc.stderr.splitlines()
    assert warning.startswith(f"pulsaro: warning: {folder / 'in_g.csv'}: ") and "--acc-units g" in warning
    assert sorted(os.listdir(tmp_path / "out")) == ["in_g.hr.csv", "tabs.hr.csv"]


def test_a_bug_in_one_recording_is_an_internal_error_by_name(capsys):
    from pulsaro_tools.batch import _echo

    _echo(Outcome("a.csv", error="a.csv: KeyError: 'x'", bad_input=False))
    _echo(Outcome("b.csv", error="b.csv: empty file"))
    assert capsys.readouterr().err.splitlines() == ["pulsaro: internal error: a.csv: KeyError: 'x'",
                                                    "pulsaro: error: b.csv: empty file"]


def test_the_local_cluster_listens_on_this_machine_only():
    psutil = pytest.importorskip("psutil")
    from pulsaro_tools.batch import _client

    def listening():
        return {c.laddr for c in psutil.Process().net_connections(kind="inet") if c.status == psutil.CONN_LISTEN}

    before = listening()
    with _client(1, None):
        opened = listening() - before
        assert opened and all(address.ip == "127.0.0.1" for address in opened), opened
        assert 8787 not in {address.port for address in opened}     # no dashboard on its usual port
