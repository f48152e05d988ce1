"""WFDB records (read with ``wfdb``, the ``formats`` extra).

A record is its header ``REC.hea`` and the signal files it names, beside
it; it is named by the header or by the record's name (``REC``, with
``REC.hea`` beside it).  Signals are chosen by name or by number from 0 as
in :mod:`.signals`; each has its own rate (the record's frame rate times its
samples per frame).  The accelerometer's units come from each signal's
units field (``m/s^2``, ``g``, ``mg``), converted to m/s^2; a reference
signal (``ref_hr``, bpm) is taken at each whole second.  Multi-segment
records are not read.

Before the library reads a sample, every signal file the header names must
exist and hold the samples the header claims for it (by its format's bytes
per sample); compressed (FLAC) formats are refused.
"""

import os
import stat
import warnings
from typing import Any, Dict, List, Optional

import numpy as np

from ..checks import check_rate
from ..errors import RecordingError
from ..recording import Recording, Reference
from .csv_file import ColumnNames
from .signals import choose_signals, need, one_line, same_rate, stack, stated_acc

HEADER_SUFFIX = ".hea"
# Bytes per sample of the uncompressed signal formats.
BYTES_PER_SAMPLE = {"8": 1.0, "16": 2.0, "24": 3.0, "32": 4.0, "61": 2.0, "80": 1.0, "160": 2.0,
                    "212": 1.5, "310": 4 / 3, "311": 4 / 3}


def record_name(path: str) -> Optional[str]:
    """The record a path names, without ``.hea``: the header itself, a
    name with its header beside it, or a ``.dat`` signal file with its
    header beside it; None for anything else.

    Examples
    --------
    >>> import os, tempfile
    >>> folder = tempfile.mkdtemp()
    >>> _ = open(os.path.join(folder, "s1.hea"), "w").write("s1 1 64 10\\n")
    >>> record_name(os.path.join(folder, "s1")) == record_name(os.path.join(folder, "s1.hea")) \\
    ...     == os.path.join(folder, "s1")
    True
    >>> record_name(os.path.join(folder, "s2")) is None
    True
    """
    source = str(path)
    if source.lower().endswith(HEADER_SUFFIX):
        return source[:-len(HEADER_SUFFIX)]
    if not os.path.exists(source) and os.path.isfile(source + HEADER_SUFFIX):
        return source
    base, suffix = os.path.splitext(source)
    if suffix.lower() == ".dat" and os.path.isfile(base + HEADER_SUFFIX):
        return base                   # the signal file, its header beside it
    return None


def read_wfdb(path: str, *, acc_units: Optional[str] = None, columns: Optional[ColumnNames] = None) -> Recording:
    """Read a WFDB record (see the module notes).

    Parameters
    ----------
    path : str
        The header (``REC.hea``) or the record's name (``REC``).
    acc_units : str, optional
        The accelerometer's units, over the ones its signals state.
    columns : mapping, optional
        Role -> signal name or number from 0 (``ppg``, ``acc_x``, ``acc_y``,
        ``acc_z``, ``ref_hr``).

    Returns
    -------
    Recording
        The PPG and the accelerometer, each at its own rate, from the
        record's start.

    Raises
    ------
    RecordingError
        For a damaged header, a signal file that is missing or holds fewer
        samples than claimed, a missing, ambiguous or mismatched signal, and
        a missing ``wfdb``.

    Examples
    --------
    >>> import os, tempfile
    >>> from pulsaro_tools.readers.signals import need
    >>> wfdb = need("wfdb", "walk", "WFDB")      # imported as the reader imports it, its own notes muted
    >>> folder = tempfile.mkdtemp()
    >>> acc = np.tile([0.0, 0.0, 1.0], (128, 1))
    >>> wfdb.wrsamp("walk", fs=32, units=["nu", "g", "g", "g"], sig_name=["ppg", "acc_x", "acc_y", "acc_z"],
    ...             p_signal=np.column_stack([np.sin(np.arange(128) / 4.0), acc]), fmt=["16"] * 4,
    ...             write_dir=folder)
    >>> rec = read_wfdb(os.path.join(folder, "walk"))
    >>> rec.fs_ppg, rec.acc_units, round(float(rec.acc[0, 2]), 2)
    (32.0, 'm/s2', 9.81)
    """
    source = str(path)
    if columns and "t" in columns:
        raise RecordingError(source, "a WFDB record's signals are timed by their rates; no time signal is read")
    base = record_name(source) or source
    wfdb = need("wfdb", source, "WFDB")
    header = _header(source, wfdb, base)
    labels = [str(name) for name in header.sig_name]
    index = choose_signals(source, labels, columns)
    wanted = sorted({k for ks in index.values() for k in ks})
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")      # its notes on its own dependencies
            record = wfdb.rdrecord(base, channels=wanted, physical=True, smooth_frames=False)
        signals = {k: np.array(record.e_p_signal[wanted.index(k)], dtype=np.float64) for k in wanted}
    except Exception as exc:       # noqa: BLE001 - the library's every complaint about the record
        raise RecordingError(source, "not a readable WFDB record (%s)" % one_line(exc)) from None
    rates = [float(header.fs) * int(n or 1) for n in (header.samps_per_frame or [1] * len(labels))]
    units = [str(u or "") for u in (header.units or [""] * len(labels))]

    ppg_at = index["ppg"]
    ppg_labels = [labels[k] for k in ppg_at]
    fs_ppg = same_rate(source, "PPG", [rates[k] for k in ppg_at], ppg_labels)
    ppg = stack(source, "PPG", [signals[k] for k in ppg_at], ppg_labels)
    acc_at = [index[axis][0] for axis in ("acc_x", "acc_y", "acc_z")]
    acc_labels = [labels[k] for k in acc_at]
    fs_acc = same_rate(source, "accelerometer", [rates[k] for k in acc_at], acc_labels)
    stack(source, "accelerometer", [signals[k] for k in acc_at], acc_labels)
    acc, acc_in, note = stated_acc(source, [signals[k] for k in acc_at], [units[k] for k in acc_at],
                                   acc_labels, acc_units)
    reference = None
    if "ref_hr" in index:
        k = index["ref_hr"][0]
        reference = Reference.sampled_each_second(np.arange(len(signals[k])) / rates[k], signals[k])
    return Recording(source=source, ppg=ppg[:, 0] if ppg.shape[1] == 1 else ppg, acc=acc, acc_units=acc_in,
                     fs_ppg=check_rate(source, "PPG", fs_ppg), fs_acc=check_rate(source, "accelerometer", fs_acc),
                     reference=reference, notes=(note,) if note else ())


