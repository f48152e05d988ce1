"""The service's pure parts: frames parsed and refused, a stream's session against `pulsaro run`."""

import asyncio
import json
import math
import pickle
import types

import numpy as np
import pytest

pytest.importorskip("aiohttp")

from pulsaro_tools.recording import Resampled
from pulsaro_tools.runner import analyze
from pulsaro_tools.serve import protocol
from pulsaro_tools.serve.app import REGISTRY, _Gateway, make_app
from pulsaro_tools.serve.protocol import Entry, ProtocolError, StreamSettings, encode_binary, parse_batch, parse_binary
from pulsaro_tools.serve.offload import outcome
from pulsaro_tools.serve.registry import Registry
from pulsaro_tools.serve.store import StateStore
from pulsaro_tools.serve import session as session_module
from pulsaro_tools.serve.session import KEEP, SAVED, Session, restore
from pulsaro_tools.synthetic import motion_recording

STILL = [[0.0, 0.0, 9.81]] * 50


def batch(seq, ppg=None, acc=None):
    return {"seq": seq, "ppg": [0.0] * 50 if ppg is None else ppg, "acc": STILL if acc is None else acc}


@pytest.fixture(scope="module")
def walk():
    """A minute of walks and runs, two PPG channels (the second a scaled copy), on the 50 Hz clock."""
    _t, ppg, acc, _ref = motion_recording(4, duration=60.0)
    return np.column_stack([ppg, 0.5 * ppg + 3.0]), acc


