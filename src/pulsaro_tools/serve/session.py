"""One live stream: its analyzer, its tracker, its input's rate and units, its answers.

A :class:`Session` takes checked batches (:mod:`.protocol`) in ``seq``
order and answers each with the row ``pulsaro run`` writes for the last
second it completed (the same code computes it: :func:`..runner.exact_second`
and the causal :class:`..tracker.HeartRateTracker`, so a stream fed a
recording's one-second batches answers exactly that recording's table).
A batch sent again is answered from its record and not analysed twice; a
gap in ``seq`` is refused.  The whole session pickles (the service's saved
state), and an unpickled one goes on exactly where it was.

Input declared at another rate is put on the analyzer's 50 Hz clock as it
comes: low-passed below 22.5 Hz by a causal FIR filter when faster than
50 Hz, then interpolated linearly between its samples; the filter's and
the interpolation's state carry over from batch to batch, so how the
samples are cut into batches does not change the result.  No framework
here: the service calls it.
"""

import contextlib
import copyreg
import io
import math
import pickle
import struct
import time
from typing import Any, Dict, Iterable, List, Optional, Tuple, Union, cast

import numpy as np

from ..recording import ANALYZER_RATE
from ..runner import BATCH, channel_mean, exact_second, method_names
from .._tracker_core import TrackerCore
from ..tracker import HeartRateTracker
from ..units import to_mps2
from .protocol import CHANNELS, INVALID, SEQ, Batch, ProtocolError, StreamSettings

KEEP = 300                  # answers kept per stream (five minutes at a batch a second)
SAVED = 60                  # of those, the last ones kept in the saved state (a restart forgets the rest)
PASS_BAND = 22.5            # Hz kept by the low-pass ahead of the interpolation
FILTER_TAPS_PER_RATIO = 16  # taps of the low-pass per ratio of the input rate to 50 Hz
ANSWER_FIELDS = ("seq", "time", "hr", "hr_raw", "worn", "moving", "noise", "tracker_hr", "tracker_confidence")
_ROW = struct.Struct(f"={len(ANSWER_FIELDS)}d")   # an answer as the ring's row holds it: native doubles, as NumPy's


class _Discard:
    """Where the analyzer's own console line goes while a service runs it."""

    def write(self, text: str) -> int:
        return len(text)

    def flush(self) -> None:
        pass


_muted = contextlib.redirect_stdout(_Discard())   # reusable: ``with _muted:``


def _number(value: float) -> Optional[float]:
    return None if math.isnan(value) else value


