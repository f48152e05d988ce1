"""One reader per recording format, all returning a :class:`Recording`.

:func:`read_recording` picks the reader from the path: a folder is a
device's export, told by its files' header lines (:mod:`.multi_file`: a
sensor logger's, a watch's, a board's parsed files, else the wristband's),
a ``.zip`` is a wristband export, ``.pkl`` or ``.pickle`` a subject pickle, ``.npz`` a
NumPy archive, ``.csv``, ``.tsv``, ``.txt`` or a name without a suffix a
delimited text file (its layout is read from its content); a file with
another suffix is told by its first bytes; ``fmt`` overrides the guess.
EDF and BDF, Parquet and Avro files are told by their first bytes whatever
their suffix, and a WFDB record by its header ``REC.hea`` (named as such or
as ``REC``); these need the ``formats`` extra's libraries.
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
from .multi_file import LOOKED_FOR, find_export, read_export_folder, read_stream_files
from .npz import read_npz
from .avro import is_avro, read_avro
from .edf import is_edf, read_edf
from .parquet import is_parquet, read_parquet
from .wfdb_record import read_wfdb, record_name

FORMATS = ("csv", "e4", "pickle", "npz", "edf", "wfdb", "parquet", "avro")
_FORMAT_NAMES = {"csv": "csv", "txt": "csv", "tsv": "csv", "text": "csv", "e4": "e4", "zip": "e4",
                 "folder": "e4", "pickle": "pickle", "pkl": "pickle", "dalia": "pickle", "wesad": "pickle",
                 "npz": "npz", "edf": "edf", "edf+": "edf", "bdf": "edf", "wfdb": "wfdb", "hea": "wfdb",
                 "parquet": "parquet", "pq": "parquet", "avro": "avro"}
_SUFFIXES = {".csv": "csv", ".tsv": "csv", ".txt": "csv", ".zip": "e4", ".pkl": "pickle",
             ".pickle": "pickle", ".npz": "npz", ".edf": "edf", ".bdf": "edf", ".hea": "wfdb",
             ".parquet": "parquet", ".pq": "parquet", ".avro": "avro", "": "csv"}
SUFFIXES = tuple(s for s in _SUFFIXES if s)
READS = ("text tables (.csv, .tsv, .txt), .npz archives, subject pickles, wristband exports (a folder or .zip), "
         "EDF/BDF, WFDB records (.hea), Parquet and Avro")

__all__ = ["FORMATS", "SUFFIXES", "read_recording", "read_csv", "read_e4", "read_dalia_pickle", "read_npz",
           "read_edf", "read_wfdb", "read_parquet", "read_avro", "format_of"]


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
        ``fmt``'s format; else ``wfdb`` for a record's header or name, the
        format an EDF, BDF, Parquet or Avro file's first bytes show; else the
        suffix's (none: ``csv``), else the one the file's first bytes show (a
        zip of ``.npy`` members, another zip, a pickle, text).

    Raises
    ------
    RecordingError
        For an unknown ``fmt``, or a file whose format neither its name nor
        its first bytes tell (naming the formats read).

    Examples
    --------
    >>> format_of("walk.TSV"), format_of("walk"), format_of("walk.csv", "pkl"), format_of("s3.hea")
    ('csv', 'csv', 'pickle', 'wfdb')
    """
    source = str(path)
    if fmt is not None:
        name = _FORMAT_NAMES.get(str(fmt).strip().lower())
        if name is None:
            raise RecordingError(source, "unknown format %r (known: %s)" % (fmt, ", ".join(FORMATS)))
        return name
    if os.path.isdir(source):
        return "e4"
    if record_name(source) is not None:
        return "wfdb"
    by_magic = _format_by_magic(source)
    if by_magic is not None:
        return by_magic
    suffix = os.path.splitext(source)[1].lower()
    if suffix in _SUFFIXES:
        return _SUFFIXES[suffix]
    by_content = _format_by_content(source)
    if by_content is None:
        raise RecordingError(source, "not a format read here (it reads %s)" % READS)
    return by_content


def _head(source: str, size: int) -> Optional[bytes]:
    """The first ``size`` bytes of a regular file; None for anything else."""
    try:
        if not stat.S_ISREG(os.stat(source).st_mode):
            return None
        with open(source, "rb") as f:
            return f.read(size)
    except OSError:
        return None


