"""Recordings whose streams are files of their own.

Text files.  :func:`read_stream_files` reads the PPG from one text file, the
accelerometer from another and, optionally, a reference heart rate from a
third, each with the column, clock and unit rules of the text reader
(:mod:`.csv_file`) and its own time column.  Each stream keeps its own
clock: its samples are put on the analyzer's clock by their own times, and
the span analysed is the one all streams cover.  Where the streams start
relative to one another comes from their clocks:

* clocks of one kind that date their samples (two epoch clocks, two ISO
  date-times) are compared as such;
* two relative clocks (seconds since a start, or a given rate) both start
  at 0;
* clocks of different kinds (an ISO phone time beside a sensor's epoch
  clock) cannot be compared: each stream starts at 0 and a note says so.

Streams that share no span of time are an error naming both spans.

Export folders.  :func:`read_export_folder` reads a folder holding one
device's export, told by the header lines of its files (only files named as
the layouts name them are opened, at most a few of each):

* a phone sensor-logger export for an optical arm or wrist sensor:
  ``*_PPG.txt`` (``Phone timestamp;sensor timestamp [ns];channel 0;channel
  1;channel 2;ambient``: every ``channel N`` a PPG channel; ``ambient`` is
  none)
  and ``*_ACC.txt`` (``Phone timestamp;sensor timestamp [ns];X [mg];Y
  [mg];Z [mg]``); the sensor's clock (ns since 2000-01-01 00:00 UTC) is
  read, not the phone's;
* a smartwatch research export: ``PPG.csv`` (``dataReceived,timestamp,
  ppg,status``) and ``ACC.csv`` (``dataReceived,timestamp,x,y,z``), clocks
  in epoch ms (``timestamp``); the accelerometer in raw counts, read as
  1/4096 g (the common scale of these watches) unless units are given; the
  watch's own ``HR.csv`` is no reference and is not read;
* a biometric board's parsed output: one CSV per type tag sharing a prefix,
  ``<prefix>_PG.csv`` (green PPG; else ``_PI`` infrared or ``_PR`` red) and
  ``<prefix>_AX.csv``, ``_AY.csv``, ``_AZ.csv`` (g), columns
  ``LocalTimestamp,EmotiBitTimestamp,PacketNumber,DataLength,TypeTag,
  ProtocolVersion,DataReliability,<TAG>``, ``LocalTimestamp`` in epoch s.
"""

import dataclasses
import math
import os
import re
from typing import Dict, Iterator, List, Optional, Tuple

import numpy as np

from ..errors import RecordingError
from ..recording import Recording, Reference
from ..spool import Spool, release
from ..units import parse_units
from .csv_file import PIECE_ROWS, SPOOL_ROWS, ColumnNames, Streams, read_streams

_STREAM_WORDS = {"ppg": "PPG", "acc": "accelerometer", "ref_hr": "reference"}


