"""CSV recordings with a header row.

The default layout is the committed recording's, ``t,ppg,acc_x,acc_y,acc_z``
with an optional ``ref_hr``; other names are given as a mapping from role to
column name (roles: ``t``, ``ppg``, ``acc_x``, ``acc_y``, ``acc_z``,
``ref_hr``).  Rows are numbered as lines of the file, the header being row 1.

Time column.  When a sampling rate ``fs`` is given, the time column is not
read (and need not exist).  Otherwise its first cell decides the kind: a
number means seconds or milliseconds, anything else is read as an ISO 8601
timestamp (``2024-06-11T08:30:00.020``, a space instead of ``T`` and a
trailing ``Z`` or UTC offset allowed).  Numbers are milliseconds when the
column's name says so (``t_ms``, ``time [ms]``, ``timestamp(ms)``), seconds
when it says ``s``; without a hint they are milliseconds when the median step
between rows is 1 or more (no wrist PPG is sampled at 1 Hz or slower, while
milliseconds at any rate up to 1 kHz step by 1 or more), seconds otherwise.
Times are counted from the first row.

Reference column.  ``ref_hr`` holds a heart rate per sample (``nan`` where
there is none).  It becomes a :class:`Reference` with window 0 (an
instantaneous rate) sampled once per second: at each whole second ``s`` from
the first row, the value of the last row at or before ``s``.
"""

import csv
import datetime
import math
import re
from typing import Dict, List, Optional, Tuple, cast

import numpy as np
import numpy.typing as npt

from ..errors import RecordingError
from ..recording import Recording, Reference
from ..resample import check_rate, check_timestamps
from ..units import parse_units

ROLES = ("t", "ppg", "acc_x", "acc_y", "acc_z", "ref_hr")
DEFAULT_COLUMNS: Dict[str, str] = {role: role for role in ROLES}
DEFAULT_UNITS = "m/s2"

_MS_NAME = re.compile(r"(^|[^a-z])ms\)?\]?$|millis", re.IGNORECASE)
_S_NAME = re.compile(r"(^|[_\s(\[])(s|sec|secs|seconds)\)?\]?$", re.IGNORECASE)


def read_csv(path: str, *, acc_units: Optional[str] = None, fs: Optional[float] = None,
             columns: Optional[Dict[str, str]] = None) -> Recording:
    """Read a CSV recording (see the module notes for the layout rules)."""
    source = str(path)
    units = parse_units(acc_units, source) if acc_units is not None else DEFAULT_UNITS
    names = dict(DEFAULT_COLUMNS)
    if columns:
        unknown = sorted(set(columns) - set(ROLES))
        if unknown:
            raise RecordingError(source, "unknown column role %s (roles: %s)"
                                 % (", ".join(map(repr, unknown)), ", ".join(ROLES)))
        names.update(columns)
    rate = check_rate(source, "given", fs) if fs is not None else None

    header, delimiter, first = _header(source)
    wanted = ["ppg", "acc_x", "acc_y", "acc_z"]
    if rate is None:
        wanted.insert(0, "t")
    index = {}
    for role in wanted:
        if names[role] not in header:
            hint = "" if role != "t" else "; give the sampling rate when the file has no time column"
            raise RecordingError(source, "column %r missing (found: %s)%s"
                                 % (names[role], ", ".join(header), hint))
        index[role] = header.index(names[role])
    if names["ref_hr"] in header:
        index["ref_hr"] = header.index(names["ref_hr"])
    elif columns and "ref_hr" in columns:
        raise RecordingError(source, "column %r missing (found: %s)"
                             % (names["ref_hr"], ", ".join(header)))

    iso_time = rate is None and not _is_number(first[index["t"]] if index["t"] < len(first) else "")
    numeric_roles = [r for r in index if not (r == "t" and iso_time)]
    table = _numbers(source, header, delimiter, [index[r] for r in numeric_roles])
    rows = table.shape[0]
    acc = table[:, [numeric_roles.index(axis) for axis in ("acc_x", "acc_y", "acc_z")]]
    # Own copies of the few columns kept, so the whole table can go.
    column = {role: table[:, k].copy() for k, role in enumerate(numeric_roles)
              if role in ("t", "ppg", "ref_hr")}
    del table

    if rate is not None:
        times = None
    else:
        if iso_time:
            times = _iso_seconds(source, header, delimiter, index["t"], names["t"])
        else:
            times = _numeric_seconds(column["t"], names["t"])
        check_timestamps(source, times, first_row=2, what="row")
        times = times - times[0]

    reference = None
    if "ref_hr" in column:
        sample_times = times if times is not None else np.arange(rows) / cast(float, rate)
        reference = per_second_reference(sample_times, column["ref_hr"])
    if times is None:
        return Recording(source=source, ppg=column["ppg"], acc=acc, acc_units=units,
                         fs_ppg=rate, fs_acc=rate, reference=reference)
    return Recording(source=source, ppg=column["ppg"], acc=acc, acc_units=units,
                     ppg_times=times, acc_times=times, reference=reference)


def per_second_reference(times: np.ndarray, bpm: np.ndarray) -> Optional[Reference]:
    """A per-sample rate sampled at each whole second (the last sample at or
    before it); seconds whose value is not a number are left out."""
    if len(times) == 0:
        return None
    seconds = np.arange(1.0, math.floor(times[-1]) + 1.0)
    at = np.searchsorted(times, seconds + 1e-9, side="right") - 1
    values = bpm[at]
    keep = np.isfinite(values)
    return Reference(times=seconds[keep], bpm=values[keep].astype(np.float64), window=0.0, step=1.0)


