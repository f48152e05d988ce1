"""One recording from file to results: read, resample, run, write, score.

The console command's ``run`` and every task of ``batch`` go through
:func:`process_file`, so a recording processed on a Dask worker gives exactly
what it gives alone.
"""

from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Mapping, Optional, Sequence, Union

import numpy as np

from .accuracy import Accuracy, score_track
from .recording import Resampled
from .runner import Track, analyze
from .table import default_table_path, write_table

PathLike = Union[str, Path]


@dataclass(frozen=True)
class ReadOptions:
    """How to read a recording when its file does not say (the console's options)."""

    fmt: Optional[str] = None
    acc_units: Optional[str] = None
    fs: Optional[float] = None
    columns: Optional[Mapping[str, Union[str, Sequence[str]]]] = None   # role -> name(s), text files
    time_unit: Optional[str] = None                                     # auto, s, ms, us, ns, iso


@dataclass(frozen=True)
class Summary:
    """What a run of one recording comes to; small enough to send back from a worker."""

    name: str
    seconds: float                       # complete one-second batches analysed
    worn_share: float                    # share of seconds the analyzer read as worn
    estimate_share: Dict[str, float]     # per method: share of seconds with an estimate
    accuracy: List[Accuracy] = field(default_factory=list)
    table: Optional[str] = None          # where the per-second table went
    warnings: List[str] = field(default_factory=list)


def load(path: PathLike, options: ReadOptions = ReadOptions()) -> Resampled:
    """Read a recording in any known format and put it on the analyzer's 50 Hz clock."""
    from .readers import read_recording
    from .resample import to_analyzer_clock

    recording = read_recording(str(path), fmt=options.fmt, acc_units=options.acc_units, fs=options.fs,
                               columns=options.columns, time_unit=options.time_unit)
    return to_analyzer_clock(recording)


def summarize(name: str, resampled: Resampled, track: Track, table: Optional[Path] = None) -> Summary:
    seconds = float(len(track))
    def share(mask: np.ndarray) -> float:
        return float(np.count_nonzero(mask)) / len(mask) if len(mask) else float("nan")

    return Summary(
        name=name,
        seconds=seconds,
        worn_share=share(track.worn),
        estimate_share={m: share(np.isfinite(track.hr(m))) for m in track.methods},
        accuracy=score_track(track, resampled.reference),
        table=None if table is None else str(table),
        warnings=list(resampled.warnings),
    )


def process_file(path: PathLike, out: Optional[PathLike] = None, method: str = "exact",
                 options: ReadOptions = ReadOptions(), show_progress: Optional[bool] = None,
                 offline: bool = False) -> Summary:
    """Run one recording and write its per-second table (default: beside the input)."""
    path = Path(path)
    resampled = load(path, options)
    track = analyze(resampled, method, show_progress=show_progress, offline=offline)
    table = write_table(track, default_table_path(path) if out is None else Path(out))
    return summarize(path.name, resampled, track, table)
