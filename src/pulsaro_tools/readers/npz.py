"""NumPy ``.npz`` recordings.

Arrays: ``ppg`` (n,) and ``acc`` (m, 3) with their rates ``fs_ppg`` and
``fs_acc`` (scalars, Hz).  Optional: ``acc_units`` (a string, default m/s2),
``ppg_start`` and ``acc_start`` (seconds, default 0), and a reference
``ref_hr`` (bpm per window) with ``ref_window`` (seconds, default 0: an
instantaneous rate) and ``ref_step`` (seconds between windows, default 1):
window k covers [k * step, k * step + window) and is compared at its end,
unless ``ref_times`` gives those moments outright.  Loaded with
``allow_pickle=False``: an archive holding Python objects is refused.
"""

import zipfile
from typing import Dict, Optional, TypeVar, Union

import numpy as np

from ..errors import RecordingError
from ..recording import Recording, Reference
from ..resample import check_rate
from ..units import parse_units
from .dalia import window_reference

_Default = TypeVar("_Default", float, None)

REQUIRED = ("ppg", "acc", "fs_ppg", "fs_acc")


def read_npz(path: str, *, acc_units: Optional[str] = None) -> Recording:
    """Read an ``.npz`` recording (see the module notes)."""
    source = str(path)
    try:
        archive = np.load(source, allow_pickle=False)
    except (OSError, ValueError, zipfile.BadZipFile) as exc:
        raise RecordingError(source, "not a readable .npz archive (%s)" % (exc,)) from None
    if not isinstance(archive, np.lib.npyio.NpzFile):
        raise RecordingError(source, "a single array, not an .npz archive of named arrays")
    with archive:
        missing = [key for key in REQUIRED if key not in archive.files]
        if missing:
            raise RecordingError(source, "array %r missing (found: %s)"
                                 % (missing[0], ", ".join(archive.files)))
        try:
            arrays = {key: archive[key] for key in archive.files}
        except ValueError:
            raise RecordingError(source, "holds Python objects; only plain arrays are read") from None

    ppg = _numbers(source, arrays, "ppg")
    if not (ppg.ndim == 1 or (ppg.ndim == 2 and ppg.shape[1] == 1)):
        raise RecordingError(source, "ppg has shape %s, expected (n,)" % (ppg.shape,))
    ppg = ppg.reshape(-1)
    acc = _numbers(source, arrays, "acc")
    if acc.ndim != 2 or acc.shape[1] != 3:
        raise RecordingError(source, "acc has shape %s, expected (n, 3)" % (acc.shape,))
    if acc_units is not None:
        units = parse_units(acc_units, source)
    elif "acc_units" in arrays:
        units = parse_units(str(arrays["acc_units"]), source)
    else:
        units = "m/s2"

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
            reference = window_reference(bpm, window, step)

    return Recording(source=source, ppg=ppg, acc=acc, acc_units=units,
                     fs_ppg=check_rate(source, "fs_ppg", _scalar(source, arrays, "fs_ppg", None)),
                     fs_acc=check_rate(source, "fs_acc", _scalar(source, arrays, "fs_acc", None)),
                     ppg_start=_scalar(source, arrays, "ppg_start", 0.0),
                     acc_start=_scalar(source, arrays, "acc_start", 0.0),
                     reference=reference)


def _numbers(source: str, arrays: Dict[str, np.ndarray], key: str) -> np.ndarray:
    array = arrays[key]
    if array.dtype.kind not in "iuf":
        raise RecordingError(source, "%s holds %s, not numbers" % (key, array.dtype))
    return array.astype(np.float64)


def _scalar(source: str, arrays: Dict[str, np.ndarray], key: str, default: _Default) -> Union[float, _Default]:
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
