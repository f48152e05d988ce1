"""One reader per recording format, all returning a :class:`Recording`.

:func:`read_recording` picks the reader from the path: a folder or a ``.zip``
is a wristband export, ``.pkl`` or ``.pickle`` a subject pickle, ``.npz`` a
NumPy archive, ``.csv``, ``.tsv``, ``.txt`` or a name without a suffix a
delimited text file (its layout is read from its content); a file with
another suffix is told by its first bytes; ``fmt`` overrides the guess.
Only folders and regular files are opened: a FIFO, a device or a socket
named as a recording is refused before it is read.
"""

import os
import stat
import zipfile
from typing import Optional

from ..errors import RecordingError
from ..recording import Recording
from .csv_file import ColumnNames, read_csv
from .dalia import read_dalia_pickle
from .e4 import read_e4
from .npz import read_npz

FORMATS = ("csv", "e4", "pickle", "npz")
_FORMAT_NAMES = {"csv": "csv", "txt": "csv", "tsv": "csv", "text": "csv", "e4": "e4", "zip": "e4",
                 "folder": "e4", "pickle": "pickle", "pkl": "pickle", "dalia": "pickle", "wesad": "pickle",
                 "npz": "npz"}
_SUFFIXES = {".csv": "csv", ".tsv": "csv", ".txt": "csv", ".zip": "e4", ".pkl": "pickle",
             ".pickle": "pickle", ".npz": "npz", "": "csv"}
SUFFIXES = tuple(s for s in _SUFFIXES if s)

__all__ = ["FORMATS", "SUFFIXES", "read_recording", "read_csv", "read_e4", "read_dalia_pickle", "read_npz",
           "format_of"]


def format_of(path: str, fmt: Optional[str] = None) -> str:
    """The format name for ``path`` (one of :data:`FORMATS`).

    Parameters
    ----------
    path : str
        The recording; it need not exist unless its suffix is unknown.
    fmt : str, optional
        A format the user gave (``csv``, ``tsv``, ``txt``, ``e4``, ``zip``,
        ``pkl``, ``npz``, ...; any case).

    Returns
    -------
    str
        ``fmt``'s format, else the suffix's (none: ``csv``), else the one the
        file's first bytes show (a zip of ``.npy`` members, another zip, a
        pickle, text).

    Raises
    ------
    RecordingError
        For an unknown ``fmt``, or a file whose format neither its name nor
        its first bytes tell.

    Examples
    --------
    >>> format_of("walk.TSV"), format_of("walk"), format_of("walk.csv", "pkl")
    ('csv', 'csv', 'pickle')
    """
    source = str(path)
    if fmt is not None:
        name = _FORMAT_NAMES.get(str(fmt).strip().lower())
        if name is None:
            raise RecordingError(source, "unknown format %r (known: %s)" % (fmt, ", ".join(FORMATS)))
        return name
    if os.path.isdir(source):
        return "e4"
    suffix = os.path.splitext(source)[1].lower()
    if suffix in _SUFFIXES:
        return _SUFFIXES[suffix]
    by_content = _format_by_content(source)
    if by_content is None:
        raise RecordingError(source, "cannot tell the format from the name; give it (%s)" % ", ".join(FORMATS),
                             option="--format F")
    return by_content


def _format_by_content(source: str) -> Optional[str]:
    """The format the first bytes of a regular file show, if any."""
    try:
        if not stat.S_ISREG(os.stat(source).st_mode):
            return None
        with open(source, "rb") as f:
            head = f.read(4096)
    except OSError:
        return None
    if head.startswith(b"PK\x03\x04"):
        try:
            with zipfile.ZipFile(source) as archive:
                names = archive.namelist()
        except (OSError, zipfile.BadZipFile, ValueError, NotImplementedError):
            return None
        return "npz" if any(n.endswith(".npy") for n in names) else "e4"
    if head.startswith(b"\x93NUMPY"):
        return "npz"
    if head[:1] == b"\x80" and head[-1:] == b"." or head[:2] in (b"\x80\x02", b"\x80\x03", b"\x80\x04",
                                                                 b"\x80\x05"):
        return "pickle"
    if not head.strip() or b"\x00" in head:
        return None
    try:
        text = head.decode("utf-8-sig", errors="strict" if len(head) < 4096 else "ignore")
    except UnicodeDecodeError:
        return None
    if any(d in text for d in (",", ";", "\t")) or len(text.split()) > 1:
        return "csv"
    return None


