"""Wristband raw data in Avro container files (read with ``fastavro``, the
``formats`` extra), as the wristband's cloud export writes them.

The file is told by its ``Obj\\x01`` magic.  Each record's ``rawData``
holds, among other sensors:

- ``bvp``: ``values`` (the PPG), ``samplingFrequency`` (Hz) and
  ``timestampStart`` (microseconds since the epoch);
- ``accelerometer``: integer arrays ``x``, ``y``, ``z``, their
  ``samplingFrequency`` and ``timestampStart``, and ``imuParams``
  (``physicalMin``, ``physicalMax``, ``digitalMin``, ``digitalMax``) that map
  the integers onto g: ``physicalMin + (v - digitalMin) * (physicalMax -
  physicalMin) / (digitalMax - digitalMin)``; the rows are then given in
  m/s^2.

The recording's clock starts at the earlier of the two starts, each sensor
placed at its own.  A file of several records (one after another, as the
export splits a day) is read as one: each record's samples at their own
start, as timestamps.

The container is walked before the library decodes it: each block's stated
size must fit the bytes left, its sync marker must follow it, and a
compressed block must inflate to no more than 20 times the file's size
(16 MiB at least; codecs: null and deflate).
"""

import os
import zlib
from typing import Any, BinaryIO, Dict, List, Optional, Tuple

import numpy as np

from ..checks import check_rate
from ..errors import RecordingError
from ..recording import Recording
from ..units import STANDARD_GRAVITY, resolve_units
from .signals import need, one_line

MAGIC = b"Obj\x01"
SYNC = 16                     # bytes of the sync marker
CODECS = ("null", "deflate")
# Inflated bytes a file may hold: decoded, each value is a Python object of
# tens of bytes, so the bound is tighter than the zip readers'.
INFLATE_RATIO = 20
INFLATE_FLOOR = 16 << 20
_MAX_VARINT = 10              # bytes of a 64-bit zig-zag varint


def is_avro(head: bytes) -> bool:
    """Whether a file's first bytes are an Avro container's.

    Examples
    --------
    >>> is_avro(b"Obj\\x01\\x04"), is_avro(b"PAR1")
    (True, False)
    """
    return head.startswith(MAGIC)


def read_avro(path: str, *, acc_units: Optional[str] = None) -> Recording:
    """Read a wristband's raw-data Avro file (see the module notes).

    Parameters
    ----------
    path : str
        The file.
    acc_units : str, optional
        The accelerometer's units, over the m/s^2 the reader gives.

    Returns
    -------
    Recording
        The BVP (n,) and the accelerometer (m, 3) in m/s^2, each at its own
        rate and start (or timestamps, for a file of several records).

    Raises
    ------
    RecordingError
        For a damaged container, a block whose size, marker or inflated
        length does not fit, a record without ``rawData.bvp`` or
        ``rawData.accelerometer``, a bad scale or rate, and a missing
        ``fastavro``.

    Examples
    --------
    >>> import os, tempfile, fastavro
    >>> ints = {"type": "array", "items": "int"}
    >>> sensor = lambda name, fields: {"name": name, "type": {"type": "record", "name": name, "fields": [
    ...     {"name": "timestampStart", "type": "long"}, {"name": "samplingFrequency", "type": "float"}] + fields}}
    >>> imu = {"name": "imuParams", "type": {"type": "record", "name": "imu", "fields": [
    ...     {"name": n, "type": "int"} for n in ("physicalMin", "physicalMax", "digitalMin", "digitalMax")]}}
    >>> schema = {"type": "record", "name": "export", "fields": [{"name": "rawData", "type": {
    ...     "type": "record", "name": "raw", "fields": [
    ...         sensor("bvp", [{"name": "values", "type": {"type": "array", "items": "float"}}]),
    ...         sensor("accelerometer", [imu] + [{"name": a, "type": ints} for a in "xyz"])]}}]}
    >>> record = {"rawData": {"bvp": {"timestampStart": 10**15, "samplingFrequency": 64.0, "values": [1.0] * 128},
    ...     "accelerometer": {"timestampStart": 10**15, "samplingFrequency": 32.0, "x": [0] * 64, "y": [0] * 64,
    ...         "z": [2048] * 64, "imuParams": {"physicalMin": -16, "physicalMax": 16, "digitalMin": -32768,
    ...                                         "digitalMax": 32768}}}}
    >>> path = os.path.join(tempfile.mkdtemp(), "1-1-walk.avro")
    >>> with open(path, "wb") as f:
    ...     fastavro.writer(f, fastavro.parse_schema(schema), [record])
    >>> rec = read_avro(path)
    >>> rec.fs_ppg, rec.fs_acc, rec.acc_units, round(float(rec.acc[0, 2]), 3)
    (64.0, 32.0, 'm/s2', 9.807)
    """
    source = str(path)
    fastavro = need("fastavro", source, "Avro")
    check_container(source)
    try:
        with open(source, "rb") as f:
            records = list(fastavro.reader(f))
    except Exception as exc:       # noqa: BLE001 - the library's every complaint about the file
        raise RecordingError(source, "not a readable Avro file (%s)" % one_line(exc)) from None
    if not records:
        raise RecordingError(source, "the Avro file holds no records")
    parts = [_sensors(source, record, k) for k, record in enumerate(records)]
    bvp = [p[0] for p in parts]
    acc = [p[1] for p in parts]
    origin = min(min(start for start, _fs, _v in bvp), min(start for start, _fs, _v in acc))
    acc_rows = np.concatenate([values for _s, _fs, values in acc])
    units, note = resolve_units(acc_rows, acc_units, "m/s2", source)
    ppg = np.concatenate([values for _s, _fs, values in bvp])
    notes = (note,) if note else ()
    if len(records) == 1:
        (bvp_start, fs_bvp, _), (acc_start, fs_acc, _) = bvp[0], acc[0]
        return Recording(source=source, ppg=ppg, acc=acc_rows, acc_units=units, fs_ppg=fs_bvp, fs_acc=fs_acc,
                         ppg_start=bvp_start - origin, acc_start=acc_start - origin, notes=notes)
    return Recording(source=source, ppg=ppg, acc=acc_rows, acc_units=units, ppg_times=_times(bvp, origin),
                     acc_times=_times(acc, origin), notes=notes)


