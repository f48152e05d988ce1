"""Subject pickles of the PPG-DaLiA and WESAD studies.

Layout: a dict whose ``signal`` -> ``wrist`` holds ``BVP`` (the wrist PPG,
64 Hz, shape (n, 1)) and ``ACC`` (32 Hz, shape (m, 3)), both starting at the
same moment, and whose ``label`` holds the ECG-derived heart rate per 8 s
window, windows 2 s apart: window k covers [2k, 2k + 8) s and is compared
with the estimate at its end, 2k + 8 s.  The files were written by Python 2
(latin-1 byte strings) and are loaded with the array-only unpickler.

Accelerometer units.  The wrist device counts 1/64 g.  The public DaLiA
excerpt (taken from these pickles) holds multiples of 1/64 with a resting
level near 1, i.e. the counts already divided by 64: g.  Unless the units are
given, the resting level decides: near 64 means raw counts, anything else is
taken as g (and the resampler's level check warns if that looks wrong).
"""

from typing import Any, Optional

import numpy as np

from ..errors import RecordingError
from ..recording import Recording, Reference
from ..units import AUTO, likely_units, parse_units, resting_level
from .safe_pickle import load_arrays

BVP_RATE = 64.0
ACC_RATE = 32.0
LABEL_WINDOW = 8.0
LABEL_STEP = 2.0


def read_dalia_pickle(path: str, *, acc_units: Optional[str] = None) -> Recording:
    """Read a subject pickle (see the module notes).

    Parameters
    ----------
    path : str
        The pickle.
    acc_units : str, optional
        The accelerometer's units; None or ``"auto"``: counts64 when the
        resting level is near 64, g otherwise.

    Returns
    -------
    Recording
        One PPG channel (BVP at 64 Hz, shape (n,)), the accelerometer at
        32 Hz, the label as an 8 s-window reference.

    Raises
    ------
    RecordingError
        For a pickle that is damaged, holds anything but arrays and plain
        containers (see :mod:`.safe_pickle`), or lacks the layout's members.

    Examples
    --------
    >>> import os, pickle, tempfile
    >>> wrist = {"BVP": np.ones((640, 1)), "ACC": np.tile([0.0, 0.0, 64.0], (320, 1))}
    >>> path = os.path.join(tempfile.mkdtemp(), "S1.pkl")
    >>> with open(path, "wb") as f:
    ...     pickle.dump({"signal": {"wrist": wrist}, "label": np.array([70.0, 72.0])}, f)
    >>> rec = read_dalia_pickle(path)
    >>> rec.ppg.shape, rec.acc_units, rec.reference.times
    ((640,), 'counts64', array([ 8., 10.]))
    """
    source = str(path)
    try:
        with open(source, "rb") as f:
            data = f.read()
    except OSError as exc:
        raise RecordingError(source, "cannot open (%s)" % (exc.strerror or exc,)) from None
    subject = load_arrays(data, source)
    wrist = _member(source, _member(source, subject, "signal", "the pickle"), "wrist", "signal")
    bvp = _array(source, _member(source, wrist, "BVP", "signal/wrist")).reshape(-1)
    acc = _array(source, _member(source, wrist, "ACC", "signal/wrist"))
    if acc.ndim != 2 or acc.shape[1] != 3:
        raise RecordingError(source, "signal/wrist/ACC has shape %s, expected (n, 3)" % (acc.shape,))
    reference = None
    if isinstance(subject, dict) and "label" in subject:
        reference = Reference.of_windows(_array(source, subject["label"]).reshape(-1),
                                         LABEL_WINDOW, LABEL_STEP)
    if acc_units is not None and parse_units(acc_units, source) != AUTO:
        units = parse_units(acc_units, source)
    else:
        units = "counts64" if likely_units(resting_level(acc)) == "counts64" else "g"
    return Recording(source=source, ppg=bvp, acc=acc, acc_units=units,
                     fs_ppg=BVP_RATE, fs_acc=ACC_RATE, reference=reference)


def _member(source: str, container: Any, key: str, where: str) -> Any:
    if not isinstance(container, dict):
        raise RecordingError(source, "%s is a %s, not a dict" % (where, type(container).__name__))
    if key not in container:
        raise RecordingError(source, "%s has no %r (keys: %s)"
                             % (where, key, ", ".join(sorted(map(str, container)))))
    return container[key]


def _array(source: str, value: Any) -> np.ndarray:
    if not isinstance(value, np.ndarray):
        # a list from the pickle: rectangular and of numbers, or refused
        try:
            return np.asarray(value, dtype=np.float64)
        except (ValueError, TypeError, OverflowError) as exc:
            raise RecordingError(source, "expected an array of numbers, found a %s that is none (%s)"
                                 % (type(value).__name__, str(exc).split("\n")[0][:100])) from None
    array = value
    if array.dtype.kind not in "iuf":
        raise RecordingError(source, "expected numbers, found an array of %s" % array.dtype)
    return array.astype(np.float64)
