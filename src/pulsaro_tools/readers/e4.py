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
member is an error naming it).
"""

import io
import os
import stat
from typing import Dict, List, Optional, Tuple

import numpy as np

from ..checks import check_rate
from ..errors import RecordingError
from ..recording import Recording, Reference
from ..units import resolve_units
from . import archive as zips

FILES = ("BVP.csv", "ACC.csv", "HR.csv")
HR_WINDOW = 10.0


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
    texts = _load_texts(source)
    for needed in ("BVP.csv", "ACC.csv"):
        if needed not in texts:
            raise RecordingError(source, "no %s in the export" % needed)
    bvp_start, bvp_rate, bvp = _sensor_file(source, "BVP.csv", texts["BVP.csv"], 1)
    acc_start, acc_rate, acc = _sensor_file(source, "ACC.csv", texts["ACC.csv"], 3)
    origin = min(bvp_start, acc_start)
    reference = None
    if "HR.csv" in texts:
        hr_start, hr_rate, hr = _sensor_file(source, "HR.csv", texts["HR.csv"], 1)
        times = hr_start - origin + np.arange(len(hr)) / hr_rate
        reference = Reference(times=times, bpm=hr[:, 0], window=HR_WINDOW, step=1.0 / hr_rate)
    units, _note = resolve_units(acc, acc_units, "counts64", source)
    return Recording(source=source, ppg=bvp[:, 0], acc=acc, acc_units=units,
                     fs_ppg=bvp_rate, fs_acc=acc_rate,
                     ppg_start=bvp_start - origin, acc_start=acc_start - origin,
                     reference=reference)


def _load_texts(source: str) -> Dict[str, str]:
    """The export's sensor files by name, from a folder or a zip."""
    found: Dict[str, Tuple[int, str]] = {}   # name -> (depth, member or path)
    if os.path.isdir(source):
        for root, _dirs, files in os.walk(source):
            for name in files:
                depth = os.path.relpath(os.path.join(root, name), source).count(os.sep)
                if name in FILES and (name not in found or depth < found[name][0]):
                    found[name] = (depth, os.path.join(root, name))
        return {name: _read_text(source, name, _file_bytes(source, where))
                for name, (_depth, where) in found.items()}
    archive = zips.open_zip(source)
    with archive:
        infos = dict(zips.members_by_name(archive))
        for member in infos:
            name = member.rsplit("/", 1)[-1]
            depth = member.count("/")
            if name in FILES and (name not in found or depth < found[name][0]):
                found[name] = (depth, member)
        chosen = [infos[member] for _depth, member in found.values()]
        zips.check_claims(source, archive, chosen)
        return {name: _read_text(source, name, zips.read_member(source, archive, infos[member]))
                for name, (_depth, member) in found.items()}


def _file_bytes(source: str, where: str) -> bytes:
    """A sensor file of an export folder; only regular files are opened."""
    try:
        if not stat.S_ISREG(os.stat(where).st_mode):
            raise RecordingError(source, "%s is not a regular file" % os.path.basename(where))
        with open(where, "rb") as f:
            return f.read()
    except OSError as exc:
        raise RecordingError(source, "cannot read %s (%s)" % (os.path.basename(where), exc.strerror or exc)) from None


def _read_text(source: str, name: str, data: bytes) -> str:
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError:
        raise RecordingError(source, "%s is not a text file" % name) from None


def _sensor_file(source: str, name: str, text: str, width: int) -> Tuple[float, float, np.ndarray]:
    """Start time, rate and the (n, width) samples of one sensor file."""
    lines = text.splitlines()
    if len(lines) < 2:
        raise RecordingError(source, "%s: needs a start-time row and a rate row" % name)
    start = _header_value(source, name, lines[0], 1, "start time")
    rate = check_rate(source, name, _header_value(source, name, lines[1], 2, "sampling rate"))
    if len(lines) < 3:
        raise RecordingError(source, "%s has no samples" % name)
    try:
        values = np.loadtxt(io.StringIO(text), delimiter=",", skiprows=2, dtype=np.float64,
                            ndmin=2, comments=None)
    except (ValueError, IndexError):     # NumPy before 1.23 raises IndexError for a short row
        _find_bad_row(source, name, lines, width)
        raise RecordingError(source, "%s: cannot read the samples" % name) from None
    if values.shape[1] != width:
        raise RecordingError(source, "%s has %d columns, expected %d" % (name, values.shape[1], width))
    return start, rate, values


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


def _find_bad_row(source: str, name: str, lines: List[str], width: int) -> None:
    for row, line in enumerate(lines[2:], start=3):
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
