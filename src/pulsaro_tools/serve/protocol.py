"""The wire protocol, version 1: frames in, batches and stream settings out.

Pure parsing and checking, no web framework: the service and the client
both use it.  A stream is opened (on a WebSocket, by its first message) with
an optional declaration of its input::

    {"v": 1, "fs": 64.0, "acc_units": "g", "channels": 2}

then fed batches, as JSON::

    {"seq": 0, "ppg": [0.1, 0.2, ...], "acc": [[0.0, 0.0, 9.81], ...]}
    {"seq": 1, "ppg": [[0.1, 0.3], [0.2, 0.4], ...], "acc": [...]}

or as the binary frame: a 20-byte little-endian header (:data:`HEADER`:
the magic ``b"PB"``, the version 1, the width of each value in bytes, 4 or
8, the PPG channel count, two reserved zero bytes, ``seq`` as an unsigned
64-bit integer and the sample count ``n`` as an unsigned 32-bit integer),
then ``n * channels`` PPG values (row by row) and ``n * 3`` accelerometer
values, little-endian IEEE floats of that width.

Whatever is wrong with a frame raises :class:`ProtocolError`, whose
``kind`` says what (and so which WebSocket close code or HTTP status the
service answers with) and whose message names the problem.
"""

import json
import json.encoder
import math
import re
import struct
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Set, Tuple, Union

import numpy as np

from .._tracker_core import screen
from ..errors import RecordingError
from ..tracker import MAX_CHANNELS
from ..tracker_design import LARGEST_SAMPLE
from ..units import parse_units

VERSION = 1
STREAM_ID = re.compile(r"[A-Za-z0-9_.-]{1,64}")
MAX_FRAME = 1 << 20        # bytes of one frame (a JSON body or a binary frame)
MAX_SAMPLES = 4096         # samples of one batch, at the declared rate
RATE_RANGE = (1.0, 4096.0)  # Hz a stream may declare
MAGIC = b"PB"
HEADER = struct.Struct("<2sBBHHQI")   # magic, version, width, channels, reserved, seq, n
GATEWAY_MAGIC = b"PG"
GATEWAY_HEADER = struct.Struct("<2sBBI")   # magic, version, reserved, count
ENTRY_HEADER = struct.Struct("<B")         # a gateway entry's id length; the id; then ENTRY_SIZE
ENTRY_SIZE = struct.Struct("<I")           # the length of the entry's binary frame, which follows
MAX_GATEWAY_FRAME = 16 << 20   # bytes of one gateway message
MAX_GATEWAY_BATCHES = 4096     # batches (or streams opened) in one gateway message

# What each kind of fault answers with: WebSocket close code, HTTP status.
MALFORMED = "malformed"    # not JSON, not a binary frame, NaN or infinite numbers
INVALID = "invalid"        # well-formed but wrong: fields, shapes, types, values
CHANNELS = "channels"      # a batch whose channel count is not the stream's
SEQ = "seq"                # a gap in seq, or a resend older than the answers kept
TOO_LARGE = "too_large"    # a frame over MAX_FRAME
BAD_ID = "bad_id"          # a stream id outside the pattern
BUSY = "busy"              # a stream fed on its own WebSocket and through a gateway at once
MISROUTED = "misrouted"    # a gateway's batch for a stream another shard owns
CODES: Dict[str, Tuple[int, int]] = {
    MALFORMED: (1007, 400),
    INVALID: (1007, 422),
    CHANNELS: (1008, 422),
    SEQ: (1008, 422),
    TOO_LARGE: (1009, 413),
    BAD_ID: (1008, 400),
    BUSY: (1008, 409),
    MISROUTED: (1008, 421),
}

_OPEN_FIELDS = {"v", "fs", "acc_units", "channels"}
_BATCH_FIELDS = {"seq", "ppg", "acc"}
_ENTRY_FIELDS = {"stream", "open"}


class ProtocolError(ValueError):
    """A frame the protocol refuses: ``kind`` (a key of :data:`CODES`) and the problem.

    Examples
    --------
    >>> error = ProtocolError(INVALID, "acc must be a list of [x, y, z] rows")
    >>> error.kind, error.close_code, error.status, str(error)
    ('invalid', 1007, 422, 'acc must be a list of [x, y, z] rows')
    """

    def __init__(self, kind: str, problem: str) -> None:
        super().__init__(problem)
        self.kind = kind

    @property
    def close_code(self) -> int:
        """The WebSocket close code that answers it."""
        return CODES[self.kind][0]

    @property
    def status(self) -> int:
        """The HTTP status that answers it."""
        return CODES[self.kind][1]

    def answer(self, seq: Optional[int] = None) -> Dict[str, Any]:
        """The error answer sent to the client."""
        return {"seq": seq, "error": self.kind, "problem": str(self)}


