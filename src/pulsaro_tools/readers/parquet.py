"""Parquet tables (read with ``pyarrow``, the ``formats`` extra).

The file is told by its ``PAR1`` magic.  Its columns are found as a text
file's are (:mod:`.csv_file`: the roles' common names, a unit in brackets,
``ppg1``, ``ppg2``, ... for channels, the names given, or a column's number
from 0).  The time column is numbers, read in the unit its name says or the
one its step shows (as in text files), or timestamps (Parquet's own type,
in any unit, with or without a zone); times count from the first row, and
``fs`` replaces the column.  A cell that is empty (null) is an error in the
PPG, accelerometer and time columns and no reference in ``ref_hr``.

The footer is checked before the table is read: its length must fit the
file, and the values it claims (rows times columns, their decoded bytes)
must fit the bound of :func:`.signals.claim_limit`.
"""

import os
import struct
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from ..checks import check_rate, check_span, check_timestamps
from ..errors import RecordingError
from ..recording import Recording, Reference
from ..units import parse_units, resolve_units
from .csv_file import _SCALE, TIME_UNITS, ColumnNames, _Clock, _divided, _stated_acc_units, _time_unit
from .signals import choose_signals, claim_limit, need, one_line

MAGIC = b"PAR1"
_TAIL = 8                     # the footer's length (4 bytes) and the magic
_NS = {"s": 1e9, "ms": 1e6, "us": 1e3, "ns": 1.0}   # nanoseconds per timestamp unit


def is_parquet(head: bytes) -> bool:
    """Whether a file's first bytes are a Parquet file's.

    Examples
    --------
    >>> is_parquet(b"PAR1\\x15\\x04"), is_parquet(b"t,ppg\\n")
    (True, False)
    """
    return head.startswith(MAGIC)


def read_parquet(path: str, *, acc_units: Optional[str] = None, fs: Optional[float] = None,
                 columns: Optional[ColumnNames] = None, time_unit: str = "auto") -> Recording:
    """Read a Parquet table (see the module notes).

    Parameters
    ----------
    path : str
        The file.
    acc_units : str, optional
        The accelerometer's units; None or ``"auto"``: the unit in the
        columns' names, else the resting level's.
    fs : float, optional
        Sampling rate in Hz of a table without a time column.
    columns : mapping, optional
        Role -> column name or number from 0 (see :func:`.csv_file.read_csv`).
    time_unit : str
        ``auto``, ``s``, ``ms``, ``us`` or ``ns`` for a numeric time column
        (a timestamp column carries its own).

    Returns
    -------
    Recording
        As :func:`.csv_file.read_csv` gives for the same rows.

    Raises
    ------
    RecordingError
        For a footer that does not fit the file or claims too much, a missing
        or ambiguous column, a column that is not numbers, an empty cell, a
        clock that cannot be read, and a missing ``pyarrow``.

    Examples
    --------
    >>> import os, tempfile
    >>> import pyarrow as pa, pyarrow.parquet as pq
    >>> path = os.path.join(tempfile.mkdtemp(), "walk.parquet")
    >>> n = 100
    >>> pq.write_table(pa.table({"time_ms": np.arange(n) * 20, "bvp": np.ones(n), "ax": np.zeros(n),
    ...                          "ay": np.zeros(n), "az": np.full(n, 9.81)}), path)
    >>> rec = read_parquet(path)
    >>> rec.ppg.shape, float(rec.ppg_times[1]), rec.acc_units
    ((100,), 0.02, 'm/s2')
    """
    source = str(path)
    unit_name = str(time_unit).strip().lower() if time_unit is not None else "auto"
    if unit_name not in TIME_UNITS or unit_name == "iso":
        raise RecordingError(source, "unknown time unit %r for a Parquet file (known: auto, s, ms, us, ns)"
                             % (time_unit,))
    given_units = parse_units(acc_units, source) if acc_units is not None else None
    rate = check_rate(source, "given", fs) if fs is not None else None
    parquet, names = _open(source, need("pyarrow.parquet", source, "Parquet"))
    index = choose_signals(source, names, columns, need_time=rate is None, what="column")
    columns_read = _read(source, parquet, names, sorted({k for ks in index.values() for k in ks}))

    ppg_at = index["ppg"]
    ppg = np.column_stack([_numbers(source, columns_read, names, k) for k in ppg_at])
    acc_at = [index[axis][0] for axis in ("acc_x", "acc_y", "acc_z")]
    acc = np.column_stack([_numbers(source, columns_read, names, k) for k in acc_at])
    stated = _stated_acc_units(source, [names[k] for k in acc_at])
    units, note = resolve_units(acc, given_units, stated, source)
    rows = len(acc)
    if rows == 0:
        raise RecordingError(source, "the table has no rows")

    times: Optional[np.ndarray] = None
    if rate is None:
        times = _seconds(source, columns_read, names, index["t"][0], unit_name)
        check_timestamps(source, times, first_row=1, what="row")
        check_span(source, times, first_row=1, what="row")
        times = times - times[0]
    reference = None
    if "ref_hr" in index:
        bpm = _numbers(source, columns_read, names, index["ref_hr"][0], empty_ok=True)
        sample_times = times if times is not None else np.arange(rows) / float(rate)  # type: ignore[arg-type]
        reference = Reference.sampled_each_second(sample_times, bpm)
    ppg_out = ppg[:, 0].copy() if ppg.shape[1] == 1 else ppg
    notes = (note,) if note else ()
    if times is None:
        return Recording(source=source, ppg=ppg_out, acc=acc, acc_units=units, fs_ppg=rate, fs_acc=rate,
                         reference=reference, notes=notes)
    return Recording(source=source, ppg=ppg_out, acc=acc, acc_units=units, ppg_times=times, acc_times=times,
                     reference=reference, notes=notes)


