"""NumPy ``.npz`` recordings.

Arrays: ``ppg`` (n,), or (n, k) for k channels sampled together, and
``acc`` (m, 3) with their rates ``fs_ppg`` and
``fs_acc`` (scalars, Hz).  Optional: ``acc_units`` (a string, default m/s2),
``ppg_start`` and ``acc_start`` (seconds, default 0), and a reference
``ref_hr`` (bpm per window) with ``ref_window`` (seconds, default 0: an
instantaneous rate) and ``ref_step`` (seconds between windows, default 1):
window k covers [k * step, k * step + window) and is compared at its end,
unless ``ref_times`` gives those moments outright.

Instead of a stream's rate and start, its own timestamps: ``ppg_t`` (n,)
and ``acc_t`` (m,), seconds on one clock shared by the streams (and
``ref_times``); each stream is put on the analyzer's clock by its own
times, and the span both cover is analysed.

The members are read here, not by ``numpy.load``: each ``.npy`` header is
parsed, an array of Python objects is refused, and the values an array
claims must fit in the bytes its member holds before any are read (the
archive's total bounded as :mod:`.archive` says).
"""

import ast
import math
import struct
import sys
import warnings
import zipfile
from typing import IO, Any, Dict, Optional, Tuple

import numpy as np

from ..checks import check_rate, check_timestamps
from ..errors import RecordingError
from ..recording import BadReference, Recording, Reference
from ..units import resolve_units
from . import archive as zips


REQUIRED = ("ppg", "acc")
STREAM_CLOCKS = {"ppg": ("fs_ppg", "ppg_t"), "acc": ("fs_acc", "acc_t")}   # a rate, or timestamps
MAGIC = b"\x93NUMPY"
MAX_HEADER = 10000        # bytes of an .npy header; NumPy's own reader stops there too
MAX_DIMS = 32             # dimensions of an array (NumPy 1.x allows no more)
KINDS = "biufcSU"         # booleans, integers, floats, complex numbers, byte and unicode text
_LENGTH_FORMAT = {(1, 0): "<H", (2, 0): "<I", (3, 0): "<I"}


def read_npz(path: str, *, acc_units: Optional[str] = None) -> Recording:
    """Read an ``.npz`` recording (see the module notes).

    Parameters
    ----------
    path : str
        The archive.
    acc_units : str, optional
        The accelerometer's units, over the stored ``acc_units``; None or
        ``"auto"``: the stored ones, else the ones the resting level points to.

    Returns
    -------
    Recording
        PPG of shape (n,) (a single column is flattened) or (n, k) for
        k >= 2 channels; the accelerometer (m, 3); rates in Hz.

    Raises
    ------
    RecordingError
        For a file that is no zip of ``.npy`` members, a damaged member, an
        array of Python objects or one claiming more values than its member
        holds, a missing or misshapen array, a rate outside 1-10,000 Hz, a
        reference timing that cannot be scored (``ref_step`` not above 0 s,
        ``ref_window`` or ``ref_step`` beyond 31 days, ``ref_times`` that
        are not finite or do not increase).

    Examples
    --------
    >>> import os, tempfile
    >>> path = os.path.join(tempfile.mkdtemp(), "walk.npz")
    >>> np.savez(path, ppg=np.ones(640), acc=np.tile([0.0, 0.0, 9.81], (320, 1)), fs_ppg=64.0, fs_acc=32.0,
    ...          ref_hr=np.array([70.0, 72.0]), ref_window=8.0, ref_step=2.0)
    >>> rec = read_npz(path)
    >>> rec.fs_ppg, rec.acc_units, rec.reference.times
    (64.0, 'm/s2', array([ 8., 10.]))
    """
    source = str(path)
    arrays = _load_arrays(source)
    missing = [key for key in REQUIRED if key not in arrays]
    if missing:
        raise RecordingError(source, "array %r missing (found: %s)" % (missing[0], ", ".join(arrays)))

    ppg = _numbers(source, arrays, "ppg")
    if not (ppg.ndim == 1 or (ppg.ndim == 2 and ppg.shape[1] >= 1)):
        raise RecordingError(source, "ppg has shape %s, expected (n,) or (n, channels)" % (ppg.shape,))
    if ppg.ndim == 2 and ppg.shape[1] == 1:
        ppg = ppg.reshape(-1)
    acc = _numbers(source, arrays, "acc")
    if acc.ndim != 2 or acc.shape[1] != 3:
        raise RecordingError(source, "acc has shape %s, expected (n, 3)" % (acc.shape,))
    stored = str(arrays["acc_units"]) if "acc_units" in arrays else None
    units, note = resolve_units(acc, acc_units, stored, source)

    reference = _reference(source, arrays) if "ref_hr" in arrays else None
    clocks = {name: _stream_clock(source, arrays, name, len(rows)) for name, rows in (("ppg", ppg), ("acc", acc))}
    return Recording(source=source, ppg=ppg, acc=acc, acc_units=units,
                     fs_ppg=clocks["ppg"][0], fs_acc=clocks["acc"][0],
                     ppg_times=clocks["ppg"][1], acc_times=clocks["acc"][1],
                     ppg_start=_scalar(source, arrays, "ppg_start", 0.0),
                     acc_start=_scalar(source, arrays, "acc_start", 0.0),
                     reference=reference, notes=(note,) if note else ())


