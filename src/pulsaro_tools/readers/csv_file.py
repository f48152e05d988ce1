"""Delimited text recordings with a header row.

Layout.  Read from the file's head, not its name: leading blank lines and
lines starting with ``#`` (a logger's notes) are skipped, the next line is the
header, and the delimiter is the one of ``,`` ``;`` and tab that splits the
header and the first data row alike (runs of spaces when none does).  A byte
order mark and CRLF line ends are accepted.  Rows are numbered as lines of
the file, the first line being row 1.

Columns, matched by name, ignoring case, spaces, ``_``, ``-`` and a unit in
brackets (``X [mg]``).  The committed recording's names (``t``, ``ppg``,
``acc_x``, ``acc_y``, ``acc_z``, ``ref_hr``) are taken first where present;
otherwise the common names of each role (see :data:`TIME_NAMES`,
:data:`PPG_NAMES`, :data:`ACC_PREFIXES`, :data:`REF_NAMES`).  Several PPG
channels are columns ``ppg1``, ``ppg2``, ... (or ``bvp1``, ...).  Other names
are given as a mapping from role to column name (roles: ``t``, ``ppg``,
``acc_x``, ``acc_y``, ``acc_z``, ``ref_hr``; ``ppg`` may name several columns,
as a list or separated by commas).  Two columns that could both fill a role
are an error naming both, as is a role no column fills.

Accelerometer units: the ones given, else a unit in the columns' names
(``acc_x [mg]``), else the one the resting level points to
(:func:`units.resolve_units`).

Time column.  When a sampling rate ``fs`` is given, the time column is not
read (and need not exist).  Otherwise ``time_unit`` says how: ``iso`` for
ISO 8601 timestamps (``2024-06-11T08:30:00.020``, a space instead of ``T``
and a trailing ``Z`` or UTC offset allowed), ``s``, ``ms``, ``us`` or ``ns``
for numbers.  ``auto`` (the default) reads a first cell that is not a number
as ISO; numbers take the unit their column's name says (``t_ms``,
``time [us]``, ``timestamp(ns)``, ``time_s``), else the one unit in which the
median step between rows is a rate of 1-1,000 Hz; where two units fit (a step
of exactly 1) an epoch clock decides, the unit that makes its first value a
date between 1990 and 2100.  Times are counted from the first row.

Reference column.  ``ref_hr`` holds a heart rate per sample (``nan`` where
there is none).  It becomes a :class:`Reference` with window 0 (an
instantaneous rate) sampled once per second: at each whole second ``s`` from
the first row, the value of the last row at or before ``s``.
"""

import csv
import datetime
import re
from dataclasses import dataclass
from typing import Dict, Iterator, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

from ..checks import check_rate, check_span, check_timestamps
from ..errors import RecordingError
from ..recording import Recording, Reference
from ..units import parse_units, resolve_units

ROLES = ("t", "ppg", "acc_x", "acc_y", "acc_z", "ref_hr")
DEFAULT_COLUMNS: Dict[str, str] = {role: role for role in ROLES}
DEFAULT_UNITS = "m/s2"
TIME_UNITS = ("auto", "s", "ms", "us", "ns", "iso")

# Common names of each role, compared as keys (see _key): lower case, no
# spaces, "_", "-" or ".", no unit in brackets.
TIME_NAMES = ("t", "time", "times", "timestamp", "timestamps", "datetime", "date", "seconds", "secs", "sec",
              "elapsed", "elapsedtime", "unixtime", "epoch", "tsec", "timesec", "timeseconds")
PPG_NAMES = ("ppg", "bvp", "pleth", "ppgsignal", "ppgraw", "rawppg", "ppggreen", "greenppg")
ACC_PREFIXES = ("acc", "accel", "accelerometer", "acceleration", "a", "")
# Only names that say "reference": a device's own "hr" column is no reference.
REF_NAMES = ("refhr", "ref", "reference", "referencehr", "hrref", "truehr", "ecghr", "hrecg", "refbpm")
OPTIONS = {"t": "--time COL", "ppg": "--ppg COL[,COL...]", "acc_x": "--acc COLX,COLY,COLZ",
           "acc_y": "--acc COLX,COLY,COLZ", "acc_z": "--acc COLX,COLY,COLZ", "ref_hr": "--ref COL"}

