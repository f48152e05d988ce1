"""Delimited text recordings with a header row.

Layout.  Read from the file's head, not its name: leading blank lines and
lines starting with ``#``, ``%`` or ``//`` (a logger's notes) are skipped,
the next line is the header, and the delimiter is the one of ``,`` ``;`` and
tab that splits the header and the first data row alike (runs of spaces when
none does), or the one a first line ``sep=;`` (``"sep=\\t"``, ...) names.
A row of no numbers under the header is a units row: it gives the time
column's unit and the accelerometer's (an unknown one is an error).  A byte
order mark and CRLF line ends are accepted.  Rows are numbered as lines of
the file, the first line being row 1.  The header and the first data row
must start within the first 16 MiB (:data:`HEAD_LIMIT`), no line may be
longer than 4 MiB (:data:`LINE_LIMIT`) and no column name longer than 256
characters (:data:`NAME_LIMIT`).

Cells.  A cell may be in double quotes (``"1.5"``), as many exports write
CSV; a quote that is not closed, or text after a closing quote, is an error
naming the row.  Every cell read must be a number (``nan`` and ``inf``
included).

Columns, matched by name, ignoring case, spaces, ``_``, ``-`` and a unit in
brackets (``X [mg]``).  The committed recording's names (``t``, ``ppg``,
``acc_x``, ``acc_y``, ``acc_z``, ``ref_hr``) are taken first where present;
otherwise the common names of each role (see :data:`TIME_NAMES`,
:data:`PPG_NAMES`, :data:`ACC_PREFIXES`, :data:`REF_NAMES`).  Several PPG
channels are columns ``ppg1``, ``ppg2``, ... (or ``bvp1``, ...; at most three
digits).  Other names are given as a mapping from role to column name (roles:
``t``, ``ppg``, ``acc_x``, ``acc_y``, ``acc_z``, ``ref_hr``; ``ppg`` may name
several columns, as a list or separated by commas).  Two columns that could
both fill a role are an error naming both (of a numeric time column and its
formatted twin, the numeric one is taken), as is a role no column fills.
Devices' own names are tried when no common name fills a role
(:data:`DEVICE_TIME`, :data:`DEVICE_PPG`, :data:`DEVICE_ACC`).

Several streams in one table.  A watch's event log (``Time, Acc_x, ...,
PPG_r, PPG_o, BTHRM``: one event a row, the other cells empty) and a
biosensing board's raw file (``Sample Index, ..., Accel Channel 0..2``, the
accelerometer zero on the rows between its slower samples) give each role
the rows where it has a value, on their own times (:func:`_stream_recording`);
the accelerometer is in g unless stated or given otherwise.

Accelerometer units: the ones given, else a unit in the columns' names
(``acc_x [mg]``), else the one the resting level points to
(:func:`units.resolve_units`).

Time column.  When a sampling rate ``fs`` is given, the time column is not
read (and need not exist).  Otherwise ``time_unit`` says how: ``iso`` for
ISO 8601 timestamps (``2024-06-11T08:30:00.020``, a space instead of ``T``
and a trailing ``Z`` or UTC offset allowed), ``s``, ``ms``, ``us`` or ``ns``
for numbers.  ``auto`` (the default) reads a first cell that is not a number
as ISO; numbers take the unit their column's name says (``t_ms``,
``time [us]``, ``timestamp(ns)``, ``time_s``), else the unit that makes the
first value a date between 1990 and 2100 (an epoch clock) when its median
step is a rate of 1-10,000 Hz, else the one unit in which the median step
between rows is a rate of 1-1,000 Hz (0.1 % of slack at either end).  The
median is that of the first 65,536 steps (:data:`UNIT_ROWS`): a unit is told
from typical steps, not from every one.  Times are counted from the first
row, as differences of the clock's own numbers: a clock of whole numbers
too large for float64 to hold exactly (epoch nanoseconds) is read as
integers, so no step is rounded.

Reference column.  ``ref_hr`` holds a heart rate per sample (``nan`` where
there is none).  It becomes a :class:`Reference` with window 0 (an
instantaneous rate) sampled once per second: at each whole second ``s`` from
the first row, the value of the last row at or before ``s``.

Memory.  The file is parsed in blocks of lines (:data:`CHUNK_LINES` lines
per call of NumPy's parser, whose numbers are the same as one call's); a
table of more than 2^20 rows (:data:`SPOOL_ROWS`) is kept in temporary files
on disk (:class:`pulsaro_tools.spool.Spool`), so the recording's arrays are
read-only memory maps and the reader's own memory stays bounded.
"""

import datetime
import math
import re
import warnings
from dataclasses import dataclass, replace
from typing import BinaryIO, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

from ..checks import check_rate, check_span, check_timestamps
from ..errors import RecordingError
from ..recording import Recording, Reference
from ..spool import Spool, release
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

HEAD_LIMIT = 1 << 24            # bytes: the header and the first data row start within these
LINE_LIMIT = 1 << 22            # bytes: the longest line read
NAME_LIMIT = 256                # characters: the longest column name read
TIME_CELL_LIMIT = 48            # characters: the longest time cell read
HEAD_BLOCK = 1 << 16            # bytes read at a time to find the layout
BLOCK_BYTES = 1 << 22           # bytes of the file decoded at a time
CHUNK_LINES = 1 << 17           # lines per call of NumPy's parser
SPOOL_ROWS = 1 << 20            # rows held in memory; a longer table goes to disk
UNIT_ROWS = 1 << 16             # steps whose median tells the clock's unit
PIECE_ROWS = 1 << 18            # rows per step of a pass over a whole column
DELIMITERS = (",", ";", "\t")
COMMENTS = ("#", "%", "//")     # lines before the header starting so are notes
_UNIT_CELL = re.compile(r"^[^\d+\-.][^,;\t]{0,23}$")      # a units row's cell: "ms", "m/(s^2)", "mV"
_SEP_LINE = re.compile(r'^"?sep=(.{1,2}?)"?$', re.IGNORECASE)   # a spreadsheet's "sep=;" first line
_WHITESPACE = " "               # stands for "runs of spaces or tabs"
_BOM = b"\xef\xbb\xbf"
_SCALE = {"s": 1.0, "ms": 1000.0, "us": 1e6, "ns": 1e9}   # clock units per second
RATE_FIT = (1.0, 1000.0)        # Hz: rates the automatic clock unit may give
RATE_SLACK = 1e-3               # relative slack at RATE_FIT's ends (a clock's jitter and rounding)
EPOCH_RATES = (1.0, 10000.0)    # Hz: rates an epoch clock's dating unit may give
EPOCH_RANGE = (631152000.0, 4102444800.0)   # 1990-01-01 .. 2100-01-01, s since 1970
_EXACT = 2.0 ** 53              # float64 holds every whole number below this, not above

_SEPARATORS = re.compile(r"[\s_\-.]+")
_TIME_UNIT_WORDS = {"s": "s", "sec": "s", "secs": "s", "second": "s", "seconds": "s",
                    "ms": "ms", "msec": "ms", "millis": "ms", "millisecond": "ms", "milliseconds": "ms",
                    "us": "us", "µs": "us", "usec": "us", "micros": "us", "microseconds": "us",
                    "ns": "ns", "nsec": "ns", "nanos": "ns", "nanoseconds": "ns"}