Sensor = Tuple[float, float, np.ndarray]       # start (s since the epoch), rate (Hz), values


def _sensors(source: str, record: Any, k: int) -> Tuple[Sensor, Sensor]:
    """Record ``k``'s BVP and accelerometer (in m/s^2)."""
    where = "record %d" % (k + 1)
    raw = _field(source, record, "rawData", where)
    bvp = _field(source, raw, "bvp", where + " rawData")
    acc = _field(source, raw, "accelerometer", where + " rawData")
    values = _array(source, _field(source, bvp, "values", "rawData.bvp"), "rawData.bvp.values")
    axes = [_array(source, _field(source, acc, axis, "rawData.accelerometer"), "rawData.accelerometer." + axis)
            for axis in "xyz"]
    if len({len(a) for a in axes}) > 1:
        raise RecordingError(source, "rawData.accelerometer's x, y and z have different lengths (%s)"
                             % ", ".join(str(len(a)) for a in axes))
    scale, offset = _imu_scale(source, _field(source, acc, "imuParams", "rawData.accelerometer"))
    rows = (np.column_stack(axes) * scale + offset) * STANDARD_GRAVITY
    return (_clock(source, bvp, "rawData.bvp") + (values,),
            _clock(source, acc, "rawData.accelerometer") + (rows,))


def _clock(source: str, sensor: Any, where: str) -> Tuple[float, float]:
    """A sensor's start in seconds since the epoch and its rate."""
    start = _field(source, sensor, "timestampStart", where)
    if isinstance(start, bool) or not isinstance(start, (int, float)) or not np.isfinite(start):
        raise RecordingError(source, "%s.timestampStart %r is not a number of microseconds" % (where, start))
    rate = check_rate(source, where + ".samplingFrequency", _field(source, sensor, "samplingFrequency", where))
    return float(start) / 1e6, rate


def _imu_scale(source: str, params: Any) -> Tuple[float, float]:
    """g per count and the offset in g, from the physical and digital ranges."""
    names = ("physicalMin", "physicalMax", "digitalMin", "digitalMax")
    values = []
    for name in names:
        value = _field(source, params, name, "rawData.accelerometer.imuParams")
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not np.isfinite(value):
            raise RecordingError(source, "rawData.accelerometer.imuParams.%s %r is not a number" % (name, value))
        values.append(float(value))
    physical_min, physical_max, digital_min, digital_max = values
    if digital_max == digital_min or physical_max == physical_min:
        raise RecordingError(source, "rawData.accelerometer.imuParams has an empty range (physical %g to %g, "
                             "digital %g to %g)" % tuple(values))
    scale = (physical_max - physical_min) / (digital_max - digital_min)
    return scale, physical_min - digital_min * scale


def _field(source: str, record: Any, name: str, where: str) -> Any:
    if not isinstance(record, dict) or record.get(name) is None:
        raise RecordingError(source, "%s has no %s" % (where, name))
    return record[name]


def _array(source: str, values: Any, where: str) -> np.ndarray:
    try:
        array = np.asarray(values, dtype=np.float64)
    except (TypeError, ValueError):
        raise RecordingError(source, "%s is not an array of numbers" % where) from None
    if array.ndim != 1:
        raise RecordingError(source, "%s is not an array of numbers" % where)
    return array


def _times(parts: List[Sensor], origin: float) -> np.ndarray:
    """Each part's samples at its own start and rate, on one clock."""
    return np.concatenate([start - origin + np.arange(len(values)) / fs for start, fs, values in parts])


