"""How far a heart-rate track lies from the recording's reference.

Scored on the reference's own windows: for a windowed reference (e.g. 8 s
windows every 2 s) the estimate compared with a window is the one the track
held at the window's end, i.e. the last one-second batch that ended by then;
for an instantaneous reference (a per-sample or per-second column) every
second of the track that has a reference value is one window.

A window whose estimate is missing (NaN) counts in ``without_estimate`` and is
left out of the MAE and RMSE; the shares within 5 and 10 bpm are taken over
all windows, so a missing estimate is never "within".
"""

import json
import math
from dataclasses import asdict, dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from .recording import Reference
from .runner import Track
from .text_table import aligned

_EPS = 1e-6


@dataclass(frozen=True)
class Accuracy:
    """Scores of one method against the reference (bpm; shares in [0, 1])."""

    method: str
    windows: int              # reference windows inside the track
    without_estimate: int     # of those, windows where the method had no estimate
    mae: float                # over windows with an estimate; NaN if there are none
    rmse: float
    within_5: float           # share of all windows with |error| <= 5 bpm
    within_10: float


def reference_pairs(track: Track, reference: Reference) -> Tuple[np.ndarray, np.ndarray]:
    """(track row, reference bpm) for every reference window inside the track."""
    if reference.window > 0:
        ref_times = np.asarray(reference.times, dtype=float)
        ref_bpm = np.asarray(reference.bpm, dtype=float)
        row = np.searchsorted(track.time, ref_times + _EPS, side="right") - 1
        inside = (row >= 0) & np.isfinite(ref_bpm)
        # a window ending after the last complete batch lies outside the track
        inside &= ref_times < (track.time[-1] + 1.0 - _EPS) if len(track) else False
        return row[inside], ref_bpm[inside]
    per_second = reference.in_force_at(track.time)
    rows = np.flatnonzero(np.isfinite(per_second))
    return rows, per_second[rows]


def score(track: Track, reference: Reference, method: str) -> Accuracy:
    """Score ``method``'s track against ``reference`` on the reference's windows."""
    rows, truth = reference_pairs(track, reference)
    return score_pairs(method, track.hr(method)[rows], truth)


def score_pairs(method: str, estimate: np.ndarray, truth: np.ndarray) -> Accuracy:
    """Score estimates (NaN = none) against the reference values of the same windows."""
    estimate = np.asarray(estimate, dtype=float)
    truth = np.asarray(truth, dtype=float)
    has_estimate = np.isfinite(estimate)
    error = np.abs(estimate[has_estimate] - truth[has_estimate])
    windows = len(truth)
    nan = float("nan")
    return Accuracy(
        method=method,
        windows=windows,
        without_estimate=int(windows - np.count_nonzero(has_estimate)),
        mae=float(np.mean(error)) if len(error) else nan,
        rmse=float(np.sqrt(np.mean(error ** 2))) if len(error) else nan,
        within_5=float(np.count_nonzero(error <= 5.0)) / windows if windows else nan,
        within_10=float(np.count_nonzero(error <= 10.0)) / windows if windows else nan,
    )


def score_track(track: Track, reference: Optional[Reference]) -> List[Accuracy]:
    """One :class:`Accuracy` per method the track ran; empty without a reference."""
    if reference is None or len(reference.times) == 0:
        return []
    return [score(track, reference, method) for method in track.methods]


def _cell(value: float, fmt: str) -> str:
    return "-" if math.isnan(value) else fmt % value


def format_accuracy(results: Sequence[Accuracy]) -> str:
    """An aligned text table, one row per method, with its reading notes."""
    header = ["method", "windows", "no estimate", "MAE bpm", "RMSE bpm", "within 5", "within 10"]
    rows = [[r.method, str(r.windows), str(r.without_estimate), _cell(r.mae, "%.2f"),
             _cell(r.rmse, "%.2f"), _cell(100 * r.within_5, "%.1f%%"), _cell(100 * r.within_10, "%.1f%%")]
            for r in results]
    lines = aligned([header] + rows)
    lines.append("MAE and RMSE over windows with an estimate; within 5/10 bpm: share of all windows.")
    return "\n".join(lines) + "\n"


def accuracy_document(source: str, reference: Reference, results: Sequence[Accuracy]) -> Dict[str, Any]:
    """The JSON form: the reference's window convention and one entry per method."""
    def plain(value: Any) -> Any:   # JSON has no NaN
        return None if isinstance(value, float) and math.isnan(value) else value

    return {
        "source": source,
        "reference": {"window_s": float(reference.window), "step_s": float(reference.step)},
        "methods": [{key: plain(value) for key, value in asdict(r).items()} for r in results],
    }


def format_accuracy_json(source: str, reference: Reference, results: Sequence[Accuracy]) -> str:
    return json.dumps(accuracy_document(source, reference, results), indent=2) + "\n"
