"""What the container readers (EDF, WFDB, Parquet, Avro) share: the optional
library each needs, the choice of signals by label or by number, and the
bound on what a file may claim.

Signals are chosen by the rules of text files' columns
(:mod:`.csv_file`): the roles' common names, or the labels given for a role
(``--ppg``, ``--acc``, ``--ref``; ``columns=`` in :func:`read_recording`).
A label may also be a bare number, counting the file's signals (or columns)
from 0, for the labels a file repeats: EDF cuts labels at 16 characters, so
three axes may all read ``wrist_wide_range`` (``--acc 8,9,10``).
"""

import importlib
import os
import re
import warnings
from types import ModuleType
from typing import Dict, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

from ..errors import RecordingError
from ..units import parse_units, resolve_units, to_mps2
from . import archive
from .csv_file import OPTIONS, ColumnNames, _find_columns, _key, _wanted_names

EXTRA = 'pip install ".[formats]" from a clone, or pip install %s'
# Physical dimensions as containers spell them, beyond units.parse_units's
# names (compared without spaces, ".", "*" and "·").
DIMENSIONS = {"ms^-2": "m/s2", "ms-2": "m/s2", "ms⁻²": "m/s2", "m/s/s": "m/s2", "m/sec^2": "m/s2",
              "m/sec2": "m/s2", "m/s\u00b2": "m/s2", "gn": "g", "g0": "g", "millig": "mg"}
_NUMBER = re.compile(r"^\d+$")


def need(module: str, source: str, what: str) -> ModuleType:
    """The optional library ``module``, or an error naming how to install it.

    Parameters
    ----------
    module : str
        The module to import (``edfio``, ``wfdb``, ``pyarrow.parquet``, ``fastavro``).
    source : str
        The file, as named in the message.
    what : str
        The format, as named in the message ("EDF", "Parquet").

    Returns
    -------
    module
        The imported module.

    Raises
    ------
    RecordingError
        When the library is not installed, naming the extra and the library.

    Examples
    --------
    >>> need("no_such_reader", "walk.edf", "EDF")
    Traceback (most recent call last):
        ...
    pulsaro_tools.errors.RecordingError: walk.edf: reading EDF needs no_such_reader (pip install ".[formats]" from a clone, or pip install no_such_reader)
    """
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")      # a library's notes on its own dependencies
            return importlib.import_module(module)
    except ImportError:
        package = module.split(".")[0]
        raise RecordingError(source, "reading %s needs %s (%s)" % (what, package, EXTRA % package)) from None


def one_line(exc: BaseException) -> str:
    """A library's complaint as one short line of a message.

    Examples
    --------
    >>> one_line(ValueError("bad\\n  header"))
    'bad header'
    """
    text = " ".join(str(exc).split()) or type(exc).__name__
    return text[:200]


def claim_limit(source: str) -> int:
    """The bytes a file's contents may claim once decoded: :data:`archive.RATIO`
    times its size on disk, at least :data:`archive.FLOOR` (the zip readers' bound).

    Examples
    --------
    >>> import tempfile
    >>> claim_limit(tempfile.mkstemp()[1]) == 64 << 20
    True
    """
    return max(archive.FLOOR, archive.RATIO * os.path.getsize(source))


def choose_signals(source: str, labels: Sequence[str], columns: Optional[ColumnNames], *,
                   need_time: bool = False, what: str = "signal") -> Dict[str, List[int]]:
    """Role -> positions of ``labels``, from the names or numbers given, else
    the roles' common names (the rules of :mod:`.csv_file`).

    Parameters
    ----------
    source : str
        The file, as named in messages.
    labels : sequence of str
        The signals' (or columns') labels, in the file's order.
    columns : mapping, optional
        Role -> label or number (an int, or a string of digits), or for
        ``ppg`` several; numbers count ``labels`` from 0.
    need_time : bool
        Whether a time column is looked for (Parquet without a rate).
    what : str
        What the file holds, as messages name it ("signal", "column").

    Returns
    -------
    dict
        ``ppg`` (one or more positions), ``acc_x``, ``acc_y``, ``acc_z``,
        and ``t`` and ``ref_hr`` when found.

    Raises
    ------
    RecordingError
        For a number past the last signal, a given label that several
        signals carry (asking for their numbers), and what
        :mod:`.csv_file` refuses (a missing or ambiguous role).

    Examples
    --------
    >>> labels = ["chest_ecg", "wrist_ppg"] + ["wrist_wide_range"] * 3
    >>> choose_signals("s3.edf", labels, {"ppg": "wrist_ppg", "acc_x": 2, "acc_y": "3", "acc_z": 4})
    {'ppg': [1], 'acc_x': [2], 'acc_y': [3], 'acc_z': [4]}
    >>> choose_signals("s3.edf", labels, {"ppg": "wrist_ppg", "acc_x": "wrist_wide_range"})
    Traceback (most recent call last):
        ...
    pulsaro_tools.errors.RecordingError: s3.edf: label 'wrist_wide_range' is signals 2, 3 and 4; give one by its number (from 0)
    """
    header = [str(label).strip() for label in labels]
    wanted = _wanted_names(source, _as_text(columns))
    lowered = [h.lower() for h in header]
    for role, names in wanted.items():
        for k, name in enumerate(names):
            if _NUMBER.match(name):
                at = int(name)
                if at >= len(header):
                    raise RecordingError(source, "there is no %s %d (the file has %d, numbered from 0)"
                                         % (what, at, len(header)), option=OPTIONS[role])
                # a name no label can have, so csv_file's rules find this one
                header[at] = names[k] = "%s#%d" % (header[at], at)
                lowered[at] = header[at].lower()
            else:
                same = [j for j, h in enumerate(lowered) if h == name.lower()] or \
                       [j for j, h in enumerate(header) if _key(h)[0] == _key(name)[0]]
                if len(same) > 1:
                    raise RecordingError(source, "label %r is %ss %s; give one by its number (from 0)"
                                         % (name, what, _and(same)), option=OPTIONS[role])
    return _find_columns(source, header, wanted, need_time=need_time)


