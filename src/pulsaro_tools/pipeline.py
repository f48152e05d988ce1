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
    """How to read a recording when its file does not say (the console's options).

    Parameters
    ----------
    fmt : str or None
        Format name (``csv``, ``e4``, ``pickle``, ``npz``); None: from the name.
    acc_units : str or None
        Accelerometer units (``m/s2``, ``g``, ``counts64``, ``mg``); None: what
        the format implies.
    fs : float or None
        Sampling rate in Hz of a CSV file without a time column.
    columns : mapping or None
        Text files: the column of each role (``time``, ``ppg``, ``acc``,
        ``ref``), a name or, for ``ppg`` and ``acc``, a sequence of names;
        None: recognised by the common names.
    time_unit : str or None
        Unit of a text file's time column (``s``, ``ms``, ``us``, ``ns``,
        ``iso``); None: read from the name or the step (``auto``).

    Examples
    --------
    >>> ReadOptions(acc_units="g")
    ReadOptions(fmt=None, acc_units='g', fs=None, columns=None, time_unit=None)
    """

    fmt: Optional[str] = None
    acc_units: Optional[str] = None
    fs: Optional[float] = None
    columns: Optional[Mapping[str, Union[str, Sequence[str]]]] = None   # role -> name(s), text files
    time_unit: Optional[str] = None                                     # auto, s, ms, us, ns, iso


@dataclass(frozen=True)
class Summary:
    """What a run of one recording comes to; small enough to send back from a worker.

    Parameters
    ----------
    name : str
        The recording's file name.
    seconds : float
        Complete one-second batches analysed.
    worn_share : float
        Share of those seconds the analyzer read as worn, in [0, 1].
    estimate_share : dict of str to float
        Per method, the share of seconds with an estimate.
    accuracy : list of Accuracy
        Per method, the scores against the reference; empty without one.
    table : str or None
        Where the per-second table was written.
    warnings : list of str
        Doubts about the input, one line each.

    Examples
    --------
    :func:`process_file` returns one:

    >>> Summary(name="rest.csv", seconds=60.0, worn_share=1.0, estimate_share={"exact": 0.9})
    ... # doctest: +NORMALIZE_WHITESPACE
    Summary(name='rest.csv', seconds=60.0, worn_share=1.0, estimate_share={'exact': 0.9},
            accuracy=[], table=None, warnings=[])
    """

    name: str
    seconds: float                       # complete one-second batches analysed
    worn_share: float                    # share of seconds the analyzer read as worn
    estimate_share: Dict[str, float]     # per method: share of seconds with an estimate
    accuracy: List[Accuracy] = field(default_factory=list)
    table: Optional[str] = None          # where the per-second table went
    warnings: List[str] = field(default_factory=list)


def load(path: PathLike, options: ReadOptions = ReadOptions()) -> Resampled:
    """Read a recording in any known format and put it on the analyzer's 50 Hz clock.

    Parameters
    ----------
    path : str or pathlib.Path
        A CSV or ``.npz`` file, a DaLiA/WESAD pickle, or a wristband export
        (folder or zip).
    options : ReadOptions, optional
        Format, accelerometer units and CSV rate, where the file does not say.

    Returns
    -------
    Resampled
        PPG and accelerometer (m/s²) sample for sample at 50 Hz.

    Raises
    ------
    RecordingError
        When the file cannot be read as a recording, naming it and the problem.

    Examples
    --------
    >>> import tempfile
    >>> from pathlib import Path
    >>> from pulsaro_tools import synthetic
    >>> path = Path(tempfile.mkdtemp()) / "rest.csv"
    >>> synthetic.write_csv(str(path), *synthetic.make_recording(seed=1, duration=20.0))
    >>> recording = load(path)
    >>> recording.ppg.shape, recording.acc.shape, recording.duration
    ((1000,), (1000, 3), 20.0)
    >>> load(path.with_name("missing.csv"))  # doctest: +ELLIPSIS
    Traceback (most recent call last):
    ...
    pulsaro_tools.errors.RecordingError: .../missing.csv: no such file or folder
    """
    from .readers import read_recording
    from .resample import to_analyzer_clock

    recording = read_recording(str(path), fmt=options.fmt, acc_units=options.acc_units, fs=options.fs,
                               columns=options.columns, time_unit=options.time_unit)
    return to_analyzer_clock(recording)


def summarize(name: str, resampled: Resampled, track: Track, table: Optional[Path] = None) -> Summary:
    """Sum up a run: its length, shares worn and with an estimate, its accuracy.

    Parameters
    ----------
    name : str
        The recording's name, as reported.
    resampled : Resampled
        The recording the track was made from (its reference and warnings).
    track : Track
        The run's per-second track.
    table : pathlib.Path, optional
        Where the table was written, if it was.

    Returns
    -------
    Summary

    Examples
    --------
    >>> import tempfile
    >>> from pathlib import Path
    >>> from pulsaro_tools import synthetic
    >>> from pulsaro_tools.runner import analyze
    >>> path = Path(tempfile.mkdtemp()) / "rest.csv"
    >>> synthetic.write_csv(str(path), *synthetic.make_recording(seed=2, duration=30.0))
    >>> recording = load(path)
    >>> summary = summarize("rest.csv", recording, analyze(recording, "exact", show_progress=False))
    >>> summary.seconds, summary.worn_share, summary.accuracy[0].windows
    (30.0, 1.0, 29)
    """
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
    """Read, run and score one recording, and write its per-second table.

    What ``pulsaro run`` and every task of ``pulsaro batch`` do.

    Parameters
    ----------
    path : str or pathlib.Path
        The recording, in any known format.
    out : str or pathlib.Path, optional
        The table (default: ``<stem>.hr.csv`` beside the recording).
    method : {"exact", "tracker", "both"}
        The estimator(s) to run.
    options : ReadOptions, optional
        How to read the file where it does not say.
    show_progress : bool, optional
        Show a progress bar; None: when standard error is a terminal.
    offline : bool, default False
        The tracker's track smoothed over the whole recording instead of the
        causal one.

    Returns
    -------
    Summary

    Raises
    ------
    RecordingError
        When the recording cannot be read or run, naming it and the problem.
    OSError
        When the table cannot be written.

    Examples
    --------
    >>> import tempfile
    >>> from pathlib import Path
    >>> from pulsaro_tools import synthetic
    >>> path = Path(tempfile.mkdtemp()) / "example.csv"
    >>> synthetic.write_csv(str(path), *synthetic.example_recording())
    >>> summary = process_file(path, method="exact", show_progress=False)
    >>> summary.seconds, round(summary.worn_share, 2), Path(summary.table).name
    (300.0, 0.94, 'example.hr.csv')
    >>> [(a.method, a.windows, a.without_estimate, round(a.mae, 2)) for a in summary.accuracy]
    [('exact', 299, 27, 5.63)]
    """
    path = Path(path)
    resampled = load(path, options)
    track = analyze(resampled, method, show_progress=show_progress, offline=offline)
    table = write_table(track, default_table_path(path) if out is None else Path(out))
    return summarize(path.name, resampled, track, table)
