"""The tracker's state: its native core as bytes and back, and the tracker
pickled.  A stream stopped anywhere and resumed from its state gives every
estimate of an uninterrupted one, bit for bit; bytes that are not a state
(cut short, damaged, forged) are a ValueError, never a crash."""

import pickle
import random
import struct

import numpy as np
import pytest

from pulsaro_tools.tracker import AccUnitsError, HeartRateTracker
from pulsaro_tools._tracker_core import BELIEF, ROW_WIDTH, TrackerCore
from state_checks import same
from tracker_signals import GRAVITY, batches, recording

HEADER = 36
RUN = HEADER + 24 + 4 * 2160 + 8   # the first PPG channel's run of one value, in a one-channel state


def signals(channels, seconds=60):
    """Rest, then running with the cadence in the PPG; the extra channels
    scaled and noisier, one of them stuck for a while."""
    rates, half = np.linspace(70.0, 130.0, seconds), seconds // 2
    rest = recording(rates[:half], half, seed=channels)
    running = recording(rates[half:], seconds - half, cadence_spm=160.0, leak=0.5, seed=channels)
    ppg, acc = np.concatenate([rest[0], running[0]]), np.concatenate([rest[1], running[1]])
    rng = np.random.default_rng(channels)
    columns = [ppg] + [0.5 * ppg + rng.normal(0.0, 2.0, len(ppg)) for _ in range(channels - 1)]
    ppg = np.column_stack(columns)
    if channels > 1:
        ppg[500:1500, 1] = 1234.0   # stuck: out of the mix, then back
    return ppg, acc


def answers(tracker, ppg, acc):
    return [tracker.update(p, a) for p, a in batches(ppg, acc)]


BASIS, PRIME = 14695981039346656037, 1099511628211


def fnv1a(data: bytes, h: int = BASIS) -> int:
    for byte in data:
        h = ((h ^ byte) * PRIME) % 2**64
    return h


def checksum(data: bytes) -> int:
    """The state's checksum: the FNV-1a step over its little-endian 64-bit
    words in four lanes of every fourth word, the bytes after the last four
    whole words into the first lane one by one, the lanes folded."""
    whole = len(data) // 32 * 32
    words = struct.unpack(f"<{whole // 8}Q", data[:whole])
    lanes = [BASIS ^ k for k in range(4)]
    for k in range(4):
        for word in words[k::4]:
            lanes[k] = ((lanes[k] ^ word) * PRIME) % 2**64
    lanes[0] = fnv1a(data[whole:], lanes[0])
    h = BASIS
    for lane in lanes:
        h = ((h ^ lane) * PRIME) % 2**64
    return h


def sealed(body: bytes) -> bytes:
    """State bytes whose length field and checksum fit ``body`` (the header
    and members): what a forger, not a damaged disk, would hand over."""
    body = bytearray(body)
    body[28:36] = struct.pack("<Q", len(body) + 8)
    return bytes(body) + struct.pack("<Q", checksum(bytes(body)))


@pytest.mark.parametrize("channels", [1, 3])
@pytest.mark.parametrize("cut_s", [0, 3, 20, 45])   # none yet, filling the window, at rest, running
def test_resumed_tracker_answers_as_an_uninterrupted_one(channels, cut_s):
    ppg, acc = signals(channels)
    whole_tracker = HeartRateTracker()
    whole = answers(whole_tracker, ppg, acc)
    first = HeartRateTracker()
    answers(first, ppg[:cut_s * 50], acc[:cut_s * 50])
    resumed = pickle.loads(pickle.dumps(first))
    assert same(resumed.__getstate__(), first.__getstate__())
    rest = answers(resumed, ppg[cut_s * 50:], acc[cut_s * 50:])
    assert same(rest, whole[cut_s:])
    assert sum(a.bpm is not None for a in rest) > 10
    assert same(resumed.__getstate__(), whole_tracker.__getstate__())   # every member, bit for bit


def test_the_units_check_carries_over_a_resume():
    """Accelerometer rows in g: refused at the eighth live second, counted
    across the resume."""
    ppg, acc = signals(1, 12)
    acc = acc / GRAVITY
    tracker = HeartRateTracker()
    answers(tracker, ppg[:4 * 50], acc[:4 * 50])
    resumed = pickle.loads(pickle.dumps(tracker))
    for second in range(4, 7):
        resumed.update(ppg[second * 50:(second + 1) * 50], acc[second * 50:(second + 1) * 50])
    with pytest.raises(AccUnitsError, match="over seconds 0 to 7"):
        resumed.update(ppg[350:400], acc[350:400])


