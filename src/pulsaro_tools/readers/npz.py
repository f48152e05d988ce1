"""NumPy ``.npz`` recordings.

Arrays: ``ppg`` (n,), or (n, k) for k channels sampled together, and
``acc`` (m, 3) with their rates ``fs_ppg`` and
``fs_acc`` (scalars, Hz).  Optional: ``acc_units`` (a string, default m/s2),
``ppg_start`` and ``acc_start`` (seconds, default 0), and a reference
``ref_hr`` (bpm per window) with ``ref_window`` (seconds, default 0: an
instantaneous rate) and ``ref_step`` (seconds between windows, default 1):
window k covers [k * step, k * step + window) and is compared at its end,
unless ``ref_times`` gives those moments outright.

The members are read here, not by ``numpy.load``: each ``.npy`` header is
parsed, an array of Python objects is refused, and the values an array
claims must fit in the bytes its member holds before any are read (the
archive's total bounded as :mod:`.archive` says).
"""

import math
import tokenize
import zipfile
from typing import Any, Dict, Optional

import numpy as np

from ..checks import check_rate
from ..errors import RecordingError
from ..recording import Recording, Reference
from ..units import resolve_units
from . import archive as zips


REQUIRED = ("ppg", "acc", "fs_ppg", "fs_acc")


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
        holds, a missing or misshapen array, a rate outside 1-10,000 Hz.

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

    reference = None
    if "ref_hr" in arrays:
        bpm = _numbers(source, arrays, "ref_hr").reshape(-1)
        window = _scalar(source, arrays, "ref_window", 0.0)
        step = _scalar(source, arrays, "ref_step", 1.0)
        if "ref_times" in arrays:
            times = _numbers(source, arrays, "ref_times").reshape(-1)
            if times.shape != bpm.shape:
                raise RecordingError(source, "ref_times has %d entries for %d in ref_hr"
                                     % (times.size, bpm.size))
            reference = Reference(times=times, bpm=bpm, window=window, step=step)
        else:
            reference = Reference.of_windows(bpm, window, step)

    return Recording(source=source, ppg=ppg, acc=acc, acc_units=units,
                     fs_ppg=check_rate(source, "fs_ppg", _scalar(source, arrays, "fs_ppg", None)),
                     fs_acc=check_rate(source, "fs_acc", _scalar(source, arrays, "fs_acc", None)),
                     ppg_start=_scalar(source, arrays, "ppg_start", 0.0),
                     acc_start=_scalar(source, arrays, "acc_start", 0.0),
                     reference=reference, notes=(note,) if note else ())


def _load_arrays(source: str) -> Dict[str, np.ndarray]:
    """Every ``.npy`` member of the archive by name (without ``.npy``)."""
    with open(source, "rb") as f:
        magic = f.read(6)
    if magic == b"\x93NUMPY":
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
            version = np.lib.format.read_magic(stream)
            if version == (1, 0):
                shape, fortran, dtype = np.lib.format.read_array_header_1_0(stream)
            elif version == (2, 0):
                shape, fortran, dtype = np.lib.format.read_array_header_2_0(stream)
            else:
                raise ValueError("format version %d.%d" % version)
        except (ValueError, SyntaxError, TypeError, KeyError, tokenize.TokenError, RecursionError,
                MemoryError) as exc:
            raise RecordingError(source, "member %s has a damaged array header (%s)" % (name, exc)) from None
        if dtype.hasobject:
            raise RecordingError(source, "holds Python objects; only plain arrays are read")
        values = math.prod(shape)
        held = info.file_size - stream.tell()
        if values * dtype.itemsize > held:
            raise RecordingError(source, "%s claims %d values (shape %s), more than its %d bytes hold"
                                 % (name, values, shape, max(held, 0)))
        data = stream.read(values * dtype.itemsize)
    if len(data) != values * dtype.itemsize:
        raise RecordingError(source, "member %s is damaged (cut short)" % name)
    return np.frombuffer(data, dtype=dtype).reshape(shape, order="F" if fortran else "C")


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