def _check_kind(source: str) -> None:
    """Refuse what is neither a folder nor a regular file, before opening it
    (opening a FIFO waits for a writer; a device never ends)."""
    try:
        mode = os.stat(source).st_mode
    except FileNotFoundError:
        raise RecordingError(source, "no such file or folder") from None
    except OSError as exc:
        raise RecordingError(source, "cannot open (%s)" % (exc.strerror or exc,)) from None
    if stat.S_ISDIR(mode) or stat.S_ISREG(mode):
        return
    kind = ("a FIFO" if stat.S_ISFIFO(mode) else "a socket" if stat.S_ISSOCK(mode)
            else "a device" if stat.S_ISCHR(mode) or stat.S_ISBLK(mode) else "not a file")
    raise RecordingError(source, "%s, not a regular file; only files and folders are read" % kind)


def read_recording(path: str, *, fmt: Optional[str] = None, acc_units: Optional[str] = None,
                   fs: Optional[float] = None, columns: Optional[ColumnNames] = None,
                   time_unit: Optional[str] = None) -> Recording:
    """Read a recording of any known format.

    Parameters
    ----------
    path : str
        A file or an export folder.
    fmt : str, optional
        The format, when the name does not tell it (see :func:`format_of`).
    acc_units : str, optional
        The accelerometer's units (``m/s2``, ``g``, ``mg``, ``counts64``) or
        ``auto`` (the default): the units the file states, else the ones
        its resting level points to.
    fs : float, optional
        Sampling rate in Hz of a text file without a time column.
    columns : mapping, optional
        Role -> column name for text files (see :func:`read_csv`).
    time_unit : str, optional
        The time column's unit for text files: ``auto`` (the default),
        ``s``, ``ms``, ``us``, ``ns`` or ``iso``.

    Returns
    -------
    Recording
        The channels as the file holds them (see :mod:`pulsaro_tools.recording`).

    Raises
    ------
    RecordingError
        For anything that keeps the file from being read as a recording,
        naming the file and the problem.

    Examples
    --------
    Two seconds of a 50 Hz text recording, the wrist at rest:

    >>> import os, tempfile
    >>> path = os.path.join(tempfile.mkdtemp(), "rest.csv")
    >>> with open(path, "w") as f:
    ...     _ = f.write("t,ppg,acc_x,acc_y,acc_z\\n")
    ...     for i in range(100):
    ...         _ = f.write("%.2f,%d,0,0,9.81\\n" % (i / 50, i % 7))
    >>> recording = read_recording(path)
    >>> recording.ppg.shape, recording.acc.shape, recording.acc_units
    ((100,), (100, 3), 'm/s2')
    >>> read_recording(path, acc_units="furlongs")  # doctest: +ELLIPSIS
    Traceback (most recent call last):
        ...
    pulsaro_tools.errors.RecordingError: /...rest.csv: unknown accelerometer units 'furlongs' (known: m/s2, g, counts64, mg)
    """
    source = str(path)
    _check_kind(source)
    name = format_of(source, fmt)
    if name == "csv":
        return read_csv(source, acc_units=acc_units, fs=fs, columns=columns,
                        time_unit=time_unit if time_unit is not None else "auto")
    if fs is not None or columns:
        raise RecordingError(source, "a sampling rate and column names apply to CSV files only")
    if time_unit not in (None, "auto"):
        raise RecordingError(source, "a time unit applies to CSV files only")
    if name == "e4":
        return read_e4(source, acc_units=acc_units)
    if name == "pickle":
        return read_dalia_pickle(source, acc_units=acc_units)
    return read_npz(source, acc_units=acc_units)