def _stream_clock(source: str, arrays: Dict[str, np.ndarray], stream: str,
                  rows: int) -> Tuple[Optional[float], Optional[np.ndarray]]:
    """A stream's rate (Hz) or its timestamps (s), whichever the archive gives."""
    rate, stamps = STREAM_CLOCKS[stream]
    if (rate in arrays) == (stamps in arrays):
        raise RecordingError(source, "array %r missing (found: %s)" % (rate, ", ".join(arrays)) if rate not in arrays
                             else "%s and %s both given; the %s needs one of them" % (rate, stamps, stream))
    if rate in arrays:
        return check_rate(source, rate, _scalar(source, arrays, rate, None)), None
    if stream + "_start" in arrays:
        raise RecordingError(source, "%s_start applies to a stream given by its rate, not by %s" % (stream, stamps))
    times = _numbers(source, arrays, stamps)
    if times.shape != (rows,):
        raise RecordingError(source, "%s has shape %s for %d rows of %s" % (stamps, times.shape, rows, stream))
    check_timestamps(source, times, first_row=0, what=stamps)
    return None, times


def _load_arrays(source: str) -> Dict[str, np.ndarray]:
    """Every ``.npy`` member of the archive by name (without ``.npy``)."""
    with open(source, "rb") as f:
        magic = f.read(6)
    if magic == MAGIC:
        raise RecordingError(source, "a single array, not an .npz archive of named arrays")
    try:
        archive = zipfile.ZipFile(source)
    except zips.DAMAGED as exc:
        raise RecordingError(source, "not a readable .npz archive (%s)" % (exc,)) from None
    with archive:
        members = [info for name, info in zips.members_by_name(archive) if name.endswith(".npy")]
        zips.check_claims(source, archive, members)
        return {info.filename[:-len(".npy")]: _read_npy(source, archive, info) for info in members}


def _read_npy(source: str, archive: zipfile.ZipFile, info: zipfile.ZipInfo) -> np.ndarray:
    """One member's array, its header checked against the member's length."""
    name = info.filename
    with zips.member(source, archive, info) as stream:
        try:
            shape, fortran, dtype = npy_header(stream)
        except ObjectArray:
            raise RecordingError(source, "holds Python objects; only plain arrays are read") from None
        except ValueError as exc:
            raise RecordingError(source, "member %s has a damaged array header (%s)" % (name, exc)) from None
        values = math.prod(shape)
        held = info.file_size - stream.tell()
        if values * dtype.itemsize > held:
            raise RecordingError(source, "%s claims %d values (shape %s), more than its %d bytes hold"
                                 % (name, values, shape, max(held, 0)))
        data = stream.read(values * dtype.itemsize)
    if len(data) != values * dtype.itemsize:
        raise RecordingError(source, "member %s is damaged (cut short)" % name)
    try:
        return np.frombuffer(data, dtype=dtype).reshape(shape, order="F" if fortran else "C")
    except (ValueError, OverflowError) as exc:     # a dimension beyond what NumPy can index
        raise RecordingError(source, "member %s has a damaged array header (%s)" % (name, exc)) from None


class ObjectArray(ValueError):
    """An ``.npy`` header whose type holds Python objects."""