def _open(source: str, pq: Any) -> Tuple[Any, List[str]]:
    """The file, opened after its footer's length is checked, and its column names."""
    _check_footer(source)
    try:
        parquet = pq.ParquetFile(source)
        names = [str(name) for name in parquet.schema_arrow.names]
    except Exception as exc:       # noqa: BLE001 - the library's every complaint about the file
        raise RecordingError(source, "not a readable Parquet file (%s)" % one_line(exc)) from None
    return parquet, names


def _read(source: str, parquet: Any, names: List[str], wanted: List[int]) -> Dict[int, Any]:
    """The columns numbered ``wanted``, read once their claims are checked."""
    repeated = [names[k] for k in wanted if names.count(names[k]) > 1]
    if repeated:
        raise RecordingError(source, "column name %r repeats; Parquet columns are read by name" % repeated[0])
    _check_claims(source, parquet.metadata, [names[k] for k in wanted])
    try:
        table = parquet.read(columns=[names[k] for k in wanted], use_threads=False)
        return {k: table.column(names[k]) for k in wanted}
    except Exception as exc:       # noqa: BLE001
        raise RecordingError(source, "not a readable Parquet file (%s)" % one_line(exc)) from None


def _check_footer(source: str) -> None:
    """The footer's stated length must fit between the two magics."""
    size = os.path.getsize(source)
    with open(source, "rb") as f:
        head = f.read(4)
        if size >= _TAIL:
            f.seek(size - _TAIL)
        tail = f.read(_TAIL)
    if head != MAGIC or len(tail) < _TAIL or tail[4:] != MAGIC or size < len(MAGIC) + _TAIL:
        raise RecordingError(source, "not a Parquet file (it must start and end with PAR1)")
    footer = struct.unpack("<I", tail[:4])[0]
    if footer > size - len(MAGIC) - _TAIL:
        raise RecordingError(source, "Parquet footer claims %d bytes, more than the file's %d" % (footer, size))


def _check_claims(source: str, meta: Any, wanted: List[str]) -> None:
    """The rows and decoded bytes the footer claims, within the bound for the
    file's size.  Row groups' totals only: a column chunk's own metadata is
    not opened here, as the library aborts the process on some damaged ones
    (where reading the table raises an error instead)."""
    limit = claim_limit(source)
    try:
        rows = int(meta.num_rows)
        claimed = sum(max(int(meta.row_group(g).total_byte_size), 0) for g in range(meta.num_row_groups))
    except Exception as exc:       # noqa: BLE001
        raise RecordingError(source, "not a readable Parquet file (%s)" % one_line(exc)) from None
    values = rows * len(wanted) * 8
    if rows < 0 or max(values, claimed) > limit:
        raise RecordingError(source, "Parquet footer claims %d rows (%d bytes of columns), more than a file of "
                             "%d bytes is read for" % (rows, max(values, claimed), os.path.getsize(source)))


def _numbers(source: str, read: Dict[int, Any], names: List[str], k: int, empty_ok: bool = False) -> np.ndarray:
    """Column ``k`` as float64; null cells NaN where ``empty_ok``, else an error."""
    import pyarrow as pa

    column = read[k]
    kind = column.type
    if not (pa.types.is_integer(kind) or pa.types.is_floating(kind) or pa.types.is_boolean(kind)):
        raise RecordingError(source, "column %r holds %s, not numbers" % (names[k], kind))
    if column.null_count and not empty_ok:
        first = int(np.flatnonzero(column.is_null().to_numpy(zero_copy_only=False))[0])
        raise RecordingError(source, "row %d, column %r: empty cell" % (first + 1, names[k]))
    values = column.cast(pa.float64()).to_numpy(zero_copy_only=False)
    return np.array(values, dtype=np.float64)


def _seconds(source: str, read: Dict[int, Any], names: List[str], k: int, unit_name: str) -> np.ndarray:
    """The time column in seconds: timestamps as such, numbers in their unit."""
    import pyarrow as pa

    column = read[k]
    if pa.types.is_timestamp(column.type) or pa.types.is_duration(column.type):
        if column.null_count:
            first = int(np.flatnonzero(column.is_null().to_numpy(zero_copy_only=False))[0])
            raise RecordingError(source, "row %d, column %r: empty cell" % (first + 1, names[k]))
        ticks = column.cast(pa.int64()).to_numpy(zero_copy_only=False).astype(np.int64)
        # from the first row, whole seconds and the rest apart, so epoch
        # nanoseconds keep their digits
        per_second = int(_NS["s"] / _NS[column.type.unit])
        whole, rest = np.divmod(ticks - ticks[:1], per_second)
        seconds: np.ndarray = whole.astype(np.float64) + rest / float(per_second)
        return seconds
    t = _numbers(source, read, names, k)
    clock = _Clock(k, names[k], False, float(t[0]) if len(t) else 0.0)
    offsets = t - clock.origin   # counted from the first row, as a text file's clock is
    unit = unit_name if unit_name != "auto" else _time_unit(source, offsets, clock, 1)
    in_seconds: np.ndarray = _divided(offsets, _SCALE[unit])
    return in_seconds

