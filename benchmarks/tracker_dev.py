"""The installed tracker on every development recording: a quick table for
working on its algorithm.

    python benchmarks/tracker_dev.py [--sets bami1,bami2,cup,troika] [--recordings NAME,...]
                                     [--offline] [--jobs N] [--confidence 0.5] [--via-cli DIR]

Runs ``pulsaro_tools.tracker.track_recording`` on each recording put on the
50 Hz clock (motion_sets.at_analyzer_rate), with every PPG channel, and
``offline=True`` when asked.  Recordings run in parallel, one process each.

Columns, per recording and pooled over all windows of each set:
- MAE: over the 8 s reference windows (every 2 s) with an estimate; the
  estimate of window k is the tracker's output for the one-second batch
  ending at the window's end (accuracy.reference_pairs, as score_track does).
- none: windows without an estimate.
- <60|>90: windows where the tracker says below 60 bpm while the reference
  is above 90 (the collapse onto the bottom of the rate grid).
- lag: the shift L (in windows, -3..+3) whose MAE of track window k + L
  against reference window k is smallest, and that MAE; L = +1: the track
  reports a rate one window (2 s) after the reference has it.
- conf>=T: the MAE of the windows whose confidence is at least T, and the
  share of the estimated windows they are.
A recording the tracker refuses says so and stays out of the pooled row.

``--via-cli DIR`` takes the console path instead: ``pulsaro run FILE
--method tracker [--offline] --acc-units g`` in a subprocess on each CSV file
that ``motion_to_csv.py DIR`` wrote, its per-second table's ``tracker_hr``
scored at the window ends of the file's ``.ref.csv``, so the figures can be
set beside the direct ones.  A ``pulsaro run`` that cannot read the files'
``ppg1..N`` columns (or has no ``--offline``) is said so in one line.
Reads the data folders (or DIR) only; nothing here asserts.
"""

import argparse
import multiprocessing
import sys
import time
import pathlib
from dataclasses import dataclass
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np

# the installed package: the tracker's native core is built into it only
from pulsaro_tools.accuracy import reference_pairs, score_pairs
from pulsaro_tools.recording import Reference
from pulsaro_tools.runner import Track
from pulsaro_tools.text_table import aligned

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from motion_sets import MotionSet, at_analyzer_rate, available, motion_sets  # noqa: E402

LAGS = range(-3, 4)
LOW_TRACK, HIGH_REFERENCE = 60.0, 90.0


@dataclass
class Windows:
    """Per reference window inside the track: estimate (NaN: none), confidence, reference."""

    estimate: np.ndarray
    confidence: np.ndarray
    truth: np.ndarray
    # per lag: (estimate, truth) of track window k + lag against reference window k
    lagged: Dict[int, Tuple[np.ndarray, np.ndarray]]

    @staticmethod
    def empty() -> "Windows":
        nothing = np.empty(0)
        return Windows(nothing, nothing, nothing, {lag: (nothing, nothing) for lag in LAGS})

    @staticmethod
    def pooled(parts: Sequence["Windows"]) -> "Windows":
        if not parts:
            return Windows.empty()
        join = np.concatenate
        return Windows(join([p.estimate for p in parts]), join([p.confidence for p in parts]),
                       join([p.truth for p in parts]),
                       {lag: (join([p.lagged[lag][0] for p in parts]), join([p.lagged[lag][1] for p in parts]))
                        for lag in LAGS})


def tracker_track(source: str, bpm: np.ndarray, confidence: np.ndarray,
                  time: Optional[np.ndarray] = None) -> Track:
    """A Track holding only the tracker's rate, for the accuracy module's window pairing
    (``time``: the end of each batch, by default 1, 2, ... s)."""
    n = len(bpm)
    nan = np.full(n, np.nan)
    times = np.arange(1, n + 1, dtype=float) if time is None else np.asarray(time, dtype=float)
    return Track(source=source, methods=("tracker",), time=times,
                 analyzer_hr=nan, worn=np.ones(n, dtype=bool), moving=np.zeros(n, dtype=bool),
                 noise=nan, tracker_hr=np.asarray(bpm, dtype=float),
                 tracker_confidence=np.asarray(confidence, dtype=float))


def window_values(track: Track, reference: Reference) -> Windows:
    """The tracker's estimate, confidence and the reference of each window."""
    assert track.tracker_hr is not None and track.tracker_confidence is not None
    rows, truth = reference_pairs(track, reference)
    lagged = {}
    for lag in LAGS:
        # reference window k against the track at window k + lag's end
        shifted = Reference(times=np.asarray(reference.times) + lag * reference.step, bpm=reference.bpm,
                            window=reference.window, step=reference.step)
        lag_rows, lag_truth = reference_pairs(track, shifted)
        lagged[lag] = (track.tracker_hr[lag_rows], lag_truth)
    return Windows(track.tracker_hr[rows], track.tracker_confidence[rows], truth, lagged)