class LiveResampler:
    """Samples at ``fs`` (PPG rows and accelerometer rows together) onto 50 Hz, batch by batch.

    Parameters
    ----------
    fs : float
        The input's rate in Hz.
    channels : int
        PPG channels (the accelerometer's three axes are carried beside them).

    Examples
    --------
    Cut into batches of any length, the output is the same:

    >>> t = np.arange(640) / 64.0
    >>> rows = np.column_stack([np.sin(2 * np.pi * t), np.zeros((640, 2)), np.full(640, 9.81)])
    >>> whole = LiveResampler(64.0, 1).push(rows)
    >>> cut = LiveResampler(64.0, 1)
    >>> pieces = np.concatenate([cut.push(rows[:100]), cut.push(rows[100:101]), cut.push(rows[101:])])
    >>> whole.shape, bool((whole == pieces).all())
    ((500, 4), True)
    """

    def __init__(self, fs: float, channels: int) -> None:
        self.fs = fs
        self.width = channels + 3
        self.taps: Optional[np.ndarray] = None
        self.history: Optional[np.ndarray] = None   # the last input rows the filter reaches back to
        if fs > ANALYZER_RATE:
            from scipy.signal import firwin

            count = int(math.ceil(fs / ANALYZER_RATE * FILTER_TAPS_PER_RATIO)) | 1
            self.taps = firwin(count, PASS_BAND, fs=fs)
        self.received = 0                    # input samples so far
        self.produced = 0                    # 50 Hz samples so far
        self.last: Optional[np.ndarray] = None   # the last (filtered) input row

    def _low_pass(self, rows: np.ndarray) -> np.ndarray:
        """The FIR filter, tap by tap: each output sums in the same order however the input is cut."""
        assert self.taps is not None
        taps = len(self.taps)
        if self.history is None:   # start settled on the first row, not on zeros
            self.history = np.repeat(rows[:1], taps - 1, axis=0)
        padded = np.vstack([self.history, rows])
        out = np.zeros_like(rows)
        for j, tap in enumerate(self.taps):
            out += tap * padded[taps - 1 - j:taps - 1 - j + len(rows)]
        self.history = padded[len(padded) - (taps - 1):].copy()
        return out

    def push(self, rows: np.ndarray) -> np.ndarray:
        """The 50 Hz rows that the input up to ``rows`` (shape (m, channels + 3)) completes."""
        if self.taps is not None:
            rows = self._low_pass(rows)
        known = rows if self.last is None else np.vstack([self.last[None, :], rows])
        first = self.received - (0 if self.last is None else 1)   # input index of known[0]
        self.received += len(rows)
        end = self.received - 1                                    # the last input index held
        # the 50 Hz sample k sits at input position k * fs / 50; those at or before `end` are ready
        count = int(math.floor(end * ANALYZER_RATE / self.fs)) + 1 - self.produced
        out = np.empty((max(count, 0), self.width))
        if count > 0:
            at = np.arange(self.produced, self.produced + count) * (self.fs / ANALYZER_RATE)
            whole = np.floor(at)
            share = (at - whole)[:, None]   # on absolute positions: the same however the input is cut
            below = np.minimum(whole.astype(np.int64) - first, len(known) - 1)
            above = np.minimum(below + 1, len(known) - 1)
            out[:] = known[below] * (1.0 - share) + known[above] * share
            self.produced += count
        self.last = rows[-1].copy()
        return out


