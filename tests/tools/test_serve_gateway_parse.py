"""The binary gateway message read in bulk equals it read entry by entry with parse_binary."""

import math
import struct
from typing import Any, List, Optional, Tuple

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from pulsaro_tools.serve import protocol
from pulsaro_tools.serve.protocol import (ENTRY_SIZE, GATEWAY_HEADER, HEADER, ProtocolError, encode_binary,
                                          encode_gateway, gateway_entry, parse_binary, parse_gateway)


pytestmark = pytest.mark.filterwarnings("ignore:overflow encountered in cast:RuntimeWarning")   # 1e300 as float32


def one_by_one(frame: bytes) -> List[Tuple[Optional[str], Optional[int], Any]]:
    """The message read as it was before the bulk reader: a walk, and parse_binary for every entry."""
    if len(frame) > protocol.MAX_GATEWAY_FRAME:
        raise ProtocolError(protocol.TOO_LARGE, f"a gateway message of {len(frame)} bytes is over the cap of "
                            f"{protocol.MAX_GATEWAY_FRAME}")
    if len(frame) < GATEWAY_HEADER.size:
        raise ProtocolError(protocol.MALFORMED, f"a binary gateway message starts with a {GATEWAY_HEADER.size}"
                            f"-byte header; this one has {len(frame)} bytes")
    magic, version, reserved, count = GATEWAY_HEADER.unpack_from(frame)
    if magic != b"PG" or version != 1 or reserved:
        raise ProtocolError(protocol.MALFORMED, "a binary gateway message starts with b'PG', version 1 and a "
                            "zero byte")
    if not 1 <= count <= protocol.MAX_GATEWAY_BATCHES:
        raise ProtocolError(protocol.MALFORMED, f"a binary gateway message holds 1 to "
                            f"{protocol.MAX_GATEWAY_BATCHES} batches, not {count}")
    out = []
    at = GATEWAY_HEADER.size
    for index in range(count):
        if at + 1 > len(frame):
            raise ProtocolError(protocol.MALFORMED, f"the binary gateway message ends inside entry {index}")
        size = frame[at]
        name = frame[at + 1:at + 1 + size]
        at += 1 + size
        if at + ENTRY_SIZE.size > len(frame):
            raise ProtocolError(protocol.MALFORMED, f"the binary gateway message ends inside entry {index}")
        (length,) = ENTRY_SIZE.unpack_from(frame, at)
        at += ENTRY_SIZE.size
        if at + length > len(frame):
            raise ProtocolError(protocol.MALFORMED, f"entry {index}'s frame of {length} bytes runs past the "
                                "message's end")
        body = frame[at:at + length]
        at += length
        stream, error = protocol._entry_id(name.decode("ascii", "replace"))
        seq = HEADER.unpack_from(body)[5] if len(body) >= HEADER.size else None
        if error is None:
            try:
                out.append((stream, seq, parse_binary(body)))
                continue
            except ProtocolError as exc:
                error = exc
        out.append((stream, seq, error))
    if at != len(frame):
        raise ProtocolError(protocol.MALFORMED, f"the binary gateway message has {len(frame) - at} bytes past "
                            f"its {count} entries")
    return out


def read_in_bulk(frame: bytes) -> List[Tuple[Optional[str], Optional[int], Any]]:
    kind, entries = parse_gateway(frame)
    assert kind == "batches"
    return [(e.stream, e.seq, e.batch if e.error is None else e.error) for e in entries]


def bits(value: float) -> bytes:
    return struct.pack("<d", value)


def assert_same(got: Any, expected: Any) -> None:
    if isinstance(expected, ProtocolError):
        assert isinstance(got, ProtocolError)
        assert (got.kind, str(got)) == (expected.kind, str(expected))
        return
    assert isinstance(got, list) and len(got) == len(expected)
    for (stream, seq, item), (stream_1, seq_1, item_1) in zip(got, expected):
        assert (stream, seq) == (stream_1, seq_1)
        assert type(item) is type(item_1)
        if isinstance(item_1, ProtocolError):
            assert (item.kind, str(item)) == (item_1.kind, str(item_1))
            continue
        assert item.seq == item_1.seq
        for array, array_1 in ((item.ppg, item_1.ppg), (item.acc, item_1.acc)):
            assert array.dtype == array_1.dtype == np.float64 and array.shape == array_1.shape
            assert array.flags.c_contiguous and array.tobytes() == array_1.tobytes()
        assert item.screened[:3] == item_1.screened[:3] and bits(item.screened[3]) == bits(item_1.screened[3])