def _format_by_magic(source: str) -> Optional[str]:
    """The container format a regular file's first bytes name, if any."""
    head = _head(source, 256)
    if head is None:
        return None
    if is_edf(head):
        return "edf"
    if is_parquet(head):
        return "parquet"
    if is_avro(head):
        return "avro"
    return None


def _format_by_content(source: str) -> Optional[str]:
    """The format the first bytes of a regular file show, if any."""
    head = _head(source, 4096)
    if head is None:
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
                   time_unit: Optional[str] = None, acc_file: Optional[str] = None,
                   ref_file: Optional[str] = None) -> Recording:
    """Read a recording of any known format.

    Parameters
    ----------
    path : str
        A file or an export folder (see :mod:`.multi_file`); with
        ``acc_file``, the PPG's text file.
    fmt : str, optional
        The format, when the name does not tell it (see :func:`format_of`).
    acc_units : str, optional
        The accelerometer's units (``m/s2``, ``g``, ``mg``, ``counts64``) or
        ``auto`` (the default): the units the file states, else the ones
        its resting level points to.
    fs : float, optional
        Sampling rate in Hz of a text or Parquet file without a time column.
    columns : mapping, optional
        Role -> column name for text and Parquet files (see
        :func:`read_csv`), signal label for EDF and WFDB; a number counts the
        columns or signals from 0 in Parquet, EDF and WFDB files.
    time_unit : str, optional
        The time column's unit for text and Parquet files: ``auto`` (the
        default), ``s``, ``ms``, ``us``, ``ns`` or ``iso`` (text only).
    acc_file : str, optional
        A text file holding the accelerometer, ``path`` then holding the PPG
        (each file with its own clock: see :mod:`.multi_file`).
    ref_file : str, optional
        A text file holding the reference heart rate on its own clock.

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
    pulsaro_tools.errors.RecordingError: /...rest.csv: unknown accelerometer units 'furlongs' (known: m/s2, g, counts64, mg, N/g)
    """
    source = str(path)
    if acc_file is not None or ref_file is not None:
        return _read_stream_files(source, fmt, acc_units, fs, columns, time_unit, acc_file, ref_file)
    _check_kind(source if os.path.lexists(source) or record_name(source) is None else source + ".hea")
    name = format_of(source, fmt)
    if name in ("csv", "parquet"):
        read = read_csv if name == "csv" else read_parquet
        return read(source, acc_units=acc_units, fs=fs, columns=columns,
                    time_unit=time_unit if time_unit is not None else "auto")
    if fs is not None:
        raise RecordingError(source, "a sampling rate applies to text and Parquet files only")
    if time_unit not in (None, "auto"):
        raise RecordingError(source, "a time unit applies to text and Parquet files only")
    if name == "edf":
        return read_edf(source, acc_units=acc_units, columns=columns)
    if name == "wfdb":
        return read_wfdb(source, acc_units=acc_units, columns=columns)
    if columns:
        raise RecordingError(source, "column and signal names apply to text, Parquet, EDF and WFDB files only")
    if name == "avro":
        return read_avro(source, acc_units=acc_units)
    if name == "e4" and os.path.isdir(source):
        if find_export(source) is not None:
            return read_export_folder(source, acc_units=acc_units)
        if not any(os.path.lexists(os.path.join(source, part)) for part in ("BVP.csv", "ACC.csv")):
            raise RecordingError(source, "no recording found in the folder; looked for %s" % LOOKED_FOR)
    if name == "e4":
        return read_e4(source, acc_units=acc_units)
    if name == "pickle":
        return read_dalia_pickle(source, acc_units=acc_units)
    return read_npz(source, acc_units=acc_units)


def _read_stream_files(source: str, fmt: Optional[str], acc_units: Optional[str], fs: Optional[float],
                       columns: Optional[ColumnNames], time_unit: Optional[str], acc_file: Optional[str],
                       ref_file: Optional[str]) -> Recording:
    """A recording of a text file per stream (without ``acc_file``, the
    PPG and accelerometer from ``source``, the reference from ``ref_file``)."""
    paths = [source] + [str(p) for p in (acc_file, ref_file) if p is not None]
    for path in paths:
        _check_kind(path)
        if os.path.isdir(path) or format_of(path, fmt) != "csv":
            raise RecordingError(path, "a recording of several files is read from text files only")
    return read_stream_files(source, str(acc_file) if acc_file is not None else source,
                             str(ref_file) if ref_file is not None else None, acc_units=acc_units, fs=fs,
                             columns=columns, time_unit=time_unit if time_unit is not None else "auto")
