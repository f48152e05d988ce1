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
"""

import math
from typing import Dict, List, Optional, Tuple

import numpy as np

from ..errors import RecordingError
from ..recording import Recording, Reference
from .csv_file import ColumnNames, Streams, read_streams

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
                     acc_units=acc.acc_units or "m/s2", ppg_times=ppg.times + starts["ppg"],
                     acc_times=acc.times + starts["acc"], reference=reference, notes=notes)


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


__all__: List[str] = ["read_stream_files", "stream_starts", "check_shared_span"]
