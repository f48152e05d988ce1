"""One recording from file to results: read, resample, run, write, score.

The console command's ``run`` and ``evaluate`` and every task of ``batch`` go
through :func:`process`, so a recording processed on a Dask worker gives
exactly what it gives alone.  The notes about the input (units read from the
resting level, a gap) come back on the result; only the command prints them.
"""

import warnings
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Callable, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

from .accuracy import Accuracy, score_track
from .atomic import output_target
from .errors import RecordingWarning
from .plot import PpgSketch
from .polarity import apply_polarity, polarity_choice
from .recording import Recording, Resampled
from .resample import AnalyzerClock, Chunk, stream_analyzer_clock, to_analyzer_clock
from .runner import Track, analyze_stream
from .table import write_table

PathLike = Union[str, Path]


@dataclass(frozen=True)
class ReadOptions:
    """How to read a recording when its file does not say (the console's options).

    Parameters
    ----------
    fmt : str or None
        Format name (``csv``, ``e4``, ``pickle``, ``npz``); None: from the name.
    acc_units : str or None
        Accelerometer units (``m/s2``, ``g``, ``counts64``, ``mg``, counts per
        g as ``4096/g``); None: what the format implies.
    fs : float or None
        Sampling rate in Hz of a CSV file without a time column.
    columns : mapping or None
        Text files: the column of each role (``time``, ``ppg``, ``acc``,
        ``ref``), a name or, for ``ppg`` and ``acc``, a sequence of names;
        None: recognised by the common names.
    time_unit : str or None
        Unit of a text file's time column (``s``, ``ms``, ``us``, ``ns``,
        ``iso``); None: read from the name or the step (``auto``).
    polarity : str or None
        Which way the PPG moves at each beat: ``rising`` (a blood-volume
        pulse, used as it is), ``falling`` (light intensity, negated for the
        analyzer) or ``auto`` (read from the pulse's shape; see
        :mod:`pulsaro_tools.polarity`); None: ``auto``, saying nothing when
        it cannot tell.
    acc_file : str or None
        A text file holding the accelerometer, the recording's file then
        holding the PPG; each file keeps its own clock.
    ref_file : str or None
        A text file holding the reference heart rate on its own clock.

    Examples
    --------
    >>> ReadOptions(acc_units="g")  # doctest: +NORMALIZE_WHITESPACE
    ReadOptions(fmt=None, acc_units='g', fs=None, columns=None, time_unit=None, polarity=None,
                acc_file=None, ref_file=None)
    """

    fmt: Optional[str] = None
    acc_units: Optional[str] = None
    fs: Optional[float] = None
    columns: Optional[Mapping[str, Union[str, Sequence[str]]]] = None   # role -> name(s), text files
    time_unit: Optional[str] = None                                     # auto, s, ms, us, ns, iso
    polarity: Optional[str] = None                                      # auto, rising, falling
    acc_file: Optional[str] = None                                      # the accelerometer's own text file
    ref_file: Optional[str] = None                                      # the reference's own text file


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

    Examples
    --------
    :func:`process` gives one with its result:

    >>> Summary(name="rest.csv", seconds=60.0, worn_share=1.0, estimate_share={"exact": 0.9})
    ... # doctest: +NORMALIZE_WHITESPACE
    Summary(name='rest.csv', seconds=60.0, worn_share=1.0, estimate_share={'exact': 0.9},
            accuracy=[], table=None)
    """

    name: str
    seconds: float                       # complete one-second batches analysed
    worn_share: float                    # share of seconds the analyzer read as worn
    estimate_share: Dict[str, float]     # per method: share of seconds with an estimate
    accuracy: List[Accuracy] = field(default_factory=list)
    table: Optional[str] = None          # where the per-second table went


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
        PPG and accelerometer (m/s²) sample for sample at 50 Hz, the PPG
        rising at each beat (``options.polarity``).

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
    recording = _read(path, options)
    return apply_polarity(to_analyzer_clock(recording), recording, options.polarity)


def _read(path: PathLike, options: ReadOptions) -> Recording:
    from .readers import read_recording

    return read_recording(str(path), fmt=options.fmt, acc_units=options.acc_units, fs=options.fs,
                          columns=options.columns, time_unit=options.time_unit, acc_file=options.acc_file,
                          ref_file=options.ref_file)


def summarize(name: str, resampled: Union[Resampled, AnalyzerClock], track: Track,
              table: Optional[Path] = None) -> Summary:
    """Sum up a run: its length, shares worn and with an estimate, its accuracy.

    Parameters
    ----------
    name : str
        The recording's name, as reported.
    resampled : Resampled or AnalyzerClock
        The recording the track was made from, or its clock (its reference).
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
    )