# ------------------------------------------------------------ container

def check_container(source: str) -> None:
    """Walk the container's blocks without decoding them (see the module notes).

    Parameters
    ----------
    source : str
        The file.

    Raises
    ------
    RecordingError
        For a missing magic, a damaged header, an unknown codec, a block whose
        count or size is negative or whose size is more than the bytes left,
        a block not followed by the file's sync marker, and blocks inflating
        to more than the bound.

    Examples
    --------
    >>> import os, tempfile
    >>> path = os.path.join(tempfile.mkdtemp(), "cut.avro")
    >>> _ = open(path, "wb").write(b"Obj\\x01\\x02\\x14avro.codec")
    >>> check_container(path)
    Traceback (most recent call last):
        ...
    pulsaro_tools.errors.RecordingError: /...cut.avro: Avro header cut short
    """
    size = os.path.getsize(source)
    limit = max(INFLATE_FLOOR, INFLATE_RATIO * size)
    with open(source, "rb") as f:
        if f.read(len(MAGIC)) != MAGIC:
            raise RecordingError(source, "not an Avro container file (no Obj\\x01 magic)")
        meta = _metadata(source, f, size)
        codec = meta.get("avro.codec", b"null").decode("utf-8", "replace")
        if codec not in CODECS:
            raise RecordingError(source, "Avro codec %r is not read (only %s)" % (codec, " and ".join(CODECS)))
        sync = _exactly(source, f, SYNC, "Avro header cut short")
        inflated = 0
        while f.tell() < size:
            count = _long(source, f, "Avro block cut short")
            length = _long(source, f, "Avro block cut short")
            left = size - f.tell()
            if count < 0 or length < 0 or length > left:
                raise RecordingError(source, "Avro block at byte %d claims %d bytes, more than the %d left "
                                     "(the file is cut short or damaged)" % (f.tell(), length, max(left, 0))
                                     if length > left else
                                     "Avro block at byte %d has a negative count or size" % f.tell())
            data = _exactly(source, f, length, "Avro block cut short")
            if codec == "deflate":
                inflated += _inflated_length(source, data, limit - inflated)
            else:
                inflated += length
            if inflated > limit:
                raise RecordingError(source, "Avro blocks inflate to more than %d bytes" % limit)
            if _exactly(source, f, SYNC, "Avro block cut short before its sync marker") != sync:
                raise RecordingError(source, "Avro block ending at byte %d is not followed by the sync marker"
                                     % (f.tell() - SYNC))


def _metadata(source: str, f: BinaryIO, size: int) -> Dict[str, bytes]:
    """The header's map of metadata (string keys, bytes values)."""
    meta: Dict[str, bytes] = {}
    while True:
        count = _long(source, f, "Avro header cut short")
        if count == 0:
            return meta
        if count < 0:                 # a block of -count entries, its byte size first
            count = -count
            _long(source, f, "Avro header cut short")
        if count > size:
            raise RecordingError(source, "Avro header claims %d metadata entries in %d bytes" % (count, size))
        for _ in range(count):
            key = _bytes(source, f, size).decode("utf-8", "replace")
            meta[key] = _bytes(source, f, size)


def _bytes(source: str, f: BinaryIO, size: int) -> bytes:
    length = _long(source, f, "Avro header cut short")
    if length < 0 or length > size - f.tell():
        raise RecordingError(source, "Avro header claims a field of %d bytes, more than the file holds" % length)
    return _exactly(source, f, length, "Avro header cut short")


def _long(source: str, f: BinaryIO, cut: str) -> int:
    """One zig-zag varint."""
    value = shift = 0
    for _ in range(_MAX_VARINT):
        byte = f.read(1)
        if not byte:
            raise RecordingError(source, cut)
        value |= (byte[0] & 0x7F) << shift
        shift += 7
        if not byte[0] & 0x80:
            return (value >> 1) ^ -(value & 1)
    raise RecordingError(source, "Avro number at byte %d runs past 64 bits" % f.tell())


def _exactly(source: str, f: BinaryIO, n: int, cut: str) -> bytes:
    data = f.read(n)
    if len(data) != n:
        raise RecordingError(source, cut)
    return data


def _inflated_length(source: str, data: bytes, room: int) -> int:
    """The bytes a raw deflate block inflates to, counted up to ``room`` + 1."""
    inflater = zlib.decompressobj(-15)
    total = 0
    chunk = 1 << 20
    try:
        piece = inflater.decompress(data, chunk)
        while True:
            total += len(piece)
            if total > room or not inflater.unconsumed_tail:
                break
            piece = inflater.decompress(inflater.unconsumed_tail, chunk)
    except zlib.error as exc:
        raise RecordingError(source, "an Avro block is damaged (%s)" % one_line(exc)) from None
    return total
