"""The per-second table of a track, as CSV.

Columns, one row per one-second batch (``time`` is the end of the batch):

========================  =====================================================
``time``                  seconds from the start of the recording
``hr``                    the exact analyzer's heart rate, bpm; empty = no estimate
``hr_raw``                the analyzer's ``result_hr`` as reported (0 while it
                          calibrates or the sensor is off the wrist)
``tracker_hr``            the tracker's heart rate, bpm; empty = no estimate
``tracker_confidence``    the tracker's confidence in [0, 1]
``worn``, ``moving``      the analyzer's flags, 1 or 0
``noise``                 accelerometer noise level the analyzer measured, m/s^2;
                          empty off the wrist
``reference``             the reference rate in force at that second, bpm
========================  =====================================================

The ``hr`` pair appears when the exact method ran, the ``tracker`` pair when the
tracker ran, ``reference`` when the recording has one.  Numbers are written in
the shortest form that reads back to the same double.
"""

import dataclasses
from pathlib import Path
from typing import Iterator, List, Optional, Tuple, Union

import numpy as np

from .atomic import atomic_path
from .runner import Track

PathLike = Union[str, Path]
TABLE_SUFFIX = ".hr.csv"
TABLE_ROWS = 100_000    # seconds formatted at a time: the table is written in pieces


def default_table_path(recording_path: PathLike) -> Path:
    """Where ``pulsaro run`` writes a recording's table by default.

    Parameters
    ----------
    recording_path : str or os.PathLike
        The recording: a file, or a folder (a wristband export).

    Returns
    -------
    pathlib.Path
        ``<stem>.hr.csv`` beside a file, ``<name>.hr.csv`` beside a folder
        (a folder named ``.`` or ``..`` by its full path).

    Examples
    --------
    >>> default_table_path("data/walk.csv").as_posix()
    'data/walk.hr.csv'
    >>> default_table_path("exports/A01").as_posix()
    'exports/A01.hr.csv'
    """
    path = Path(recording_path)
    if path.name in ("", "..", "."):   # "." or "..": the folder itself has the name
        path = path.resolve()
    return path.with_name(path.stem + TABLE_SUFFIX) if path.suffix else path.with_name(path.name + TABLE_SUFFIX)


def _numbers(values: np.ndarray) -> List[str]:
    return ["" if v != v else repr(v) for v in values.tolist()]   # v != v: NaN


def _flags(values: np.ndarray) -> List[str]:
    return ["1" if v else "0" for v in values.tolist()]


def table_columns(track: Track) -> List[Tuple[str, List[str]]]:
    """The table's columns for a track, in order (see the module notes).

    Parameters
    ----------
    track : Track
        A run's per-second track.

    Returns
    -------
    list of (str, list of str)
        Each column's name and its cells, one per second; an empty cell is a
        missing value.

    Examples
    --------
    >>> import numpy as np
    >>> from pulsaro_tools.runner import Track
    >>> track = Track(source="run.csv", methods=("tracker",), time=np.array([1.0]),
    ...               analyzer_hr=np.array([0.0]), worn=np.array([False]), moving=np.array([False]),
    ...               noise=np.array([np.nan]), tracker_hr=np.array([np.nan]),
    ...               tracker_confidence=np.array([0.0]))
    >>> table_columns(track)
    [('time', ['1']), ('tracker_hr', ['']), ('tracker_confidence', ['0.0']), ('worn', ['0']), ('moving', ['0']), ('noise', [''])]
    """
    columns = [("time", ["%.10g" % t for t in track.time.tolist()])]
    if "exact" in track.methods:
        columns += [("hr", _numbers(track.exact_hr)), ("hr_raw", _numbers(track.analyzer_hr))]
    if "tracker" in track.methods:
        assert track.tracker_hr is not None and track.tracker_confidence is not None
        columns += [("tracker_hr", _numbers(track.tracker_hr)),
                    ("tracker_confidence", _numbers(track.tracker_confidence))]
    columns += [("worn", _flags(track.worn)), ("moving", _flags(track.moving)),
                ("noise", _numbers(track.noise))]
    if track.reference is not None:
        columns.append(("reference", _numbers(track.reference)))
    return columns


def format_table(track: Track) -> str:
    """The per-second table of ``track`` as CSV text, header first.

    Parameters
    ----------
    track : Track
        A run's per-second track.

    Returns
    -------
    str
        The CSV text, one line per second after the header, each ending in a
        line break.

    Examples
    --------
    >>> import numpy as np
    >>> from pulsaro_tools.runner import Track
    >>> track = Track(source="walk.csv", methods=("exact",), time=np.array([1.0, 2.0]),
    ...               analyzer_hr=np.array([0.0, 72.5]), worn=np.array([True, True]),
    ...               moving=np.array([False, True]), noise=np.array([0.25, 6.5]))
    >>> print(format_table(track), end="")
    time,hr,hr_raw,worn,moving,noise
    1,,0.0,1,0,0.25
    2,72.5,72.5,1,1,6.5
    """
    return "".join(_table_text(track))


def _table_text(track: Track, rows: int = TABLE_ROWS) -> Iterator[str]:
    """The table's text in pieces: the header, then ``rows`` seconds at a time."""
    names = [name for name, _ in table_columns(_seconds(track, 0, 0))]
    yield ",".join(names) + "\n"
    for lo in range(0, len(track), rows):
        columns = table_columns(_seconds(track, lo, lo + rows))
        yield "".join(",".join(cells) + "\n" for cells in zip(*(cells for _, cells in columns)))


def _seconds(track: Track, lo: int, hi: int) -> Track:
    """Seconds ``lo:hi`` of ``track``."""
    def part(values: Optional[np.ndarray]) -> Optional[np.ndarray]:
        return None if values is None else values[lo:hi]

    return dataclasses.replace(track, time=track.time[lo:hi], analyzer_hr=track.analyzer_hr[lo:hi],
                               worn=track.worn[lo:hi], moving=track.moving[lo:hi], noise=track.noise[lo:hi],
                               tracker_hr=part(track.tracker_hr),
                               tracker_confidence=part(track.tracker_confidence),
                               reference=part(track.reference))


def write_table(track: Track, path: PathLike) -> Path:
    """Write the per-second table of ``track`` to ``path``, whole or not at all.

    The rows are formatted and written :data:`TABLE_ROWS` at a time, so a
    month's table is never one string in memory; the text is
    :func:`format_table`'s.

    Parameters
    ----------
    track : Track
        A run's per-second track.
    path : str or os.PathLike
        The CSV file to (over)write.

    Returns
    -------
    pathlib.Path
        ``path``.

    Raises
    ------
    OSError
        When the file cannot be written; it is then unchanged.

    Examples
    --------
    >>> import tempfile
    >>> import numpy as np
    >>> from pathlib import Path
    >>> from pulsaro_tools.runner import Track
    >>> track = Track(source="walk.csv", methods=("exact",), time=np.array([1.0]),
    ...               analyzer_hr=np.array([61.5]), worn=np.array([True]),
    ...               moving=np.array([False]), noise=np.array([0.5]))
    >>> path = write_table(track, Path(tempfile.mkdtemp()) / "walk.hr.csv")
    >>> path.read_text().splitlines()
    ['time,hr,hr_raw,worn,moving,noise', '1,61.5,61.5,1,0,0.5']
    """
    path = Path(path)
    with atomic_path(path) as tmp:
        with open(tmp, "w", encoding="utf-8", newline="") as f:
            for text in _table_text(track):
                f.write(text)
    return path
