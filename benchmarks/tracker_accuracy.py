"""Mean absolute error of the exact analyzer, the motion-robust tracker
(causal and offline), HeartPy and NeuroKit2 on wrist recordings with a
reference rate.

    pip install heartpy neurokit2        # peers for this benchmark only
    python benchmarks/tracker_accuracy.py [--cache DIR] [--data DIR] [--troika DIR]
                                          [--sets troika,cup,bami1,bami2,wrist] [--seeds N] [--jobs N] [--no-peers]

Recordings: the public PPG-DaLiA stairs excerpt, the development sets of
../shared/data (troika-dev, and motion-dev's cup test, BAMI-1 and BAMI-2
recordings, and wrist-dev's EDF recordings of another lab's wrist unit, also
pooled per activity; see motion_sets.py; a set whose folder is missing is skipped
with a line saying so, and nothing of them is ever committed), and the
synthetic generator's motion recordings (seeds 1..N, ten minutes each, the
cadence leaking into the PPG).  Every reference is 8 s windows every 2 s,
compared at each window's end.

Ours run on the 50 Hz clock in one-second batches.  The exact analyzer has
one signal: it is fed the mean of the PPG channels, through the runner's
``analyze`` as ``pulsaro evaluate`` runs it.  The tracker gets every channel,
causally and offline, and is scored again over the windows where its
confidence is at least 0.5 (the others counted as without an estimate).  The peers run as in
``benchmarks/public_peers.py``: their own cleaning and peak detection on the
mean PPG at its native rate, once per reference window.  On BAMI-2 the data
set authors' own estimate (``bpm_proposed``; 0, i.e. none, in its first
windows) is scored on the same windows, and each development set's table is
followed by the published method's figures.

MAE is over the windows with an estimate; the count of windows without one
follows in brackets when there are any.  The pooled row is over all windows
of the set (not a mean of the recordings' MAEs); a recording a method
refuses is left out of that method's pooled cell, which says so.  Recordings
run in parallel, one process each.  Nothing here asserts.
"""

import argparse
import multiprocessing
import pathlib
import sys
import warnings
from dataclasses import dataclass, field, replace
from typing import Callable, Dict, List, Optional, Sequence, Tuple, cast

import numpy as np

# The installed package, not the source tree: the tracker's native core is
# built into the installed pulsaro_tools only.
from pulsaro_tools.accuracy import reference_pairs, score_pairs
from pulsaro_tools.public_data import load_dalia_excerpt
from pulsaro_tools.recording import ANALYZER_RATE, Recording, Reference, Resampled
from pulsaro_tools.resample import to_analyzer_clock
from pulsaro_tools.runner import analyze
from pulsaro_tools.synthetic import motion_recording
from pulsaro_tools.text_table import aligned

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from motion_sets import (MotionRecording, MotionSet, activity, at_analyzer_rate, available,  # noqa: E402
                         motion_sets, window_reference)
from public_peers import heartpy_rates, neurokit_rates, reference_windows  # noqa: E402
from tracker_dev import tracker_track  # noqa: E402

PEERS: Dict[str, Callable[[np.ndarray, float, List[Tuple[int, int]]], np.ndarray]] = {
    "heartpy": heartpy_rates, "neurokit2": neurokit_rates}
METHODS = ("exact", "tracker", "tracker offline", "heartpy", "neurokit2")
CONFIDENT = 0.5      # the tracker's rows again, over the windows at or above this confidence
SURE = {"tracker": "tracker c>=0.5", "tracker offline": "offline c>=0.5"}
AUTHORS = "authors' estimate"
DEV_ORDER = ("troika", "cup", "bami1", "bami2", "wrist")
# wrist-dev recordings pooled by activity (low and high resistance are one bike)
ACTIVITIES = ("walk", "run", "bike")

PUBLISHED_METHOD = "Wiener filter + phase vocoder (Temko, IEEE TBME 64(9), 2017), online form"
# (on these development windows, on the held-back recordings of the same kind)
PUBLISHED: Dict[str, Tuple[Optional[float], float, str]] = {
    "troika": (None, 1.33, "the eight held-back cup training recordings"),
    "cup": (4.8, 2.15, "the held-back cup test recordings"),
    "bami1": (5.1, 5.67, "the held-back BAMI-1 subjects"),
    "bami2": (7.0, 3.48, "the held-back BAMI-2 subjects"),
    "wrist": (25.5, 35.6, "the held-back subjects of the wrist unit"),
}

Pairs = Tuple[np.ndarray, np.ndarray]   # estimate (NaN: none) and reference, per window


@dataclass
class Case:
    """One recording as every method here is fed it."""

    name: str
    ppg: np.ndarray          # 50 Hz: (n,) or (n, channels)
    acc: np.ndarray          # 50 Hz, (n, 3) m/s^2
    reference: Reference     # on the 50 Hz clock
    native: Recording        # the mean PPG at its own rate, for the peers
    proposed: Optional[np.ndarray] = None   # per reference window