def outcome(read: Any, frame: bytes) -> Any:
    try:
        return read(frame)
    except ProtocolError as exc:
        return exc


IDS = ["dev-00001", "dev-00002", "w-7", "a" * 64, "a" * 65, "a/b", "", "caf\xe9", "ok\x00"]
POISON = [math.nan, math.inf, -math.inf, 1e300, -1e12]


@st.composite
def frames(draw: Any, layout: Tuple[int, int, int]) -> bytes:
    """An entry's frame: mostly of the message's common layout, now and then damaged."""
    width, channels, n = layout
    if draw(st.integers(0, 9)) == 0:   # a layout of its own
        width, channels, n = draw(st.sampled_from([4, 8])), draw(st.integers(1, 3)), draw(st.integers(1, 4))
    seq = draw(st.one_of(st.integers(0, 1000), st.just((1 << 63) - 1), st.integers(1 << 63, (1 << 64) - 1)))
    ppg = np.asarray(draw(st.lists(st.floats(-1e4, 1e4, width=32), min_size=n * channels,
                                   max_size=n * channels))).reshape(n, channels)
    acc = np.asarray(draw(st.lists(st.sampled_from([0.0, 0.0, 9.81, -0.3, 1.25]), min_size=3 * n,
                                   max_size=3 * n))).reshape(n, 3)
    if draw(st.integers(0, 4)) == 0:   # a value no sensor gives
        target = ppg if draw(st.booleans()) else acc
        target.flat[draw(st.integers(0, target.size - 1))] = draw(st.sampled_from(POISON))
    frame = bytearray(encode_binary(seq, ppg, acc, width=width))
    damage = draw(st.integers(0, 12))
    if damage == 0:
        del frame[draw(st.integers(0, len(frame) - 1)):]
    elif damage == 1:
        frame[draw(st.integers(0, HEADER.size - 1))] ^= draw(st.integers(1, 255))
    elif damage == 2:
        frame += b"\0" * draw(st.integers(1, 9))
    elif damage == 3:   # a sample count the frame does not hold
        struct.pack_into("<I", frame, 16, draw(st.integers(0, n + 1)))
    return bytes(frame)


@st.composite
def messages(draw: Any) -> bytes:
    layout = draw(st.sampled_from([8, 4])), draw(st.integers(1, 3)), draw(st.integers(1, 4))
    count = draw(st.integers(1, 12))
    entries = []
    for _ in range(count):
        name = draw(st.sampled_from(IDS)).encode("latin-1")
        frame = draw(frames(layout))
        entries.append(bytes([len(name)]) + name + ENTRY_SIZE.pack(len(frame)) + frame)
    message = bytearray(encode_gateway(entries))
    damage = draw(st.integers(0, 15))
    if damage == 0:   # cut short
        del message[draw(st.integers(0, len(message) - 1)):]
    elif damage == 1:   # bytes past the entries
        message += b"x" * draw(st.integers(1, 5))
    elif damage == 2:   # another count
        struct.pack_into("<I", message, 4, draw(st.integers(0, count + 2)))
    return bytes(message)


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(messages())
def test_bulk_reading_equals_reading_each_entry(message):
    protocol._KNOWN_IDS.clear()   # the ids learnt from one example must not help another
    assert_same(outcome(read_in_bulk, message), outcome(one_by_one, message))


def test_a_message_of_one_layout_is_read_as_views_of_one_conversion():
    ppg = np.arange(100.0).reshape(50, 2)
    acc = np.tile([0.0, 0.0, 9.81], (50, 1))
    message = encode_gateway([gateway_entry(f"s{k}", encode_binary(k, ppg + k, acc, width=4)) for k in range(3)]
                             + [gateway_entry("other", encode_binary(9, ppg[:10], acc[:10]))])
    entries = parse_gateway(message)[1]
    shared = entries[0].batch.ppg.base
    assert shared is not None and all(e.batch.ppg.base is shared for e in entries[:3])
    assert entries[3].batch.ppg.base is not shared
    assert [e.seq for e in entries] == [0, 1, 2, 9] and (entries[2].batch.ppg == ppg + 2).all()
    assert assert_same(read_in_bulk(message), one_by_one(message)) is None
