"""The console command in a real subprocess on real files: outputs, the
one-line errors with exit status 2, warnings, and what a bug looks like."""

import json
import os
import pathlib
import pickle
import shutil
import subprocess
import sys
import types

import numpy as np
import pytest

from pulsaro_tools import cli, pipeline
from pulsaro_tools.recording import Recording, Reference
from pulsaro_tools.synthetic import make_recording, write_csv

ROOT = pathlib.Path(__file__).resolve().parents[2]
RECORDING = ROOT / "examples" / "data" / "recording.csv"


def pulsaro(*args, cwd):
    return subprocess.run([sys.executable, "-m", "pulsaro_tools", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=300)


def test_run_writes_table_beside_the_input_plot_and_accuracy_json(tmp_path):
    shutil.copy(RECORDING, tmp_path / "walk.csv")
    proc = pulsaro("run", "walk.csv", "--plot", "hr.png", "--json", "acc.json", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    lines = (tmp_path / "walk.hr.csv").read_text().splitlines()
    # both estimators by default: the exact analyzer and the tracker beside it
    assert lines[0] == "time,hr,hr_raw,tracker_hr,tracker_confidence,worn,moving,noise,reference"
    assert len(lines) == 1 + 300
    assert (tmp_path / "hr.png").read_bytes()[:4] == b"\x89PNG"
    scores = json.loads((tmp_path / "acc.json").read_text())["methods"]
    assert [s["method"] for s in scores] == ["exact", "tracker"] and scores[0]["windows"] > 250
    out = proc.stdout.splitlines()
    assert out[0].startswith("walk.csv: 300 s, worn 9") and out[0].endswith("-> walk.hr.csv")
    row = next(line for line in out if line.startswith("exact "))
    assert row.split()[3] == "%.2f" % scores[0]["mae"]
    assert sorted(os.listdir(tmp_path)) == ["acc.json", "hr.png", "walk.csv", "walk.hr.csv"]


def test_run_without_reference_and_out_elsewhere(tmp_path):
    t, ppg, acc, _ = make_recording(5, 30.0)
    write_csv(str(tmp_path / "plain.csv"), t, ppg, acc)
    proc = pulsaro("run", "plain.csv", "--out", "tables/plain.csv", cwd=tmp_path)
    assert proc.returncode == 2 and "tables/plain.csv" in proc.stderr   # the folder must exist
    (tmp_path / "tables").mkdir()
    proc = pulsaro("run", "plain.csv", "--out", "tables/plain.csv", "--json", "a.json", cwd=tmp_path)
    assert proc.returncode == 2
    assert proc.stderr == "pulsaro: error: plain.csv: has no reference heart rate to score against (--json)\n"
    assert os.listdir(tmp_path / "tables") == []
    proc = pulsaro("run", "plain.csv", "--out", "tables/plain.csv", cwd=tmp_path)
    assert proc.returncode == 0 and "accuracy" not in proc.stdout
    assert (tmp_path / "tables" / "plain.csv").read_text().startswith(
        "time,hr,hr_raw,tracker_hr,tracker_confidence,worn,moving,noise\n")


def _csv(text):
    def make(folder):
        (folder / "bad.csv").write_text(text)
        return "bad.csv"
    return make


class Evil:
    def __reduce__(self):
        return (os.system, ("echo pwned",))


def _evil_pickle(folder):
    (folder / "S1.pkl").write_bytes(pickle.dumps({"signal": {"wrist": {"BVP": Evil()}}}))
    return "S1.pkl"


GOOD = "t,ppg,acc_x,acc_y,acc_z\n" + "".join("%.2f,%d,0,0,9.81\n" % (i / 50, 2000 + i % 7) for i in range(200))


@pytest.mark.parametrize("make, options, problem", [
    (lambda folder: "missing.csv", [], "no such file"),
    (_csv("t,ppg,acc_x,acc_y\n0,1,2,3\n"), [], "column 'acc_z' missing"),
    (_csv(GOOD.replace("2003,0,0", "20x3,0,0", 1)), [], "not a number"),
    (_csv(GOOD.replace("0.10,", "0.01,", 1)), [], "time"),
    (_csv(""), [], "empty file"),
    (_csv(GOOD), ["--acc-units", "furlongs"], "unknown accelerometer units"),
    (_csv(GOOD), ["--fs", "fast"], "--fs 'fast' is not a positive number"),
    (_csv(GOOD), ["--fs", "0"], "is not a positive number"),
    (_csv(GOOD), ["--format", "hdf5"], "unknown format"),
    (_evil_pickle, [], "posix.system"),
    (lambda folder: (folder / "adir.csv").mkdir() or "adir.csv", ["--format", "csv"], ""),
])
def test_bad_input_is_one_line_naming_the_file_and_exit_2(tmp_path, make, options, problem):
    name = make(tmp_path)
    proc = pulsaro("run", name, *options, cwd=tmp_path)
    assert proc.returncode == 2
    assert proc.stderr.startswith(f"pulsaro: error: {name}: ")
    assert proc.stderr.count("\n") == 1 and problem in proc.stderr
    assert "pwned" not in proc.stdout
    assert [p.name for p in tmp_path.iterdir() if ".hr." in p.name or p.name.startswith(".")] == []


def _in_g(t, ppg, acc, true_hr):
    return t, ppg, acc / 9.80665, true_hr


def _with_gap(t, ppg, acc, true_hr):
    keep = (t < 8.0) | (t >= 11.0)     # three seconds without samples
    return t[keep], ppg[keep], acc[keep], true_hr[keep]


@pytest.mark.parametrize("change, says", [(_in_g, "--acc-units g"), (_with_gap, "read as not worn")])
def test_a_warning_is_printed_once_and_the_run_goes_on(tmp_path, change, says):
    write_csv(str(tmp_path / "odd.csv"), *change(*make_recording(7, 20.0)))
    # the exact analyzer alone: the tracker refuses an accelerometer in other units
    proc = pulsaro("run", "odd.csv", "--method", "exact", cwd=tmp_path)
    assert proc.returncode == 0
    warnings = proc.stderr.splitlines()
    assert len(warnings) == 1 and warnings[0].startswith("pulsaro: warning: odd.csv: ")
    assert says in warnings[0]
    assert (tmp_path / "odd.hr.csv").exists()


def test_no_command_lists_the_commands_on_stderr_with_exit_2(tmp_path):
    proc = pulsaro(cwd=tmp_path)
    assert proc.returncode == 2 and proc.stdout == ""
    assert proc.stderr.startswith("usage: pulsaro ")
    listed = [line.split()[0] for line in proc.stderr.splitlines() if line.startswith("    ")]
    assert listed == ["run", "batch", "evaluate", "synth", "serve"]
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("hidden, args, hint", [
    (("matplotlib", "matplotlib.figure"), ["run", "in/walk.csv", "--plot", "hr.png"],
     'hr.png: plotting needs matplotlib: pip install matplotlib (in a clone: pip install ".[plot]")'),
    (("dask", "dask.distributed"), ["batch", "in", "--out", "."],
     'batch: needs dask.distributed: pip install "dask[distributed]" (in a clone: pip install ".[dask]")'),
], ids=["plot", "dask"])
def test_a_missing_extra_names_an_install_that_works_from_a_clone(monkeypatch, capsys, tmp_path, hidden, args,
                                                                   hint):
    (tmp_path / "in").mkdir()
    shutil.copy(RECORDING, tmp_path / "in" / "walk.csv")
    monkeypatch.chdir(tmp_path)
    for name in hidden:   # not installed: neither the package nor the module the command imports loads
        monkeypatch.setitem(sys.modules, name, None)
    assert cli.main(args) == 2
    assert capsys.readouterr().err == f"pulsaro: error: {hint}\n"
    assert sorted(os.listdir(tmp_path)) == ["in"]


def test_tracker_refuses_an_accelerometer_in_the_wrong_units(tmp_path):
    shutil.copy(RECORDING, tmp_path / "walk.csv")
    proc = pulsaro("run", "walk.csv", "--method", "both", "--acc-units", "mg", cwd=tmp_path)
    assert proc.returncode == 2
    warning, error = proc.stderr.splitlines()
    assert warning.startswith("pulsaro: warning: walk.csv: ") and "--acc-units m/s2" in warning
    assert error.startswith("pulsaro: error: walk.csv: the tracker cannot use it: acc is not in m/s^2")
    assert not (tmp_path / "walk.hr.csv").exists()


def test_a_bug_is_one_line_with_exit_1(monkeypatch, capsys):
    def broken(*args, **kwargs):
        raise ZeroDivisionError("boom\nsecond line")

    monkeypatch.setattr(pipeline, "analyze_stream", broken)
    assert cli.main(["run", str(RECORDING)]) == 1
    assert capsys.readouterr().err == ("pulsaro: internal error: ZeroDivisionError: boom second line "
                                       "(set PULSARO_TRACEBACK=1 for details)\n")


def test_evaluate_scores_the_public_excerpt_on_its_8s_windows(monkeypatch, capsys, tmp_path):
    t, ppg, acc, true_hr = make_recording(11, 120.0)
    ends = np.arange(8.0, 121.0, 2.0)
    reference = Reference(ends, np.interp(ends - 4.0, t, true_hr), 8.0, 2.0)
    fake = types.ModuleType("pulsaro_tools.public_data")
    fake.load_dalia_excerpt = lambda cache_dir=None: Recording(
        "PPGDalia_S6_stairs.pkl", ppg, acc / 9.80665, "g", fs_ppg=50.0, fs_acc=50.0, reference=reference)
    monkeypatch.setitem(sys.modules, "pulsaro_tools.public_data", fake)
    assert cli.main(["evaluate", "--method", "exact", "--json", str(tmp_path / "e.json")]) == 0
    out = capsys.readouterr().out
    assert "accuracy against the reference (8 s windows every 2 s):" in out
    row = next(line for line in out.splitlines() if line.startswith("exact "))
    assert row.split()[1] == str(len(ends))
    assert json.loads((tmp_path / "e.json").read_text())["reference"] == {"window_s": 8.0, "step_s": 2.0}