def test_a_kept_offline_pass_resumes_to_the_same_smoothed_track():
    ppg, acc = signals(2, 30)
    whole, first = TrackerCore(2, keep=True), TrackerCore(2, keep=True)
    for second, (p, a) in enumerate(batches(ppg, acc)):
        for core in (whole, first):
            core.update(p, a)
            if second == 12:   # some handed out, some held
                _held(core)
        if second == 19:
            first = pickle.loads(pickle.dumps(first))
            assert first.kept() == whole.kept() and first.kept()[1] > 0
    assert first.state() == whole.state()
    tracks = []
    for core in (whole, first):
        bpm, confidence = np.empty(core.kept()[0]), np.empty(core.kept()[0])
        core.smooth_chunk(*_held(core), np.ones(BELIEF), bpm, confidence)
        tracks.append((bpm.tobytes(), confidence.tobytes()))
    assert tracks[0] == tracks[1]


def _held(core):
    updates, rows = core.kept()
    dt, table, before = np.empty(updates), np.empty((rows, ROW_WIDTH)), np.empty(BELIEF)
    core.drain(dt, table, before)
    return dt, table, before


@pytest.fixture(scope="module")
def state():
    """A one-channel core's state, past its first window."""
    core = TrackerCore(1)
    ppg, acc = signals(1, 12)
    for p, a in batches(ppg, acc):
        core.update(p, a)
    return core.state()


def at(data: bytes, offset: int, value: int, fmt: str = "<Q") -> bytes:
    return data[:offset] + struct.pack(fmt, value) + data[offset + struct.calcsize(fmt):]


# each: the bytes made from a good state, and what the error says
FORGED = [
    (lambda s: b"", "does not start as one"),
    (lambda s: b"PTRKSTAX" + s[8:], "does not start as one"),
    (lambda s: s[:-1], "its length is not the one it claims"),
    (lambda s: s + b"\0", "its length is not the one it claims"),
    (lambda s: s[:100] + bytes([s[100] ^ 1]) + s[101:], "its checksum does not match"),
    (lambda s: s[:-9] + bytes([s[-9] ^ 0x80]) + s[-8:], "its checksum does not match"),   # a byte of the tail
    (lambda s: s[:-8] + struct.pack("<Q", fnv1a(s[:-8])), "its checksum does not match"),  # the old checksum
    (lambda s: sealed(at(s, 8, 3, "<I")[:-8]), "its format version is 3, this tracker reads 4 and 5"),
    (lambda s: sealed(at(s, 20, 0)[:-8]), "made by a tracker of another design"),
    (lambda s: sealed(at(s, 12, 0, "<I")[:-8]), "channel count or keep flag"),
    (lambda s: sealed(at(s, 12, 65, "<I")[:-8]), "channel count or keep flag"),
    (lambda s: sealed(at(s, 16, 2, "<I")[:-8]), "channel count or keep flag"),
    (lambda s: sealed(at(s, 12, 2, "<I")[:-8]), "wrong length|cut short"),
    (lambda s: sealed(at(s, HEADER, 2**63)[:-8]), "its seen is negative"),
    (lambda s: sealed(at(s, HEADER + 8, 31)[:-8]), "its history_pos is out of range"),
    (lambda s: sealed(at(s, HEADER + 16, 200)[:-8]), "its window_head is out of range"),
    (lambda s: sealed(at(s, HEADER + 32, 2**61)[:-8]), "its history claims more values than the state holds"),
    (lambda s: sealed(at(s, HEADER + 32, 61)[:-8]), "its history has the wrong length"),
    (lambda s: sealed(at(s, RUN, 2**62 + 1)[:-8]), "its run is out of range"),   # would overflow, counting on
    (lambda s: sealed(s[:-8] + b"\0" * 8), "it holds more than its members"),
]


@pytest.mark.parametrize("forge, message", FORGED)
def test_bytes_that_are_no_state_are_refused(state, forge, message):
    with pytest.raises(ValueError, match=f"not a tracker core's state: .*({message})"):
        TrackerCore.from_state(forge(state))


