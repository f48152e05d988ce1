"""Wristband exports: a folder, or the zip it was downloaded as.

Each sensor file starts with two header rows, the start time (unix seconds,
one cell per column) and the sampling rate, followed by one row per sample:
``BVP.csv`` (the PPG, 64 Hz), ``ACC.csv`` (three axes, 32 Hz, in 1/64 g) and,
when present, ``HR.csv``.  The device's HR.csv holds one heart rate per
second, each averaged over the preceding 10 s of the PPG, the first 10 s
after the recording start; it becomes the reference (window 10 s, compared at
each value's own moment).  The recording's clock starts at the earlier of the
BVP and ACC starts, each channel placed at its own start.

The files may sit at the top of the zip or in one folder inside it; a zip's
members are read under the bound of :mod:`.archive` (a damaged or oversized
member is an error naming it).  Each file is read and parsed a block at a
time, so what a long recording costs is its samples as numbers, not its
text.
"""

import contextlib
import functools
import io
import os
import stat
from typing import IO, Callable, ContextManager, Dict, Iterator, List, Optional, Tuple

import numpy as np

from ..checks import check_rate
from ..errors import RecordingError
from ..recording import BadReference, Recording, Reference
from ..units import resolve_units
from . import archive as zips

FILES = ("BVP.csv", "ACC.csv", "HR.csv")
HR_WINDOW = 10.0
BLOCK = 1 << 18           # characters of a sensor file parsed at a time
MAX_LINE = 4096           # characters in one row; a sample row has a few dozen


def read_e4(path: str, *, acc_units: Optional[str] = None) -> Recording:
    """Read an export folder or zip (see the module notes).

    Parameters
    ----------
    path : str
        The folder or zip.
    acc_units : str, optional
        The accelerometer's units; None or ``"auto"``: the device's 1/64 g
        counts (``counts64``).

    Returns
    -------
    Recording
        One PPG channel (BVP, shape (n,)) and the accelerometer, each at its
        own rate (Hz) and start; the device's HR as the reference.

    Raises
    ------
    RecordingError
        For a missing, damaged or malformed sensor file.

    Examples
    --------
    A two-second export: BVP at 64 Hz, ACC at 32 Hz in 1/64 g, no HR.csv:

    >>> import os, tempfile
    >>> folder = tempfile.mkdtemp()
    >>> with open(os.path.join(folder, "BVP.csv"), "w") as f:
    ...     _ = f.write("1600000000.0\\n64.0\\n" + "1.5\\n" * 128)
    >>> with open(os.path.join(folder, "ACC.csv"), "w") as f:
    ...     _ = f.write("1600000000.0,1600000000.0,1600000000.0\\n32,32,32\\n" + "0,0,64\\n" * 64)
    >>> recording = read_e4(folder)
    >>> recording.ppg.shape, recording.fs_ppg, recording.acc.shape, recording.fs_acc, recording.acc_units
    ((128,), 64.0, (64, 3), 32.0, 'counts64')
    >>> recording.reference is None
    True
    >>> os.remove(os.path.join(folder, "ACC.csv"))
    >>> read_e4(folder)  # doctest: +ELLIPSIS
    Traceback (most recent call last):
        ...
    pulsaro_tools.errors.RecordingError: /...: no ACC.csv in the export
    """
    source = str(path)
    with _export(source) as files:
        for needed in ("BVP.csv", "ACC.csv"):
            if needed not in files:
                raise RecordingError(source, "no %s in the export" % needed)
        bvp_start, bvp_rate, bvp = _sensor_file(source, "BVP.csv", files["BVP.csv"], 1)
        acc_start, acc_rate, acc = _sensor_file(source, "ACC.csv", files["ACC.csv"], 3)
        hr_file = _sensor_file(source, "HR.csv", files["HR.csv"], 1) if "HR.csv" in files else None
    origin = min(bvp_start, acc_start)
    reference = None
    if hr_file is not None:
        hr_start, hr_rate, hr = hr_file
        times = hr_start - origin + np.arange(len(hr)) / hr_rate
        try:
            reference = Reference(times=times, bpm=hr[:, 0], window=HR_WINDOW, step=1.0 / hr_rate)
        except BadReference as exc:
            raise RecordingError(source, "HR.csv gives a reference whose %s %s" % (exc.field, exc.problem)) from None
    units, _note = resolve_units(acc, acc_units, "counts64", source)
    return Recording(source=source, ppg=bvp[:, 0], acc=acc, acc_units=units,
                     fs_ppg=bvp_rate, fs_acc=acc_rate,
                     ppg_start=bvp_start - origin, acc_start=acc_start - origin,
                     reference=reference)


Opener = Callable[[], ContextManager[IO[bytes]]]