HEAD_BYTES = 1 << 16            # bytes of the file's start read to find its layout
DELIMITERS = (",", ";", "\t")
_WHITESPACE = " "               # stands for "runs of spaces or tabs"
_SCALE = {"s": 1.0, "ms": 1000.0, "us": 1e6, "ns": 1e9}   # clock units per second
RATE_FIT = (1.0, 1000.0)        # Hz: rates the automatic clock unit may give
EPOCH_RANGE = (631152000.0, 4102444800.0)   # 1990-01-01 .. 2100-01-01, s since 1970

_BRACKET = re.compile(r"^(.*?)\s*[\[(]\s*([^\])]*?)\s*[\])]\s*$")
_SEPARATORS = re.compile(r"[\s_\-.]+")
_TIME_UNIT_WORDS = {"s": "s", "sec": "s", "secs": "s", "second": "s", "seconds": "s",
                    "ms": "ms", "msec": "ms", "millis": "ms", "millisecond": "ms", "milliseconds": "ms",
                    "us": "us", "µs": "us", "usec": "us", "micros": "us", "microseconds": "us",
                    "ns": "ns", "nsec": "ns", "nanos": "ns", "nanoseconds": "ns"}
_NUMBERED = re.compile(r"^(ppg|bvp|pleth)(\d+)$")
_ACC_AXIS = re.compile(r"^(%s)([xyz])$" % "|".join(p for p in ACC_PREFIXES if p))

ColumnNames = Mapping[str, Union[str, Sequence[str]]]


@dataclass(frozen=True)
class _Layout:
    """What the file's head says: the header's names, the delimiter (``" "``:
    runs of white space), the first data row's cells and the lines before it."""

    header: List[str]
    delimiter: str
    first: List[str]
    skip: int


def read_csv(path: str, *, acc_units: Optional[str] = None, fs: Optional[float] = None,
             columns: Optional[ColumnNames] = None, time_unit: str = "auto") -> Recording:
    """Read a delimited text recording (see the module notes for the rules).

    Parameters
    ----------
    path : str
        The file.
    acc_units : str, optional
        The accelerometer's units (``m/s2``, ``g``, ``mg``, ``counts64``, any
        spelling :func:`units.parse_units` takes); None or ``"auto"``: from
        the column names, else from the resting level.
    fs : float, optional
        Sampling rate in Hz (1-10,000) of a file without a time column; the
        time column is then not read.
    columns : mapping, optional
        Role -> column name (matched ignoring case); ``ppg`` may be a list of
        names or a comma-separated string for several channels.
    time_unit : str
        ``auto``, ``s``, ``ms``, ``us``, ``ns`` or ``iso`` (see the notes).

    Returns
    -------
    Recording
        PPG of shape (n,) for one channel, (n, k) for k channels; the
        accelerometer (n, 3) in the units read; timestamps in seconds from the
        first row (or the given rate); the reference, if there is a column.

    Raises
    ------
    RecordingError
        For a file that is not UTF-8 text, a missing or ambiguous column, a
        cell that is not a number, a clock whose unit cannot be told or that
        does not advance, and the other problems named in the message.

    Examples
    --------
    >>> import os, tempfile
    >>> folder = tempfile.mkdtemp()
    >>> path = os.path.join(folder, "wrist.txt")
    >>> rows = "".join("%d;%d;0;0;1000\\n" % (1718094600000 + 40 * k, 100 + k) for k in range(50))
    >>> with open(path, "w") as f:
    ...     _ = f.write("# logger v2\\nTimestamp;PPG;X [mg];Y [mg];Z [mg]\\n" + rows)
    >>> rec = read_csv(path)
    >>> rec.acc_units, round(float(rec.ppg_times[1]), 3), rec.ppg.shape
    ('mg', 0.04, (50,))
    """
    source = str(path)
    unit_name = str(time_unit).strip().lower() if time_unit is not None else "auto"
    if unit_name not in TIME_UNITS:
        raise RecordingError(source, "unknown time unit %r (known: %s)" % (time_unit, ", ".join(TIME_UNITS)))
    given_units = parse_units(acc_units, source) if acc_units is not None else None
    wanted = _wanted_names(source, columns)
    rate = check_rate(source, "given", fs) if fs is not None else None

    layout = _layout(source)
    header = layout.header
    index = _find_columns(source, header, wanted, need_time=rate is None)
    ppg_cols = index["ppg"]
    acc_cols = [index[axis][0] for axis in ("acc_x", "acc_y", "acc_z")]

    first_time = layout.first[index["t"][0]] if "t" in index and index["t"][0] < len(layout.first) else ""
    iso_time = rate is None and (unit_name == "iso" or (unit_name == "auto" and not _is_number(first_time)))
    numeric: List[int] = []
    for role in ("t", "ppg", "acc_x", "acc_y", "acc_z", "ref_hr"):
        if role in index and not (role == "t" and (iso_time or rate is not None)):
            numeric += [c for c in index[role] if c not in numeric]
    table = _numbers(source, layout, numeric)
    rows = table.shape[0]
    acc = table[:, [numeric.index(c) for c in acc_cols]]
    # Own copies of the few columns kept, so the whole table can go.
    ppg = table[:, [numeric.index(c) for c in ppg_cols]]
    ppg = ppg[:, 0].copy() if len(ppg_cols) == 1 else ppg
    column = {role: table[:, numeric.index(index[role][0])].copy() for role in ("t", "ref_hr")
              if role in index and index[role][0] in numeric and not (role == "t" and rate is not None)}
    del table

    stated = _stated_acc_units(source, [header[c] for c in acc_cols])
    units, note = resolve_units(acc, given_units, stated, source)

    times: Optional[np.ndarray] = None
    if rate is None:
        t_name = header[index["t"][0]]
        if iso_time:
            times = _iso_seconds(source, layout, index["t"][0], t_name)
        else:
            unit = unit_name if unit_name != "auto" else _time_unit(source, column["t"], t_name)
            times = _in_seconds(column["t"], unit)
        first_row = layout.skip + 1
        check_timestamps(source, times, first_row=first_row, what="row")
        check_span(source, times, first_row=first_row, what="row")
        times = times - times[0]

    reference = None
    if "ref_hr" in column:
        sample_times = times if times is not None else np.arange(rows) / float(rate)  # type: ignore[arg-type]
        reference = Reference.sampled_each_second(sample_times, column["ref_hr"])
    notes = (note,) if note else ()
    if times is None:
        return Recording(source=source, ppg=ppg, acc=acc, acc_units=units,
                         fs_ppg=rate, fs_acc=rate, reference=reference, notes=notes)
    return Recording(source=source, ppg=ppg, acc=acc, acc_units=units,
                     ppg_times=times, acc_times=times, reference=reference, notes=notes)