def _header(source: str, wfdb: Any, base: str) -> Any:
    """The record's header, its signal files checked against what it claims."""
    if not os.path.isfile(base + HEADER_SUFFIX):
        raise RecordingError(source, "no WFDB header %s" % os.path.basename(base + HEADER_SUFFIX))
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            header = wfdb.rdheader(base)
    except Exception as exc:       # noqa: BLE001
        raise RecordingError(source, "not a readable WFDB header (%s)" % one_line(exc)) from None
    if not hasattr(header, "sig_name") or getattr(header, "n_seg", None):
        raise RecordingError(source, "a multi-segment WFDB record is not read")
    if not header.n_sig:
        raise RecordingError(source, "the WFDB record has no signals")
    for field in ("file_name", "fmt", "sig_name"):
        described = getattr(header, field, None)
        if not isinstance(described, list) or len(described) != header.n_sig:
            raise RecordingError(source, "the WFDB header counts %d signals but describes %d"
                                 % (header.n_sig, len(described) if isinstance(described, list) else 0))
    check_rate(source, "WFDB frame", header.fs)
    folder = os.path.dirname(base)
    per_file: Dict[str, List[int]] = {}
    for k, name in enumerate(header.file_name):
        per_file.setdefault(str(name), []).append(k)
    for name, signals in per_file.items():
        _check_signal_file(source, header, os.path.join(folder, name), name, signals)
    return header


def _check_signal_file(source: str, header: Any, path: str, name: str, signals: List[int]) -> None:
    """A signal file exists and holds the samples the header claims for it."""
    try:
        info = os.stat(path)
    except OSError:
        raise RecordingError(source, "the header names signal file %r, which is missing" % name) from None
    if not stat.S_ISREG(info.st_mode):
        raise RecordingError(source, "signal file %r is not a regular file" % name)
    formats = {str(header.fmt[k]) for k in signals}
    unknown = sorted(formats - set(BYTES_PER_SAMPLE))
    if unknown:
        raise RecordingError(source, "signal format %s of %r is not read (only uncompressed formats are)"
                             % (unknown[0], name))
    if len(formats) > 1:
        raise RecordingError(source, "signal file %r mixes formats %s" % (name, ", ".join(sorted(formats))))
    offset = int(header.byte_offset[signals[0]] or 0)
    length = header.sig_len
    per_frame = sum(int(header.samps_per_frame[k]) for k in signals)
    if length is None:
        return            # the library counts the frames the file holds
    needed = offset + int(np.ceil(int(length) * per_frame * BYTES_PER_SAMPLE[formats.pop()]))
    if needed > info.st_size:
        raise RecordingError(source, "the header claims %d samples per signal, more than the %d bytes of %r hold"
                             % (int(length), info.st_size, name))