@contextlib.contextmanager
def _export(source: str) -> Iterator[Dict[str, Opener]]:
    """The export's sensor files by name, each as a way to open it, from a
    folder or a zip (kept open meanwhile, its members' claims bounded)."""
    found: Dict[str, Tuple[int, str]] = {}   # name -> (depth, member or path)
    if os.path.isdir(source):
        for root, _dirs, files in os.walk(source):
            for name in files:
                depth = os.path.relpath(os.path.join(root, name), source).count(os.sep)
                if name in FILES and (name not in found or depth < found[name][0]):
                    found[name] = (depth, os.path.join(root, name))
        yield {name: functools.partial(_file_stream, source, where) for name, (_depth, where) in found.items()}
        return
    archive = zips.open_zip(source)
    with archive:
        infos = dict(zips.members_by_name(archive))
        for member in infos:
            name = member.rsplit("/", 1)[-1]
            depth = member.count("/")
            if name in FILES and (name not in found or depth < found[name][0]):
                found[name] = (depth, member)
        zips.check_claims(source, archive, [infos[member] for _depth, member in found.values()])
        yield {name: functools.partial(zips.member, source, archive, infos[member])
               for name, (_depth, member) in found.items()}


@contextlib.contextmanager
def _file_stream(source: str, where: str) -> Iterator[IO[bytes]]:
    """A sensor file of an export folder; only regular files are opened."""
    try:
        if not stat.S_ISREG(os.stat(where).st_mode):
            raise RecordingError(source, "%s is not a regular file" % os.path.basename(where))
        with open(where, "rb") as f:
            yield f
    except OSError as exc:
        raise RecordingError(source, "cannot read %s (%s)" % (os.path.basename(where), exc.strerror or exc)) from None


def _blocks(source: str, name: str, raw: IO[bytes]) -> Iterator[Tuple[int, List[str]]]:
    """The file's lines, newlines taken off, a block of about :data:`BLOCK`
    characters at a time, each block with the row number of its first line."""
    text = io.TextIOWrapper(raw, encoding="utf-8-sig", newline=None)   # \r\n and \r read as \n
    pending = ""
    row = 1
    while True:
        try:
            chunk = text.read(BLOCK)
        except UnicodeDecodeError:
            raise RecordingError(source, "%s is not a text file" % name) from None
        if not chunk:
            break
        lines = (pending + chunk).split("\n")
        pending = lines.pop()
        if max(map(len, lines), default=0) > MAX_LINE or len(pending) > MAX_LINE:
            long = next(k for k, line in enumerate(lines + [pending]) if len(line) > MAX_LINE)
            raise RecordingError(source, "%s row %d is longer than %d characters" % (name, row + long, MAX_LINE))
        yield row, lines
        row += len(lines)
    if pending:
        yield row, [pending]


def _sensor_file(source: str, name: str, opener: Opener, width: int) -> Tuple[float, float, np.ndarray]:
    """Start time, rate and the (n, width) samples of one sensor file, read
    a block at a time: what is held is the samples, not the text."""
    header: List[str] = []
    parts: List[np.ndarray] = []
    with opener() as raw:
        for row, lines in _blocks(source, name, raw):
            if len(header) < 2:
                taken = lines[:2 - len(header)]
                header += taken
                lines = lines[len(taken):]
                row += len(taken)
                if len(header) == 2:
                    start = _header_value(source, name, header[0], 1, "start time")
                    rate = check_rate(source, name, _header_value(source, name, header[1], 2, "sampling rate"))
            if lines:
                parts.append(_samples(source, name, lines, row, width))
    if len(header) < 2:
        raise RecordingError(source, "%s: needs a start-time row and a rate row" % name)
    values = np.concatenate(parts) if parts else np.empty((0, width))
    if len(values) == 0:
        raise RecordingError(source, "%s has no samples" % name)
    return start, rate, values


def _samples(source: str, name: str, lines: List[str], first_row: int, width: int) -> np.ndarray:
    """The (n, width) values of sample rows (blank ones left out)."""
    try:
        values = np.loadtxt([line for line in lines if line], delimiter=",", dtype=np.float64, ndmin=2,
                            comments=None) if any(lines) else np.empty((0, width))
    except (ValueError, IndexError):     # NumPy before 1.23 raises IndexError for a short row
        _find_bad_row(source, name, lines, first_row, width)
        raise RecordingError(source, "%s: cannot read the samples" % name) from None
    if values.shape[1] != width:
        raise RecordingError(source, "%s has %d columns, expected %d" % (name, values.shape[1], width))
    return values


def _header_value(source: str, name: str, line: str, row: int, what: str) -> float:
    cells = [cell.strip() for cell in line.split(",") if cell.strip()]
    try:
        values = [float(cell) for cell in cells]
    except ValueError:
        values = []
    if not values:
        raise RecordingError(source, "%s row %d: expected the %s, found %r" % (name, row, what, line.strip()))
    if not np.isfinite(values[0]):
        raise RecordingError(source, "%s row %d: the %s %r is not a finite number" % (name, row, what, cells[0]))
    return values[0]


def _find_bad_row(source: str, name: str, lines: List[str], first_row: int, width: int) -> None:
    for row, line in enumerate(lines, start=first_row):
        if not line.strip():
            continue
        cells = [cell.strip() for cell in line.split(",")]
        if len(cells) != width:
            raise RecordingError(source, "%s row %d has %d cells, expected %d" % (name, row, len(cells), width))
        for cell in cells:
            try:
                float(cell)
            except ValueError:
                raise RecordingError(source, "%s row %d: %r is not a number" % (name, row, cell)) from None