def seconds(ppg, acc):
    for i in range(len(ppg) // 50):
        yield i, ppg[i * 50:(i + 1) * 50], acc[i * 50:(i + 1) * 50]


def feed(session, ppg, acc, first=0):
    return [session.answer(parse_batch({"seq": first + i, "ppg": p.tolist(), "acc": a.tolist()}))
            for i, p, a in seconds(ppg, acc)]


def column(answers, name):
    return np.array([math.nan if a[name] is None else a[name] for a in answers], dtype=float)


@pytest.mark.parametrize("message, kind, words", [
    ('{"seq": 0, "ppg": [NaN], "acc": [[0, 0, 9.8]]}', "malformed", "NaN"),
    ('{"seq": 0, "ppg": [1e999], "acc": [[0, 0, 9.8]]}', "malformed", "infinite"),
    ('{"seq": 0, "ppg": [1', "malformed", "not JSON"),
    ('{"seq": 0, "ppg": [1], "acc": [[0, 0, 9.8]], "hr": 70}', "invalid", "unknown field"),
    ('{"seq": 0, "ppg": [1]}', "invalid", "needs acc"),
    ('{"seq": -1, "ppg": [1], "acc": [[0, 0, 9.8]]}', "invalid", "seq -1"),
    ('{"seq": true, "ppg": [1], "acc": [[0, 0, 9.8]]}', "invalid", "seq True"),
    ('{"seq": 0, "ppg": [1, 2], "acc": [[0, 0, 9.8]]}', "invalid", "as many"),
    ('{"seq": 0, "ppg": [[1, 2], [3]], "acc": [[0, 0, 9.8], [0, 0, 9.8]]}', "invalid", "as many numbers"),
    ('{"seq": 0, "ppg": ["1"], "acc": [[0, 0, 9.8]]}', "invalid", "numbers only"),
    ('{"seq": 0, "ppg": [1], "acc": [[0, 9.8]]}', "invalid", "[x, y, z]"),
    ('{"seq": 0, "ppg": [], "acc": []}', "invalid", "non-empty"),
    ('[1, 2]', "invalid", "JSON object"),
])
def test_json_batches_refused_by_kind(message, kind, words):
    with pytest.raises(ProtocolError, match=None) as caught:
        parse_batch(protocol.load_json(message))
    assert caught.value.kind == kind and words in str(caught.value)


GOOD = encode_binary(7, np.zeros((3, 2)), np.zeros((3, 3)))


@pytest.mark.parametrize("frame, words", [
    (GOOD[:10], "20-byte header"),
    (b"XX" + GOOD[2:], "starts with"),
    (GOOD[:2] + bytes([2]) + GOOD[3:], "starts with"),
    (GOOD[:3] + bytes([2]) + GOOD[4:], "4 or 8 bytes"),
    (GOOD + b"\0" * 8, "140 bytes, not 148"),
    (GOOD[:20] + np.full(15, np.nan).tobytes(), "NaN"),
])
def test_binary_frames_refused(frame, words):
    with pytest.raises(ProtocolError) as caught:
        protocol.parse_binary(frame)
    assert caught.value.kind == "malformed" and words in str(caught.value)


def test_binary_frame_carries_the_json_batch_exactly(walk):
    ppg, acc = walk[0][:50], walk[1][:50]
    from_json = parse_batch(json.loads(json.dumps({"seq": 3, "ppg": ppg.tolist(), "acc": acc.tolist()})))
    from_binary = protocol.parse_binary(encode_binary(3, ppg, acc))
    assert from_binary.seq == 3 and (from_binary.ppg == from_json.ppg).all() and (from_binary.acc == acc).all()
    narrow = protocol.parse_binary(encode_binary(3, ppg, acc, width=4))
    assert (narrow.ppg == ppg.astype(np.float32)).all()


@pytest.mark.parametrize("message, words", [
    ({"v": 1, "fs": 0}, "fs 0"),
    ({"v": 1, "fs": "fast"}, "fs 'fast'"),
    ({"v": 1, "acc_units": "furlongs"}, "unknown accelerometer units"),
    ({"v": 1, "acc_units": "auto"}, "auto"),
    ({"v": 1, "channels": 65}, "channels 65"),
    ({"v": 1, "channels": 1.5}, "channels 1.5"),
    ({"v": 1, "rate": 50}, "unknown field"),
])
def test_open_messages_refused(message, words):
    with pytest.raises(ProtocolError) as caught:
        protocol.parse_open(message)
    assert caught.value.kind == "invalid" and words in str(caught.value)


@pytest.mark.parametrize("stream_id, ok", [("a", True), ("A-z_0.9", True), ("x" * 64, True), ("x" * 65, False),
                                           ("", False), ("a b", False), ("a/b", False), ("é", False)])
def test_stream_ids(stream_id, ok):
    if ok:
        assert protocol.check_stream_id(stream_id) == stream_id
    else:
        with pytest.raises(ProtocolError, match="stream id"):
            protocol.check_stream_id(stream_id)


ANSWERS = [
    {"answers": [{"stream": "w-1", "seq": 3, "time": 4.0, "hr": 71.48000000000001, "hr_raw": np.float64(0.1 + 0.2),
                  "worn": True, "moving": False, "noise": 5e-324, "tracker_hr": None, "tracker_confidence": 1e16}]},
    {"seq": (1 << 64) - 1, "error": "bad_id", "problem": "stream id 'caf\xe9\u2764' is not 1 to 64 of ..."},
    {"seq": 1 << 70, "error": "seq", "problem": "past 64 bits: the standard library's text"},
    {"v": 1, "open": [{"stream": "a", "next_seq": None, "channels": 2}], "x": -0.0},
]


@pytest.mark.parametrize("fast", [True, False], ids=["orjson", "stdlib"])
@pytest.mark.parametrize("answer", ANSWERS)
def test_answers_json_reads_back_as_the_same_values(monkeypatch, fast, answer):
    if not fast:
        monkeypatch.setattr(protocol, "_FAST", None)
    text = protocol.answer_json(answer)
    assert isinstance(text, str) and "NaN" not in text
    back = json.loads(text)
    assert back == json.loads(json.dumps(answer))
    assert repr(back) == repr(json.loads(json.dumps(answer)))   # every double to the bit, -0.0 too


@pytest.mark.parametrize("method", ["both", "exact", "tracker"])
def test_a_stream_answers_what_pulsaro_run_writes(walk, method):
    ppg, acc = walk
    track = analyze(Resampled("walk", ppg, acc), method)
    answers = feed(Session("walk", StreamSettings(), method), ppg, acc)
    assert [a["seq"] for a in answers] == list(range(60)) and column(answers, "time").tolist() == track.time.tolist()
    for name, expected in (("worn", track.worn), ("moving", track.moving)):
        assert column(answers, name).tolist() == expected.astype(float).tolist()
    np.testing.assert_array_equal(column(answers, "noise"), track.noise)
    if "exact" in track.methods:
        np.testing.assert_array_equal(column(answers, "hr"), track.exact_hr)
        np.testing.assert_array_equal(column(answers, "hr_raw"), track.analyzer_hr)
    else:
        assert all(a["hr"] is None and a["hr_raw"] is None for a in answers)
    if "tracker" in track.methods:
        np.testing.assert_array_equal(column(answers, "tracker_hr"), track.tracker_hr)
        np.testing.assert_array_equal(column(answers, "tracker_confidence"), track.tracker_confidence)
        assert np.isfinite(track.tracker_hr[-10:]).all()
    else:
        assert all(a["tracker_hr"] is None for a in answers)
    assert [json.loads(protocol.answer_json(a)) for a in answers] == answers   # the same doubles


def test_batches_cut_anyhow_go_on_as_whole_seconds(walk):
    """Batches not a second long (held over, cut into seconds) and whole seconds (fed as they are) mix."""
    ppg, acc = walk
    whole = feed(Session("walk", StreamSettings(), "both"), ppg, acc)
    cut = Session("walk", StreamSettings(), "both")
    edges = [0, 30, 80, 150, 275, 300, 350, 1010, 1500]   # then whole seconds again
    for seq, (start, end) in enumerate(zip(edges, edges[1:])):
        cut.answer(parse_batch({"seq": seq, "ppg": ppg[start:end].tolist(), "acc": acc[start:end].tolist()}))
    went_on = feed(cut, ppg[1500:], acc[1500:], first=len(edges) - 1)
    assert [{**a, "seq": 0} for a in went_on] == [{**a, "seq": 0} for a in whole[30:]]


def test_a_pickled_session_goes_on_exactly(walk):
    ppg, acc = walk
    whole = feed(Session("walk", StreamSettings(), "both"), ppg, acc)
    first = Session("walk", StreamSettings(), "both")
    feed(first, ppg[:1500], acc[:1500])
    resumed = pickle.loads(pickle.dumps(first))
    assert feed(resumed, ppg[1500:], acc[1500:], first=30) == whole[30:]


def test_resends_are_answered_from_the_record_and_gaps_refused():
    session = Session("s", StreamSettings(), "exact")
    answers = [session.answer(parse_batch(batch(seq, [float(seq)] * 50))) for seq in range(5, 9)]
    state = pickle.dumps(session)
    assert session.answer(parse_batch(batch(6, [99.0] * 50))) == answers[1]   # content not looked at again
    assert pickle.dumps(session) == state
    with pytest.raises(ProtocolError, match="seq 10 leaves a gap.*is seq 9") as caught:
        session.answer(parse_batch(batch(10)))
    assert caught.value.kind == "seq" and pickle.dumps(session) == state


def test_a_streams_age_counts_from_its_last_batch_not_its_opening(monkeypatch):
    clock = [1000.0]
    monkeypatch.setattr(session_module, "time", types.SimpleNamespace(time=lambda: clock[0]))
    session = Session("s", StreamSettings(), "exact")
    clock[0] += 60.0
    session.answer(parse_batch(batch(0)))
    clock[0] += 2.5
    session.answer(parse_batch(batch(0)))   # a resend is not a new batch
    assert session.summary(clock[0])["age"] == 2.5


def test_old_resends_past_the_kept_answers_are_refused():
    session = Session("s", StreamSettings(), "exact")
    for seq in range(302):
        session.answer(parse_batch(batch(seq)))
    with pytest.raises(ProtocolError, match="older than the answers.*\\(from seq 2\\)"):
        session.answer(parse_batch(batch(1)))
    assert session.answer(parse_batch(batch(2)))["seq"] == 2


def test_the_saved_state_keeps_the_last_answers_and_goes_on_exactly():
    session = Session("s", StreamSettings(), "exact")
    answers = [session.answer(parse_batch(batch(seq, [float(seq % 7)] * 50))) for seq in range(KEEP + 2)]
    state = pickle.dumps(session)
    assert len(state) < len(pickle.dumps(session.analyzer)) + 100 * SAVED + 2000
    restored = pickle.loads(state)
    first = KEEP + 2 - SAVED
    assert restored.last(KEEP) == answers[first:]
    assert restored.answer(parse_batch(batch(first, [99.0] * 50))) == answers[first]
    with pytest.raises(ProtocolError, match=f"older than the answers.*\\(from seq {first}\\)"):
        restored.answer(parse_batch(batch(first - 1)))
    went_on = [restored.answer(parse_batch(batch(seq))) for seq in range(KEEP + 2, KEEP + 2 + KEEP)]
    assert went_on == [session.answer(parse_batch(batch(seq))) for seq in range(KEEP + 2, KEEP + 2 + KEEP)]
    assert restored.last(KEEP) == session.last(KEEP)


def test_a_refused_batch_leaves_the_session_as_it_was():
    session = Session("s", StreamSettings(channels=2), "both")
    with pytest.raises(ProtocolError, match="has 1 PPG channel"):
        session.answer(parse_batch(batch(0)))
    two = [[1.0, 2.0]] * 50
    session.answer(parse_batch(batch(0, two)))
    twin = pickle.loads(pickle.dumps(session))
    # ten seconds in g, undeclared: the tracker refuses the units part of the way through the batch
    ppg = [[float(i % 7), 1.0] for i in range(500)]
    with pytest.raises(ProtocolError, match="not in m/s\\^2") as caught:
        session.answer(parse_batch({"seq": 1, "ppg": ppg, "acc": [[0.0, 0.0, 1.0]] * 500}))
    assert caught.value.kind == "invalid" and session.seconds == 1 and session.next_seq == 1
    in_mps2 = parse_batch({"seq": 1, "ppg": ppg, "acc": [[0.0, 0.0, 9.81]] * 500})
    assert session.answer(in_mps2) == twin.answer(in_mps2) and session.seconds == 11
    with pytest.raises(ProtocolError, match="has 2 PPG channel"):
        session.check_settings(StreamSettings(channels=3))
    with pytest.raises(ProtocolError, match="keeps its input's settings"):
        session.check_settings(StreamSettings(fs=64.0))


def test_declared_units_are_converted(walk):
    ppg, acc = walk
    in_mps2 = feed(Session("a", StreamSettings(), "both"), ppg[:1000], acc[:1000])
    in_g = feed(Session("b", StreamSettings(acc_units="g"), "both"), ppg[:1000], acc[:1000] / 9.80665)
    np.testing.assert_allclose(column(in_g, "noise"), column(in_mps2, "noise"), rtol=1e-9)
    np.testing.assert_allclose(column(in_g, "tracker_hr"), column(in_mps2, "tracker_hr"), rtol=1e-9)


def test_a_declared_rate_is_put_on_the_analyzer_clock():
    fs, seconds_ = 64.0, 30
    t = np.arange(int(fs * seconds_)) / fs
    ppg = 2000.0 + 150.0 * np.sin(2 * np.pi * 1.25 * t)    # 75 bpm
    acc = np.tile([0.0, 0.0, 9.81], (len(t), 1))
    session = Session("fast", StreamSettings(fs=fs), "both")
    answers = [session.answer(parse_batch({"seq": i, "ppg": ppg[i * 64:(i + 1) * 64].tolist(),
                                           "acc": acc[i * 64:(i + 1) * 64].tolist()}))
               for i in range(seconds_)]
    assert session.seconds in (seconds_ - 1, seconds_)   # the last 50 Hz sample may wait for the next input
    assert answers[-1]["tracker_hr"] == pytest.approx(75.0, abs=1.5)
    assert answers[-1]["hr"] == pytest.approx(75.0, abs=3.0)


def test_answers_saved_before_they_were_bytes_are_taken_up():
    session = Session("s", StreamSettings(), "exact")
    answers = [session.answer(parse_batch(batch(seq, [float(seq % 7)] * 50))) for seq in range(SAVED + 5)]
    state = session.answers.__getstate__()
    older = dict(state, rows=np.frombuffer(state["rows"]).reshape(-1, len(session_module.ANSWER_FIELDS)).copy())
    ring = session_module.AnswerRing.__new__(session_module.AnswerRing)
    ring.__setstate__(older)
    assert ring.last(KEEP) == answers[-SAVED:] and ring.count == SAVED + 5


@pytest.mark.parametrize("size, count", [(KEEP, 0), (KEEP, 3), (KEEP, KEEP + SAVED // 2), (SAVED, SAVED + 1),
                                         (SAVED + 7, 2 * SAVED + 3), (5, 12)])
def test_the_saved_answers_are_the_last_ones_wherever_the_ring_wraps(size, count):
    ring = session_module.AnswerRing(size)
    for seq in range(count):
        ring.append({"seq": seq, "time": seq + 1.0, "hr": None, "hr_raw": 0.0, "worn": seq % 2 == 0,
                     "moving": False, "noise": None, "tracker_hr": seq / 3, "tracker_confidence": 0.5})
    again = pickle.loads(pickle.dumps(ring))
    assert again.last(KEEP) == ring.last(min(SAVED, count)) and again.count == count


# -- the tracker cores' updates on the worker thread, many streams' at once ------------------------------------


def many_streams(walk, count=24, length=14):
    """`count` streams' one-second binary batches: the walk from another second each, some of two channels."""
    ppg, acc = walk
    streams = {}
    for k in range(count):
        p, a = ppg[(k % 9) * 50:], acc[(k % 9) * 50:]
        p = p[:, :1] if k % 3 else p   # one channel, or both
        streams[f"s{k}"] = [parse_binary(encode_binary(i, p[i * 50:(i + 1) * 50], a[i * 50:(i + 1) * 50]))
                            for i in range(length)]
    return streams


def test_coalesced_answers_equal_the_plain_ones_on_many_streams(walk):
    """Per stream, in order and bit for bit: answers through the worker (a turn's batches of every stream in one
    set, or a gateway message holding some streams' next second too) and one by one in the loop."""
    streams = many_streams(walk)
    plain = Registry("both")
    want = {}
    for stream_id, sent in streams.items():
        plain.open(stream_id, StreamSettings())
        want[stream_id] = [plain.answer(stream_id, b)[0] for b in sent]

    async def coalesced():
        app = make_app(Registry("both"))
        registry, gateway = app[REGISTRY], _Gateway(app)
        got = {stream_id: [] for stream_id in streams}
        for stream_id in streams:
            registry.open(stream_id, StreamSettings())
        for second in range(14):
            if second % 2 == 0:   # a gateway message: every stream's second, every fourth stream's next one too
                entries = [Entry(i, s, sent[s]) for i, sent in streams.items()
                           for s in ([second, second + 1] if int(i[1:]) % 4 == 0 else [second])]
                answers, count = await gateway.answers(entries)
                assert count == len(entries)
                for answer in answers:
                    got[answer.pop("stream")].append(answer)
            else:   # the others on connections of their own, all in one turn of the loop
                due, sets = [i for i in streams if int(i[1:]) % 4], registry.worker.sets
                answered = await asyncio.gather(*(registry.answer_soon(i, streams[i][second]) for i in due))
                assert registry.worker.sets == sets + 1   # one native call for them all
                for stream_id, (answer, fresh) in zip(due, answered):
                    assert fresh
                    got[stream_id].append(answer)
        registry.worker.close()
        return got

    assert asyncio.run(coalesced()) == want


def test_a_stream_in_flight_is_saved_between_its_batches_and_a_delete_drops_its_answer(tmp_path, walk):
    """A save while a stream's core is on the worker takes the stream once its batch is answered (never
    touching the core meanwhile); a stream deleted meanwhile is not brought back by its answer."""
    sent = many_streams(walk, count=2, length=3)

    async def go():
        registry = Registry("both", state=str(tmp_path / "state.sqlite"))
        await registry.load()
        for stream_id, batches in sent.items():
            registry.open(stream_id, StreamSettings())
            registry.answer(stream_id, batches[0])
        dropped = registry.start("s1", sent["s1"][1])
        assert await registry.delete("s1")   # dropped before the loop turns: before its set is even sent
        assert await outcome(dropped.done, dropped.place) is None and "s1" not in registry.sessions
        kept = registry.start("s0", sent["s0"][1])
        saved_while_busy = await registry.save()   # comes to s0 before its set can be back
        with StateStore(str(tmp_path / "state.sqlite")) as store:
            blobs = store.load()
        answer = await outcome(kept.done, kept.place)
        await registry.close()
        return saved_while_busy[0], answer, blobs

    while_busy, answer, blobs = asyncio.run(go())
    assert (while_busy, answer["seq"]) == (1, 1)
    assert sorted(blobs) == ["s0"] and restore(blobs["s0"]).batches == 2   # with the batch that was in flight