@dataclass
class Outcome:
    name: str
    set_name: str
    windows: Windows
    refused: str = ""
    seconds: float = 0.0
    note: str = ""


def run_one(job: Tuple[MotionSet, str, bool]) -> Outcome:
    """Load, resample and track one recording (in a worker process)."""
    motion_set, path, offline = job
    from pulsaro_tools.tracker import track_recording

    recording = at_analyzer_rate(motion_set.load(path))
    began = time.perf_counter()
    try:
        bpm, confidence = track_recording(recording.ppg, recording.acc, offline=offline)
    except ValueError as exc:
        return Outcome(recording.name, recording.set_name, Windows.empty(), refused=str(exc),
                       seconds=time.perf_counter() - began, note=recording.note)
    track = tracker_track(recording.name, bpm, confidence)
    return Outcome(recording.name, recording.set_name, window_values(track, recording.reference),
                   seconds=time.perf_counter() - began, note=recording.note)


def cli_files(folder: pathlib.Path, set_names: Sequence[str]) -> List[Tuple[MotionSet, List[str]]]:
    """The recordings motion_to_csv.py wrote under ``folder``, per set."""
    sets = motion_sets()
    found = []
    for name in set_names:
        if name not in sets:
            raise ValueError(f"unknown set {name!r} (known: {', '.join(sets)})")
        paths = sorted(str(p) for p in (folder / name).glob("*.csv")
                       if not p.name.endswith((".ref.csv", ".hr.csv")))
        if paths:
            found.append((sets[name], paths))
    return found


def read_reference_csv(path: str) -> Reference:
    """A ``start,end,bpm`` file of motion_to_csv.py, windows every 2 s."""
    table = np.loadtxt(path, delimiter=",", skiprows=1, ndmin=2)
    window = float(table[0, 1] - table[0, 0]) if len(table) else 8.0
    step = float(table[1, 1] - table[0, 1]) if len(table) > 1 else 2.0
    return Reference(times=table[:, 1].copy(), bpm=table[:, 2].copy(), window=window, step=step)


def read_tracker_table(path: str) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(time, tracker_hr with NaN for an empty cell, tracker_confidence) of a per-second table."""
    import csv

    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    header = rows[0]
    columns = [header.index(name) for name in ("time", "tracker_hr", "tracker_confidence")]
    values = np.array([[float(row[c]) if row[c] != "" else np.nan for c in columns] for row in rows[1:]])
    values = values.reshape(-1, 3)
    return values[:, 0], values[:, 1], values[:, 2]


def run_cli(job: Tuple[MotionSet, str, bool]) -> Outcome:
    """``pulsaro run FILE --method tracker`` in a subprocess, its table scored on the windows."""
    import subprocess

    motion_set, path, offline = job
    csv_path = pathlib.Path(path)
    name = csv_path.name[:-len(".csv")]
    table = csv_path.with_name(name + ".hr.csv")
    command = [sys.executable, "-m", "pulsaro_tools", "run", str(csv_path), "--method", "tracker",
               "--acc-units", "g", "--out", str(table)] + (["--offline"] if offline else [])
    began = time.perf_counter()
    done = subprocess.run(command, capture_output=True, text=True)
    seconds = time.perf_counter() - began
    if done.returncode != 0:
        message = " ".join(done.stderr.strip().splitlines()[-1:]) or f"exit status {done.returncode}"
        return Outcome(name, motion_set.name, Windows.empty(), refused=message, seconds=seconds)
    times, bpm, confidence = read_tracker_table(str(table))
    reference = read_reference_csv(str(csv_path.with_name(name + ".ref.csv")))
    track = tracker_track(name, bpm, confidence, times)
    return Outcome(name, motion_set.name, window_values(track, reference), seconds=seconds)


def _mae(text: float) -> str:
    return "-" if np.isnan(text) else f"{text:.2f}"


def summary(windows: Windows, threshold: float) -> List[str]:
    """The table's cells after the name: windows, MAE, conf>=T, none, <60|>90, lag."""
    result = score_pairs("tracker", windows.estimate, windows.truth)
    low = int(np.count_nonzero((windows.estimate < LOW_TRACK) & (windows.truth > HIGH_REFERENCE)))
    lag_mae = {lag: score_pairs("tracker", *windows.lagged[lag]).mae for lag in LAGS}
    finite = {lag: mae for lag, mae in lag_mae.items() if not np.isnan(mae)}
    lag = f"{min(finite, key=finite.__getitem__):+d} ({_mae(min(finite.values()))})" if finite else "-"
    estimated = np.isfinite(windows.estimate)
    sure = estimated & (windows.confidence >= threshold)
    sure_mae = score_pairs("tracker", windows.estimate[sure], windows.truth[sure]).mae
    share = np.count_nonzero(sure) / np.count_nonzero(estimated) if np.any(estimated) else float("nan")
    sure_cell = "-" if np.isnan(sure_mae) else f"{sure_mae:.2f} ({100 * share:.0f}%)"
    return [str(result.windows), _mae(result.mae), sure_cell, str(result.without_estimate), str(low), lag]


