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
    """Scores of one method against the reference (bpm; shares in [0, 1]).

    Parameters
    ----------
    method : str
        The estimator scored: ``"exact"``, ``"tracker"`` or a peer's name.
    windows : int
        Reference windows inside the track.
    without_estimate : int
        Of those, windows where the method had no estimate.
    mae, rmse : float
        Mean absolute and root-mean-square error in beats per minute, over
        the windows with an estimate; NaN when there are none.
    within_5, within_10 : float
        Share of all windows whose estimate is within 5 or 10 bpm of the
        reference (a window without an estimate never is); NaN without windows.

    Examples
    --------
    >>> a = score_pairs("tracker", [70.0, 80.0], [71.0, 70.0])
    >>> a.mae, a.within_5
    (5.5, 0.5)
    """

    method: str
    windows: int              # reference windows inside the track
    without_estimate: int     # of those, windows where the method had no estimate
    mae: float                # over windows with an estimate; NaN if there are none
    rmse: float
    within_5: float           # share of all windows with |error| <= 5 bpm
    within_10: float


def reference_pairs(track: Track, reference: Reference) -> Tuple[np.ndarray, np.ndarray]:
    """Pair every reference window inside the track with the track's row for it.

    Parameters
    ----------
    track : Track
        A run's per-second track (one row per one-second batch, ``time`` the
        batch's end in seconds).
    reference : Reference
        The recording's reference: windows ending at ``times`` (seconds), or an
        instantaneous rate (``window`` 0), compared every second.

    Returns
    -------
    rows : numpy.ndarray of int
        For each window, the row of the last batch that ended by the window's
        end.
    bpm : numpy.ndarray of float
        The reference rate of each window, beats per minute.

    Examples
    --------
    >>> import numpy as np
    >>> from pulsaro_tools.recording import Reference
    >>> from pulsaro_tools.runner import Track
    >>> track = Track(source="walk.csv", methods=("exact",), time=np.arange(1.0, 13.0),
    ...               analyzer_hr=np.array([0.0] * 5 + [70.0, 71.0, 72.0, 72.0, 73.0, 0.0, 74.0]),
    ...               worn=np.ones(12, bool), moving=np.zeros(12, bool), noise=np.zeros(12))
    >>> reference = Reference(times=np.array([8.0, 10.0, 12.0]), bpm=np.array([70.0, 72.0, 76.0]),
    ...                       window=8.0, step=2.0)
    >>> rows, bpm = reference_pairs(track, reference)
    >>> rows.tolist(), bpm.tolist()
    ([7, 9, 11], [70.0, 72.0, 76.0])
    """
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
    """Score one method's track against the reference, on the reference's windows.

    Parameters
    ----------
    track : Track
        A run's per-second track.
    reference : Reference
        The recording's reference heart rate.
    method : str
        ``"exact"`` or ``"tracker"``, one of ``track.methods``.

    Returns
    -------
    Accuracy

    Raises
    ------
    KeyError
        When the track holds no heart rate of ``method``.

    Examples
    --------
    >>> import numpy as np
    >>> from pulsaro_tools.recording import Reference
    >>> from pulsaro_tools.runner import Track
    >>> track = Track(source="walk.csv", methods=("exact",), time=np.arange(1.0, 13.0),
    ...               analyzer_hr=np.array([0.0] * 5 + [70.0, 71.0, 72.0, 72.0, 73.0, 0.0, 74.0]),
    ...               worn=np.ones(12, bool), moving=np.zeros(12, bool), noise=np.zeros(12))
    >>> reference = Reference(times=np.array([8.0, 10.0, 12.0]), bpm=np.array([70.0, 72.0, 76.0]),
    ...                       window=8.0, step=2.0)
    >>> a = score(track, reference, "exact")
    >>> a.windows, a.without_estimate, a.mae, a.within_5
    (3, 0, 1.6666666666666667, 1.0)
    >>> score(track, reference, "tracker")
    Traceback (most recent call last):
    ...
    KeyError: "this track holds no 'tracker' heart rate (methods: exact)"
    """
    rows, truth = reference_pairs(track, reference)
    return score_pairs(method, track.hr(method)[rows], truth)