def test_a_state_of_the_previous_format_resumes_as_it_was(state):
    """The previous format held the same members, sealed with the byte-wise
    FNV-1a hash: a service upgraded over saved streams takes them up."""
    body = at(state, 8, 4, "<I")[:-8]
    core = TrackerCore.from_state(body + struct.pack("<Q", fnv1a(body)))
    assert core.state() == state
    with pytest.raises(ValueError, match="its checksum does not match"):
        TrackerCore.from_state(sealed(body))


def test_a_state_at_the_count_limit_goes_on_and_saves_again(state):
    """The largest sample count a state may hold: the core takes batches and its state loads again."""
    core = TrackerCore.from_state(sealed(at(state, HEADER, 2**62)[:-8]))
    ppg, acc = signals(1, 3)
    for p, a in batches(ppg, acc):
        core.update(p, a)
    assert TrackerCore.from_state(core.state()).state() == core.state()


def test_a_state_cut_anywhere_is_refused_even_resealed(state):
    for cut in range(0, len(state) - 8, 7):
        with pytest.raises(ValueError, match="not a tracker core's state"):
            TrackerCore.from_state(sealed(state[:cut]) if cut >= HEADER else state[:cut])


def test_resealed_random_damage_never_makes_a_core_that_misbehaves(state):
    """Bytes overwritten at random, checksum made to fit: refused, or a core
    that takes batches and whose own state loads again."""
    rng = random.Random(5)
    ppg, acc = signals(1, 2)
    loaded = 0
    for _ in range(300):
        body = bytearray(state[:-8])
        for _ in range(rng.choice([1, 2, 8])):
            position = rng.randrange(HEADER, len(body))
            body[position] = rng.choice([0, 1, 0x7F, 0x80, 0xFF, rng.randrange(256)])
        try:
            core = TrackerCore.from_state(sealed(bytes(body)))
        except ValueError:
            continue
        loaded += 1
        for p, a in batches(ppg, acc):
            core.update(p, a)
        assert TrackerCore.from_state(core.state()).state() == core.state()
    assert loaded > 100   # most damage is to samples, which any value may be


def good_tracker_state():
    tracker = HeartRateTracker()
    ppg, acc = signals(2, 3)
    answers(tracker, ppg, acc)
    return tracker.__getstate__()


def tracker_changed(**values):
    state = good_tracker_state()
    state.update(values)
    return state


def units_changed(**values):
    state = good_tracker_state()
    state["units"] = dict(state["units"], **values)
    return state


class Touchy:
    """A field whose comparisons raise: the loader must not compare it."""

    def __eq__(self, other):
        raise ArithmeticError("compared")

    __ne__ = __eq__
    __hash__ = object.__hash__


BAD_TRACKER_STATES = [
    (tracker_changed(version=2), "its format version is 2"),
    (tracker_changed(version=Touchy()), "'version' is not of type int"),
    ({k: v for k, v in good_tracker_state().items() if k != "seconds"}, "no field 'seconds'"),
    (tracker_changed(spare=0), "unknown field 'spare'"),
    (tracker_changed(channels=3), "channel count 3 is not its core's"),
    (tracker_changed(channels=True), "'channels' is not of type int"),
    (tracker_changed(core=None), "channel count 2 is not its core's"),
    (tracker_changed(core=b"PTRK"), "its core: not a tracker core's state"),
    (tracker_changed(core=bytearray(b"PTRK")), "'core' is not of type bytes or NoneType"),
    (tracker_changed(seconds=-1), "seconds -1 are negative"),
    (units_changed(levels=[9.8] * 8), "its units check is not one the tracker makes"),
    (units_changed(levels=["9.8"]), "its units check is not one the tracker makes"),
    (units_changed(done=True), "its units check is not one the tracker makes"),
    (units_changed(first_second=None), "'first_second' is not of type int"),
    ([1], "the state is not a dict"),
]


@pytest.mark.parametrize("state, message", BAD_TRACKER_STATES)
def test_a_tracker_state_no_tracker_makes_is_refused_and_leaves_it(state, message):
    tracker = HeartRateTracker()
    answers(tracker, *signals(1, 2))
    before = tracker.__getstate__()
    with pytest.raises(ValueError, match=message):
        tracker.__setstate__(state)
    assert same(tracker.__getstate__(), before)