@dataclass
class Scored:
    name: str
    pairs: Dict[str, Optional[Pairs]]           # None: n/a
    refused: Dict[str, str] = field(default_factory=dict)


def mean_channel(ppg: np.ndarray) -> np.ndarray:
    return ppg.mean(axis=1) if ppg.ndim == 2 else ppg


def motion_case(recording: MotionRecording) -> Case:
    on_clock = at_analyzer_rate(recording)
    native = Recording(source=recording.name, ppg=mean_channel(recording.ppg), acc=recording.acc,
                       acc_units="m/s2", fs_ppg=recording.fs, fs_acc=recording.fs,
                       reference=recording.reference)
    return Case(recording.name, on_clock.ppg, on_clock.acc, on_clock.reference, native, recording.proposed)


def dalia_case(cache: Optional[str]) -> Case:
    recording = load_dalia_excerpt(cache_dir=cache)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        resampled = to_analyzer_clock(recording)
    assert resampled.reference is not None
    return Case("PPG-DaLiA S6 stairs excerpt", resampled.ppg, resampled.acc, resampled.reference, recording)


def synthetic_case(seed: int) -> Case:
    _t, ppg, acc, true_hr = motion_recording(seed)
    per_second = true_hr[:len(true_hr) // 50 * 50].reshape(-1, 50).mean(axis=1)
    ends = np.arange(8, len(per_second) + 1, 2)
    reference = window_reference(np.array([per_second[end - 8:end].mean() for end in ends]))
    name = f"synthetic motion, seed {seed}"
    native = Recording(source=name, ppg=ppg, acc=acc, acc_units="m/s2", fs_ppg=50.0,
                       fs_acc=50.0, reference=reference)
    return Case(name, ppg, acc, reference, native)


def tracker_pairs(case: Case, offline: bool) -> Tuple[Pairs, Pairs]:
    """The tracker's estimate at each window's end, and the same with NaN
    where its confidence is below CONFIDENT; ValueError when it refuses the
    recording."""
    from pulsaro_tools.tracker import track_recording

    bpm, confidence = track_recording(case.ppg, case.acc, offline=offline)
    track = tracker_track(case.name, bpm, confidence)
    rows, truth = reference_pairs(track, case.reference)
    sure = np.where(confidence[rows] >= CONFIDENT, bpm[rows], np.nan)
    return (bpm[rows], truth), (sure, truth)


def score_case(case: Case, peers: Dict[str, bool]) -> Scored:
    scored = Scored(case.name, {})
    resampled = Resampled(source=case.name, ppg=mean_channel(case.ppg), acc=case.acc, reference=case.reference)
    track = analyze(resampled, "exact", show_progress=False)
    rows, truth = reference_pairs(track, case.reference)
    scored.pairs["exact"] = (track.exact_hr[rows], truth)

    for method, offline in (("tracker", False), ("tracker offline", True)):
        try:
            scored.pairs[method], scored.pairs[SURE[method]] = tracker_pairs(case, offline)
        except ValueError as exc:
            scored.pairs[method] = scored.pairs[SURE[method]] = None
            scored.refused[method] = scored.refused[SURE[method]] = str(exc)

    windows, ref_bpm = reference_windows(case.native)
    native_ppg = np.asarray(case.native.ppg, dtype=float)
    inside = [i for i, (first, end) in enumerate(windows) if first >= 0 and end <= len(native_ppg)]
    for peer, rates_of in PEERS.items():
        if not peers[peer]:
            scored.pairs[peer] = None
            continue
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            rates = rates_of(native_ppg, float(case.native.fs_ppg or 0.0), [windows[i] for i in inside])
        scored.pairs[peer] = (rates, ref_bpm[inside])

    if case.proposed is not None:
        # the windows our methods are scored on: inside the 50 Hz track, with a reference
        ends = np.asarray(case.reference.times, dtype=float)
        bpm = np.asarray(case.reference.bpm, dtype=float)
        keep = np.isfinite(bpm) & (ends <= len(case.ppg) / ANALYZER_RATE + 1e-9)
        proposed = np.where(case.proposed > 0, case.proposed, np.nan)
        scored.pairs[AUTHORS] = (proposed[keep], bpm[keep])
    return scored


Job = Tuple[str, object]     # ("motion", (set, path)) | ("synthetic", seed) | ("case", Case)


def run_job(job: Tuple[Job, Dict[str, bool]]) -> Scored:
    (kind, what), peers = job
    if kind == "motion":
        motion_set, path = cast(Tuple[MotionSet, str], what)
        case = motion_case(motion_set.load(path))
    elif kind == "synthetic":
        case = synthetic_case(cast(int, what))
    else:
        case = cast(Case, what)
    return score_case(case, peers)


def cell(pairs: Optional[Pairs], refused: int = 0) -> str:
    if pairs is None:
        return "n/a"
    result = score_pairs("", *pairs)
    text = "-" if np.isnan(result.mae) else f"{result.mae:.2f}"
    text += f" ({result.without_estimate})" if result.without_estimate else ""
    return text + (f" [{refused} refused]" if refused else "")


def pooled(rows: Sequence[Scored], method: str) -> Tuple[Optional[Pairs], int]:
    """All windows of the recordings ``method`` ran on, and how many it refused."""
    refused = sum(method in s.refused for s in rows)
    parts = [s.pairs.get(method) for s in rows if method not in s.refused]
    if not parts or any(p is None for p in parts):
        return None, refused
    return (np.concatenate([p[0] for p in parts if p is not None]),
            np.concatenate([p[1] for p in parts if p is not None])), refused


def print_table(title: str, rows: List[Scored], published: Optional[Tuple[Optional[float], float, str]] = None,
                pool: bool = True) -> None:
    if not rows:
        return
    methods = list(METHODS[:3]) + list(SURE.values()) + list(METHODS[3:])
    methods += [AUTHORS] if any(AUTHORS in s.pairs for s in rows) else []
    header = ["recording"] + [f"{m} MAE" for m in methods]
    body = []
    for s in rows:
        body.append([s.name] + ["refused" if m in s.refused else cell(s.pairs.get(m)) for m in methods])
    if pool and len(rows) > 1:
        total = sum(len(p[1]) for p in (s.pairs.get("exact") for s in rows) if p is not None)
        body.append([f"pooled ({total} windows)"] + [cell(*pooled(rows, m)) for m in methods])
    print(title)
    print("\n".join(aligned([header] + body)))
    for s in rows:
        for method, message in s.refused.items():
            print(f"  {s.name}: {method} refused it: {message}")
    if published is not None:
        here, held_back, which = published
        on_these = f"{here:.1f} on these windows; " if here is not None else "no figure on these windows; "
        print(f"  published method, {PUBLISHED_METHOD}: {on_these}{held_back:.2f} on {which}")
    print()


def main(argv: Optional[List[str]] = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cache", help="download cache for the public excerpt")
    parser.add_argument("--data", default=None, help="folder holding motion-dev/ and troika-dev/")
    parser.add_argument("--troika", default=None, help="folder of the treadmill recordings (default: DATA/troika-dev)")
    parser.add_argument("--sets", default=",".join(DEV_ORDER), help="development sets, comma-separated")
    parser.add_argument("--seeds", type=int, default=5, help="synthetic motion recordings")
    parser.add_argument("--jobs", type=int, default=min(8, multiprocessing.cpu_count()), help="worker processes")
    parser.add_argument("--no-peers", action="store_true", help="leave HeartPy and NeuroKit2 out")
    args = parser.parse_args(argv)

    peers: Dict[str, bool] = {}
    for peer in PEERS:
        if args.no_peers:
            peers[peer] = False
            continue
        try:
            __import__(peer)
            peers[peer] = True
        except ImportError:
            print(f"{peer}: not installed (pip install {peer}); shown as n/a")
            peers[peer] = False

    names = [s for s in args.sets.split(",") if s]
    try:
        found, missing = available(names, pathlib.Path(args.data) if args.data else None)
    except ValueError as exc:
        parser.error(str(exc))
    if args.troika:   # the older option: the treadmill folder by itself
        found = [(s, p) for s, p in found if s.name != "troika"]
        missing = [m for m in missing if not m.startswith(motion_sets()["troika"].title)]
        if "troika" in names:
            troika = replace(motion_sets()["troika"], folder=pathlib.Path(args.troika))
            if troika.paths():
                found.insert(0, (troika, troika.paths()))
            else:
                missing.insert(0, f"{troika.title}: no {troika.pattern} in {troika.folder}; skipped")

    jobs: List[Job] = [("case", dalia_case(args.cache))]
    for motion_set, paths in found:
        jobs.extend(("motion", (motion_set, path)) for path in paths)
    jobs.extend(("synthetic", seed) for seed in range(1, args.seeds + 1))
    work = [(job, peers) for job in jobs]
    if args.jobs > 1:
        with multiprocessing.get_context("fork").Pool(min(args.jobs, len(work))) as pool:
            results = pool.map(run_job, work, chunksize=1)
    else:
        results = [run_job(w) for w in work]

    print("MAE in bpm over 8 s reference windows every 2 s; (k): windows without an estimate\n")
    print_table("Public excerpt", results[:1], pool=False)
    at = 1
    for line in missing:
        print(line + "\n")
    for motion_set, paths in found:
        rows = results[at:at + len(paths)]
        at += len(paths)
        print_table(motion_set.title, rows, PUBLISHED.get(motion_set.name))
        if motion_set.name == "wrist":
            for name in ACTIVITIES:
                of = [s for s in rows if activity(s.name).startswith(name) or activity(s.name).endswith(name)]
                print_table(f"  wrist-dev, {name}", of)
    print_table("Synthetic motion recordings (pulsaro_tools.synthetic.motion_recording, 600 s)", results[at:])


if __name__ == "__main__":
    main()