def score_pairs(method: str, estimate: np.ndarray, truth: np.ndarray) -> Accuracy:
    """Score estimates against the reference values of the same windows.

    Parameters
    ----------
    method : str
        The name the result carries.
    estimate : array_like of float
        One estimate per window, beats per minute; NaN where there is none.
    truth : array_like of float
        The reference rate of each window, beats per minute.

    Returns
    -------
    Accuracy

    Examples
    --------
    >>> a = score_pairs("exact", [60.0, float("nan"), 70.0, 84.0], [62.0, 65.0, 70.0, 75.0])
    >>> a.windows, a.without_estimate, a.mae, round(a.rmse, 3), a.within_5, a.within_10
    (4, 1, 3.6666666666666665, 5.323, 0.5, 0.75)
    """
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
    """Score every method the track ran.

    Parameters
    ----------
    track : Track
        A run's per-second track.
    reference : Reference or None
        The recording's reference heart rate, if it has one.

    Returns
    -------
    list of Accuracy
        One per method in ``track.methods``; empty without a reference or
        with an empty one.

    Examples
    --------
    >>> import numpy as np
    >>> from pulsaro_tools.recording import Reference
    >>> from pulsaro_tools.runner import Track
    >>> track = Track(source="walk.csv", methods=("exact",), time=np.arange(1.0, 13.0),
    ...               analyzer_hr=np.array([0.0] * 5 + [70.0, 71.0, 72.0, 72.0, 73.0, 0.0, 74.0]),
    ...               worn=np.ones(12, bool), moving=np.zeros(12, bool), noise=np.zeros(12))
    >>> reference = Reference(times=np.array([8.0, 10.0, 12.0]), bpm=np.array([70.0, 72.0, 76.0]),
    ...                       window=8.0, step=2.0)
    >>> [a.method for a in score_track(track, reference)], score_track(track, None)
    (['exact'], [])
    """
    if reference is None or len(reference.times) == 0:
        return []
    return [score(track, reference, method) for method in track.methods]


def _cell(value: float, fmt: str) -> str:
    return "-" if math.isnan(value) else fmt % value


def format_accuracy(results: Sequence[Accuracy]) -> str:
    """The scores as an aligned text table, one row per method, with a reading note.

    Parameters
    ----------
    results : sequence of Accuracy

    Returns
    -------
    str
        The table's lines, each ending in a line break; a missing value is ``-``.

    Examples
    --------
    >>> a = score_pairs("exact", [60.0, float("nan"), 70.0], [62.0, 65.0, 70.0])
    >>> print(format_accuracy([a]), end="")
    method  windows  no estimate  MAE bpm  RMSE bpm  within 5  within 10
    exact         3            1     1.00      1.41     66.7%      66.7%
    MAE and RMSE over windows with an estimate; within 5/10 bpm: share of all windows.
    """
    header = ["method", "windows", "no estimate", "MAE bpm", "RMSE bpm", "within 5", "within 10"]
    rows = [[r.method, str(r.windows), str(r.without_estimate), _cell(r.mae, "%.2f"),
             _cell(r.rmse, "%.2f"), _cell(100 * r.within_5, "%.1f%%"), _cell(100 * r.within_10, "%.1f%%")]
            for r in results]
    lines = aligned([header] + rows)
    lines.append("MAE and RMSE over windows with an estimate; within 5/10 bpm: share of all windows.")
    return "\n".join(lines) + "\n"


def accuracy_document(source: str, reference: Reference, results: Sequence[Accuracy]) -> Dict[str, Any]:
    """The scores as a JSON-ready dictionary.

    Parameters
    ----------
    source : str
        The recording's name, as given.
    reference : Reference
        The reference scored against; its window length and step (seconds)
        are recorded.
    results : sequence of Accuracy

    Returns
    -------
    dict
        ``source``, ``reference`` (``window_s``, ``step_s``) and ``methods``,
        one dictionary of :class:`Accuracy` fields per method, NaN as ``None``.

    Examples
    --------
    >>> import numpy as np
    >>> reference = Reference(times=np.array([1.0]), bpm=np.array([70.0]), window=0.0, step=1.0)
    >>> document = accuracy_document("rest.csv", reference, [score_pairs("exact", [np.nan], [70.0])])
    >>> document["reference"], document["methods"][0]["mae"]
    ({'window_s': 0.0, 'step_s': 1.0}, None)
    """
    def plain(value: Any) -> Any:   # JSON has no NaN
        return None if isinstance(value, float) and math.isnan(value) else value

    return {
        "source": source,
        "reference": {"window_s": float(reference.window), "step_s": float(reference.step)},
        "methods": [{key: plain(value) for key, value in asdict(r).items()} for r in results],
    }


def format_accuracy_json(source: str, reference: Reference, results: Sequence[Accuracy]) -> str:
    """:func:`accuracy_document` as indented JSON text, ending in a line break.

    Parameters
    ----------
    source : str
        The recording's name, as given.
    reference : Reference
        The reference scored against.
    results : sequence of Accuracy

    Returns
    -------
    str
        The JSON document (NaN written as ``null``).

    Examples
    --------
    >>> import numpy as np
    >>> reference = Reference(times=np.array([8.0, 10.0]), bpm=np.array([70.0, 72.0]), window=8.0, step=2.0)
    >>> a = score_pairs("tracker", [71.0, float("nan")], [70.0, 72.0])
    >>> print(format_accuracy_json("walk.csv", reference, [a]))  # doctest: +ELLIPSIS
    {
      "source": "walk.csv",
      "reference": {
        "window_s": 8.0,
        "step_s": 2.0
      },
      "methods": [
        {
          "method": "tracker",
          "windows": 2,
          "without_estimate": 1,
          "mae": 1.0,
          "rmse": 1.0,
          "within_5": 0.5,
          "within_10": 0.5
        }
      ]
    }
    <BLANKLINE>
    """
    return json.dumps(accuracy_document(source, reference, results), indent=2) + "\n"
