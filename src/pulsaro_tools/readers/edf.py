"""EDF, EDF+ and BDF recordings (read with ``pyedflib``, the ``formats`` extra).

The file is told by its first bytes: ``0`` and seven spaces for EDF and
EDF+, ``\\xffBIOSEMI`` for BDF.  Each signal has its own rate: its samples
per data record over the record's duration.  The signals are chosen by
label, as text files' columns are (:mod:`.csv_file`), or by number from 0
(:mod:`.signals`): EDF cuts labels at 16 characters, so axes may share one.
All PPG signals must share a rate, and so must the three accelerometer axes;
a reference signal (``ref_hr``, bpm) is taken at each whole second.  The
accelerometer's units come from each axis's physical dimension (``m/s^2``,
``m/s²``, ``g``, ``mg``), each converted to m/s^2; axes that state none are
read in the units their resting level shows.  EDF+ annotation signals are
not counted; an EDF+D file (records with gaps between them) is refused.

The header is checked before the library reads the file: every field a
number where it must be, the header's length the one its signal count
gives, and the data records it claims the ones the file's bytes hold.
"""

import os
from dataclasses import dataclass
from typing import Dict, List, Optional, Tuple

import numpy as np

from ..checks import check_rate
from ..errors import RecordingError
from ..recording import Recording, Reference
from .csv_file import ColumnNames
from .signals import choose_signals, need, one_line, same_rate, stack, stated_acc

EDF_MAGIC = b"0       "
BDF_MAGIC = b"\xffBIOSEMI"
FIXED = 256                   # bytes of the header before the signals' fields
PER_SIGNAL = 256              # bytes of header per signal
# Each signal's fields: (name, width), stored field by field for all signals.
SIGNAL_FIELDS = (("label", 16), ("transducer", 80), ("dimension", 8), ("physical_min", 8), ("physical_max", 8),
                 ("digital_min", 8), ("digital_max", 8), ("prefiltering", 80), ("samples", 8), ("reserved", 32))
ANNOTATIONS = ("EDF Annotations", "BDF Annotations")


@dataclass(frozen=True)
class Signal:
    """One signal's header: its label, unit and samples per data record."""

    label: str
    dimension: str
    samples: int


@dataclass(frozen=True)
class Header:
    """What the header says, checked against the file's size."""

    bdf: bool
    signals: Tuple[Signal, ...]          # without the annotation signals
    records: int
    duration: float                      # seconds per data record

    def rate(self, k: int) -> float:
        """Signal ``k``'s rate in Hz."""
        return self.signals[k].samples / self.duration


def is_edf(head: bytes) -> bool:
    """Whether a file's first bytes are an EDF or BDF header's.

    Examples
    --------
    >>> is_edf(b"0       X  walk"), is_edf(b"\\xffBIOSEMI"), is_edf(b"0,1,2\\n")
    (True, True, False)
    """
    return head.startswith(EDF_MAGIC) or head.startswith(BDF_MAGIC)