_NUMBERED = re.compile(r"^(ppg|bvp|pleth)(\d{1,3})$")
# Lines whose quotes only enclose whole cells holding neither the delimiter
# nor a quote: each cell is quoted or not, told by its first character, so
# the match never backtracks more than a character.
_PLAIN_QUOTES = {d: re.compile(r'(?:"[^"\n{0}]*"|[^"\n{0}]*)(?:{0}(?:"[^"\n{0}]*"|[^"\n{0}]*))*'
                               r'(?:\n(?:"[^"\n{0}]*"|[^"\n{0}]*)(?:{0}(?:"[^"\n{0}]*"|[^"\n{0}]*))*)*'
                               .format(re.escape(d))) for d in DELIMITERS}
_ACC_AXIS = re.compile(r"^(%s)([xyz])$" % "|".join(p for p in ACC_PREFIXES if p))

# Devices' own names, tried when no common name fills a role (keys as _key
# gives them): "sensor timestamp [ns]", "LocalTimestamp", "<device>_Timestamp_Unix_CAL";
# "<device>_PPG_A13_CAL"; "<device>_Accel_LN_X_CAL", "_Accel_WR_X_CAL", "Accel Channel 0".
DEVICE_TIME = re.compile(r"timestamp(unix)?(cal)?$")
DEVICE_PPG = re.compile(r"ppga\d{1,2}cal$")
DEVICE_ACC = re.compile(r"(accel(ln|wr)?(?P<axis>[xyz])cal|^accelchannel(?P<channel>[012]))$")

ColumnNames = Mapping[str, Union[str, Sequence[str]]]


@dataclass(frozen=True)
class _Layout:
    """What the file's head says: the header's names, the delimiter (``" "``:
    runs of white space), the first data row's cells and the lines up to and
    including the header (the header's row)."""

    header: List[str]
    delimiter: str
    first: List[str]
    skip: int
    units: Tuple[str, ...] = ()     # a units row's cells under the header's, if the file has one
    sparse: bool = False            # an empty cell is read as NaN (an event log's rows)


def read_csv(path: str, *, acc_units: Optional[str] = None, fs: Optional[float] = None,
             columns: Optional[ColumnNames] = None, time_unit: str = "auto") -> Recording:
    """Read a delimited text recording (see the module notes for the rules).

    Parameters
    ----------
    path : str
        The file.
    acc_units : str, optional
        The accelerometer's units (``m/s2``, ``g``, ``mg``, ``counts64``,
        counts per g as ``4096/g``, any spelling :func:`units.parse_units`
        takes); None or ``"auto"``: from a units row or the column names,
        else from the resting level.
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
    streams = _device_streams(header)
    if streams is not None:
        if rate is not None:
            raise RecordingError(source, "a %s is read on its own clock; --fs does not apply" % streams)
        wanted = _stream_columns(header, wanted)
        layout = replace(layout, sparse=streams == EVENT_LOG)
    index = _find_columns(source, header, wanted, need_time=rate is None, first=layout.first)
    ppg_cols = index["ppg"]
    acc_cols = [index[axis][0] for axis in ("acc_x", "acc_y", "acc_z")]

    first_time = layout.first[index["t"][0]] if "t" in index and index["t"][0] < len(layout.first) else ""
    iso_time = rate is None and (unit_name == "iso" or (unit_name == "auto" and not _is_number(first_time)))
    numeric: List[int] = []
    for role in ("t", "ppg", "acc_x", "acc_y", "acc_z", "ref_hr"):
        if role in index and not (role == "t" and (iso_time or rate is not None)):
            numeric += [c for c in index[role] if c not in numeric]
    parts = {"ppg": [numeric.index(c) for c in ppg_cols], "acc": [numeric.index(c) for c in acc_cols]}
    if "ref_hr" in index:
        parts["ref_hr"] = [numeric.index(index["ref_hr"][0])]
    clock = None if rate is not None else _Clock(index["t"][0], header[index["t"][0]], iso_time)
    if clock is not None and not iso_time and layout.units:
        clock.unit = _row_time_unit(source, layout, clock)
    if clock is not None and not iso_time:
        parts["t"] = [numeric.index(clock.column)]
    loaded = _load(source, layout, numeric, parts, clock)
    rows = len(loaded["acc"])
    acc = loaded["acc"]
    ppg = loaded["ppg"][:, 0] if len(ppg_cols) == 1 else loaded["ppg"]

    stated = (_row_acc_units(source, layout, acc_cols) if layout.units
              else _stated_acc_units(source, [header[c] for c in acc_cols]))
    if streams is not None:
        assert clock is not None
        offsets = loaded["t"][:, 0]
        # events of several streams may share a time: the unit is told from the steps between times
        distinct = np.asarray(offsets)[np.concatenate(([True], np.diff(offsets) != 0.0))]
        unit = ("ns" if iso_time else unit_name if unit_name != "auto"
                else _time_unit(source, distinct, clock, layout.skip + 1))
        seconds = _divided(offsets, _SCALE[unit])
        return _stream_recording(source, layout, streams, seconds, loaded, ppg, given_units, stated or "g",
                                 [header[index[role][0]] for role in ("ppg", "acc_x", "ref_hr") if role in index])
    units, note = resolve_units(acc, given_units, stated, source)

    times: Optional[np.ndarray] = None
    if clock is not None:
        offsets = loaded["t"][:, 0]
        if iso_time:
            unit = "ns"
        elif unit_name != "auto":
            unit = unit_name
        else:
            unit = _time_unit(source, offsets, clock, layout.skip + 1)
        times = _divided(offsets, _SCALE[unit])
        del offsets
        first_row = layout.skip + 1
        check_timestamps(source, times, first_row=first_row, what="row")
        check_span(source, times, first_row=first_row, what="row")

    reference = None
    if "ref_hr" in loaded:
        bpm = loaded["ref_hr"][:, 0]
        reference = (_reference_each_second(times, bpm) if times is not None
                     else _reference_at_rate(rows, rate, bpm))  # type: ignore[arg-type]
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
    """The header, delimiter and first data row, read line by line from the
    file's start (comment lines are passed over as they come)."""
    try:
        f = open(source, "rb")
    except OSError as exc:
        raise RecordingError(source, "cannot open (%s)" % (exc.strerror or exc,)) from None
    with f:
        header: Optional[Tuple[int, str]] = None
        units: Optional[Tuple[int, str]] = None
        comments, sep = False, None
        for row, lines, read, _quoted in _blocks(source, f, HEAD_BLOCK):
            for k, line in enumerate(lines):
                if "\x00" in line:
                    raise RecordingError(source, "not a text file (it holds NUL bytes)")
                if not line.strip():
                    continue
                if header is None and line.lstrip().startswith(COMMENTS):
                    comments = True
                elif header is None and sep is None and not comments and _SEP_LINE.match(line.strip(" ")):
                    sep = _named_separator(source, row + k, line)
                elif header is None:
                    header = (row + k, line)
                elif units is None and _is_units_row(line, sep or _delimiter(header[1], line)):
                    units = (row + k, line)
                else:
                    return _read_layout(source, header[0], header[1], line, sep, units)
            if read > HEAD_LIMIT:
                raise RecordingError(source, "no %s in the first %d MiB" % (
                    "data row" if header is not None else "header row", HEAD_LIMIT >> 20))
    if header is None:
        raise RecordingError(source, "no header row (only comment lines)" if comments else "empty file")
    raise RecordingError(source, "no data rows after the header")