def read_stream_files(ppg_path: str, acc_path: str, ref_path: Optional[str] = None, *,
                      acc_units: Optional[str] = None, fs: Optional[float] = None,
                      columns: Optional[ColumnNames] = None, time_unit: str = "auto") -> Recording:
    """Read a recording from a PPG file, an accelerometer file and,
    optionally, a reference file (see the module notes).

    Parameters
    ----------
    ppg_path, acc_path : str
        The text files of the PPG and of the accelerometer.
    ref_path : str, optional
        A text file of the reference heart rate (bpm, ``nan`` where none).
    acc_units, fs, time_unit
        As for :func:`.csv_file.read_csv`, for each file.
    columns : mapping, optional
        Role -> column name, each role looked up in its own file (the time
        column's name in every file).

    Returns
    -------
    Recording
        Each stream with its own timestamps, in seconds from the earliest
        stream's first sample.

    Raises
    ------
    RecordingError
        For what the text reader refuses in any of the files, and for
        streams that share no span of time.

    Examples
    --------
    >>> import os, tempfile
    >>> folder = tempfile.mkdtemp()
    >>> with open(os.path.join(folder, "ppg.csv"), "w") as f:
    ...     _ = f.write("time_ms,ppg\\n" + "".join("%d,%d\\n" % (1718094600000 + 40 * k, k % 9) for k in range(250)))
    >>> with open(os.path.join(folder, "acc.csv"), "w") as f:
    ...     _ = f.write("time_ms,x,y,z\\n" + "".join("%d,0,0,1\\n" % (1718094601000 + 20 * k) for k in range(500)))
    >>> rec = read_stream_files(os.path.join(folder, "ppg.csv"), os.path.join(folder, "acc.csv"))
    >>> float(rec.ppg_times[0]), float(rec.acc_times[0]), rec.acc_units
    (0.0, 1.0, 'g')
    """
    wanted = dict(columns or {})
    time_column = {"t": wanted.pop("t")} if "t" in wanted else {}

    def own(roles: Tuple[str, ...]) -> Dict[str, object]:
        keys = {"ppg": ("ppg",), "acc": ("acc_x", "acc_y", "acc_z"), "ref_hr": ("ref_hr",)}
        mine = {key: wanted[key] for role in roles for key in keys[role] if key in wanted}
        return dict(time_column, **mine)

    paths = [("ppg", str(ppg_path)), ("acc", str(acc_path))] + ([("ref_hr", str(ref_path))] if ref_path else [])
    read = {role: read_streams(path, (role,), acc_units=acc_units if role == "acc" else None, fs=fs,
                               columns=own((role,)) or None, time_unit=time_unit)  # type: ignore[arg-type]
            for role, path in paths}
    starts, note = stream_starts(read)
    check_shared_span(read, starts)
    ppg, acc = read["ppg"], read["acc"]
    reference = None
    if "ref_hr" in read:
        ref = read["ref_hr"]
        reference = Reference.sampled_each_second(ref.times + starts["ref_hr"], ref.values["ref_hr"])
    notes = acc.notes + ((note,) if note else ())
    return Recording(source=ppg.source, ppg=ppg.values["ppg"], acc=acc.values["acc"],
                     acc_units=acc.acc_units or "m/s2", ppg_times=_shifted(ppg.times, starts["ppg"]),
                     acc_times=_shifted(acc.times, starts["acc"]), reference=reference, notes=notes)


def _shifted(times: np.ndarray, by: float) -> np.ndarray:
    """``times + by``; a spooled column (a long file's) a piece at a time
    into a spool of its own, so the reader's memory stays bounded."""
    if by == 0.0:
        return times
    if len(times) <= SPOOL_ROWS:
        moved: np.ndarray = times + by
        return moved
    spool = Spool(1)
    for lo in range(0, len(times), PIECE_ROWS):
        spool.append(times[lo:lo + PIECE_ROWS] + by)
        release(times, lo, lo + PIECE_ROWS)
    return spool.finish()[:, 0]


def stream_starts(streams: Dict[str, Streams]) -> Tuple[Dict[str, float], Optional[str]]:
    """Each stream's start in seconds from the earliest one, and a note when
    their clocks cannot be compared (different kinds: each starts at 0).

    Examples
    --------
    >>> from pulsaro_tools.readers.csv_file import Streams
    >>> ppg = Streams("p.csv", {}, np.zeros(1), 1718094600.0, "epoch")
    >>> acc = Streams("a.csv", {}, np.zeros(1), 1718094602.5, "epoch")
    >>> stream_starts({"ppg": ppg, "acc": acc})
    ({'ppg': 0.0, 'acc': 2.5}, None)
    """
    kinds = {stream.clock for stream in streams.values()}
    if kinds == {"relative"}:
        return {role: 0.0 for role in streams}, None
    if len(kinds) > 1:
        first, *others = streams.values()
        said = " and ".join("%s's (%s)" % (s.source, _clock_words(s.clock)) for s in others)
        return ({role: 0.0 for role in streams},
                "%s: its clock (%s) and %s are of different kinds; each stream is counted from its own first "
                "sample" % (first.source, _clock_words(first.clock), said))
    origin = min(stream.first for stream in streams.values())
    return {role: stream.first - origin for role, stream in streams.items()}, None


def _clock_words(kind: str) -> str:
    return {"iso": "date-times", "epoch": "an epoch clock", "relative": "seconds from its start"}[kind]


def check_shared_span(streams: Dict[str, Streams], starts: Dict[str, float]) -> None:
    """Refuse a PPG and an accelerometer that share no span of time.

    Raises
    ------
    RecordingError
        Naming the PPG's file, the accelerometer's and both spans.
    """
    spans = {role: (starts[role] + float(s.times[0]), starts[role] + float(s.times[-1]))
             for role, s in streams.items() if role in ("ppg", "acc") and len(s.times)}
    if len(spans) < 2:
        return
    (p0, p1), (a0, a1) = spans["ppg"], spans["acc"]
    if max(p0, a0) < min(p1, a1):
        return
    origin = min(streams[role].first for role in ("ppg", "acc"))
    raise RecordingError(streams["ppg"].source, "shares no span of time with the accelerometer of %s: the PPG "
                         "covers %s, the accelerometer %s" % (streams["acc"].source,
                                                              _span_words(p0, p1, origin, streams["ppg"].clock),
                                                              _span_words(a0, a1, origin, streams["acc"].clock)))


