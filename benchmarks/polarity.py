"""What ``--ppg-polarity auto`` decides on wrist recordings with a reference,
and what that does to the exact analyzer's accuracy.

    python benchmarks/polarity.py [--data DIR] [--sets troika,cup,bami1,bami2,wrist] [--jobs N]

Recordings: the committed example and its negation (the negation must be
flipped back), then the development sets of ../shared/data (troika-dev,
motion-dev's cup test, BAMI-1 and BAMI-2, read as motion_sets.py reads them,
and wrist-dev's EDF files, read here; a set whose folder is missing is
skipped with a line saying so; nothing of them is ever committed).

Each recording is given to the pipeline as a reader would give it (its own
rate, every PPG channel, the accelerometer in m/s^2) and run with the exact
analyzer three ways: the PPG as read (``rising``), as ``auto`` leaves it,
and negated (``falling``).  Per recording: the decision and its evidence
(score: median over the still windows of the share of samples falling minus
the share rising, > 0 for a rising pulse; seconds of still, live signal; the
share of windows agreeing), the MAE of each run over the 8 s reference
windows every 2 s, and the MAE of the first two over the windows where the
wrist was still (the accelerometer's three standard deviations over the
window adding up to less than 1 m/s^2, as the decision takes it), the ones
where the PPG's shape can matter.  Pooled rows are over all windows of a
set.  Nothing here asserts.
"""

import argparse
import glob
import multiprocessing
import os
import pathlib
import sys
import warnings
from dataclasses import dataclass, replace
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np

from pulsaro_tools.accuracy import reference_pairs
from pulsaro_tools.errors import RecordingWarning
from pulsaro_tools.pipeline import ReadOptions, process
from pulsaro_tools.polarity import STILL, Polarity, decide_polarity
from pulsaro_tools.readers import read_recording
from pulsaro_tools.recording import ANALYZER_RATE, Recording, Reference
from pulsaro_tools.text_table import aligned

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from motion_sets import DATA_ROOT, available, motion_sets  # noqa: E402

EXAMPLE = HERE.parent / "examples" / "data" / "recording.csv"
MOTION_SETS = ("troika", "cup", "bami1", "bami2")
WRIST_RATE = 256.0          # Hz, every signal of the wrist-dev EDF files
WRIST_PPG = 1               # signal index: wrist_ppg (raw device values)
WRIST_ACC = slice(8, 11)    # the wide-range accelerometer, m/s^2 (the low-noise one clips when running)
RUNS = ("rising", "auto", "falling")

Pairs = Tuple[np.ndarray, np.ndarray]     # estimate (NaN: none) and reference, per window


def read_edf(path: str) -> List[np.ndarray]:
    """The signals of an EDF file in physical units, in the file's order
    (the labels of these files are cut at 16 characters and repeat)."""
    with open(path, "rb") as f:
        head = f.read(256)
        count = int(head[252:256])
        fields = f.read(256 * count)
        data = f.read()

    def column(offset: int, width: int) -> List[str]:
        return [fields[offset + i * width:offset + (i + 1) * width].decode("latin-1").strip()
                for i in range(count)]

    # label 16, transducer 80, dimension 8, physical min 8, max 8, digital min 8, max 8, prefilter 80,
    # samples per record 8, reserved 32
    at = count * (16 + 80 + 8)
    physical_min = [float(v) for v in column(at, 8)]
    physical_max = [float(v) for v in column(at + 8 * count, 8)]
    digital_min = [float(v) for v in column(at + 16 * count, 8)]
    digital_max = [float(v) for v in column(at + 24 * count, 8)]
    per_record = [int(v) for v in column(at + 32 * count + 80 * count, 8)]
    raw = np.frombuffer(data, dtype="<i2")
    records = len(raw) // sum(per_record)
    raw = raw[:records * sum(per_record)].reshape(records, sum(per_record))
    signals, first = [], 0
    for i, n in enumerate(per_record):
        gain = (physical_max[i] - physical_min[i]) / (digital_max[i] - digital_min[i])
        signals.append((raw[:, first:first + n].ravel().astype(np.float64) - digital_min[i]) * gain
                       + physical_min[i])
        first += n
    return signals


def load_wrist(path: str) -> Recording:
    """A wrist-dev recording with its per-window reference (empty cells: none)."""
    signals = read_edf(path)
    table = np.genfromtxt(path[:-len(".edf")] + ".ref.csv", delimiter=",", skip_header=1)
    reference = Reference(table[:, 1], table[:, 2], 8.0, 2.0)
    return Recording(os.path.basename(path)[:-len(".edf")], signals[WRIST_PPG], np.column_stack(signals[WRIST_ACC]),
                     "m/s2", fs_ppg=WRIST_RATE, fs_acc=WRIST_RATE, reference=reference)


def load_motion(set_name: str, path: str) -> Recording:
    recording = motion_sets()[set_name].load(path)
    return Recording(recording.name, recording.ppg, recording.acc, "m/s2", fs_ppg=recording.fs,
                     fs_acc=recording.fs, reference=recording.reference)