def _read_layout(source: str, header_row: int, header_line: str, first_line: str, sep: Optional[str] = None,
                 units: Optional[Tuple[int, str]] = None) -> _Layout:
    delimiter = sep or _delimiter(header_line, first_line)
    header = [name.strip() for name in _cells(header_line, delimiter)]
    for number, name in enumerate(header, start=1):
        if len(name) > NAME_LIMIT:
            raise RecordingError(source, "row %d: column %d of the header is %d characters long; names of at "
                                 "most %d are read" % (header_row, number, len(name), NAME_LIMIT))
    first = [cell.strip() for cell in _cells(first_line, delimiter)]
    if units is None:
        return _Layout(header=header, delimiter=delimiter, first=first, skip=header_row)
    cells = tuple(cell.strip() for cell in _cells(units[1], delimiter))
    return _Layout(header=header, delimiter=delimiter, first=first, skip=units[0], units=cells)


def _named_separator(source: str, row: int, line: str) -> str:
    """The delimiter a ``sep=X`` line names (``"sep=\\t"`` or a tab: tab)."""
    named = _SEP_LINE.match(line.strip(" ")).group(1)  # type: ignore[union-attr]
    delimiter = "\t" if named in ("\\t", "\t") else named
    if delimiter not in DELIMITERS:
        raise RecordingError(source, "row %d: %r names the separator %r; a table is read with ',', ';' or tab"
                             % (row, _shown(line.strip()), named))
    return delimiter


def _is_units_row(line: str, delimiter: str) -> bool:
    """Whether the line under the header is a units row (``ms,mV,m/(s^2)``):
    some cells, each empty or a short unit not starting as a number does."""
    cells = [cell.strip() for cell in _cells(line, delimiter)]
    return len(cells) > 1 and any(cells) and all(_UNIT_CELL.match(cell) and not _is_number(cell) for cell in cells if cell)


def _blocks(source: str, f: BinaryIO, size: int) -> Iterator[Tuple[int, List[str], int, bool]]:
    """The file's lines from its start, about ``size`` bytes at a time: the
    row of a block's first line, its lines (without their ends), the bytes
    read so far and whether the block holds a double quote.

    Lines end at ``\\n``, ``\\r\\n`` or ``\\r``, as Python's and NumPy's text
    files read them; a byte order mark at the start is dropped.  A byte that
    is not UTF-8, or a line longer than :data:`LINE_LIMIT`, is an error
    naming the row.
    """
    row, offset, carry = 1, 0, b""
    while True:
        data = f.read(size)
        chunk = carry + data
        if offset == 0 and chunk.startswith(_BOM):
            chunk, offset = chunk[3:], 3
        if not chunk:
            return
        cut = _line_end(chunk) if data else len(chunk)
        if cut == 0:
            if len(chunk) > LINE_LIMIT:
                raise RecordingError(source, "row %d is longer than %d MiB" % (row, LINE_LIMIT >> 20))
            carry = chunk
            continue
        if cut > LINE_LIMIT and _first_line_end(chunk) > LINE_LIMIT:
            raise RecordingError(source, "row %d is longer than %d MiB" % (row, LINE_LIMIT >> 20))
        block, carry = chunk[:cut], chunk[cut:]
        try:
            text = block.decode("utf-8")
        except UnicodeDecodeError as exc:
            raise RecordingError(source, "row %d is not UTF-8 text (byte 0x%02x at offset %d)"
                                 % (row + _line_ends(block[:exc.start]), block[exc.start],
                                    offset + exc.start)) from None
        lines = text.replace("\r\n", "\n").replace("\r", "\n").split("\n")
        if not lines[-1]:
            lines.pop()
        offset += cut
        yield row, lines, offset, '"' in text
        row += len(lines)


def _line_end(data: bytes) -> int:
    """Where the last whole line of ``data`` ends (0: no line ends in it).
    A final ``\\r`` is left for the next read: it may be half of ``\\r\\n``."""
    return max(data.rfind(b"\n"), data.rfind(b"\r", 0, len(data) - 1)) + 1


def _first_line_end(data: bytes) -> int:
    return min(at for at in (data.find(b"\n"), data.find(b"\r"), len(data)) if at >= 0)


def _line_ends(data: bytes) -> int:
    return data.replace(b"\r\n", b"\n").replace(b"\r", b"\n").count(b"\n")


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
    """A head line's cells (quotes as CSV has them; a line the CSV rules
    refuse is split at every delimiter, and the rows' own reading names it)."""
    if delimiter == _WHITESPACE:
        return line.split()
    try:
        return _quoted_cells(line, delimiter)
    except ValueError:
        return line.split(delimiter)


# ------------------------------------------------------- devices' streams

EVENT_LOG = "watch's event log"
PADDED = "board's raw file"
# an event log's columns (as _key gives them): one event per row, the other cells empty
_EVENT_COLUMNS = ("time", "accx", "accy", "accz", "ppgr")
# a biosensing board's raw file: the accelerometer's slower rows between zero rows
_PADDED_COLUMNS = ("sampleindex", "accelchannel0", "accelchannel1", "accelchannel2")


def _device_streams(header: List[str]) -> Optional[str]:
    """Which layout of several streams in one table the header is, if any."""
    keys = {_key(name)[0] for name in header}
    if all(key in keys for key in _EVENT_COLUMNS):
        return EVENT_LOG
    if all(key in keys for key in _PADDED_COLUMNS):
        return PADDED
    return None


def _stream_columns(header: List[str], wanted: Dict[str, List[str]]) -> Dict[str, List[str]]:
    """The names given, and an event log's own PPG (``PPG_r``, the raw one)
    and reference (``BTHRM``, a chest strap's rate) where none is given."""
    keys = {_key(name)[0]: name for name in header}
    defaults = {"ppg": "ppgr", "ref_hr": "bthrm"} if "ppgr" in keys else {}
    out = dict(wanted)
    for role, key in defaults.items():
        if role not in out and key in keys:
            out[role] = [keys[key]]
    return out