def _span_words(lo: float, hi: float, origin: float, kind: str) -> str:
    if kind == "relative" or not math.isfinite(origin):
        return "%.6g-%.6g s" % (lo, hi)
    return "%.6g-%.6g s from %s" % (lo, hi, _utc(origin))


def _utc(seconds: float) -> str:
    stamp = np.datetime64(int(round(seconds * 1000.0)), "ms")
    return str(stamp).replace("T", " ") + " (UTC)"


# ------------------------------------------------------------ export folders

SENSOR_EPOCH = 946684800.0      # s from 1970-01-01 to 2000-01-01, UTC: the sensor logger's clock starts there
WATCH_COUNTS_PER_G = 4096.0     # the watch's raw accelerometer counts per g
CHECKED = 4                     # files of a name opened at most, to tell a layout
HEAD_BYTES = 4096               # bytes read of a file to find its header
# the columns each layout's files start with (lower case)
LOGGER_CLOCKS = ("phone timestamp", "sensor timestamp [ns]")
LOGGER_PPG = LOGGER_CLOCKS + ("channel 0",)
LOGGER_ACC = LOGGER_CLOCKS + ("x [mg]", "y [mg]", "z [mg]")
WATCH_PPG = ("datareceived", "timestamp", "ppg")
WATCH_ACC = ("datareceived", "timestamp", "x", "y", "z")
_CHANNEL = re.compile(r"^channel \d+$")
BOARD_COLUMNS = ("localtimestamp", "emotibittimestamp", "packetnumber", "datalength", "typetag",
                 "protocolversion", "datareliability")
BOARD_PPG_TAGS = ("PG", "PI", "PR")       # green, infrared, red: the first found is read
LOOKED_FOR = ("a wristband export (BVP.csv, ACC.csv), a sensor logger's (*_PPG.txt and *_ACC.txt), a watch's "
              "(PPG.csv and ACC.csv with dataReceived,timestamp columns) or a board's parsed files "
              "(<prefix>_PG.csv, _AX.csv, _AY.csv, _AZ.csv)")
_LOGGER_NAME = re.compile(r"^(.*)_(PPG|ACC)\.txt$", re.IGNORECASE)
_BOARD_NAME = re.compile(r"^(.*)_(PG|PI|PR|AX|AY|AZ)\.csv$")


def _header(path: str) -> Optional[Tuple[str, ...]]:
    """A text file's first line that is neither blank nor a ``#`` note, as
    lower-case cells (split at ``;``, tab or ``,``); None if unreadable."""
    try:
        with open(path, "rb") as f:
            head = f.read(HEAD_BYTES)
    except OSError:
        return None
    text = head.decode("utf-8-sig", errors="replace")
    for line in text.splitlines():
        if line.strip() and not line.lstrip().startswith("#"):
            delimiter = next((d for d in (";", "\t", ",") if d in line), ",")
            return tuple(cell.strip().strip('"').lower() for cell in line.split(delimiter))
    return None


def _names(folder: str) -> Iterator[str]:
    """The names of the regular files of ``folder`` (not opened)."""
    try:
        with os.scandir(folder) as entries:
            for entry in entries:
                if entry.is_file() and not entry.name.startswith("."):
                    yield entry.name
    except OSError as exc:
        raise RecordingError(folder, "cannot list the folder (%s)" % (exc.strerror or exc,)) from None


@dataclasses.dataclass(frozen=True)
class _Export:
    """A recognised export: its kind and its files by role (``ppg``,
    ``acc``, or the board's ``ax``, ``ay``, ``az``)."""

    kind: str
    files: Dict[str, str]


def _groups(folder: str) -> Dict[str, Dict[Tuple[str, str], str]]:
    """The files named as a layout names them: per layout, (prefix, tag) -> name."""
    found: Dict[str, Dict[Tuple[str, str], str]] = {"logger": {}, "watch": {}, "board": {}, "wristband": {}}
    for name in _names(folder):
        logger, board = _LOGGER_NAME.match(name), _BOARD_NAME.match(name)
        if logger:
            found["logger"][(logger.group(1), logger.group(2).upper())] = name
        elif board:
            found["board"][(board.group(1), board.group(2))] = name
        elif name in ("PPG.csv", "ACC.csv"):
            found["watch"][("", name[:3])] = name
        if name in ("BVP.csv", "ACC.csv"):
            found["wristband"][("", name[:3])] = name
    return found