def npy_header(stream: IO[bytes]) -> Tuple[Tuple[int, ...], bool, np.dtype]:
    """The shape, order and number type an ``.npy`` header states, every field checked.

    The header must be a dict of exactly ``descr``, ``fortran_order`` and
    ``shape``, at most :data:`MAX_HEADER` bytes long: ``descr`` a plain type
    of booleans, numbers or fixed-width text (kinds :data:`KINDS`) of at
    least one byte, with no fields and no sub-arrays; ``fortran_order`` True
    or False; ``shape`` a tuple of at most :data:`MAX_DIMS` non-negative
    integers (a bool is no dimension).

    Parameters
    ----------
    stream : binary file object
        At the start of the ``.npy`` data; left at the first value's byte.

    Returns
    -------
    shape : tuple of int
    fortran : bool
    dtype : numpy.dtype

    Raises
    ------
    ObjectArray
        For an array of Python objects (a ValueError).
    ValueError
        Saying which field is wrong (the caller names the file and member).

    Examples
    --------
    >>> import io
    >>> out = io.BytesIO()
    >>> np.save(out, np.zeros((2, 3), dtype=np.float32))
    >>> npy_header(io.BytesIO(out.getvalue()))
    ((2, 3), False, dtype('float32'))
    >>> npy_header(io.BytesIO(out.getvalue().replace(b"(2, 3)", b"(2,-3)")))
    Traceback (most recent call last):
        ...
    ValueError: shape (2, -3) is not a tuple of at most 32 sizes
    """
    lead = stream.read(8)
    if len(lead) < 8 or lead[:6] != MAGIC:
        raise ValueError("no .npy magic")
    version = (lead[6], lead[7])
    if version not in _LENGTH_FORMAT:
        raise ValueError("format version %d.%d" % version)
    length_format = _LENGTH_FORMAT[version]
    raw = stream.read(struct.calcsize(length_format))
    if len(raw) != struct.calcsize(length_format):
        raise ValueError("cut short")
    (length,) = struct.unpack(length_format, raw)
    if length > MAX_HEADER:
        raise ValueError("%d bytes long, at most %d" % (length, MAX_HEADER))
    text = stream.read(length)
    if len(text) != length:
        raise ValueError("cut short")
    try:
        header = ast.literal_eval(text.decode("utf-8" if version == (3, 0) else "latin-1"))
    except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError, UnicodeDecodeError):
        raise ValueError("not a dict of values") from None
    if type(header) is not dict or header.keys() != {"descr", "fortran_order", "shape"}:
        raise ValueError("not a dict of descr, fortran_order and shape")
    fortran, shape = header["fortran_order"], header["shape"]
    if type(fortran) is not bool:
        raise ValueError("fortran_order %r is not True or False" % (fortran,))
    if (type(shape) is not tuple or len(shape) > MAX_DIMS
            or not all(type(size) is int and 0 <= size <= sys.maxsize for size in shape)):
        raise ValueError("shape %s is not a tuple of at most %d sizes" % (_short(shape), MAX_DIMS))
    return shape, fortran, _plain_dtype(header["descr"])


def _plain_dtype(descr: Any) -> np.dtype:
    if type(descr) is not str:    # a list describes fields
        raise ValueError("descr %s is not a plain number type" % _short(descr))
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")     # a deprecated alias is not what NumPy writes
            dtype = np.dtype(descr)
    except (TypeError, ValueError, SyntaxError, Warning):
        raise ValueError("descr %s is no number type" % _short(descr)) from None
    if dtype.hasobject:
        raise ObjectArray("descr %s holds Python objects" % _short(descr))
    if dtype.kind not in KINDS or dtype.fields is not None or dtype.subdtype is not None or dtype.itemsize == 0:
        raise ValueError("descr %s is not a plain type of booleans, numbers or text" % _short(descr))
    return dtype


def _short(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


def _reference(source: str, arrays: Dict[str, np.ndarray]) -> Reference:
    """``ref_hr`` with its windows' timing; a timing that cannot be scored
    is an error naming its key."""
    bpm = _numbers(source, arrays, "ref_hr").reshape(-1)
    window = _scalar(source, arrays, "ref_window", 0.0)
    step = _scalar(source, arrays, "ref_step", 1.0)
    try:
        if "ref_times" not in arrays:
            return Reference.of_windows(bpm, window, step)
        times = _numbers(source, arrays, "ref_times").reshape(-1)
        if times.shape != bpm.shape:
            raise RecordingError(source, "ref_times has %d entries for %d in ref_hr" % (times.size, bpm.size))
        return Reference(times=times, bpm=bpm, window=window, step=step)
    except BadReference as exc:
        raise RecordingError(source, "ref_%s %s" % (exc.field, exc.problem)) from None


def _numbers(source: str, arrays: Dict[str, np.ndarray], key: str) -> np.ndarray:
    array = arrays[key]
    if array.dtype.kind not in "iuf":
        raise RecordingError(source, "%s holds %s, not numbers" % (key, array.dtype))
    return np.asarray(array, dtype=np.float64).copy()


def _scalar(source: str, arrays: Dict[str, np.ndarray], key: str, default: Optional[float]) -> Any:
    if key not in arrays:
        return default
    array = arrays[key]
    if array.size != 1 or array.dtype.kind not in "iuf":
        raise RecordingError(source, "%s must be one number (found %s of shape %s)"
                             % (key, array.dtype, array.shape))
    value = float(array.reshape(()))
    if not np.isfinite(value):
        raise RecordingError(source, "%s is not a finite number (found %r)" % (key, value))
    return value