def looks_like_a_recording(path: str) -> bool:
    """Whether the file's head is a recording's: a header in which the PPG and
    accelerometer columns are found by their common names.

    Parameters
    ----------
    path : str
        The text file; only its first lines are read.

    Returns
    -------
    bool
        False also for a file that cannot be read or is no delimited table.

    Examples
    --------
    >>> import os, tempfile
    >>> path = os.path.join(tempfile.mkdtemp(), "notes.txt")
    >>> with open(path, "w") as f:
    ...     _ = f.write("Subject 3, left wrist\\nwalked twice\\n")
    >>> looks_like_a_recording(path)
    False
    >>> with open(path, "w") as f:
    ...     _ = f.write("time,bvp,ax,ay,az\\n0.00,1.5,0,0,9.81\\n")
    >>> looks_like_a_recording(path)
    True
    """
    try:
        layout = _layout(str(path))
        _find_columns(str(path), layout.header, {}, need_time=False)
    except (RecordingError, OSError):
        return False
    return True


# ---------------------------------------------------------------- layout

def _layout(source: str) -> _Layout:
    """The header, delimiter and first data row, from the file's first bytes."""
    try:
        with open(source, "rb") as f:
            head = f.read(HEAD_BYTES)
    except OSError as exc:
        raise RecordingError(source, "cannot open (%s)" % (exc.strerror or exc,)) from None
    if head.startswith(b"\xef\xbb\xbf"):
        head = head[3:]
    if len(head) == HEAD_BYTES:        # a cut line (or character) at the end is not looked at
        head = head[:head.rfind(b"\n") + 1]
    try:
        text = head.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise RecordingError(source, "not UTF-8 text (byte 0x%02x at offset %d)"
                             % (head[exc.start], exc.start + (3 if _has_bom(source) else 0))) from None
    if "\x00" in text:
        raise RecordingError(source, "not a text file (it holds NUL bytes)")
    lines = text.splitlines()
    k = 0
    while k < len(lines) and (not lines[k].strip() or lines[k].lstrip().startswith("#")):
        k += 1
    if k == len(lines):
        raise RecordingError(source, "empty file" if k == 0 or not any(line.strip() for line in lines)
                             else "no header row (only comment lines)")
    header_line = lines[k]
    j = k + 1
    while j < len(lines) and not lines[j].strip():
        j += 1
    if j == len(lines):
        raise RecordingError(source, "no data rows after the header")
    delimiter = _delimiter(header_line, lines[j])
    header = [name.strip() for name in _cells(header_line, delimiter)]
    first = [cell.strip() for cell in _cells(lines[j], delimiter)]
    return _Layout(header=header, delimiter=delimiter, first=first, skip=k + 1)