def _header(source: str) -> Tuple[List[str], str, List[str]]:
    """The header's names, the delimiter and the first data row's cells."""
    try:
        with open(source, newline="", encoding="utf-8-sig") as f:
            head = f.readline()
            second = f.readline()
            while second and not second.strip():
                second = f.readline()
    except UnicodeDecodeError:
        raise RecordingError(source, "not a text file") from None
    if not head.strip():
        raise RecordingError(source, "empty file")
    delimiter = ","
    if "," not in head:
        delimiter = ";" if ";" in head else ("\t" if "\t" in head else ",")
    header = [name.strip() for name in next(csv.reader([head], delimiter=delimiter))]
    if not second.strip():
        raise RecordingError(source, "no data rows after the header")
    first = [cell.strip() for cell in next(csv.reader([second], delimiter=delimiter))]
    return header, delimiter, first


def _numbers(source: str, header: List[str], delimiter: str, usecols: List[int]) -> np.ndarray:
    """The chosen columns as float64, shape (rows, len(usecols)).

    NumPy's loader parses in C; when it refuses a cell, the file is walked
    again row by row only to name the offending row and column.
    """
    try:
        table = np.loadtxt(source, delimiter=delimiter, skiprows=1, usecols=usecols,
                           dtype=np.float64, ndmin=2, encoding="utf-8-sig", comments=None)
    except (ValueError, IndexError):     # NumPy before 1.23 raises IndexError for a short row
        _find_bad_cell(source, header, delimiter, usecols)
        raise RecordingError(source, "cannot read the numbers") from None
    if table.shape[0] == 0:
        raise RecordingError(source, "no data rows after the header")
    return table


def _find_bad_cell(source: str, header: List[str], delimiter: str, usecols: List[int]) -> None:
    with open(source, newline="", encoding="utf-8-sig") as f:
        reader = csv.reader(f, delimiter=delimiter)
        next(reader)
        for row_number, row in enumerate(reader, start=2):
            if not row or not any(cell.strip() for cell in row):
                continue
            if len(row) <= max(usecols):
                raise RecordingError(source, "row %d has %d cells, the header has %d"
                                     % (row_number, len(row), len(header)))
            for col in usecols:
                cell = row[col].strip()
                if not _is_number(cell):
                    what = "empty cell" if not cell else "%r is not a number" % cell
                    raise RecordingError(source, "row %d, column %r: %s" % (row_number, header[col], what))


def _is_number(cell: str) -> bool:
    try:
        float(cell)
    except ValueError:
        return False
    return True


def _numeric_seconds(t: "npt.NDArray[np.float64]", name: str) -> np.ndarray:
    """A numeric time column in seconds (milliseconds recognised by the
    column name or, failing a hint, by a median step of 1 or more)."""
    if _MS_NAME.search(name):
        return t / 1000.0
    if _S_NAME.search(name) or len(t) < 2:
        return t.astype(np.float64)
    if np.median(np.diff(t)) >= 1.0:
        return t / 1000.0
    return t.astype(np.float64)


def _iso_seconds(source: str, header: List[str], delimiter: str, col: int, name: str) -> np.ndarray:
    """An ISO 8601 time column as seconds since the epoch (UTC when the cells
    carry an offset, the file's own clock otherwise)."""
    # Bytes, not str: a day of 50 Hz timestamps as 4-byte characters would
    # take most of a gigabyte.
    cells = np.loadtxt(source, delimiter=delimiter, skiprows=1, usecols=[col], dtype="S48",
                       ndmin=1, encoding="utf-8-sig", comments=None)
    cells = np.char.strip(cells)
    # NumPy's parser only warns about and guesses at a zone ("Z", "+02:00",
    # "-05:00" after the date's own dashes): cells with one go to the exact,
    # slower path.
    zoned = (np.char.endswith(cells, b"Z") | np.char.endswith(cells, b"z")
             | (np.char.rfind(cells, b"+") >= 10) | (np.char.rfind(cells, b"-") >= 10))
    if not zoned.any():
        try:
            return _numpy_iso_seconds(cells)
        except ValueError:
            pass
    out = np.empty(len(cells))
    for k, cell in enumerate(cells):
        original = cell.decode("utf-8", "replace")
        text = original
        if text.endswith(("Z", "z")):
            text = text[:-1] + "+00:00"
        try:
            moment = datetime.datetime.fromisoformat(text)
        except ValueError:
            raise RecordingError(source, "row %d, column %r: %r is not a number or an ISO timestamp"
                                 % (k + 2, name, original)) from None
        if moment.tzinfo is None:
            moment = moment.replace(tzinfo=datetime.timezone.utc)
        out[k] = moment.timestamp()
    return out


def _numpy_iso_seconds(cells: np.ndarray) -> np.ndarray:
    """Zone-free ISO cells (bytes) as seconds, parsed by NumPy a block at a
    time through str (NumPy 1.21 crashes on a bad cell parsed from bytes)."""
    out = np.empty(len(cells))
    block = 1 << 16
    for lo in range(0, len(cells), block):
        stamps = np.array(cells[lo:lo + block].astype("U"), dtype="datetime64[ns]")
        out[lo:lo + block] = (stamps - np.datetime64(0, "ns")).astype(np.int64) / 1e9
    return out
