"""The SQLite state store: saves whole or not at all (an exception inside, a
kill -9 in the middle), and a file that is not its database refused with a
one-line error naming it."""

import os
import random
import re
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading

import pytest

from pulsaro_tools.serve.store import SCHEMA_VERSION, StateStore, StateStoreError


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "state.sqlite")


def test_saves_load_back_and_are_kept_across_opens(path):
    with StateStore(path) as store:
        store.save({"a": b"\x00one", "b": b"two", "c": b""})
        store.save({"b": b"two again", "d": bytes(range(256)) * 100})
        store.delete("c")
        store.delete("never-saved")
        assert store.load() == {"a": b"\x00one", "b": b"two again", "d": bytes(range(256)) * 100}
    with StateStore(path) as again:
        assert again.load() == {"a": b"\x00one", "b": b"two again", "d": bytes(range(256)) * 100}
    db = sqlite3.connect(path)
    assert db.execute("PRAGMA journal_mode").fetchone() == ("wal",)
    assert db.execute("SELECT version FROM schema_version").fetchall() == [(SCHEMA_VERSION,)]


def test_a_share_of_the_streams_loads_alone(path):
    """A worker takes its own streams from a file it shares, asked once per stored stream."""
    asked = []

    def owns(stream_id):
        asked.append(stream_id)
        return stream_id in ("b", "d")

    with StateStore(path) as store:
        store.save({name: name.encode() * 1000 for name in "dcba"})
        assert store.load(owns) == {"b": b"b" * 1000, "d": b"d" * 1000}
    assert asked == ["a", "b", "c", "d"]


class Exploding(dict):
    """A mapping whose iteration fails after its first items: inside the
    save's transaction."""

    def items(self):
        for number, item in enumerate(super().items()):
            if number == 3:
                raise RuntimeError("the service fell over mid-save")
            yield item


@pytest.mark.parametrize("states, error", [
    (Exploding({f"s{i}": b"new" for i in range(10)}), RuntimeError),
    ({"s0": b"new", "s1": "a str, not bytes"}, ValueError),
    ({"s0": b"new", 7: b"an int id"}, ValueError),
    ({"s0": b"new", "s1": bytearray(b"not bytes either")}, ValueError),
])
def test_a_save_that_fails_part_way_leaves_the_previous_one(path, states, error):
    with StateStore(path) as store:
        store.save({"s0": b"old", "s1": b"old"})
        with pytest.raises(error):
            store.save(states)
        assert store.load() == {"s0": b"old", "s1": b"old"}
        store.save({"s0": b"after"})   # the store goes on
        assert store.load() == {"s0": b"after", "s1": b"old"}


# Saves generations of states until killed; prints each generation once it is committed.
WRITER = textwrap.dedent("""
    import sys
    from pulsaro_tools.serve.store import StateStore
    store = StateStore(sys.argv[1])
    generation = 0
    while True:
        generation += 1
        # 40 streams of 200 KB: more than SQLite caches, so pages go to the
        # file before the commit
        store.save({f"stream-{i}": bytes([generation % 256]) * 200_000 for i in range(40)})
        print(generation, flush=True)
""")


@pytest.mark.parametrize("kill_after", [1, 2, 5])
def test_a_kill_9_mid_save_leaves_a_whole_earlier_save(path, kill_after):
    writer = subprocess.Popen([sys.executable, "-c", WRITER, path], stdout=subprocess.PIPE, text=True)
    try:
        for _ in range(kill_after):
            committed = int(writer.stdout.readline())
    finally:
        os.kill(writer.pid, signal.SIGKILL)
        writer.wait()
        writer.stdout.close()
    states = StateStore(path).load()
    assert len(states) == 40
    generations = {state[0] for state in states.values()}
    assert len(generations) == 1 and all(len(state) == 200_000 for state in states.values())
    assert generations.pop() in (committed % 256, (committed + 1) % 256)


def test_saves_from_several_threads_take_turns(path):
    store = StateStore(path)
    threads = [threading.Thread(target=lambda n=n: [store.save({f"t{n}": bytes([k])}) for k in range(20)])
               for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert store.load() == {f"t{n}": bytes([19]) for n in range(4)}
    store.close()
    store.close()
    with pytest.raises(ValueError, match="is closed"):
        store.load()


def newer_schema(path):
    StateStore(path).close()
    db = sqlite3.connect(path)
    db.execute("UPDATE schema_version SET version = ?", (SCHEMA_VERSION + 1,))
    db.commit()
    db.close()


def another_program(path):
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE notes (text TEXT)")
    db.commit()
    db.close()


def saved_and_checkpointed(path):
    """A store of 100 streams, every page in the main file (none in the WAL)."""
    with StateStore(path) as store:
        store.save({f"s{i}": os.urandom(4000) for i in range(100)})
    db = sqlite3.connect(path)
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def truncated(path):
    saved_and_checkpointed(path)
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) // 2)


def pages_overwritten(path):
    saved_and_checkpointed(path)
    with open(path, "r+b") as f:
        f.seek(4096 + 100)   # inside the second page, past the file header
        f.write(random.Random(3).randbytes(4096 * 3))


def written(content):
    def write(path):
        with open(path, "wb") as f:
            f.write(content)
    return write


@pytest.mark.parametrize("spoil, problem", [
    (newer_schema, f"was written by a newer pulsaro \\(state schema {SCHEMA_VERSION + 1}; this one reads"),
    (another_program, "is an SQLite database of something else"),
    (written(b"stream,state\nwrist-1,abc\n" * 50), "is not a state database"),
    (written(os.urandom(8192)), "is not a state database"),
    (written(b"SQLite format 3\x00" + os.urandom(4080)), "is not a state database|is damaged"),
    (truncated, "is not a state database|is damaged"),
    (pages_overwritten, "is not a state database|is damaged"),
])
def test_a_file_that_is_not_the_store_is_refused_naming_it(path, spoil, problem):
    spoil(path)
    with pytest.raises(StateStoreError) as caught:
        StateStore(path).load()
    message = str(caught.value)
    assert message.startswith(f"{path}: ") and "\n" not in message
    assert caught.value.source == path
    assert re.search(problem, caught.value.problem), message


def test_a_folder_is_refused_naming_it(tmp_path):
    with pytest.raises(StateStoreError, match=f"^{tmp_path}: cannot be used as the state database"):
        StateStore(str(tmp_path))