def read_edf(path: str, *, acc_units: Optional[str] = None, columns: Optional[ColumnNames] = None) -> Recording:
    """Read an EDF, EDF+ or BDF recording (see the module notes).

    Parameters
    ----------
    path : str
        The file.
    acc_units : str, optional
        The accelerometer's units, over the ones the file states; None or
        ``"auto"``: each axis's physical dimension, else the resting level.
    columns : mapping, optional
        Role -> signal label or number from 0 (``ppg``, ``acc_x``,
        ``acc_y``, ``acc_z``, ``ref_hr``; ``ppg`` may name several).

    Returns
    -------
    Recording
        The PPG (n,) or (n, k) and the accelerometer (m, 3), each at its
        own rate, both from the file's start.

    Raises
    ------
    RecordingError
        For a damaged or cut header, a record count the file does not hold,
        a signal that is missing, ambiguous or at another rate than its
        fellows, an EDF+D file, and a missing ``pyedflib``.

    Examples
    --------
    Four seconds: PPG at 64 Hz, the accelerometer at 32 Hz in g:

    >>> import os, tempfile
    >>> from pyedflib import highlevel
    >>> path = os.path.join(tempfile.mkdtemp(), "walk.edf")
    >>> headers = [highlevel.make_signal_header("PPG", "", 64, -2, 2)] + [
    ...     highlevel.make_signal_header("acc_" + a, "g", 32, -2, 2) for a in "xyz"]
    >>> _ = highlevel.write_edf(path, [np.sin(np.arange(256) / 5.0), np.zeros(128), np.zeros(128),
    ...                                np.ones(128)], headers)
    >>> rec = read_edf(path)
    >>> rec.fs_ppg, rec.fs_acc, rec.acc_units, round(float(rec.acc[0, 2]), 2)
    (64.0, 32.0, 'm/s2', 9.81)
    """
    source = str(path)
    if columns and "t" in columns:
        raise RecordingError(source, "an EDF file's signals are timed by their rates; no time signal is read")
    header = read_header(source)
    labels = [s.label for s in header.signals]
    index = choose_signals(source, labels, columns)
    data = _signal_data(source, header, sorted({k for ks in index.values() for k in ks}))

    ppg_at = index["ppg"]
    ppg_labels = [labels[k] for k in ppg_at]
    fs_ppg = same_rate(source, "PPG", [header.rate(k) for k in ppg_at], ppg_labels)
    ppg = stack(source, "PPG", [data[k] for k in ppg_at], ppg_labels)
    acc_at = [index[axis][0] for axis in ("acc_x", "acc_y", "acc_z")]
    acc_labels = [labels[k] for k in acc_at]
    fs_acc = same_rate(source, "accelerometer", [header.rate(k) for k in acc_at], acc_labels)
    stack(source, "accelerometer", [data[k] for k in acc_at], acc_labels)
    acc, units, note = stated_acc(source, [data[k] for k in acc_at],
                                  [header.signals[k].dimension for k in acc_at], acc_labels, acc_units)
    reference = None
    if "ref_hr" in index:
        k = index["ref_hr"][0]
        bpm = data[k]
        reference = Reference.sampled_each_second(np.arange(len(bpm)) / header.rate(k), bpm)
    return Recording(source=source, ppg=ppg[:, 0] if ppg.shape[1] == 1 else ppg, acc=acc, acc_units=units,
                     fs_ppg=check_rate(source, "PPG", fs_ppg), fs_acc=check_rate(source, "accelerometer", fs_acc),
                     reference=reference, notes=(note,) if note else ())