@dataclass(frozen=True)
class StreamSettings:
    """What a stream declares when it opens.

    Attributes
    ----------
    fs : float or None
        The rate of its samples in Hz; None: the analyzer's 50 Hz.
    acc_units : str or None
        Its accelerometer's units (as ``--acc-units``); None: m/s^2.
    channels : int or None
        Its PPG channel count; None: fixed by its first batch.
    """

    fs: Optional[float] = None
    acc_units: Optional[str] = None
    channels: Optional[int] = None


@dataclass(frozen=True)
class Batch:
    """One batch as the session takes it.

    Attributes
    ----------
    seq : int
        Its sequence number.
    ppg : ndarray, shape (n, channels)
        float64 PPG samples.
    acc : ndarray, shape (n, 3)
        float64 accelerometer rows in the stream's units.
    screened : tuple or None
        What the tracker's ``screen(ppg, acc)`` said of them, when the
        check ran it (the tracker then takes it instead of screening again).
    """

    seq: int
    ppg: np.ndarray
    acc: np.ndarray
    screened: Optional[Tuple[bool, bool, bool, float]] = None

    @property
    def channels(self) -> int:
        """The batch's PPG channel count."""
        return int(self.ppg.shape[1])


def check_stream_id(stream_id: str) -> str:
    """``stream_id`` itself if it fits ``[A-Za-z0-9_.-]{1,64}``.

    Raises
    ------
    ProtocolError
        (``bad_id``) otherwise.

    Examples
    --------
    >>> check_stream_id("wrist-7.left")
    'wrist-7.left'
    >>> check_stream_id("a/b")
    Traceback (most recent call last):
        ...
    pulsaro_tools.serve.protocol.ProtocolError: stream id 'a/b' is not 1 to 64 of A-Z a-z 0-9 _ . -
    """
    if not STREAM_ID.fullmatch(stream_id):
        shown = stream_id if len(stream_id) <= 80 else stream_id[:80] + "..."
        raise ProtocolError(BAD_ID, f"stream id {shown!r} is not 1 to 64 of A-Z a-z 0-9 _ . -")
    return stream_id


def _refuse_constant(name: str) -> float:
    raise ProtocolError(MALFORMED, f"{name} is not a number JSON allows")


def load_json(text: str) -> Any:
    """Parse one JSON frame; NaN and Infinity refused.

    Raises
    ------
    ProtocolError
        (``too_large``, ``malformed``) for a frame over the cap or not JSON.

    Examples
    --------
    >>> load_json('{"seq": 1}')
    {'seq': 1}
    >>> load_json('{"seq": NaN}')
    Traceback (most recent call last):
        ...
    pulsaro_tools.serve.protocol.ProtocolError: NaN is not a number JSON allows
    """
    if len(text) > MAX_FRAME:
        raise ProtocolError(TOO_LARGE, f"a frame of {len(text)} bytes is over the cap of {MAX_FRAME}")
    try:
        return json.loads(text, parse_constant=_refuse_constant)
    except (ValueError, RecursionError) as exc:
        if isinstance(exc, ProtocolError):
            raise
        raise ProtocolError(MALFORMED, f"not JSON: {exc}") from None


def _fields(message: Mapping[str, Any], known: Set[str], what: str) -> None:
    unknown = sorted(set(message) - known)
    if unknown:
        raise ProtocolError(INVALID, f"unknown field{'s' if len(unknown) > 1 else ''} in {what}: "
                            + ", ".join(repr(name)[:40] for name in unknown[:5]))