def _has_bom(source: str) -> bool:
    with open(source, "rb") as f:
        return f.read(3) == b"\xef\xbb\xbf"


def _delimiter(header: str, row: str) -> str:
    """The delimiter splitting the header and the first data row alike."""
    best = None
    for delimiter in DELIMITERS:
        count = len(_cells(header, delimiter))
        if count > 1 and count == len(_cells(row, delimiter)) and (best is None or count > best[0]):
            best = (count, delimiter)
    if best is not None:
        return best[1]
    if len(header.split()) > 1 and len(header.split()) == len(row.split()):
        return _WHITESPACE
    for delimiter in DELIMITERS:        # rows that do not match: the later error names the row
        if delimiter in header:
            return delimiter
    return _WHITESPACE if len(header.split()) > 1 else ","


def _cells(line: str, delimiter: str) -> List[str]:
    if delimiter == _WHITESPACE:
        return line.split()
    return next(csv.reader([line], delimiter=delimiter))


# --------------------------------------------------------------- columns

def _key(name: str) -> Tuple[str, str]:
    """A column name as compared (lower case, no separators, no bracketed
    unit) and the unit in brackets, if any (``"X [mg]"`` -> ``("x", "mg")``)."""
    match = _BRACKET.match(name)
    base, unit = (match.group(1), match.group(2).strip()) if match else (name, "")
    return _SEPARATORS.sub("", base.lower()), unit


def _time_key(name: str) -> Tuple[str, str]:
    """Like :func:`_key`, with a trailing unit word split off (``time_ms``)."""
    key, unit = _key(name)
    match = _BRACKET.match(name)
    words = [w for w in _SEPARATORS.split((match.group(1) if match else name).lower()) if w]
    if not unit and len(words) > 1 and words[-1] in _TIME_UNIT_WORDS:
        return "".join(words[:-1]), words[-1]
    if not unit and key in _TIME_UNIT_WORDS:      # a column named "ms" or "seconds"
        return key, key
    return key, unit


def _wanted_names(source: str, columns: Optional[ColumnNames]) -> Dict[str, List[str]]:
    """The names the caller gave, per role (several for ``ppg``)."""
    if not columns:
        return {}
    unknown = sorted(set(columns) - set(ROLES))
    if unknown:
        raise RecordingError(source, "unknown column role %s (roles: %s)"
                             % (", ".join(map(repr, unknown)), ", ".join(ROLES)))
    wanted: Dict[str, List[str]] = {}
    for role, names in columns.items():
        if isinstance(names, str):
            names = names.split(",") if role == "ppg" else [names]
        listed = [str(n).strip() for n in names if str(n).strip()]
        if not listed or (role != "ppg" and len(listed) != 1):
            raise RecordingError(source, "column role %r needs %s, not %r"
                                 % (role, "one or more names" if role == "ppg" else "one name", names))
        wanted[role] = listed
    return wanted


def _find_columns(source: str, header: List[str], wanted: Dict[str, List[str]],
                  need_time: bool) -> Dict[str, List[int]]:
    """Role -> header positions, from the names given or the common names."""
    index: Dict[str, List[int]] = {}
    found = ", ".join(header)
    for role in ROLES:
        if role in wanted:
            positions = []
            for name in wanted[role]:
                at = _named(header, name)
                if at is None:
                    raise RecordingError(source, "column %r missing (found: %s)" % (name, found),
                                         option=OPTIONS[role])
                positions.append(at)
            index[role] = positions
    if need_time and "t" not in index:
        at = _recognised(source, header, "t", lambda name: _time_key(name)[0] in TIME_NAMES
                         or _time_key(name)[0] in _TIME_UNIT_WORDS)
        if at is None:
            raise RecordingError(source, "column 't' missing (found: %s); give the sampling rate when the "
                                 "file has no time column" % found, option="--time COL, or --fs HZ")
        index["t"] = [at]
    if "ppg" not in index:
        index["ppg"] = _ppg_columns(source, header)
    if not all(axis in index for axis in ("acc_x", "acc_y", "acc_z")):
        _acc_columns(source, header, index)
    if "ref_hr" not in index:
        at = _recognised(source, header, "ref_hr", lambda name: _key(name)[0] in REF_NAMES)
        if at is not None:
            index["ref_hr"] = [at]
    taken: Dict[int, str] = {}
    for role, positions in index.items():
        for at in positions:
            if at in taken and taken[at] != role:
                raise RecordingError(source, "column %r is taken as both %s and %s"
                                     % (header[at], taken[at], role), option=OPTIONS[role])
            taken[at] = role
    return index