def _stream_recording(source: str, layout: _Layout, streams: str, times: np.ndarray,
                      loaded: Dict[str, np.ndarray], ppg: np.ndarray, given: Optional[str], stated: str,
                      names: List[str]) -> Recording:
    """The recording of a table holding several streams on one clock: each
    role's rows are those where it has a value (an event log's filled cells,
    a board's non-zero accelerometer rows), on their own times."""
    acc = np.asarray(loaded["acc"])
    ppg = np.asarray(ppg)
    ppg_rows = np.isfinite(ppg) if ppg.ndim == 1 else np.isfinite(ppg).all(axis=1)
    acc_rows = np.isfinite(acc).all(axis=1) if streams == EVENT_LOG else np.any(acc != 0.0, axis=1)
    first_row = layout.skip + 1
    for rows, what, name in ((ppg_rows, "PPG", names[0]), (acc_rows, "accelerometer", names[1])):
        if not rows.any():
            empty = "is empty in every row" if streams == EVENT_LOG else "is zero in every row"
            raise RecordingError(source, "no %s samples: column %r %s" % (what, name, empty))
        _check_stream(source, times, rows, first_row)
    units, note = resolve_units(acc[acc_rows], given, stated, source)
    reference = None
    if "ref_hr" in loaded:
        bpm = np.asarray(loaded["ref_hr"][:, 0])
        beats = np.isfinite(bpm)
        if beats.any():
            _check_stream(source, times, beats, first_row)
            reference = Reference.sampled_each_second(times[beats], bpm[beats])
    return Recording(source=source, ppg=ppg[ppg_rows], acc=acc[acc_rows], acc_units=units,
                     ppg_times=times[ppg_rows], acc_times=times[acc_rows], reference=reference,
                     notes=(note,) if note else ())


def _check_stream(source: str, times: np.ndarray, rows: np.ndarray, first_row: int) -> None:
    """:func:`check_timestamps` and :func:`check_span` of one stream's times,
    naming the file's row."""
    at = np.flatnonzero(rows)
    own = times[at]
    back = np.flatnonzero(~np.isfinite(own[1:]) | (np.diff(own) <= 0.0))
    if back.size or not np.isfinite(own[0]):
        k = 0 if not np.isfinite(own[0]) else int(back[0]) + 1
        check_timestamps(source, own[:k + 1][-2:], first_row=first_row + int(at[k]) - min(k, 1), what="row")
    check_span(source, own, first_row=first_row, what="sample")


# --------------------------------------------------------------- columns

def _split_unit(name: str) -> Tuple[str, Optional[str]]:
    """A name and the unit in brackets at its end (``"X [mg]"`` -> ``("X", "mg")``);
    the unit is None when there is none.  The unit is what follows the first
    opening bracket after the last closing one, so ``"acc (x) [mg]"`` has ``mg``.
    String methods only: the time is linear in the name's length."""
    text = name.rstrip()
    if not text.endswith(("]", ")")):
        return name, None
    inner = text[:-1]
    after = max(inner.rfind("]"), inner.rfind(")")) + 1
    opens = [at for at in (inner.find("[", after), inner.find("(", after)) if at >= 0]
    if not opens:
        return name, None
    return inner[:min(opens)].rstrip(), inner[min(opens) + 1:].strip()


def _key(name: str) -> Tuple[str, str]:
    """A column name as compared (lower case, no separators, no bracketed
    unit) and the unit in brackets, if any (``"X [mg]"`` -> ``("x", "mg")``)."""
    base, unit = _split_unit(name)
    return _SEPARATORS.sub("", base.lower()), unit or ""


def _time_key(name: str) -> Tuple[str, str]:
    """Like :func:`_key`, with a trailing unit word split off (``time_ms``)."""
    key, unit = _key(name)
    words = [w for w in _SEPARATORS.split(_split_unit(name)[0].lower()) if w]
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
                  need_time: bool, first: Sequence[str] = ()) -> Dict[str, List[int]]:
    """Role -> header positions, from the names given or the common names
    (then the devices' own: see :data:`DEVICE_TIME`); of a numeric time
    column and its formatted twin (by the first data row, ``first``), the
    numeric one is the clock."""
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
                         or _time_key(name)[0] in _TIME_UNIT_WORDS, first)
        if at is None:
            at = _recognised(source, header, "t", lambda name: DEVICE_TIME.search(_time_key(name)[0]) is not None,
                             first)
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


def _recognised(source: str, header: List[str], role: str, fits,  # type: ignore[no-untyped-def]
                first: Sequence[str] = ()) -> Optional[int]:
    """The one column filling ``role``: its default name, else the one common
    name present (of several, the one whose first data cell in ``first`` is
    the only number); None when none is; an error when several are."""
    lowered = [h.lower() for h in header]
    if role in lowered:
        return lowered.index(role)
    candidates = [k for k, name in enumerate(header) if fits(name)]
    numeric = [k for k in candidates if k < len(first) and _is_number(first[k])]
    if len(candidates) > 1 and len(numeric) == 1:
        return numeric[0]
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
    device = [k for k, name in enumerate(header) if DEVICE_PPG.search(_key(name)[0])]
    if len(device) == 1:
        return device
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
    if not complete:       # no common names: a device's own (``..._Accel_LN_X_CAL``, ``Accel Channel 0``)
        by_prefix = {}
        for k, name in enumerate(header):
            key = _key(name)[0]
            match = DEVICE_ACC.search(key)
            if match and match.group("axis"):
                by_prefix.setdefault(key[:match.start("axis")], {}).setdefault(match.group("axis"), k)
            elif match:
                by_prefix.setdefault(key[:match.start()], {}).setdefault("xyz"[int(match.group("channel"))], k)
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


def _unit_cell(layout: _Layout, col: int) -> str:
    return layout.units[col] if col < len(layout.units) else ""


def _row_acc_units(source: str, layout: _Layout, acc_cols: List[int]) -> Optional[str]:
    """The accelerometer's units as the units row gives them (an error for
    one the units table does not know)."""
    given = {_unit_cell(layout, c) for c in acc_cols}
    if given == {""}:
        return None
    if len(given) > 1:
        raise RecordingError(source, "row %d: the accelerometer columns have different units (%s)"
                             % (layout.skip, ", ".join(repr(_unit_cell(layout, c)) for c in acc_cols)),
                             option="--acc-units U")
    unit = given.pop()
    try:
        return parse_units(unit, source)
    except RecordingError:
        raise RecordingError(source, "row %d: the units row gives the accelerometer the unknown unit %r"
                             % (layout.skip, unit), option="--acc-units U") from None


def _row_time_unit(source: str, layout: _Layout, clock: "_Clock") -> str:
    """The time column's unit as the units row gives it ("" for none)."""
    unit = _unit_cell(layout, clock.column)
    if unit and unit.lower().replace(" ", "") not in _TIME_UNIT_WORDS:
        raise RecordingError(source, "row %d: the units row gives the time column %r the unknown unit %r "
                             "(known: s, ms, us, ns)" % (layout.skip, clock.name, unit),
                             option="--time-unit s|ms|us|ns|iso")
    return unit


# ------------------------------------------------------------------ cells

@dataclass
class _Clock:
    """The time column and, once its first row is read, its first stamp
    (``origin``; an int for an ISO clock, in ns, and for a whole-number clock
    too large for float64) from which every row's time is counted."""

    column: int
    name: str
    iso: bool
    origin: Optional[Union[int, float]] = None
    exact: bool = False
    unit: str = ""          # the unit a units row gives it