@dataclass
class Row:
    name: str
    found: Polarity
    pairs: Dict[str, Pairs]       # per run
    still: np.ndarray             # per reference window: was the wrist still


def score(job: Tuple[str, str, bool]) -> Row:
    kind, where, negate = job
    if kind == "example":
        recording = read_recording(where)
    elif kind == "wrist":
        recording = load_wrist(where)
    else:
        recording = load_motion(kind, where)
    if negate:
        recording = replace(recording, source=recording.source + " negated", ppg=-recording.ppg)
    pairs: Dict[str, Pairs] = {}
    still = np.zeros(0, dtype=bool)
    for run in RUNS:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RecordingWarning)
            done = process(recording, "exact", options=ReadOptions(polarity=run), show_progress=False)
        reference = done.recording.reference
        assert reference is not None
        rows, truth = reference_pairs(done.track, reference)
        pairs[run] = (done.track.exact_hr[rows], truth)
        ends = np.rint(done.track.time[rows] * ANALYZER_RATE).astype(int)
        length = int(round(max(reference.window, 1.0) * ANALYZER_RATE))
        acc = done.recording.acc
        still = np.array([acc[max(0, end - length):end].std(axis=0).sum() < STILL for end in ends], dtype=bool)
    return Row(os.path.basename(str(recording.source)), decide_polarity(recording), pairs, still)


def mae(pairs: Sequence[Pairs], mask: Optional[Sequence[np.ndarray]] = None) -> str:
    estimate = np.concatenate([p[0] for p in pairs]) if pairs else np.zeros(0)
    truth = np.concatenate([p[1] for p in pairs]) if pairs else np.zeros(0)
    if mask is not None:
        keep = np.concatenate(list(mask)) if mask else np.zeros(0, dtype=bool)
        estimate, truth = estimate[keep], truth[keep]
    error = np.abs(estimate - truth)
    error = error[np.isfinite(error)]
    if not len(truth):
        return "-"
    return f"{error.mean():.1f} ({len(truth)})" if len(error) else f"- ({len(truth)})"


def table(title: str, rows: List[Row]) -> None:
    header = ["recording", "auto", "score", "still s", "agree", "MAE as read", "MAE auto", "MAE negated",
              "still: as read", "still: auto"]
    body = []
    for row in rows:
        found = row.found
        body.append([row.name, found.decision, "-" if np.isnan(found.score) else f"{found.score:+.3f}",
                     f"{found.seconds:.0f}", "-" if np.isnan(found.agreement) else f"{found.agreement:.2f}"]
                    + [mae([row.pairs[run]]) for run in RUNS]
                    + [mae([row.pairs[run]], [row.still]) for run in ("rising", "auto")])
    if len(rows) > 1:
        flipped = sum(row.found.flip for row in rows)
        body.append([f"pooled ({flipped} of {len(rows)} flipped)", "", "", "", ""]
                    + [mae([row.pairs[run] for row in rows]) for run in RUNS]
                    + [mae([row.pairs[run] for row in rows], [row.still for row in rows])
                       for run in ("rising", "auto")])
    print(title)
    print("\n".join(aligned([header] + body)))
    print()


def main(argv: Optional[List[str]] = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", default=None, help="folder holding motion-dev/, troika-dev/ and wrist-dev/")
    parser.add_argument("--sets", default=",".join(MOTION_SETS + ("wrist",)), help="sets, comma-separated")
    parser.add_argument("--jobs", type=int, default=min(8, multiprocessing.cpu_count()), help="worker processes")
    args = parser.parse_args(argv)
    root = pathlib.Path(args.data) if args.data else DATA_ROOT
    names = [s for s in args.sets.split(",") if s]

    groups: List[Tuple[str, List[Tuple[str, str, bool]]]] = [
        ("Committed example, as written and negated", [("example", str(EXAMPLE), False),
                                                      ("example", str(EXAMPLE), True)])]
    missing = []
    try:
        found, missing = available([n for n in names if n != "wrist"], root)
    except ValueError as exc:
        parser.error(str(exc))
    for motion_set, paths in found:
        groups.append((motion_set.title, [(motion_set.name, path, False) for path in paths]))
    if "wrist" in names:
        paths = sorted(glob.glob(str(root / "wrist-dev" / "*.edf")))
        if paths:
            groups.append(("Wrist PPG during exercise (wrist-dev), one subject", [("wrist", p, False) for p in paths]))
        else:
            missing.append(f"wrist-dev: no *.edf in {root / 'wrist-dev'}; skipped")

    jobs = [job for _, group in groups for job in group]
    with multiprocessing.get_context("fork").Pool(max(1, min(args.jobs, len(jobs)))) as pool:
        results = pool.map(score, jobs, chunksize=1)

    print("Exact analyzer, MAE in bpm over 8 s reference windows every 2 s (windows); "
          "still: the windows where the wrist was still\n")
    for line in missing:
        print(line + "\n")
    at = 0
    for title, group in groups:
        table(title, results[at:at + len(group)])
        at += len(group)


if __name__ == "__main__":
    main()