def _as_text(columns: Optional[ColumnNames]) -> Optional[Mapping[str, Union[str, List[str]]]]:
    """The mapping with numbers as strings (``{"acc_x": 8}`` -> ``"8"``)."""
    if not columns:
        return None
    out: Dict[str, Union[str, List[str]]] = {}
    for role, names in columns.items():
        if isinstance(names, (list, tuple)):
            out[role] = [str(n) for n in names]
        else:
            out[role] = str(names)
    return out


def _and(numbers: Sequence[int]) -> str:
    text = [str(n) for n in numbers]
    return text[0] if len(text) == 1 else ", ".join(text[:-1]) + " and " + text[-1]


def same_rate(source: str, what: str, rates: Sequence[float], labels: Sequence[str]) -> float:
    """The one rate of signals that must be sampled together.

    Raises
    ------
    RecordingError
        When the rates differ, naming each signal's.

    Examples
    --------
    >>> same_rate("a.edf", "accelerometer", [32.0, 32.0, 32.0], ["x", "y", "z"])
    32.0
    """
    if len(set(rates)) > 1:
        raise RecordingError(source, "the %s signals are sampled at different rates (%s)"
                             % (what, ", ".join("%s %g Hz" % (label, rate) for label, rate in zip(labels, rates))))
    return float(rates[0])


def stack(source: str, what: str, arrays: Sequence[np.ndarray], labels: Sequence[str]) -> np.ndarray:
    """Signals sampled together as the columns of one float64 array.

    Raises
    ------
    RecordingError
        When their lengths differ, naming each.

    Examples
    --------
    >>> stack("a.edf", "PPG", [np.ones(3), np.zeros(3)], ["ppg1", "ppg2"]).shape
    (3, 2)
    """
    lengths = [len(a) for a in arrays]
    if len(set(lengths)) > 1:
        raise RecordingError(source, "the %s signals have different lengths (%s)"
                             % (what, ", ".join("%s %d" % (label, n) for label, n in zip(labels, lengths))))
    return np.column_stack([np.asarray(a, dtype=np.float64) for a in arrays])


def stated_acc(source: str, axes: Sequence[np.ndarray], dimensions: Sequence[str], labels: Sequence[str],
               given: Optional[str]) -> Tuple[np.ndarray, str, Optional[str]]:
    """The accelerometer rows and their units, from each axis's own stated
    unit (a signal's physical dimension: ``m/s^2``, ``m/s²``, ``g``, ``mg``).

    Parameters
    ----------
    source : str
        The file, as named in messages.
    axes : sequence of three ndarray
        The x, y and z signals, of one length.
    dimensions, labels : sequence of str
        Each axis's stated unit (empty or unknown: none) and label.
    given : str or None
        The user's ``--acc-units``; over what the file states.

    Returns
    -------
    acc : ndarray, shape (n, 3)
        In m/s^2 where every axis states a unit (each converted by its own);
        as stored otherwise.
    units : str
        ``m/s2`` then; else the given units, or those the resting level shows.
    note : str or None
        The remark :func:`units.resolve_units` makes on units read from the level.

    Raises
    ------
    RecordingError
        When some axes state a unit and others none, or the level fits no unit.

    Examples
    --------
    >>> acc, units, _ = stated_acc("a.edf", [np.zeros(2), np.zeros(2), np.ones(2)], ["g", "g", "mg"],
    ...                            ["x", "y", "z"], None)
    >>> units, acc[0].tolist()
    ('m/s2', [0.0, 0.0, 0.00980665])
    """
    acc = np.column_stack([np.asarray(a, dtype=np.float64) for a in axes])
    if given is not None and parse_units(given, source) != "auto":
        units, note = resolve_units(acc, given, None, source)
        return acc, units, note
    stated: List[Optional[str]] = []
    for dimension in dimensions:
        try:
            stated.append(parse_units(_dimension(dimension), source) if dimension.strip() else None)
        except RecordingError:
            stated.append(None)         # "uV", "raw": no statement the units table knows
    if all(unit is None for unit in stated):
        units, note = resolve_units(acc, None, None, source)
        return acc, units, note
    if any(unit is None for unit in stated):
        raise RecordingError(source, "the accelerometer signals state different units (%s)"
                             % ", ".join("%s %r" % (label, dim) for label, dim in zip(labels, dimensions)),
                             option="--acc-units U")
    for k, unit in enumerate(stated):
        acc[:, k] = to_mps2(acc[:, k], str(unit))
    return acc, "m/s2", None


def _dimension(text: str) -> str:
    """A physical dimension in the spelling :func:`units.parse_units` takes."""
    key = "".join(c for c in text.strip().lower() if c not in " .*\u00b7")
    return DIMENSIONS.get(key, text)