class _Sink:
    """Rows of ``width`` float64 columns gathered chunk by chunk: in memory up
    to :data:`SPOOL_ROWS` rows, in a :class:`Spool` beyond."""

    def __init__(self, width: int) -> None:
        self.width = width
        self.rows = 0
        self.parts: List[np.ndarray] = []
        self.spool: Optional[Spool] = None

    def add(self, block: np.ndarray) -> None:
        block = block.reshape(-1, self.width)
        self.rows += len(block)
        if self.spool is None and self.rows > SPOOL_ROWS:
            self.spool = Spool(self.width)
            for part in self.parts:
                self.spool.append(part)
            self.parts = []
        if self.spool is not None:
            self.spool.append(block)
        else:
            self.parts.append(block)

    def finish(self) -> np.ndarray:
        """Shape (rows, width): an ordinary array, or a read-only memory map."""
        if self.spool is not None:
            return self.spool.finish()
        if not self.parts:
            return np.zeros((0, self.width))
        return self.parts[0] if len(self.parts) == 1 else np.concatenate(self.parts)


def _load(source: str, layout: _Layout, usecols: List[int], parts: Dict[str, List[int]],
          clock: Optional[_Clock]) -> Dict[str, np.ndarray]:
    """The file's rows parsed a chunk of lines at a time: for each name of
    ``parts``, the float64 columns at those places of ``usecols`` (shape
    (rows, k)); with a clock, ``"t"`` holds each row's time since the first
    row in the clock's own unit (ns for ISO)."""
    sinks = {name: _Sink(len(places)) for name, places in parts.items()}
    if clock is not None and clock.iso:
        sinks["t"] = _Sink(1)
    for row, lines, quoted in _chunks(source, layout):
        table = _parse(source, layout, lines, quoted, usecols, row)
        if len(table) == 0:
            continue
        for name, places in parts.items():
            if name != "t":
                sinks[name].add(table[:, places])
        if clock is not None:
            numbers = None if clock.iso else table[:, parts["t"][0]]
            sinks["t"].add(_clock_offsets(source, layout, lines, row, clock, numbers, len(table)))
    if sinks["acc"].rows == 0:
        raise RecordingError(source, "no data rows after the header")
    return {name: sink.finish() for name, sink in sinks.items()}


def _chunks(source: str, layout: _Layout) -> Iterator[Tuple[int, List[str], bool]]:
    """The lines after the header, at most :data:`CHUNK_LINES` at a time:
    the row of the first, the lines, and whether any may hold a quote."""
    first = layout.skip + 1
    with open(source, "rb") as f:
        for row, lines, _read, quoted in _blocks(source, f, BLOCK_BYTES):
            if row + len(lines) <= first:
                continue
            if row < first:
                lines, row = lines[first - row:], first
            quoted = quoted and layout.delimiter != _WHITESPACE
            for lo in range(0, len(lines), CHUNK_LINES):
                yield row + lo, lines[lo:lo + CHUNK_LINES], quoted


def _blank(line: str, delimiter: str) -> bool:
    """Whether NumPy's parser passes the line over (an empty line; with runs
    of white space as the delimiter, one of white space only)."""
    return not line.strip() if delimiter == _WHITESPACE else not line


def _row_cells(source: str, line: str, delimiter: str, row: int) -> List[str]:
    """A data line's cells: split at every delimiter, or by the CSV rules
    when it holds a double quote (a quote not closed, or text after a closing
    quote, is an error naming the row)."""
    if delimiter == _WHITESPACE:
        return line.split()
    if '"' not in line:
        return line.split(delimiter)
    try:
        return _quoted_cells(line, delimiter)
    except ValueError as exc:
        raise RecordingError(source, "row %d: %s" % (row, exc)) from None


def _quoted_cells(line: str, delimiter: str) -> List[str]:
    """A line's cells by the CSV rules: a cell starting with ``"`` runs to
    the next lone ``"`` (``""`` inside it is one quote); elsewhere a quote is
    text.  Linear in the line's length, for cells of any size.

    Raises
    ------
    ValueError
        For a quote that is not closed, or text after a closing quote.
    """
    cells = []
    at, end = 0, len(line)
    while True:
        if line.startswith('"', at):
            pieces = []
            at += 1
            while True:
                close = line.find('"', at)
                if close < 0:
                    raise ValueError("a quote is not closed")
                pieces.append(line[at:close])
                at = close + 1
                if not line.startswith('"', at):
                    break
                pieces.append('"')
                at += 1
            if at < end and not line.startswith(delimiter, at):
                raise ValueError("text follows a closing quote")
            cells.append("".join(pieces))
        else:
            stop = line.find(delimiter, at)
            stop = end if stop < 0 else stop
            cells.append(line[at:stop])
            at = stop
        if at >= end:
            return cells
        at += len(delimiter)


def _unquoted(source: str, lines: List[str], delimiter: str, row: int) -> List[str]:
    """The lines with their quoted cells as plain cells, for NumPy's parser
    (which takes quotes as text in NumPy 1.21); a quoted cell holding the
    delimiter becomes empty, so a column read there is refused by name.
    Lines whose quotes only enclose whole cells without a delimiter or a
    quote inside (as exports write numbers) lose their quotes at C speed."""
    text = "\n".join(lines)
    if _PLAIN_QUOTES[delimiter].fullmatch(text):
        return text.replace('"', "").split("\n")
    out = []
    for k, line in enumerate(lines):
        if '"' in line:
            line = delimiter.join("" if delimiter in cell else cell
                                  for cell in _row_cells(source, line, delimiter, row + k))
        out.append(line)
    return out


def _parse(source: str, layout: _Layout, lines: List[str], quoted: bool, usecols: List[int],
           row: int) -> np.ndarray:
    """Columns ``usecols`` of a chunk of lines as float64, shape (rows, k).

    NumPy's loader parses in C; when it refuses a cell, the chunk is walked
    again line by line, split by the same rules, only to name the offending
    row and column.
    """
    delimiter = None if layout.delimiter == _WHITESPACE else layout.delimiter
    plain = _unquoted(source, lines, layout.delimiter, row) if quoted else lines
    if layout.sparse:
        plain = _filled(plain, layout.delimiter)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")     # a chunk of blank lines "contains no data"
            table: np.ndarray = np.loadtxt(plain, delimiter=delimiter, usecols=usecols, dtype=np.float64,
                                           ndmin=2, comments=None, encoding="utf-8")
    except (ValueError, IndexError):     # NumPy before 1.23 raises IndexError for a short row
        _find_bad_cell(source, layout, lines, row, usecols)
        raise RecordingError(source, "rows %d-%d: cannot read the numbers" % (row, row + len(lines) - 1)) from None
    return table


def _filled(lines: List[str], delimiter: str) -> List[str]:
    """The lines with each empty cell as ``nan`` (blank lines left as they are)."""
    empty = _EMPTY_CELL.get(delimiter)
    if empty is None:
        return lines
    return [empty.sub("nan", line) if line.strip() else line for line in lines]


_EMPTY_CELL = {d: re.compile(r"(?:^|(?<=%s))\s*(?=%s|$)" % (re.escape(d), re.escape(d))) for d in DELIMITERS}