def _is_number(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def is_open(message: Any) -> bool:
    """Whether a parsed message is an open message (an object without ``seq``)."""
    return isinstance(message, dict) and "seq" not in message


def parse_open(message: Any) -> StreamSettings:
    """The settings an open message declares.

    Raises
    ------
    ProtocolError
        (``invalid``) for unknown fields, another version, a rate outside
        :data:`RATE_RANGE`, unknown units or a channel count outside 1 to 64.

    Examples
    --------
    >>> parse_open({"v": 1, "fs": 64, "acc_units": "G", "channels": 2})
    StreamSettings(fs=64.0, acc_units='g', channels=2)
    >>> parse_open({"v": 2})
    Traceback (most recent call last):
        ...
    pulsaro_tools.serve.protocol.ProtocolError: protocol version 2 is not served (this server speaks 1)
    """
    if not isinstance(message, dict):
        raise ProtocolError(INVALID, "the open message must be a JSON object")
    _fields(message, _OPEN_FIELDS, "the open message")
    version = message.get("v", VERSION)
    if version != VERSION or not _is_number(version):
        raise ProtocolError(INVALID, f"protocol version {version!r} is not served (this server speaks {VERSION})")
    return settings(message.get("fs"), message.get("acc_units"), message.get("channels"))


def settings(fs: Any = None, acc_units: Any = None, channels: Any = None) -> StreamSettings:
    """Checked stream settings from their declared values (an open message, a query).

    Raises
    ------
    ProtocolError
        (``invalid``) as :func:`parse_open`.

    Examples
    --------
    >>> settings(fs="25.6", channels="1")
    StreamSettings(fs=25.6, acc_units=None, channels=1)
    """
    rate: Optional[float] = None
    if fs is not None:
        try:
            rate = float(fs) if not isinstance(fs, bool) else math.nan
        except (TypeError, ValueError):
            rate = math.nan
        low, high = RATE_RANGE
        if not low <= rate <= high:
            raise ProtocolError(INVALID, f"fs {fs!r} is not a rate from {low:g} to {high:g} Hz")
    units: Optional[str] = None
    if acc_units is not None:
        try:
            units = parse_units(str(acc_units), "acc_units")
        except RecordingError as exc:
            raise ProtocolError(INVALID, exc.problem) from None
        if units == "auto":
            raise ProtocolError(INVALID, "acc_units 'auto' cannot be read from a live stream; name the units")
    count: Optional[int] = None
    if channels is not None:
        try:
            count = int(channels) if not isinstance(channels, (bool, float)) else 0
        except (TypeError, ValueError):
            count = 0
        if not 1 <= count <= MAX_CHANNELS:
            raise ProtocolError(INVALID, f"channels {channels!r} is not a count from 1 to {MAX_CHANNELS}")
    return StreamSettings(rate, units, count)


def _seq(value: Any) -> int:
    if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value < 1 << 63:
        raise _seq_fault(value)
    return value


def _seq_fault(value: Any) -> ProtocolError:
    return ProtocolError(INVALID, f"seq {value!r} is not a whole number from 0")


def parse_batch(message: Any) -> Batch:
    """A JSON batch, checked: its fields, shapes and values.

    Raises
    ------
    ProtocolError
        (``invalid``) for unknown or missing fields, rows of the wrong
        length, values that are not numbers, lengths that differ or are
        outside 1 to :data:`MAX_SAMPLES`; (``malformed``) for numbers that
        are not finite or are beyond any sensor.

    Examples
    --------
    >>> batch = parse_batch({"seq": 3, "ppg": [[1, 2], [3, 4]], "acc": [[0, 0, 9.81], [0, 0, 9.81]]})
    >>> batch.seq, batch.ppg.shape, batch.channels, batch.acc.dtype
    (3, (2, 2), 2, dtype('float64'))
    >>> parse_batch({"seq": 3, "ppg": [1, 2], "acc": [[0, 0, 9.81]]})
    Traceback (most recent call last):
        ...
    pulsaro_tools.serve.protocol.ProtocolError: ppg has 2 samples and acc 1 rows; they must be as many
    """
    if not isinstance(message, dict):
        raise ProtocolError(INVALID, "a batch must be a JSON object")
    _fields(message, _BATCH_FIELDS, "a batch")
    missing = sorted(_BATCH_FIELDS - set(message))
    if missing:
        raise ProtocolError(INVALID, "a batch needs " + ", ".join(missing))
    seq = _seq(message["seq"])
    ppg, acc = message["ppg"], message["acc"]
    if not isinstance(ppg, list) or not ppg:
        raise ProtocolError(INVALID, "ppg must be a non-empty list of samples or of rows of samples")
    if not isinstance(acc, list):
        raise ProtocolError(INVALID, "acc must be a list of [x, y, z] rows")
    if isinstance(ppg[0], list):
        width = len(ppg[0])
        if not all(isinstance(row, list) and len(row) == width and all(map(_is_number, row)) for row in ppg):
            raise ProtocolError(INVALID, "ppg rows must all be lists of as many numbers")
        if not 1 <= width <= MAX_CHANNELS:
            raise ProtocolError(INVALID, f"ppg rows must hold 1 to {MAX_CHANNELS} channels, not {width}")
    elif not all(map(_is_number, ppg)):
        raise ProtocolError(INVALID, "ppg must hold numbers only (or rows of numbers)")
    else:
        width = 1
    if not all(isinstance(row, list) and len(row) == 3 and all(map(_is_number, row)) for row in acc):
        raise ProtocolError(INVALID, "acc must be a list of [x, y, z] rows of numbers")
    try:
        ppg_array = np.array(ppg, dtype=np.float64).reshape(len(ppg), width)
        acc_array = np.array(acc, dtype=np.float64).reshape(len(acc), 3)
    except OverflowError:   # an integer beyond the double range
        raise ProtocolError(MALFORMED, "a value is beyond the double range") from None
    return _checked(seq, ppg_array, acc_array)


_DTYPES: Dict[int, "np.dtype[Any]"] = {4: np.dtype("<f4"), 8: np.dtype("<f8")}


def _checked(seq: int, ppg: np.ndarray, acc: np.ndarray) -> Batch:
    """The batch (C-contiguous float64 arrays), its lengths and values checked."""
    n = len(ppg)
    if n != len(acc):
        raise ProtocolError(INVALID, f"ppg has {n} samples and acc {len(acc)} rows; they must be as many")
    if not 1 <= n <= MAX_SAMPLES:
        raise ProtocolError(INVALID, f"a batch holds 1 to {MAX_SAMPLES} samples, not {n}")
    # every value finite and within +-LARGEST_SAMPLE: the tracker's own screen, one native pass
    screened = screen(ppg, acc)
    if not (screened[0] and screened[1]):
        raise _out_of_range(screened)
    return Batch(seq, ppg, acc, screened)


def _out_of_range(screened: Tuple[bool, bool, bool, float]) -> ProtocolError:
    """The fault of a batch whose screen found ppg's or acc's values not finite or out of range."""
    return ProtocolError(MALFORMED, f"{'acc' if screened[0] else 'ppg'} holds NaN or infinite values, "
                         f"or values beyond +-{LARGEST_SAMPLE:g}")


def parse_binary(frame: Union[bytes, memoryview]) -> Batch:
    """A binary batch frame (see the module notes), checked as :func:`parse_batch`.

    Raises
    ------
    ProtocolError
        (``too_large``) over the cap; (``malformed``) for a short frame, a
        wrong magic or version, a width other than 4 or 8, a length that is
        not the header's, reserved bytes that are not zero; otherwise as
        :func:`parse_batch`.

    Examples
    --------
    >>> frame = encode_binary(5, np.zeros((2, 1)), np.zeros((2, 3)))
    >>> len(frame), parse_binary(frame).seq
    (84, 5)
    >>> parse_binary(frame[:-1])
    Traceback (most recent call last):
        ...
    pulsaro_tools.serve.protocol.ProtocolError: a binary frame of 2 samples, 1 channel and 8-byte values is 84 bytes, not 83
    """
    if len(frame) > MAX_FRAME:
        raise ProtocolError(TOO_LARGE, f"a frame of {len(frame)} bytes is over the cap of {MAX_FRAME}")
    if len(frame) < HEADER.size:
        raise ProtocolError(MALFORMED, f"a binary frame starts with a {HEADER.size}-byte header; "
                            f"this one has {len(frame)} bytes")
    magic, version, width, channels, reserved, seq, n = HEADER.unpack_from(frame)
    if magic != MAGIC or version != VERSION:
        raise ProtocolError(MALFORMED, f"a binary frame starts with {MAGIC!r} and version {VERSION}")
    if width not in (4, 8) or reserved or not 1 <= channels <= MAX_CHANNELS:
        raise ProtocolError(MALFORMED, "a binary frame's header needs values of 4 or 8 bytes, 1 to "
                            f"{MAX_CHANNELS} channels and zero reserved bytes")
    expected = HEADER.size + n * (channels + 3) * width
    if len(frame) != expected:
        raise ProtocolError(MALFORMED, f"a binary frame of {n} samples, {channels} channel"
                            f"{'s' if channels > 1 else ''} and {width}-byte values is {expected} "
                            f"bytes, not {len(frame)}")
    values = np.frombuffer(frame, dtype=_DTYPES[width], offset=HEADER.size).astype(np.float64)
    ppg = values[:n * channels].reshape(n, channels)
    acc = values[n * channels:].reshape(n, 3)
    return _checked(_seq(seq), ppg, acc)


def encode_binary(seq: int, ppg: np.ndarray, acc: np.ndarray, width: int = 8) -> bytes:
    """The binary frame of a batch (``ppg`` (n,) or (n, channels), ``acc`` (n, 3)).

    Examples
    --------
    >>> frame = encode_binary(1, np.ones(50), np.zeros((50, 3)), width=4)
    >>> len(frame) == HEADER.size + 50 * 4 * 4
    True
    """
    samples = np.asarray(ppg, dtype=np.float64)
    samples = samples.reshape(len(samples), -1)
    dtype = "<f8" if width == 8 else "<f4"
    header = HEADER.pack(MAGIC, VERSION, width, samples.shape[1], 0, seq, len(samples))
    return (header + np.ascontiguousarray(samples, dtype=dtype).tobytes()
            + np.ascontiguousarray(acc, dtype=dtype).tobytes())


def _reused_encoder() -> Optional[Callable[[Any, int], List[str]]]:
    """json.dumps' own C encoder, made once instead of once a call (None where the C accelerator is missing)."""
    make = getattr(json.encoder, "c_make_encoder", None)
    if make is None:
        return None
    encoder: Callable[[Any, int], List[str]] = make(None, json.JSONEncoder().default,
                                                    json.encoder.encode_basestring_ascii, None, ": ", ", ",
                                                    False, False, True)
    return encoder


_ENCODER = _reused_encoder()

try:   # the serve extra brings it; without it, the standard library's encoder
    import orjson

    _FAST: Optional[Callable[..., bytes]] = orjson.dumps
    _FAST_OPTIONS = orjson.OPT_SERIALIZE_NUMPY
except ImportError:
    _FAST, _FAST_OPTIONS = None, 0


def _stdlib_json(answer: Mapping[str, Any]) -> str:
    if _ENCODER is None or type(answer) is not dict:
        return json.dumps(answer)
    return "".join(_ENCODER(answer, 0))


def answer_json(answer: Mapping[str, Any]) -> str:
    """An answer (or any message of the service) as its JSON text.

    With ``orjson`` installed (the ``serve`` extra) it writes the text,
    compact, non-ASCII characters as UTF-8 and floats in their shortest
    form that reads back to the same double (as ``repr``); else, and for
    what it does not take (an integer past 64 bits), ``json.dumps``.  The
    two texts differ in whitespace and escapes only: a JSON reader gets the
    same values from both, every double to the bit.  (Answers hold None,
    never NaN, which the two would spell differently.)

    Examples
    --------
    >>> text = answer_json({"seq": 4, "time": 5.0, "hr": None, "worn": True, "noise": 0.1 + 0.2})
    >>> json.loads(text)
    {'seq': 4, 'time': 5.0, 'hr': None, 'worn': True, 'noise': 0.30000000000000004}
    """
    if _FAST is not None:
        try:
            return _FAST(answer, option=_FAST_OPTIONS).decode()
        except TypeError:   # orjson.JSONEncodeError: a value it does not write
            pass
    return _stdlib_json(answer)


def batch_json(seq: int, ppg: List[Any], acc: List[List[float]]) -> str:
    """The JSON frame of a batch.

    Examples
    --------
    >>> batch_json(0, [1.0], [[0.0, 0.0, 9.81]])
    '{"seq": 0, "ppg": [1.0], "acc": [[0.0, 0.0, 9.81]]}'
    """
    return json.dumps({"seq": seq, "ppg": ppg, "acc": acc})


# -- the gateway: many streams on one connection -----------------------------


@dataclass(frozen=True)
class Entry:
    """One stream's part of a gateway message: its batch (or the settings it opens with), or its fault.

    Attributes
    ----------
    stream : str or None
        The stream's id (None when the entry has none that can be read).
    seq : int or None
        The batch's seq, when it could be read.
    batch : Batch or None
        The checked batch (None in an open message's entries and in faults).
    declared : StreamSettings or None
        The settings the entry opens its stream with, if it declares any.
    error : ProtocolError or None
        What is wrong with this entry alone; the message's other entries
        are answered.
    """

    stream: Optional[str]
    seq: Optional[int] = None
    batch: Optional[Batch] = None
    declared: Optional[StreamSettings] = None
    error: Optional[ProtocolError] = None

    def fault(self) -> Dict[str, Any]:
        """The entry's error answer (``stream``, ``seq``, ``error``, ``problem``)."""
        assert self.error is not None
        return {"stream": self.stream, **self.error.answer(self.seq)}


def _entry_id(value: Any) -> Tuple[Optional[str], Optional[ProtocolError]]:
    if not isinstance(value, str):
        return None, ProtocolError(INVALID, "an entry needs its stream id as a string in \"stream\"")
    try:
        return check_stream_id(value), None
    except ProtocolError as exc:
        return None, exc


def _json_entry(item: Any, opening: bool) -> Entry:
    if not isinstance(item, dict):
        return Entry(None, error=ProtocolError(INVALID, "each entry must be a JSON object"))
    stream, error = _entry_id(item.get("stream"))
    seq = item.get("seq") if isinstance(item.get("seq"), int) else None
    if error is not None:
        return Entry(stream, seq, error=error)
    try:
        if opening:   # {"stream": id, "fs": ..., "acc_units": ..., "channels": ...}
            return Entry(stream, declared=parse_open({k: v for k, v in item.items() if k != "stream"}))
        declared = parse_open(item["open"]) if "open" in item else None
        batch = parse_batch({k: v for k, v in item.items() if k not in _ENTRY_FIELDS})
        return Entry(stream, batch.seq, batch, declared)
    except ProtocolError as exc:
        return Entry(stream, seq, error=exc)


def _gateway_json(text: str) -> Tuple[str, List[Entry]]:
    if len(text) > MAX_GATEWAY_FRAME:
        raise ProtocolError(TOO_LARGE, f"a gateway message of {len(text)} bytes is over the cap of "
                            f"{MAX_GATEWAY_FRAME}")
    try:
        message = json.loads(text, parse_constant=_refuse_constant)
    except (ValueError, RecursionError) as exc:
        if isinstance(exc, ProtocolError):
            raise
        raise ProtocolError(MALFORMED, f"not JSON: {exc}") from None
    if not isinstance(message, dict) or len(message) != 1 or next(iter(message)) not in ("batches", "open"):
        raise ProtocolError(INVALID, 'a gateway message is an object of one field, "batches" or "open"')
    kind, items = next(iter(message.items()))
    if not isinstance(items, list) or not 1 <= len(items) <= MAX_GATEWAY_BATCHES:
        raise ProtocolError(INVALID, f"{kind!r} must be a list of 1 to {MAX_GATEWAY_BATCHES} entries")
    return kind, [_json_entry(item, kind == "open") for item in items]


# The ids of binary entries already found good, as their bytes: a gateway names the same streams every second.
MAX_KNOWN_IDS = 100_000
_KNOWN_IDS: Dict[bytes, str] = {}


_new = object.__new__


def _batch(seq: int, ppg: np.ndarray, acc: np.ndarray, screened: Tuple[bool, bool, bool, float]) -> Batch:
    """``Batch(seq, ppg, acc, screened)`` without the frozen dataclass's field-by-field ``__init__``."""
    batch = _new(Batch)
    fields = batch.__dict__   # the instance's own, filled in place: cheaper than one handed over
    fields["seq"], fields["ppg"], fields["acc"], fields["screened"] = seq, ppg, acc, screened
    return batch


def _entry(stream: Optional[str], seq: Optional[int], batch: Optional[Batch],
           error: Optional[ProtocolError]) -> Entry:
    """``Entry(stream, seq, batch, error=error)``, made as :func:`_batch` is."""
    entry = _new(Entry)
    fields = entry.__dict__
    fields["stream"], fields["seq"], fields["batch"], fields["declared"], fields["error"] = \
        stream, seq, batch, None, error
    return entry


def _gateway_walk(frame: bytes) -> Tuple[List[bytes], List[int], List[int]]:
    """A binary gateway message's header checked and its entries found: their ids' bytes, and where each
    entry's frame starts and how long it is."""
    end = len(frame)
    if end > MAX_GATEWAY_FRAME:
        raise ProtocolError(TOO_LARGE, f"a gateway message of {end} bytes is over the cap of "
                            f"{MAX_GATEWAY_FRAME}")
    if end < GATEWAY_HEADER.size:
        raise ProtocolError(MALFORMED, f"a binary gateway message starts with a {GATEWAY_HEADER.size}-byte "
                            f"header; this one has {end} bytes")
    magic, version, reserved, count = GATEWAY_HEADER.unpack_from(frame)
    if magic != GATEWAY_MAGIC or version != VERSION or reserved:
        raise ProtocolError(MALFORMED, f"a binary gateway message starts with {GATEWAY_MAGIC!r}, version "
                            f"{VERSION} and a zero byte")
    if not 1 <= count <= MAX_GATEWAY_BATCHES:
        raise ProtocolError(MALFORMED, f"a binary gateway message holds 1 to {MAX_GATEWAY_BATCHES} batches, "
                            f"not {count}")
    names: List[bytes] = []
    starts: List[int] = []
    lengths: List[int] = []
    at = GATEWAY_HEADER.size
    for index in range(count):
        if at >= end:
            raise ProtocolError(MALFORMED, f"the binary gateway message ends inside entry {index}")
        named = at + 1 + frame[at]
        names.append(frame[at + 1:named])
        at = named + ENTRY_SIZE.size
        if at > end:
            raise ProtocolError(MALFORMED, f"the binary gateway message ends inside entry {index}")
        length = int.from_bytes(frame[named:at], "little")
        if at + length > end:
            raise ProtocolError(MALFORMED, f"entry {index}'s frame of {length} bytes runs past the message's end")
        starts.append(at)
        lengths.append(length)
        at += length
    if at != end:
        raise ProtocolError(MALFORMED, f"the binary gateway message has {end - at} bytes past its "
                            f"{count} entries")
    return names, starts, lengths


def _new_stream_id(name: bytes) -> Tuple[Optional[str], Optional[ProtocolError]]:
    """The stream id of bytes not in :data:`_KNOWN_IDS` (kept there if good, while there is room), or its fault."""
    stream, error = _entry_id(name.decode("ascii", "replace"))
    if stream is not None and len(_KNOWN_IDS) < MAX_KNOWN_IDS:
        _KNOWN_IDS[name] = stream
    return stream, error


def _one_entry(stream: Optional[str], error: Optional[ProtocolError], body: Union[bytes, memoryview]) -> Entry:
    """An entry read on its own (:func:`parse_binary`): its batch, or its fault."""
    if error is None:
        try:
            batch = parse_binary(body)
            return _entry(stream, batch.seq, batch, None)
        except ProtocolError as exc:
            error = exc
    return _entry(stream, HEADER.unpack_from(body)[5] if len(body) >= HEADER.size else None, None, error)


def _common_layout(head: bytes, length: int) -> Optional[Tuple[int, int, int]]:
    """(width, channels, samples) of an entry frame of ``length`` bytes starting with ``head`` if
    :func:`parse_binary` would find its header and length good (its seq aside); None otherwise."""
    if not HEADER.size <= length <= MAX_FRAME:
        return None
    magic, version, width, channels, reserved, _seq_, n = HEADER.unpack(head)
    if (magic != MAGIC or version != VERSION or width not in (4, 8) or reserved
            or not 1 <= channels <= MAX_CHANNELS or not 1 <= n <= MAX_SAMPLES
            or length != HEADER.size + n * (channels + 3) * width):
        return None
    return width, channels, n


def _regular(frame: bytes) -> Optional[Tuple[List[bytes], np.ndarray]]:
    """The ids' bytes and the frames (a row each) of a message whose entries all have ids of one length and
    frames of one length (a gateway's usual message), which :func:`_gateway_walk` would find good; else None."""
    end = len(frame)
    if not GATEWAY_HEADER.size < end <= MAX_GATEWAY_FRAME or frame[:4] != GATEWAY_MAGIC + bytes([VERSION, 0]):
        return None
    count = int.from_bytes(frame[4:8], "little")
    size = frame[GATEWAY_HEADER.size]
    at = GATEWAY_HEADER.size + 1 + size   # the first entry's frame length
    if not 1 <= count <= MAX_GATEWAY_BATCHES or at + ENTRY_SIZE.size > end:
        return None
    length = int.from_bytes(frame[at:at + ENTRY_SIZE.size], "little")
    stride = 1 + size + ENTRY_SIZE.size + length
    if GATEWAY_HEADER.size + count * stride != end:
        return None
    rows = np.frombuffer(frame, dtype=np.uint8, offset=GATEWAY_HEADER.size).reshape(count, stride)
    head = frame[GATEWAY_HEADER.size:GATEWAY_HEADER.size + 1 + size + ENTRY_SIZE.size]
    if not (rows[:, 0] == size).all() or not (rows[:, 1 + size:len(head)] == np.frombuffer(head[1 + size:],
                                                                                         dtype=np.uint8)).all():
        return None
    ids = rows[:, 1:1 + size].tobytes()
    return [ids[k * size:(k + 1) * size] for k in range(count)], rows[:, len(head):]


def _screens(ppg: np.ndarray, acc: np.ndarray) -> List[Tuple[bool, bool, bool, float]]:
    """The tracker's ``screen(ppg[k], acc[k])`` for every k at once (``ppg`` (m, n * channels), ``acc``
    (m, n, 3)), to the bit: the magnitudes summed in order, as the native loop does."""
    ppg_within = (np.abs(ppg) <= LARGEST_SAMPLE).all(axis=1)
    acc_within = (np.abs(acc) <= LARGEST_SAMPLE).all(axis=(1, 2))
    x, y, z = acc[:, :, 0], acc[:, :, 1], acc[:, :, 2]
    zero = (x == 0.0) & (y == 0.0) & (z == 0.0)   # such a row is no reading: left out of the mean
    with np.errstate(invalid="ignore", over="ignore"):   # a refused batch's magnitude is not used
        total = np.add.accumulate(np.sqrt(x * x + y * y + z * z), axis=1)[:, -1]   # a zero row adds 0.0
    live = acc.shape[1] - zero.sum(axis=1)
    mean = np.divide(total, live, out=np.zeros_like(total), where=live > 0)
    return list(zip(ppg_within.tolist(), acc_within.tolist(), zero.all(axis=1).tolist(), mean.tolist()))


def _gateway_binary(frame: bytes) -> List[Entry]:
    """The entries of a binary gateway message, read together.

    The frames that share the first one's layout (value width, channels,
    samples: the usual message, one second of each of a gateway's devices)
    are converted and screened in one NumPy pass over all of them, each
    batch a view of its rows; any other entry is read on its own by
    :func:`parse_binary`.  Either way each entry comes out exactly as
    :func:`parse_binary` makes it, or with the fault it finds.
    """
    regular = _regular(frame)
    one: Callable[[int], Union[bytes, memoryview]]
    if regular is not None:
        names, every = regular
        bodies = every
        index: Sequence[int] = range(len(names))
        one = lambda k: every[k].tobytes()   # noqa: E731
    else:
        names, starts, lengths = _gateway_walk(frame)
        view = memoryview(frame)
        one = lambda k: view[starts[k]:starts[k] + lengths[k]]   # noqa: E731
        index = [k for k, length in enumerate(lengths) if length == lengths[0]]
        bodies = np.frombuffer(b"".join([frame[starts[k]:starts[k] + lengths[0]] for k in index]),
                               dtype=np.uint8).reshape(len(index), lengths[0])
    slots: List[Optional[Tuple[int, np.ndarray, np.ndarray, Tuple[bool, bool, bool, float]]]] = [None] * len(names)
    head = bodies[0, :HEADER.size].tobytes()
    layout = _common_layout(head, bodies.shape[1])
    if layout is not None:
        width, channels, n = layout
        agree = ((bodies[:, :8] == bodies[0, :8]).all(axis=1)
                 & (bodies[:, 16:HEADER.size] == bodies[0, 16:HEADER.size]).all(axis=1))
        if not agree.all():
            index = [index[j] for j in np.flatnonzero(agree).tolist()]
            bodies = bodies[agree]
        seqs = np.array(bodies[:, 8:16]).view("<u8").ravel().tolist()
        values = np.array(bodies[:, HEADER.size:]).view(_DTYPES[width]).astype(np.float64, copy=False)
        ppgs = values[:, :n * channels].reshape(len(index), n, channels)
        accs = values[:, n * channels:].reshape(len(index), n, 3)
        for k, read in zip(index, zip(seqs, ppgs, accs, _screens(values[:, :n * channels], accs))):
            slots[k] = read
    entries: List[Entry] = []
    known = _KNOWN_IDS
    for k, (name, item) in enumerate(zip(names, slots)):
        stream = known.get(name)
        error = None
        if stream is None:
            stream, error = _new_stream_id(name)
        if item is None:
            entries.append(_one_entry(stream, error, one(k)))
            continue
        seq, ppg, acc, screened = item
        if error is None and seq < 1 << 63 and screened[0] and screened[1]:
            entries.append(_entry(stream, seq, _batch(seq, ppg, acc, screened), None))
            continue
        if error is None:
            error = _seq_fault(seq) if seq >= 1 << 63 else _out_of_range(screened)
        entries.append(_entry(stream, seq, None, error))
    return entries


def parse_gateway(data: Any) -> Tuple[str, List[Entry]]:
    """A gateway message: ``"batches"`` or ``"open"``, and its entries in order.

    Parameters
    ----------
    data : str or bytes
        A text message (JSON ``{"batches": [...]}`` or ``{"open": [...]}``)
        or a binary one (:func:`encode_gateway`).

    Returns
    -------
    (str, list of Entry)
        Each entry checked on its own: one that is wrong (an id outside
        the pattern, a batch :func:`parse_batch` or :func:`parse_binary`
        refuses) carries its fault, the others their batch.

    Raises
    ------
    ProtocolError
        For a message wrong as a whole (not JSON, another shape, a binary
        header or lengths that do not hold together, over the cap); the
        gateway closes with its close code.

    Examples
    --------
    >>> rest = [[0.0, 0.0, 9.81]]
    >>> kind, entries = parse_gateway('{"batches": [{"stream": "a", "seq": 0, "ppg": [1.0], "acc": [[0, 0, 9.81]]},'
    ...                               ' {"stream": "b/c", "seq": 4, "ppg": [1.0], "acc": [[0, 0, 9.81]]}]}')
    >>> kind, entries[0].stream, entries[0].batch.seq, entries[1].fault()["error"]
    ('batches', 'a', 0, 'bad_id')
    >>> kind, entries = parse_gateway(encode_gateway([gateway_entry("w-1", encode_binary(7, np.ones(2), np.zeros((2, 3))))]))
    >>> kind, entries[0].stream, entries[0].seq
    ('batches', 'w-1', 7)
    >>> parse_gateway('{"batch": []}')
    Traceback (most recent call last):
        ...
    pulsaro_tools.serve.protocol.ProtocolError: a gateway message is an object of one field, "batches" or "open"
    """
    if isinstance(data, (bytes, bytearray, memoryview)):
        return "batches", _gateway_binary(bytes(data))
    return _gateway_json(data)


def gateway_entry(stream_id: str, frame: bytes) -> bytes:
    """One entry of a binary gateway message: the id's length and bytes, the frame's length and the frame.

    Examples
    --------
    >>> gateway_entry("a", b"xy")
    b'\\x01a\\x02\\x00\\x00\\x00xy'
    """
    name = stream_id.encode("ascii")
    return ENTRY_HEADER.pack(len(name)) + name + ENTRY_SIZE.pack(len(frame)) + frame


def encode_gateway(entries: List[bytes]) -> bytes:
    """A binary gateway message of these entries (:func:`gateway_entry`), in order.

    Examples
    --------
    >>> encode_gateway([gateway_entry("a", b"")])[:8]
    b'PG\\x01\\x00\\x01\\x00\\x00\\x00'
    """
    return GATEWAY_HEADER.pack(GATEWAY_MAGIC, VERSION, 0, len(entries)) + b"".join(entries)