def print_tables(outcomes: List[Outcome], sets: List[MotionSet], threshold: float) -> None:
    header = ["recording", "windows", "MAE", f"conf>={threshold:g} MAE (share)", "none", "<60|>90",
              "lag (MAE)", "s"]
    for motion_set in sets:
        mine = [o for o in outcomes if o.set_name == motion_set.name]
        if not mine:
            continue
        body = []
        for o in mine:
            if o.refused:
                body.append([o.name, "refused: " + o.refused])
                continue
            cells = summary(o.windows, threshold)
            body.append([o.name] + cells + [f"{o.seconds:.2f}"])
        kept = [o for o in mine if not o.refused]
        pooled = summary(Windows.pooled([o.windows for o in kept]), threshold)
        refused = len(mine) - len(kept)
        label = "pooled" + (f" ({refused} refused)" if refused else "")
        body.append([label] + pooled + [f"{sum(o.seconds for o in mine):.2f}"])
        print(motion_set.title)
        # a refusal's message runs past the columns: print it after the table
        table = aligned([header] + [row for row in body if len(row) == len(header)])
        print("\n".join(table))
        for row in body:
            if len(row) != len(header):
                print(f"  {row[0]}: {row[1]}")
        notes = [f"{o.name}: {o.note}" for o in mine if o.note]
        if notes:
            print("  " + "\n  ".join(notes))
        print()


def main(argv: Optional[List[str]] = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sets", default=",".join(motion_sets()), help="comma-separated: bami1,bami2,cup,troika")
    parser.add_argument("--recordings", default="", help="comma-separated recording names (default: all)")
    parser.add_argument("--offline", action="store_true", help="the tracker's offline (whole-recording) mode")
    parser.add_argument("--jobs", type=int, default=min(8, multiprocessing.cpu_count()),
                        help="worker processes")
    parser.add_argument("--confidence", type=float, default=0.5, help="threshold of the conf>= column")
    parser.add_argument("--data", default=None, help="folder holding motion-dev/ and troika-dev/")
    parser.add_argument("--via-cli", metavar="DIR", default=None,
                        help="run `pulsaro run --method tracker` on the CSV files motion_to_csv.py wrote to DIR")
    args = parser.parse_args(argv)

    names = [s for s in args.sets.split(",") if s]
    missing: List[str] = []
    try:
        if args.via_cli:
            found = cli_files(pathlib.Path(args.via_cli), names)
            if not found:
                parser.error(f"no recordings of the sets {', '.join(names)} under {args.via_cli} "
                             "(write them with benchmarks/motion_to_csv.py DIR)")
        else:
            found, missing = available(names, pathlib.Path(args.data) if args.data else None)
    except ValueError as exc:
        parser.error(str(exc))
    for line in missing:
        print(line)
    wanted = set(r for r in args.recordings.split(",") if r)
    offline = args.offline
    if args.via_cli:
        print(f"tracker through `pulsaro run FILE --method tracker{' --offline' if offline else ''}` "
              f"on {args.via_cli}; MAE in bpm over 8 s windows every 2 s\n")
    else:
        print(f"tracker: every PPG channel, {'offline' if offline else 'causal'}; "
              "MAE in bpm over 8 s windows every 2 s\n")
    jobs = [(motion_set, path) for motion_set, paths in found for path in paths
            if not wanted or pathlib.Path(path).name.split(".")[0] in wanted]
    if wanted and not jobs:
        parser.error(f"no recording named {', '.join(sorted(wanted))} in the sets {', '.join(names)}")

    began = time.perf_counter()
    workers = max(1, min(args.jobs, len(jobs)))
    if args.via_cli:
        from multiprocessing.pool import ThreadPool   # the work is in the subprocesses

        with ThreadPool(workers) as threads:
            outcomes = threads.map(run_cli, [(s, p, offline) for s, p in jobs], chunksize=1)
    elif workers > 1:
        with multiprocessing.get_context("fork").Pool(workers) as pool:
            outcomes = pool.map(run_one, [(s, p, offline) for s, p in jobs], chunksize=1)
    else:
        outcomes = [run_one((s, p, offline)) for s, p in jobs]
    print_tables(outcomes, [s for s, _ in found], args.confidence)
    print(f"{len(jobs)} recordings in {time.perf_counter() - began:.1f} s wall with {args.jobs} jobs")


if __name__ == "__main__":
    main()