def _find_bad_cell(source: str, layout: _Layout, lines: List[str], row: int, usecols: List[int]) -> None:
    header = layout.header
    for row_number, cells in _data_rows(source, layout, lines, row, max(usecols)):
        for col in usecols:
            cell = cells[col].strip()
            if not _is_number(cell) and not (layout.sparse and not cell):
                what = "empty cell" if not cell else "%r is not a number" % _shown(cell)
                raise RecordingError(source, "row %d, column %r: %s" % (row_number, header[col], what))


def _column_text(source: str, layout: _Layout, lines: List[str], row: int, col: int,
                 rows: int) -> Tuple[List[str], List[int]]:
    """Column ``col`` of a chunk's rows as text, and each row's number."""
    cells, numbers = [], []
    for row_number, found in _data_rows(source, layout, lines, row, col):
        cells.append(found[col].strip())
        numbers.append(row_number)
    if len(cells) != rows:       # not the rows NumPy read: no number to trust
        raise RecordingError(source, "rows %d-%d: cannot read the numbers" % (row, row + len(lines) - 1))
    return cells, numbers


def _data_rows(source: str, layout: _Layout, lines: List[str], row: int,
               last: int) -> Iterator[Tuple[int, List[str]]]:
    """The rows NumPy's parser reads of a chunk, each with its number and
    cells; a row without column ``last`` is an error naming it."""
    for row_number, line in enumerate(lines, start=row):
        if _blank(line, layout.delimiter):
            continue
        cells = _row_cells(source, line, layout.delimiter, row_number)
        if len(cells) <= last:
            raise RecordingError(source, "row %d has %d cells, the header has %d"
                                 % (row_number, len(cells), len(layout.header)))
        yield row_number, cells


def _is_number(cell: str) -> bool:
    """Whether NumPy's parser reads the cell as a number (as Python's float
    does, without its ``_`` separators and digits of other scripts)."""
    if not cell.isascii() or "_" in cell:
        return False
    try:
        float(cell)
    except ValueError:
        return False
    return True


def _shown(cell: str) -> str:
    """A cell as quoted in a message: cut to 40 characters."""
    return cell if len(cell) <= 40 else cell[:37] + "..."


# ------------------------------------------------------------------ clock

def _clock_offsets(source: str, layout: _Layout, lines: List[str], row: int, clock: _Clock,
                   numbers: Optional[np.ndarray], rows: int) -> np.ndarray:
    """A chunk's times since the clock's first stamp, in the clock's unit.

    Whole numbers are differenced exactly (as Python ints) when the clock is
    too large for float64 to hold them, and ISO stamps as int64 ns; other
    clocks as the float64 numbers NumPy read.
    """
    if numbers is not None and clock.origin is None:
        first = float(numbers[0])
        clock.origin = first
        if math.isfinite(first) and abs(first) >= _EXACT:
            cell = _column_text(source, layout, lines, row, clock.column, rows)[0][0]
            clock.exact = cell.lstrip("+-").isdigit()
            if clock.exact:
                clock.origin = int(cell)
    if numbers is not None and not clock.exact:
        offsets: np.ndarray = numbers - float(clock.origin)  # type: ignore[arg-type]
        return offsets
    cells, numbered = _column_text(source, layout, lines, row, clock.column, rows)
    if numbers is None:
        stamps = _iso_ns(source, cells, numbered, clock.name)
        if clock.origin is None:
            clock.origin = int(stamps[0])
        since: np.ndarray = (stamps - np.int64(clock.origin)).astype(np.float64)
        return since
    origin = int(clock.origin)  # type: ignore[arg-type]
    try:
        return np.fromiter((int(cell) - origin for cell in cells), dtype=np.float64, count=len(cells))
    except ValueError:
        at = next(k for k, cell in enumerate(cells) if not cell.lstrip("+-").isdigit())
        raise RecordingError(source, "row %d, column %r: %r is not a whole number like the first time"
                             % (numbered[at], clock.name, _shown(cells[at]))) from None