@dataclass(frozen=True)
class Processed:
    """What :func:`process` gives for one recording.

    The run streams the recording through the analyzers, so no 50 Hz array
    of it is kept: ``recording`` is its clock (source, length, gaps,
    reference, notes) and ``ppg`` what a plot draws of its PPG (the samples
    only while they are few, see :class:`~pulsaro_tools.plot.PpgSketch`).

    Attributes
    ----------
    recording : AnalyzerClock
        The recording's analyzer clock (what was run), without the samples.
    track : Track
        The per-second heart-rate track.
    summary : Summary
        Its summary, the scores against the reference included.
    ppg : PpgSketch or None
        The PPG as the plot draws it.

    Examples
    --------
    >>> from pulsaro_tools.synthetic import make_recording
    >>> t, ppg, acc, _ = make_recording(2, 20.0)
    >>> import warnings
    >>> with warnings.catch_warnings(record=True) as caught:
    ...     warnings.simplefilter("always")
    ...     done = process(Recording("in_g.csv", ppg, acc / 9.80665, "m/s2", fs_ppg=50.0, fs_acc=50.0))
    >>> done.notes
    ('in_g.csv: accelerometer resting level 1 looks like g, not m/s2; set --acc-units g if so',)
    >>> [str(w.message) for w in caught] == list(done.notes)
    True
    """

    recording: AnalyzerClock
    track: Track
    summary: Summary
    ppg: Optional[PpgSketch] = None

    @property
    def notes(self) -> Tuple[str, ...]:
        """The reader's and the resampler's remarks on the input, one line each."""
        return self.recording.notes


def process(source: Union[PathLike, Recording], method: str = "exact", *,
            table: Union[PathLike, Callable[[str], PathLike], None] = None,
            options: ReadOptions = ReadOptions(), show_progress: Optional[bool] = None, offline: bool = False,
            before_run: Optional[Callable[[AnalyzerClock], None]] = None) -> Processed:
    """Read, resample, run and score one recording; write its table if asked.

    The recording goes through the resampler, the analyzers and the table in
    pieces (:func:`~pulsaro_tools.resample.stream_analyzer_clock`), so
    memory does not grow with its length beyond the per-second track.

    Parameters
    ----------
    source : str, Path or Recording
        A recording file or export folder (read by :func:`load` with
        ``options``), or a recording already read (of ``options``, only the
        polarity applies).
    method : str
        ``exact``, ``tracker`` or ``both``.
    table : str, Path or callable, optional
        Where to write the per-second table: a path, or a function of the
        recording's source that gives one (:func:`.table.default_table_path`:
        beside it), called before the run; None: write none.
    options : ReadOptions
        How to read ``source`` when its file does not say.
    show_progress : bool, optional
        Draw a progress bar on stderr; None: for long recordings on a terminal.
    offline : bool
        The tracker's track smoothed over the whole recording.
    before_run : callable, optional
        Called with the recording's clock before the run, which may take
        minutes: the console command prints the notes there, so they come
        before an error that follows, and refuses what it cannot report on.

    Returns
    -------
    Processed
        The recording's clock, the track, the summary, the PPG's sketch and
        (``notes``) the remarks on the input.  The same remarks were issued
        as :class:`~pulsaro_tools.errors.RecordingWarning` while resampling.

    Raises
    ------
    RecordingError
        For a recording that cannot be read or run, naming the file.
    OSError
        When the table cannot be written (nothing is left behind).

    Examples
    --------
    >>> from pulsaro_tools.synthetic import make_recording
    >>> t, ppg, acc, _ = make_recording(1, 60.0)
    >>> done = process(Recording("walk.csv", ppg, acc, "m/s2", fs_ppg=50.0, fs_acc=50.0))
    >>> done.summary.name, done.summary.seconds, len(done.track), done.notes
    ('walk.csv', 60.0, 60, ())
    """
    recording = source if isinstance(source, Recording) else _read(source, options)
    clock, chunks = stream_analyzer_clock(recording, _stacklevel=3)
    negate, note = polarity_choice(recording, options.polarity)
    if note is not None:
        warnings.warn(note, RecordingWarning, stacklevel=2)
        clock = replace(clock, notes=clock.notes + (note,))
    if before_run is not None:
        before_run(clock)
    if callable(table):
        table = table(clock.source)
    if table is not None:
        output_target(table)   # a folder, a missing folder: before the run, not after it
    sketch = PpgSketch()

    def sketched() -> Iterator[Chunk]:
        for ppg, acc in chunks:
            if negate:   # exact, and the same after resampling as before it
                ppg = 0.0 - ppg
            sketch.add(ppg)
            yield ppg, acc

    track = analyze_stream(clock, sketched(), method, show_progress=show_progress, offline=offline)
    written = None if table is None else write_table(track, Path(table))
    return Processed(clock, track, summarize(Path(clock.source).name, clock, track, written), sketch)