def _named(header: List[str], name: str) -> Optional[int]:
    """The position of ``name``: the same name ignoring case, else the same
    without a bracketed unit (``--acc X,Y,Z`` finds ``X [mg]``)."""
    lowered = [h.lower() for h in header]
    if name.lower() in lowered:
        return lowered.index(name.lower())
    keys = [_key(h)[0] for h in header]
    key = _key(name)[0]
    return keys.index(key) if keys.count(key) == 1 else None


def _recognised(source: str, header: List[str], role: str, fits) -> Optional[int]:  # type: ignore[no-untyped-def]
    """The one column filling ``role``: its default name, else the one common
    name present; None when none is; an error when several are."""
    lowered = [h.lower() for h in header]
    if role in lowered:
        return lowered.index(role)
    candidates = [k for k, name in enumerate(header) if fits(name)]
    if len(candidates) > 1:
        raise RecordingError(source, "columns %s could each be the %s" % (
            " and ".join(repr(header[k]) for k in candidates), _ROLE_WORDS[role]), option=OPTIONS[role])
    return candidates[0] if candidates else None


_ROLE_WORDS = {"t": "time", "ppg": "PPG", "ref_hr": "reference heart rate"}


def _ppg_columns(source: str, header: List[str]) -> List[int]:
    lowered = [h.lower() for h in header]
    if "ppg" in lowered:
        return [lowered.index("ppg")]
    numbered: Dict[str, List[Tuple[int, int]]] = {}
    for k, name in enumerate(header):
        match = _NUMBERED.match(_key(name)[0])
        if match:
            numbered.setdefault(match.group(1), []).append((int(match.group(2)), k))
    single = [k for k, name in enumerate(header) if _key(name)[0] in PPG_NAMES]
    groups = [sorted(group) for group in numbered.values()]
    if len(groups) + len(single) > 1:
        names = [", ".join(header[k] for _n, k in group) for group in groups] + [header[k] for k in single]
        raise RecordingError(source, "columns %s could each be the PPG" % " and ".join(map(repr, names)),
                             option=OPTIONS["ppg"])
    if groups:
        return [k for _n, k in groups[0]]
    if single:
        return single
    raise RecordingError(source, "column 'ppg' missing (found: %s)" % ", ".join(header), option=OPTIONS["ppg"])


def _acc_columns(source: str, header: List[str], index: Dict[str, List[int]]) -> None:
    """Fill the axes not given from one prefix's x, y and z columns."""
    lowered = [h.lower() for h in header]
    axes = ("acc_x", "acc_y", "acc_z")
    if all(axis in lowered for axis in axes):
        for axis in axes:
            index.setdefault(axis, [lowered.index(axis)])
        return
    by_prefix: Dict[str, Dict[str, int]] = {}
    for k, name in enumerate(header):
        key = _key(name)[0]
        match = _ACC_AXIS.match(key) or (re.match(r"^()([xyz])$", key))
        if match:
            by_prefix.setdefault(match.group(1), {}).setdefault(match.group(2), k)
    complete = {prefix: found for prefix, found in by_prefix.items() if len(found) == 3}
    if len(complete) > 1:
        names = [", ".join(header[found[a]] for a in "xyz") for found in complete.values()]
        raise RecordingError(source, "columns %s could each be the accelerometer"
                             % " and ".join(map(repr, names)), option=OPTIONS["acc_x"])
    if not complete:
        missing = next(axis for axis in axes if axis not in index and axis not in lowered)
        raise RecordingError(source, "column %r missing (found: %s)" % (missing, ", ".join(header)),
                             option=OPTIONS["acc_x"])
    found = next(iter(complete.values()))
    for axis, letter in zip(axes, "xyz"):
        index.setdefault(axis, [found[letter]])