# the span of int64 nanoseconds since the epoch, whole seconds inside it
_NS_CLOCK = (np.datetime64(-(1 << 63) // 10 ** 9 + 1, "s"), np.datetime64((1 << 63) // 10 ** 9, "s"))


def _iso_ns(source: str, cells: List[str], rows: List[int], name: str) -> np.ndarray:
    """ISO 8601 cells as int64 ns since the epoch (UTC when the cells carry
    an offset, the file's own clock otherwise)."""
    longest = max(map(len, cells))
    if longest > TIME_CELL_LIMIT:
        at = next(k for k, cell in enumerate(cells) if len(cell) > TIME_CELL_LIMIT)
        raise RecordingError(source, "row %d, column %r: a cell of %d characters is too long to be a time"
                             % (rows[at], name, len(cells[at])))
    # NumPy's parser only warns about and guesses at a zone ("Z", "+02:00",
    # "-05:00" after the date's own dashes, and characters it takes for
    # one): cells with one go to the exact, slower path, as do cells NumPy
    # refuses (to name the row).
    zoned = any(not cell.isascii() or cell.endswith(("Z", "z")) or cell.rfind("+") >= 10 or cell.rfind("-") >= 10
                for cell in cells)
    if not zoned:
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                # NumPy wraps a time beyond int64 nanoseconds round without a word:
                # the seconds, which it holds for any year, say whether one is
                seconds = np.array(cells, dtype="datetime64[s]")
                if (seconds >= _NS_CLOCK[0]).all() and (seconds < _NS_CLOCK[1]).all():
                    return np.array(cells, dtype="datetime64[ns]").astype(np.int64)
        except (ValueError, TypeError, OverflowError, Warning):
            pass
    out = np.empty(len(cells), dtype=np.int64)
    epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
    for k, cell in enumerate(cells):
        text = cell[:-1] + "+00:00" if cell.endswith(("Z", "z")) else cell
        try:
            moment = datetime.datetime.fromisoformat(text)
            if moment.tzinfo is None:
                moment = moment.replace(tzinfo=datetime.timezone.utc)
            since = moment - epoch
        except (ValueError, OverflowError):
            raise RecordingError(source, "row %d, column %r: %r is not a number or an ISO timestamp"
                                 % (rows[k], name, cell)) from None
        ns = (since.days * 86400 + since.seconds) * 1_000_000_000 + since.microseconds * 1000
        if not -(1 << 63) < ns < 1 << 63:
            raise RecordingError(source, "row %d, column %r: %r is outside the years a clock in nanoseconds "
                                 "can hold (1678-2261)" % (rows[k], name, cell))
        out[k] = ns
    return out


def _time_unit(source: str, offsets: np.ndarray, clock: _Clock, first_row: int) -> str:
    """The unit of a numeric time column (see the notes): the one its name
    says, else the one an epoch clock's first value dates, else the one in
    which the median step is a rate of 1-1,000 Hz."""
    said = clock.unit or _time_key(clock.name)[1]
    if said:
        unit = _TIME_UNIT_WORDS.get(said.lower().replace(" ", ""))
        if unit is not None:
            return unit
    if len(offsets) < 2:
        return "s"
    step = float(np.median(np.diff(offsets[:UNIT_ROWS + 1])))
    if step == 0.0:
        repeats, first = _repeats(offsets)
        raise RecordingError(source, "the time column %r stands still: %d rows repeat the time before them "
                             "(the first at row %d)" % (clock.name, repeats, first_row + first))
    units = ("s", "ms", "us", "ns")
    origin = float(clock.origin)  # type: ignore[arg-type]
    dated = [u for u in units if EPOCH_RANGE[0] <= origin / _SCALE[u] <= EPOCH_RANGE[1]]
    if len(dated) == 1 and step > 0 and _within(_SCALE[dated[0]] / step, EPOCH_RATES):
        return dated[0]
    fitting = [u for u in units if step > 0 and _within(_SCALE[u] / step, RATE_FIT)]
    if len(fitting) == 1:
        return fitting[0]
    which = "several units" if fitting else "no unit"
    raise RecordingError(source, "cannot tell the unit of column %r: its median step %.6g fits %s "
                         "(a rate of 1-1000 Hz in s, ms, us or ns)" % (clock.name, step, which),
                         option="--time-unit s|ms|us|ns|iso")


def _within(rate: float, bounds: Tuple[float, float]) -> bool:
    return bounds[0] * (1.0 - RATE_SLACK) <= rate <= bounds[1] * (1.0 + RATE_SLACK)


def _repeats(offsets: np.ndarray) -> Tuple[int, int]:
    """How many rows hold the time of the row before, and the first's index."""
    count, first = 0, -1
    for lo in range(0, len(offsets) - 1, PIECE_ROWS):
        same = np.flatnonzero(np.diff(offsets[lo:lo + PIECE_ROWS + 1]) == 0.0)
        if first < 0 and same.size:
            first = lo + int(same[0]) + 1
        count += same.size
        release(offsets, lo, lo + PIECE_ROWS)
    return count, first


def _divided(offsets: np.ndarray, scale: float) -> np.ndarray:
    """``offsets / scale``, a piece at a time into a spool for a spooled column."""
    if scale == 1.0:
        return offsets
    if len(offsets) <= SPOOL_ROWS:
        seconds: np.ndarray = offsets / scale
        return seconds
    spool = Spool(1)
    for lo in range(0, len(offsets), PIECE_ROWS):
        spool.append(offsets[lo:lo + PIECE_ROWS] / scale)
        release(offsets, lo, lo + PIECE_ROWS)
    return spool.finish()[:, 0]


def _reference_each_second(times: np.ndarray, bpm: np.ndarray) -> Reference:
    """:meth:`Reference.sampled_each_second`, a piece of the rows at a time
    for a long file (the same rows are found)."""
    rows = len(times)
    if rows <= SPOOL_ROWS:
        return Reference.sampled_each_second(times, bpm)
    first = max(1.0, math.ceil(times[0] - 1e-9))
    seconds = np.arange(first, math.floor(times[-1]) + 1.0)
    targets = seconds + 1e-9
    at = np.empty(len(targets), dtype=np.int64)
    done = 0
    for lo in range(0, rows, PIECE_ROWS):
        hi = min(rows, lo + PIECE_ROWS)
        # the seconds before the next piece's first row fall in this piece
        upto = int(np.searchsorted(targets, times[hi], side="left")) if hi < rows else len(targets)
        at[done:upto] = lo + np.searchsorted(times[lo:hi], targets[done:upto], side="right") - 1
        done = upto
        release(times, lo, hi)
    return _sampled(seconds, bpm, at)


def _reference_at_rate(rows: int, rate: float, bpm: np.ndarray) -> Reference:
    """:meth:`Reference.sampled_each_second` for rows at ``rate``, without
    the rows' times for a long file (the same rows are found)."""
    if rows <= SPOOL_ROWS:
        return Reference.sampled_each_second(np.arange(rows) / float(rate), bpm)
    seconds = np.arange(1.0, math.floor((rows - 1) / float(rate)) + 1.0)
    target = seconds + 1e-9
    at = np.minimum(np.floor(target * rate).astype(np.int64), rows - 1)
    at -= at / float(rate) > target
    at += (at + 1 < rows) & ((at + 1) / float(rate) <= target)
    return _sampled(seconds, bpm, at)


def _sampled(seconds: np.ndarray, bpm: np.ndarray, at: np.ndarray) -> Reference:
    """The reference of ``bpm[at]`` at ``seconds`` (increasing rows ``at``),
    read a few pages at a time; seconds without a number are left out."""
    values = np.empty(len(at))
    for lo in range(0, len(at), 4096):
        rows = at[lo:lo + 4096]
        values[lo:lo + 4096] = bpm[rows]
        release(bpm, int(rows[0]), int(rows[-1]) + 1)
    keep = np.isfinite(values)
    return Reference(times=seconds[keep], bpm=values[keep], window=0.0, step=1.0)


# ---------------------------------------------------------------- streams

STREAM_ROLES = ("ppg", "acc", "ref_hr")
# In a file given as the reference, its heart-rate column may go by a plain name.
_REF_FILE_NAMES = REF_NAMES + ("hr", "bpm", "heartrate", "pulse", "pulserate")


@dataclass(frozen=True)
class Streams:
    """What :func:`read_streams` read of one text file.

    ``values`` maps each role read to its rows (``ppg``: (n,) or (n, k);
    ``acc``: (n, 3) in ``acc_units``; ``ref_hr``: (n,) bpm).  ``times`` are
    seconds since the file's first stamp, ``first`` that stamp in seconds
    on its own clock, and ``clock`` the clock's kind: ``iso`` (date-times),
    ``epoch`` (numbers dating 1990-2100 in their unit), ``relative`` (other
    numbers, or the given rate).
    """

    source: str
    values: Dict[str, np.ndarray]
    times: np.ndarray
    first: float
    clock: str
    acc_units: Optional[str] = None
    notes: Tuple[str, ...] = ()


def read_streams(path: str, roles: Sequence[str], *, acc_units: Optional[str] = None,
                 fs: Optional[float] = None, columns: Optional[ColumnNames] = None,
                 time_unit: str = "auto") -> Streams:
    """Read some of a text file's streams with the rules of :func:`read_csv`,
    for a recording whose streams are files of their own.

    Parameters
    ----------
    path : str
        The file.
    roles : sequence of str
        What to read: any of ``ppg``, ``acc`` (the three axes) and ``ref_hr``
        (in a file read for ``ref_hr`` alone, also a column named ``hr``,
        ``bpm`` or ``heart rate``).
    acc_units, fs, columns, time_unit
        As for :func:`read_csv`; ``columns`` names only the roles read here
        and the time.

    Returns
    -------
    Streams
        The values, the file's own times and the kind of its clock.

    Raises
    ------
    RecordingError
        For a role no column fills (or several do), and every problem
        :func:`read_csv` names.

    Examples
    --------
    >>> import os, tempfile
    >>> path = os.path.join(tempfile.mkdtemp(), "acc.csv")
    >>> rows = "".join("%d,0,0,1\\n" % (1718094600000 + 20 * k) for k in range(50))
    >>> with open(path, "w") as f:
    ...     _ = f.write("timestamp,x,y,z\\n" + rows)
    >>> acc = read_streams(path, ("acc",))
    >>> acc.clock, acc.first, acc.acc_units, acc.values["acc"].shape, float(acc.times[1])
    ('epoch', 1718094600.0, 'g', (50, 3), 0.02)
    """
    source = str(path)
    unknown = [role for role in roles if role not in STREAM_ROLES]
    if unknown or not roles:
        raise ValueError("roles must be some of %s, not %r" % (", ".join(STREAM_ROLES), tuple(roles)))
    unit_name = str(time_unit).strip().lower() if time_unit is not None else "auto"
    if unit_name not in TIME_UNITS:
        raise RecordingError(source, "unknown time unit %r (known: %s)" % (time_unit, ", ".join(TIME_UNITS)))
    given_units = parse_units(acc_units, source) if acc_units is not None else None
    rate = check_rate(source, "given", fs) if fs is not None else None
    layout = _layout(source)
    header = layout.header
    index = _role_columns(source, layout, _wanted_names(source, columns), roles, need_time=rate is None)
    iso_time, numeric = _numeric_columns(layout, index, unit_name, rate is not None)
    groups = {"ppg": index.get("ppg", []), "ref_hr": index.get("ref_hr", []),
              "acc": [index[axis][0] for axis in ("acc_x", "acc_y", "acc_z") if axis in index]}
    # the loader counts the rows of its "acc" part: the first role read stands in for it
    order = [role for role in STREAM_ROLES if role in roles]
    names = {role: ("acc" if k == 0 and "acc" not in roles else role) for k, role in enumerate(order)}
    parts = {names[role]: [numeric.index(c) for c in groups[role]] for role in names}
    clock = None if rate is not None else _Clock(index["t"][0], header[index["t"][0]], iso_time)
    if clock is not None and not iso_time:
        parts["t"] = [numeric.index(clock.column)]
    loaded = _load(source, layout, numeric, parts, clock)
    values = {role: loaded[names[role]] for role in names}
    rows = len(loaded["acc"])
    if "ppg" in values and values["ppg"].shape[1] == 1:
        values["ppg"] = values["ppg"][:, 0]
    if "ref_hr" in values:
        values["ref_hr"] = values["ref_hr"][:, 0]

    units: Optional[str] = None
    notes: Tuple[str, ...] = ()
    if "acc" in values:
        stated = _stated_acc_units(source, [header[c] for c in groups["acc"]])
        units, note = resolve_units(values["acc"], given_units, stated, source)
        notes = (note,) if note else ()

    if clock is None:
        return Streams(source, values, np.arange(rows) / float(rate), 0.0,  # type: ignore[arg-type]
                       "relative", units, notes)
    offsets = loaded["t"][:, 0]
    unit = ("ns" if iso_time else unit_name if unit_name != "auto"
            else _time_unit(source, offsets, clock, layout.skip + 1))
    times = _divided(offsets, _SCALE[unit])
    del offsets
    check_timestamps(source, times, first_row=layout.skip + 1, what="row")
    check_span(source, times, first_row=layout.skip + 1, what="row")
    first = float(clock.origin) / _SCALE[unit]  # type: ignore[arg-type]
    kind = "iso" if iso_time else "epoch" if EPOCH_RANGE[0] <= first <= EPOCH_RANGE[1] else "relative"
    return Streams(source, values, times, first, kind, units, notes)


def _numeric_columns(layout: _Layout, index: Dict[str, List[int]], unit_name: str,
                     rated: bool) -> Tuple[bool, List[int]]:
    """Whether the time column holds ISO date-times, and the positions of
    the columns read as numbers (the time's too, unless ISO or ``rated``),
    in the order of :data:`ROLES` (as :func:`read_csv` orders them)."""
    time = index["t"][0] if "t" in index else None
    first_time = layout.first[time] if time is not None and time < len(layout.first) else ""
    iso_time = not rated and (unit_name == "iso" or (unit_name == "auto" and not _is_number(first_time)))
    skip_time = iso_time or rated
    numeric: List[int] = []
    for role in (r for r in ROLES if r in index and not (r == "t" and skip_time)):
        numeric += [c for c in index[role] if c not in numeric]
    return iso_time, numeric


def _role_columns(source: str, layout: _Layout, wanted: Dict[str, List[str]], roles: Sequence[str],
                  need_time: bool) -> Dict[str, List[int]]:
    """Role -> header positions for the roles read (see :func:`_find_columns`).
    The time column, when no common name fills it, may be the one column
    whose name ends in ``time`` or ``timestamp`` holding numbers (a sensor's
    clock beside a phone's ISO time: the sensor's clock wins)."""
    header = layout.header
    acc = ("acc_x", "acc_y", "acc_z")
    kept = ["t"] + [r for r in roles if r != "acc"] + (list(acc) if "acc" in roles else [])
    given = {role: names for role, names in wanted.items() if role in kept}
    extra = sorted(set(wanted) - set(given))
    if extra:
        raise RecordingError(source, "column role %s is not read from this file (it holds %s)"
                             % (", ".join(map(repr, extra)), ", ".join(roles)))
    index = {role: [_given_column(source, header, role, name) for name in names] for role, names in given.items()}
    if need_time and "t" not in index:
        at = _recognised(source, header, "t", lambda name: _time_key(name)[0] in TIME_NAMES
                         or _time_key(name)[0] in _TIME_UNIT_WORDS)
        if at is None:
            clocks = [k for k, name in enumerate(header) if _time_key(name)[0].endswith(("time", "timestamp"))]
            numbers = [k for k in clocks if k < len(layout.first) and _is_number(layout.first[k])]
            at = clocks[0] if len(clocks) == 1 else numbers[0] if len(numbers) == 1 else None
        if at is None:
            raise RecordingError(source, "column 't' missing (found: %s); give the sampling rate when the "
                                 "file has no time column" % ", ".join(header), option="--time COL, or --fs HZ")
        index["t"] = [at]
    if "ppg" in roles and "ppg" not in index:
        index["ppg"] = _ppg_columns(source, header)
    if "acc" in roles and not all(axis in index for axis in acc):
        _acc_columns(source, header, index)
    if "ref_hr" in roles and "ref_hr" not in index:
        names_ = REF_NAMES if len(roles) > 1 else _REF_FILE_NAMES
        at = _recognised(source, header, "ref_hr", lambda name: _key(name)[0] in names_)
        if at is None:
            raise RecordingError(source, "column 'ref_hr' missing (found: %s)" % ", ".join(header),
                                 option=OPTIONS["ref_hr"])
        index["ref_hr"] = [at]
    roles_of: Dict[int, str] = {}
    clash = next(((at, role) for role, places in index.items() for at in places
                  if roles_of.setdefault(at, role) != role), None)
    if clash is not None:
        at, role = clash
        raise RecordingError(source, "column %r is taken as both %s and %s" % (header[at], roles_of[at], role),
                             option=OPTIONS[role])
    return index


def _given_column(source: str, header: List[str], role: str, name: str) -> int:
    """The position of a column the caller named for ``role``."""
    at = _named(header, name)
    if at is None:
        raise RecordingError(source, "column %r missing (found: %s)" % (name, ", ".join(header)),
                             option=OPTIONS[role])
    return at