def _starts(header: Optional[Tuple[str, ...]], *beginnings: Tuple[str, ...]) -> bool:
    return header is not None and any(header[:len(b)] == b for b in beginnings)


def _fits(folder: str, names: List[str], fits) -> bool:  # type: ignore[no-untyped-def]
    return any(fits(_header(os.path.join(folder, name))) for name in sorted(names)[:CHECKED])


def find_export(folder: str) -> Optional[_Export]:
    """The device export a folder holds, told by its files' header lines;
    None when it holds none of them (see the module notes).

    Raises
    ------
    RecordingError
        For an export missing a stream's file, or holding several
        recordings.

    Examples
    --------
    >>> import os, tempfile
    >>> folder = tempfile.mkdtemp()
    >>> with open(os.path.join(folder, "PPG.csv"), "w") as f:
    ...     _ = f.write("dataReceived,timestamp,ppg,status\\n")
    >>> find_export(folder)  # doctest: +ELLIPSIS
    Traceback (most recent call last):
    ...
    pulsaro_tools.errors.RecordingError: /...: a watch export without ACC.csv beside PPG.csv
    """
    source = str(folder)
    groups = _groups(source)
    logger = groups["logger"]
    if logger and _fits(source, list(logger.values()), lambda h: _starts(h, LOGGER_PPG, LOGGER_ACC)):
        return _paired(source, "logger", "a sensor logger's export", logger, ("PPG", "ACC"), "{prefix}_{tag}.txt")
    watch = groups["watch"]
    if watch and _fits(source, list(watch.values()), lambda h: _starts(h, WATCH_PPG, WATCH_ACC)):
        return _paired(source, "watch", "a watch export", watch, ("PPG", "ACC"), "{tag}.csv")
    board = groups["board"]
    if board and _fits(source, list(board.values()), lambda h: h is not None and len(h) == 8
                       and h[:7] == BOARD_COLUMNS):
        return _board(source, board)
    return None


def _paired(source: str, kind: str, what: str, named: Dict[Tuple[str, str], str], tags: Tuple[str, str],
            pattern: str) -> _Export:
    """The one prefix's PPG and accelerometer files of a layout."""
    prefixes = sorted({prefix for prefix, _tag in named})
    if len(prefixes) > 1:
        raise RecordingError(source, "%s of several recordings (%s); give one file with --acc-file"
                             % (what, ", ".join(named[key] for key in sorted(named)[:4])
                                + (", ..." if len(named) > 4 else "")))
    files = {}
    for tag in tags:
        if (prefixes[0], tag) not in named:
            raise RecordingError(source, "%s without %s beside %s" % (
                what, pattern.format(prefix=prefixes[0], tag=tag), next(iter(named.values()))))
        files[tag.lower()] = os.path.join(source, named[(prefixes[0], tag)])
    return _Export(kind, files)


def _board(source: str, named: Dict[Tuple[str, str], str]) -> _Export:
    prefixes = sorted({prefix for prefix, _tag in named})
    if len(prefixes) > 1:
        raise RecordingError(source, "a board's parsed files of several recordings (prefixes %s)"
                             % ", ".join(prefixes[:4]) + (", ..." if len(prefixes) > 4 else ""))
    prefix = prefixes[0]
    ppg = next((tag for tag in BOARD_PPG_TAGS if (prefix, tag) in named), None)
    missing = [tag for tag in ("AX", "AY", "AZ") if (prefix, tag) not in named]
    if ppg is None or missing:
        lacking = ["%s_%s.csv" % (prefix, tag) for tag in missing] or ["%s_PG.csv (or _PI, _PR)" % prefix]
        raise RecordingError(source, "a board's parsed files without %s" % ", ".join(lacking))
    files = {"ppg": named[(prefix, ppg)], "ax": named[(prefix, "AX")], "ay": named[(prefix, "AY")],
             "az": named[(prefix, "AZ")]}
    return _Export("board", {role: os.path.join(source, name) for role, name in files.items()})