class AnswerRing:
    """A stream's last answers, as rows of doubles (None held as NaN): 72 bytes each; pickled, the last
    :data:`SAVED` of them as one block.

    Parameters
    ----------
    size : int
        Answers kept; the oldest goes when one more comes.

    Examples
    --------
    >>> ring = AnswerRing(2)
    >>> for seq in (7, 8, 9):
    ...     ring.append({"seq": seq, "time": seq + 1.0, "hr": None, "hr_raw": 0.0, "worn": False, "moving": False,
    ...                  "noise": None, "tracker_hr": None, "tracker_confidence": 0.0})
    >>> len(ring), ring.first_seq, ring.last(1)[0]["seq"], ring.get(8)["worn"]
    (2, 8, 9, False)
    """

    def __init__(self, size: int = KEEP) -> None:
        self._rows = np.full((size, len(ANSWER_FIELDS)), np.nan)
        self.count = 0    # answers ever added
        self._since = 0   # the count at the oldest answer held (more than 0 after a restore)

    def __len__(self) -> int:
        return min(self.count - self._since, len(self._rows))

    def __getstate__(self) -> Dict[str, Any]:
        """The last :data:`SAVED` answers only: the saved state stays small."""
        size, kept = len(self._rows), min(len(self), SAVED)
        start = (self.count - kept) % size
        head = self._rows[start:start + kept].tobytes()   # up to the ring's end, and what wraps round
        return {"size": size, "count": self.count, "rows": head + self._rows[:kept - len(head) // _ROW.size].tobytes()}

    def __setstate__(self, state: Dict[str, Any]) -> None:
        rows = state["rows"]   # the rows' doubles (an array in states saved before they were bytes)
        if isinstance(rows, bytes):
            rows = np.frombuffer(rows, dtype=np.float64).reshape(-1, len(ANSWER_FIELDS))
        self._rows = np.full((state["size"], len(ANSWER_FIELDS)), np.nan)
        self.count = state["count"]
        self._since = self.count - len(rows)
        self._rows[(self._since + np.arange(len(rows))) % len(self._rows)] = rows

    def append(self, answer: Dict[str, Any]) -> None:
        """Keep an answer (its values in :data:`ANSWER_FIELDS` order), dropping the oldest past the size."""
        self.push([answer[name] for name in ANSWER_FIELDS])

    def push(self, values: Iterable[Any]) -> None:
        """:meth:`append` of an answer's values, given in :data:`ANSWER_FIELDS` order."""
        # an ndarray is a writable buffer; the stubs say so only from Python 3.12 on
        _ROW.pack_into(cast(Any, self._rows), self.count % len(self._rows) * _ROW.size,
                       *[math.nan if value is None else value for value in values])
        self.count += 1

    def _at(self, k: int) -> Dict[str, Any]:   # the k-th oldest kept
        row = self._rows[(self.count - len(self) + k) % len(self._rows)].tolist()
        flags = [None if value != value else value == 1.0 for value in row[4:6]]   # value != value: NaN
        return {"seq": int(row[0]), "time": row[1], "hr": _number(row[2]), "hr_raw": _number(row[3]),
                "worn": flags[0], "moving": flags[1], "noise": _number(row[6]), "tracker_hr": _number(row[7]),
                "tracker_confidence": _number(row[8])}

    @property
    def first_seq(self) -> Optional[int]:
        """The seq of the oldest answer kept (None: none yet)."""
        return self._at(0)["seq"] if len(self) else None

    def get(self, seq: int) -> Dict[str, Any]:
        """The answer of ``seq``, which must be one of those kept (they run without gaps)."""
        first = self.first_seq
        assert first is not None and first <= seq < first + len(self)
        return self._at(seq - first)

    def last(self, count: int) -> List[Dict[str, Any]]:
        """The last ``count`` answers, oldest first."""
        kept = len(self)
        return [self._at(k) for k in range(max(0, kept - count), kept)]


class Due:
    """A batch :meth:`Session.begin` took but for its tracker core's update: the core, its input, the batch.

    Attributes
    ----------
    session : Session
        Whose batch it is.
    core : TrackerCore
        The tracker core to update with ``ppg`` and ``acc``.
    ppg, acc : ndarray
        The second's C-contiguous float64 samples.
    seq, channels : int
        The batch's seq and PPG channel count.
    """

    __slots__ = ("session", "core", "ppg", "acc", "seq", "channels")

    def __init__(self, session: "Session", core: TrackerCore, ppg: np.ndarray, acc: np.ndarray, seq: int,
                 channels: int) -> None:
        self.session, self.core, self.ppg, self.acc, self.seq, self.channels = session, core, ppg, acc, seq, channels


class Session:
    """One stream's estimators, input handling and answers.

    Parameters
    ----------
    stream_id : str
        The stream's id (checked by the caller).
    settings : StreamSettings
        What the stream declared when it opened.
    method : str
        ``both``, ``exact`` or ``tracker``: which rates the answers hold
        (the analyzer always runs; its flags describe the tracker's seconds).

    Examples
    --------
    >>> from pulsaro_tools.serve.protocol import parse_batch
    >>> session = Session("wrist-1", StreamSettings(), "both")
    >>> rest = [[0.0, 0.0, 9.81]] * 50
    >>> session.answer(parse_batch({"seq": 0, "ppg": [0.0] * 50, "acc": rest}))["worn"]
    False
    >>> session.answer(parse_batch({"seq": 0, "ppg": [5.0] * 50, "acc": rest}))["time"]   # a resend
    1.0
    >>> session.answer(parse_batch({"seq": 2, "ppg": [0.0] * 50, "acc": rest}))
    Traceback (most recent call last):
        ...
    pulsaro_tools.serve.protocol.ProtocolError: seq 2 leaves a gap: the next batch of stream 'wrist-1' is seq 1
    """

    def __init__(self, stream_id: str, settings: StreamSettings, method: str = "both") -> None:
        names = method_names(method)
        self.stream_id = stream_id
        self.settings = settings
        self.methods = names
        self.channels: Optional[int] = settings.channels
        import pulsaro

        self.analyzer = pulsaro.HeartRateAnalyzer()
        self.tracker: Optional[HeartRateTracker] = HeartRateTracker() if "tracker" in names else None
        self.resampler: Optional[LiveResampler] = None
        self.pending: Optional[np.ndarray] = None   # 50 Hz rows (channels + 3 wide) short of a second
        self.next_seq: Optional[int] = None         # None: the first batch may start anywhere
        self.seconds = 0                            # whole seconds analysed
        self.batches = 0                            # batches analysed (resends not counted)
        self.answers = AnswerRing(KEEP)
        self.created = time.time()
        self.updated = self.created                 # when its last batch was analysed (time.time())
        self._row: Dict[str, Any] = {name: None for name in ANSWER_FIELDS[2:]}

    def check_settings(self, settings: StreamSettings) -> None:
        """Refuse an open message that declares other input than the stream has.

        Raises
        ------
        ProtocolError
            (``channels``) for another channel count, (``invalid``) for
            another rate or other units.
        """
        if settings.channels is None and settings.fs is None and settings.acc_units is None:   # declares nothing
            return
        if settings.channels is not None and self.channels is not None and settings.channels != self.channels:
            raise ProtocolError(CHANNELS, f"stream {self.stream_id!r} has {self.channels} PPG channel(s), "
                                f"not {settings.channels}")
        for name in ("fs", "acc_units"):
            given, held = getattr(settings, name), getattr(self.settings, name)
            if given is not None and given != held:
                raise ProtocolError(INVALID, f"stream {self.stream_id!r} was opened with {name} {held!r}, "
                                    f"not {given!r}; a stream keeps its input's settings")

    def answer(self, batch: Batch) -> Dict[str, Any]:
        """Analyse a batch (or find the answer a resend already had) and answer it.

        Returns
        -------
        dict
            ``seq``, ``time`` (the stream's seconds analysed), ``hr`` (bpm,
            None: no estimate), ``hr_raw`` (the analyzer's result, 0 while it
            has none), ``worn``, ``moving``, ``noise`` (m/s^2, None off the
            wrist), ``tracker_hr`` (None: no estimate) and
            ``tracker_confidence``; the rates of a method not run are None.

        Raises
        ------
        ProtocolError
            (``seq``) for a gap or a resend older than the answers kept,
            (``channels``) for another channel count than the stream's,
            (``invalid``) when the tracker refuses the input (an
            accelerometer not in m/s^2).  The session is then as it was.
        """
        step = self.begin(batch)
        if isinstance(step, Due):
            return self.complete(step, step.core.update(step.ppg, step.acc))
        return step

    def begin(self, batch: Batch) -> Union[Dict[str, Any], "Due"]:
        """:meth:`answer` in two steps: all of it but the tracker core's update of the usual batch.

        Returns
        -------
        dict or Due
            The answer (a resend's, a batch with nothing for the tracker, or
            one off the usual path, analysed whole here), or the tracker
            core's update still due: the caller runs it (``core.update(ppg,
            acc)``, or ``update_many`` with other streams') and gives its
            result to :meth:`complete`, which answers.  Meanwhile the
            session takes no other batch and is not pickled.

        Raises
        ------
        ProtocolError
            As :meth:`answer`; the session is then as it was.
        """
        if self.next_seq is not None and batch.seq != self.next_seq:
            return self._recorded(batch.seq)
        channels = batch.ppg.shape[1]
        if self.channels is not None and channels != self.channels:
            raise ProtocolError(CHANNELS, f"seq {batch.seq} has {channels} PPG channel(s); stream "
                                f"{self.stream_id!r} has {self.channels}")
        try:
            if not self._one_second(batch):
                self._rows(batch, channels)
                return self._answered(batch.seq, channels)
            # the usual batch: one second on the analyzer's clock, nothing held
            core = self._screened(batch.ppg, batch.acc, batch.screened)
        except ValueError as exc:   # the tracker's refusal
            raise ProtocolError(INVALID, f"seq {batch.seq}: {exc}") from None
        self._exact(batch.ppg, batch.acc)
        if core is None:
            self._tracked(None)
            return self._answered(batch.seq, channels)
        return Due(self, core, batch.ppg, batch.acc, batch.seq, channels)

    def complete(self, due: "Due", result: Optional[Tuple[float, float]]) -> Dict[str, Any]:
        """The answer of the batch :meth:`begin` left ``due``, given its core's ``(bpm, confidence)``.

        Raises
        ------
        MemoryError
            For ``result`` None (``update_many``'s word for a core that ran
            out of memory), as the core's own update raises it.
        """
        if result is None:
            raise MemoryError(f"stream {self.stream_id!r}: the tracker ran out of memory")
        self._tracked(result)
        return self._answered(due.seq, due.channels)

    def _answered(self, seq: int, channels: int) -> Dict[str, Any]:
        self.channels = channels
        self.next_seq = seq + 1
        self.batches += 1
        self.updated = time.time()
        record = {"seq": seq, "time": float(self.seconds), **self._row}
        self.answers.push(record.values())   # the row's keys are ANSWER_FIELDS[2:], in order
        return record

    def _one_second(self, batch: Batch) -> bool:
        """Whether the batch is exactly the next second for the estimators, as it is."""
        return (len(batch.ppg) == BATCH and batch.ppg.flags.c_contiguous and batch.acc.flags.c_contiguous
                and (self.pending is None or not len(self.pending))
                and self.resampler is None and self.settings.fs in (None, ANALYZER_RATE)
                and self.settings.acc_units in (None, "m/s2"))

    def _rows(self, batch: Batch, channels: int) -> None:
        """Any other batch: converted, resampled, cut into seconds; a refusal leaves the session as it was."""
        rows = np.column_stack([batch.ppg, self._acc(batch.acc)])
        if self.resampler is None and self.settings.fs is not None and self.settings.fs != ANALYZER_RATE:
            self.resampler = LiveResampler(self.settings.fs, channels)
        snapshot = pickle.dumps(self) if self._seconds_in(len(rows)) > 1 else None
        try:
            self._feed(rows if self.resampler is None else self.resampler.push(rows), channels)
        except ValueError:
            if snapshot is not None:
                self.__dict__.update(pickle.loads(snapshot).__dict__)
            raise

    def _recorded(self, seq: int) -> Dict[str, Any]:
        assert self.next_seq is not None
        if seq > self.next_seq:
            raise ProtocolError(SEQ, f"seq {seq} leaves a gap: the next batch of stream "
                                f"{self.stream_id!r} is seq {self.next_seq}")
        first = self.answers.first_seq
        if first is None or seq < first:
            raise ProtocolError(SEQ, f"seq {seq} is older than the answers stream {self.stream_id!r} "
                                f"keeps (from seq {self.next_seq if first is None else first})")
        return self.answers.get(seq)

    def _acc(self, acc: np.ndarray) -> np.ndarray:
        units = self.settings.acc_units
        return acc if units is None or units == "m/s2" else to_mps2(acc, units)

    def _seconds_in(self, rows: int) -> int:
        held = 0 if self.pending is None else len(self.pending)
        if self.resampler is not None:   # at most this many 50 Hz rows come out
            rows = int(math.ceil(rows * ANALYZER_RATE / self.resampler.fs)) + 1
        return (held + rows) // BATCH

    def _feed(self, rows: np.ndarray, channels: int) -> None:
        if self.pending is not None and len(self.pending):
            rows = np.vstack([self.pending, rows])
        whole = len(rows) // BATCH * BATCH
        for start in range(0, whole, BATCH):
            second = rows[start:start + BATCH]
            self._second(np.ascontiguousarray(second[:, :channels]), np.ascontiguousarray(second[:, channels:]),
                         channels)
        self.pending = rows[whole:].copy() if whole < len(rows) else None

    def _second(self, ppg: np.ndarray, acc: np.ndarray, channels: int) -> None:
        """One second: ``ppg`` (50, channels) and ``acc`` (50, 3), C-contiguous float64 in m/s^2."""
        core = self._screened(ppg, acc)
        self._exact(ppg, acc)
        self._tracked(None if core is None else core.update(ppg, acc))

    def _screened(self, ppg: np.ndarray, acc: np.ndarray,
                  screened: Optional[Tuple[bool, bool, bool, float]] = None) -> Optional[TrackerCore]:
        """The tracker's checks of a second (first: a refusal leaves the analyzer as it was); its core."""
        return None if self.tracker is None else self.tracker.begin_arrays(ppg, acc, screened)

    def _exact(self, ppg: np.ndarray, acc: np.ndarray) -> None:
        """The analyzer's second, into the row (the tracker's part of it still to come)."""
        # Lists of Python floats, as the recording's run gives them: from 3.12 on the interpreter's own
        # sum of exact floats is compensated and a NumPy double's is not, so the analyzer's sums over
        # an array's rows may differ from the table's in the last bit.
        with _muted:
            hr_raw, worn, moving, noise = exact_second(self.analyzer, channel_mean(_signal(ppg)).tolist(),
                                                       acc.tolist())
        exact = "exact" in self.methods
        self._row = {"hr": (hr_raw if hr_raw > 0.0 else None) if exact else None,
                     "hr_raw": hr_raw if exact else None, "worn": worn, "moving": moving,
                     "noise": _number(noise), "tracker_hr": None, "tracker_confidence": None}

    def _tracked(self, result: Optional[Tuple[float, float]]) -> None:
        """The tracker core's result of the second into the row (None: no tracker); the second is done."""
        if result is not None:
            self._row["tracker_hr"], self._row["tracker_confidence"] = HeartRateTracker.estimate(result)
        self.seconds += 1

    def last(self, count: int) -> List[Dict[str, Any]]:
        """The last ``count`` answers, oldest first."""
        return self.answers.last(count)

    def summary(self, now: Optional[float] = None) -> Dict[str, Any]:
        """The stream as ``GET /v1/streams`` lists it."""
        now = time.time() if now is None else now
        return {"id": self.stream_id, "batches": self.batches, "age": round(now - self.updated, 3),
                "channels": self.channels, "last": self.answers.last(1)[0] if len(self.answers) else None}


def _signal(ppg: np.ndarray) -> np.ndarray:
    """One channel as ``pulsaro run`` holds it, (n,); several as (n, k)."""
    return ppg[:, 0] if ppg.shape[1] == 1 else ppg


def restore(blob: bytes) -> Session:
    """A session from its saved state (``pickle.dumps`` of it)."""
    session = pickle.loads(blob)
    if not isinstance(session, Session):
        raise TypeError(f"saved state holds a {type(session).__name__}, not a stream's session")
    return session


def _double(value: np.float64) -> Tuple[Any, Tuple[float]]:
    return np.float64, (float(value),)   # the same double back, without NumPy's scalar pickling


# NumPy doubles (the analyzer holds its rates as such) pickled as the float they hold: a tenth of the cost
_SAVE_TABLE: Dict[type, Any] = {**copyreg.dispatch_table, np.float64: _double}


def saved(session: Session) -> bytes:
    """A session's state as the store keeps it: a pickle of it, which :func:`restore` takes up.

    Examples
    --------
    >>> session = Session("wrist-1", StreamSettings(), "both")
    >>> session.analyzer.result_hr = np.float64(71.5)
    >>> again = restore(saved(session)).analyzer.result_hr
    >>> type(again).__name__, again
    ('float64', np.float64(71.5))
    """
    out = io.BytesIO()
    pickler = pickle.Pickler(out, protocol=pickle.HIGHEST_PROTOCOL)
    pickler.dispatch_table = _SAVE_TABLE
    pickler.dump(session)
    return out.getvalue()


__all__ = ["KEEP", "SAVED", "Session", "Due", "AnswerRing", "LiveResampler", "restore", "saved", "ANSWER_FIELDS"]