def read_header(source: str) -> Header:
    """The header of an EDF or BDF file, checked against the file's size.

    Parameters
    ----------
    source : str
        The file.

    Returns
    -------
    Header

    Raises
    ------
    RecordingError
        For a file cut inside its header, a field that is not the number it
        must be, a header length its signal count does not give, a record
        count (or record size) the bytes after the header do not hold, and
        an EDF+D file.

    Examples
    --------
    >>> import os, tempfile
    >>> path = os.path.join(tempfile.mkdtemp(), "cut.edf")
    >>> _ = open(path, "wb").write(b"0       " + b" " * 100)
    >>> read_header(path)
    Traceback (most recent call last):
        ...
    pulsaro_tools.errors.RecordingError: /...cut.edf: EDF header cut short (108 bytes, a header has at least 256)
    """
    size = os.path.getsize(source)
    with open(source, "rb") as f:
        fixed = f.read(FIXED)
        if not is_edf(fixed):
            raise RecordingError(source, "not an EDF or BDF file (it starts with neither header's first bytes)")
        bdf = fixed.startswith(BDF_MAGIC)
        kind = "BDF" if bdf else "EDF"
        if len(fixed) < FIXED:
            raise RecordingError(source, "%s header cut short (%d bytes, a header has at least %d)"
                                 % (kind, len(fixed), FIXED))
        header_bytes = _integer(source, kind, "header length", fixed[184:192])
        records = _integer(source, kind, "number of data records", fixed[236:244], allow_unknown=True)
        duration = _number(source, kind, "data record duration", fixed[244:252])
        count = _integer(source, kind, "number of signals", fixed[252:256])
        if count < 1 or FIXED + count * PER_SIGNAL > size:
            raise RecordingError(source, "%s header claims %d signals, more than its %d bytes hold"
                                 % (kind, count, size) if count >= 1 else "%s header claims no signals" % kind)
        if header_bytes != FIXED + count * PER_SIGNAL:
            raise RecordingError(source, "%s header length %d does not fit its %d signals (%d bytes)"
                                 % (kind, header_bytes, count, FIXED + count * PER_SIGNAL))
        fields = {}
        for name, width in SIGNAL_FIELDS:
            raw = f.read(width * count)
            fields[name] = [_text(raw[k * width:(k + 1) * width]) for k in range(count)]
    if fixed[192:197] == b"EDF+D" or fixed[192:197] == b"BDF+D":
        raise RecordingError(source, "an EDF+D file (data records with gaps between them) is not read")
    samples = [_integer(source, kind, "samples per data record of signal %d" % k, fields["samples"][k].encode())
               for k in range(count)]
    empty = [k for k in range(count) if samples[k] < 1]
    if empty:
        raise RecordingError(source, "%s signal %d has %d samples per data record" % (kind, empty[0], samples[empty[0]]))
    per_record = sum(samples) * (3 if bdf else 2)
    held = size - header_bytes
    if records == -1:                  # "not known yet": what the bytes hold
        records = held // per_record
    elif records * per_record != held:
        raise RecordingError(source, "%s header claims %d data records of %d bytes, but the file holds %d bytes "
                             "of data (%s)" % (kind, records, per_record, held,
                                               "cut short" if records * per_record > held else "more than claimed"))
    if records < 1:
        raise RecordingError(source, "%s file holds no data records" % kind)
    if not duration > 0.0:
        raise RecordingError(source, "%s data record duration %r s is not a positive number" % (kind, duration))
    signals = tuple(Signal(label=fields["label"][k], dimension=fields["dimension"][k], samples=samples[k])
                    for k in range(count) if fields["label"][k] not in ANNOTATIONS)
    if not signals:
        raise RecordingError(source, "%s file holds only annotations, no signals" % kind)
    return Header(bdf=bdf, signals=signals, records=records, duration=duration)


def _text(raw: bytes) -> str:
    """A header field as text: UTF-8 where it is, else Latin-1 (``m/s\\xb2``)."""
    try:
        return raw.decode("utf-8").strip()
    except UnicodeDecodeError:
        return raw.decode("latin-1").strip()


def _number(source: str, kind: str, what: str, raw: bytes) -> float:
    try:
        value = float(raw.decode("ascii").strip())
    except (UnicodeDecodeError, ValueError):
        raise RecordingError(source, "%s header's %s %r is not a number" % (kind, what, _text(raw))) from None
    return value


def _integer(source: str, kind: str, what: str, raw: bytes, allow_unknown: bool = False) -> int:
    text = _text(raw)
    try:
        value = int(text)
    except ValueError:
        raise RecordingError(source, "%s header's %s %r is not a whole number" % (kind, what, text)) from None
    if value < 0 and not (allow_unknown and value == -1):
        raise RecordingError(source, "%s header's %s %d is negative" % (kind, what, value))
    return value


def _signal_data(source: str, header: Header, wanted: List[int]) -> Dict[int, np.ndarray]:
    """The physical values of the signals numbered ``wanted``, as float64."""
    pyedflib = need("pyedflib", source, "EDF")
    kind = "BDF" if header.bdf else "EDF"
    try:
        edf = pyedflib.EdfReader(source)
    except Exception as exc:       # noqa: BLE001 - the library's every complaint about the file
        raise RecordingError(source, "not a readable %s file (%s)" % (kind, one_line(exc))) from None
    try:
        if edf.signals_in_file != len(header.signals):
            raise RecordingError(source, "%s file has %d signals by the library's count, %d by its header"
                                 % (kind, edf.signals_in_file, len(header.signals)))
        return {k: np.array(edf.readSignal(k), dtype=np.float64) for k in wanted}
    except RecordingError:
        raise
    except Exception as exc:       # noqa: BLE001
        raise RecordingError(source, "not a readable %s file (%s)" % (kind, one_line(exc))) from None
    finally:
        edf.close()