def _stated_acc_units(source: str, names: List[str]) -> Optional[str]:
    """The accelerometer's units as its column names state them, if they do."""
    units = {_key(name)[1] for name in names}
    if units == {""}:
        return None
    if len(units) > 1:
        raise RecordingError(source, "the accelerometer columns state different units (%s)"
                             % ", ".join(names), option="--acc-units U")
    try:
        return parse_units(units.pop(), source)
    except RecordingError:
        return None        # "[raw]", "[a.u.]": no statement the units table knows


# ------------------------------------------------------------------ cells

def _numbers(source: str, layout: _Layout, usecols: List[int]) -> np.ndarray:
    """The chosen columns as float64, shape (rows, len(usecols)).

    NumPy's loader parses in C; when it refuses a cell, the file is walked
    again row by row only to name the offending row and column.
    """
    delimiter = None if layout.delimiter == _WHITESPACE else layout.delimiter
    try:
        table = np.loadtxt(source, delimiter=delimiter, skiprows=layout.skip, usecols=usecols,
                           dtype=np.float64, ndmin=2, encoding="utf-8-sig", comments=None)
    except UnicodeDecodeError:
        _not_utf8(source)
        raise
    except (ValueError, IndexError):     # NumPy before 1.23 raises IndexError for a short row
        _find_bad_cell(source, layout, usecols)
        raise RecordingError(source, "cannot read the numbers") from None
    if table.shape[0] == 0:
        raise RecordingError(source, "no data rows after the header")
    return table


def _not_utf8(source: str) -> None:
    """Raise naming the row of the first byte that is not UTF-8."""
    with open(source, "rb") as f:
        for row, line in enumerate(f, start=1):
            try:
                line.decode("utf-8")
            except UnicodeDecodeError as exc:
                raise RecordingError(source, "row %d is not UTF-8 text (byte 0x%02x)"
                                     % (row, line[exc.start])) from None
    raise RecordingError(source, "not UTF-8 text")


def _find_bad_cell(source: str, layout: _Layout, usecols: List[int]) -> None:
    header = layout.header
    with open(source, newline="", encoding="utf-8-sig") as f:
        for _ in range(layout.skip):
            f.readline()
        rows: Iterator[List[str]]
        if layout.delimiter == _WHITESPACE:
            rows = (line.split() for line in f)
        else:
            rows = csv.reader(f, delimiter=layout.delimiter)
        for row_number, row in enumerate(rows, start=layout.skip + 1):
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


# ------------------------------------------------------------------ clock

def _time_unit(source: str, t: np.ndarray, name: str) -> str:
    """The unit of a numeric time column: the one its name says, else the
    one in which the median step is a rate of 1-1,000 Hz (see the notes)."""
    said = _time_key(name)[1]
    if said:
        unit = _TIME_UNIT_WORDS.get(said.lower().replace(" ", ""))
        if unit is not None:
            return unit
    if len(t) < 2:
        return "s"
    step = float(np.median(np.diff(t)))
    low, high = RATE_FIT
    fitting = [u for u in ("s", "ms", "us", "ns") if step > 0 and low <= _SCALE[u] / step <= high]
    if len(fitting) > 1:
        dated = [u for u in fitting if EPOCH_RANGE[0] <= t[0] / _SCALE[u] <= EPOCH_RANGE[1]]
        if len(dated) == 1:
            fitting = dated
    if len(fitting) == 1:
        return fitting[0]
    which = "several units" if fitting else "no unit"
    raise RecordingError(source, "cannot tell the unit of column %r: its median step %.6g fits %s "
                         "(a rate of 1-1000 Hz in s, ms, us or ns)" % (name, step, which),
                         option="--time-unit s|ms|us|ns|iso")


def _in_seconds(t: np.ndarray, unit: str) -> np.ndarray:
    seconds: np.ndarray = t.astype(np.float64) if unit == "s" else t / _SCALE[unit]
    return seconds


def _iso_seconds(source: str, layout: _Layout, col: int, name: str) -> np.ndarray:
    """An ISO 8601 time column as seconds since the epoch (UTC when the cells
    carry an offset, the file's own clock otherwise)."""
    # Bytes, not str: a day of 50 Hz timestamps as 4-byte characters would
    # take most of a gigabyte.
    delimiter = None if layout.delimiter == _WHITESPACE else layout.delimiter
    cells = np.loadtxt(source, delimiter=delimiter, skiprows=layout.skip, usecols=[col], dtype="S48",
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
                                 % (k + layout.skip + 1, name, original)) from None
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