def read_export_folder(folder: str, *, acc_units: Optional[str] = None) -> Recording:
    """Read a device's export folder (see the module notes).

    Parameters
    ----------
    folder : str
        The folder.
    acc_units : str, optional
        The accelerometer's units; None or ``auto``: the layout's own.

    Returns
    -------
    Recording
        Each stream on its own clock, from the earliest stream's start.

    Raises
    ------
    RecordingError
        For a folder holding none of the layouts (naming what was looked
        for), a missing stream, and what the text reader refuses.

    Examples
    --------
    >>> import os, tempfile
    >>> folder = tempfile.mkdtemp()
    >>> stamps = [1718094600000 + 40 * k for k in range(250)]
    >>> with open(os.path.join(folder, "PPG.csv"), "w") as f:
    ...     _ = f.write("dataReceived,timestamp,ppg,status\\n" + "".join("%d,%d,%d,0\\n" % (t, t, t % 7) for t in stamps))
    >>> with open(os.path.join(folder, "ACC.csv"), "w") as f:
    ...     _ = f.write("dataReceived,timestamp,x,y,z\\n" + "".join("%d,%d,0,0,4096\\n" % (t, t) for t in stamps))
    >>> rec = read_export_folder(folder)
    >>> rec.acc_units, float(rec.acc[0, 2]), rec.notes[0][-63:]
    ('4096/g', 4096.0, 'raw counts read as 1/4096 g (give --acc-units to say otherwise)')
    """
    source = str(folder)
    export = find_export(source)
    if export is None:
        raise RecordingError(source, "no recording found in the folder; looked for %s" % LOOKED_FOR)
    units = None if acc_units in (None, "auto") else acc_units
    files = export.files
    notes: Tuple[str, ...] = ()
    if export.kind == "logger":
        # every "channel N" is a PPG channel ("ambient" is not)
        channels = [name for name in _header(files["ppg"]) or () if _CHANNEL.match(name)]
        ppg = read_streams(files["ppg"], ("ppg",), columns={"t": "sensor timestamp [ns]", "ppg": channels})
        acc = read_streams(files["acc"], ("acc",), acc_units=units,
                           columns={"t": "sensor timestamp [ns]", "acc_x": "X", "acc_y": "Y", "acc_z": "Z"})
        ppg, acc = (dataclasses.replace(s, first=s.first + SENSOR_EPOCH, clock="epoch") for s in (ppg, acc))
    elif export.kind == "watch":
        ppg = read_streams(files["ppg"], ("ppg",), columns={"t": "timestamp", "ppg": "ppg"}, time_unit="ms")
        # the counts keep their unit to the resampler, which scales them a
        # piece at a time (a month's spooled rows are never copied whole)
        acc = read_streams(files["acc"], ("acc",), acc_units=units or "%d/g" % WATCH_COUNTS_PER_G, time_unit="ms",
                           columns={"t": "timestamp", "acc_x": "x", "acc_y": "y", "acc_z": "z"})
        if units is None:
            notes = ("%s: raw counts read as 1/%d g (give --acc-units to say otherwise)"
                     % (files["acc"], WATCH_COUNTS_PER_G),)
    else:
        ppg, acc = _board_streams(source, files, units)
    starts, note = stream_starts({"ppg": ppg, "acc": acc})
    check_shared_span({"ppg": ppg, "acc": acc}, starts)
    return Recording(source=source, ppg=ppg.values["ppg"], acc=acc.values["acc"],
                     acc_units=acc.acc_units or "g", ppg_times=_shifted(ppg.times, starts["ppg"]),
                     acc_times=_shifted(acc.times, starts["acc"]), notes=acc.notes + notes + ((note,) if note else ()))


def _board_streams(source: str, files: Dict[str, str], units: Optional[str]) -> Tuple[Streams, Streams]:
    """The board's PPG and its three axis files as one accelerometer stream
    (on the x axis's clock; the axes are sampled together)."""
    def column(path: str) -> Streams:
        tag = path[-6:-4]
        return read_streams(path, ("ppg",), columns={"t": "LocalTimestamp", "ppg": tag}, time_unit="s")

    ppg = column(files["ppg"])
    axes = [column(files[axis]) for axis in ("ax", "ay", "az")]
    rows = min(len(axis.times) for axis in axes)
    if max(len(axis.times) for axis in axes) - rows > 1:
        raise RecordingError(source, "the accelerometer's axis files hold %s rows; they should be sampled "
                             "together" % ", ".join(str(len(axis.times)) for axis in axes))
    acc = np.stack([np.asarray(axis.values["ppg"][:rows], dtype=np.float64) for axis in axes], axis=1)
    named = units if units is not None else "g"
    x = axes[0]
    return ppg, Streams(x.source, {"acc": acc}, x.times[:rows], x.first, x.clock, parse_units(named, source))


__all__: List[str] = ["read_stream_files", "read_export_folder", "find_export", "stream_starts",
                      "check_shared_span"]
