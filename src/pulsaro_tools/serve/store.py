"""Every stream's estimator state in one SQLite file, saved whole or not at all.

The service saves the states of all its streams every few seconds and at
shutdown, and loads them at start.  A save is one transaction: a crash, a
``kill -9`` or a power loss in the middle of one leaves the file as the
previous save left it, never a mix of the two.  The file is in WAL mode
(readers never wait for the writer) with full synchronisation, so a save
that returned is on the disk.

A state is the bytes the service makes of a stream (its pickled analyzer
and tracker); the store neither reads nor checks them.

The file holds two tables: ``schema_version`` (one row: the layout's
version, :data:`SCHEMA_VERSION`) and ``states`` (stream id, state, the time
of the save that wrote it).  Its SQLite application id says it is this
store's, so another program's database is refused instead of written into.
"""

import sqlite3
import threading
import time
from typing import Any, Callable, Dict, Iterator, Mapping, Optional, Tuple

from ..errors import RecordingError, one_line

__all__ = ["SCHEMA_VERSION", "StateStore", "StateStoreError"]

SCHEMA_VERSION = 1
APPLICATION_ID = 0x50535431   # "PST1"
BUSY_TIMEOUT_S = 10.0         # how long a save waits for another connection's lock

_SCHEMA = (
    "CREATE TABLE schema_version (version INTEGER NOT NULL)",
    "CREATE TABLE states (stream_id TEXT PRIMARY KEY, state BLOB NOT NULL, saved REAL NOT NULL)",
)


class StateStoreError(RecordingError):
    """The state file cannot be used: damaged, another kind of file, of a
    newer layout, or the disk refused a write.  Its message is the file and
    the problem on one line, as the console prints it."""


class StateStore:
    """The state database at ``path``, opened or made.

    Parameters
    ----------
    path : str
        The SQLite file; made (with its folder's permission) if missing.

    Raises
    ------
    StateStoreError
        For a file that is not this store's database (damaged, truncated,
        another program's), of a newer schema than :data:`SCHEMA_VERSION`,
        or that cannot be opened or put in WAL mode.

    Notes
    -----
    One store per process and file.  Its methods may be called from any
    thread (a save in a worker thread while the event loop goes on); they
    take turns.

    Examples
    --------
    >>> import os, tempfile
    >>> path = os.path.join(tempfile.mkdtemp(), "state.sqlite")
    >>> with StateStore(path) as store:
    ...     store.save({"wrist-1": b"state one", "wrist-2": b"state two"})
    ...     store.delete("wrist-2")
    >>> StateStore(path).load()
    {'wrist-1': b'state one'}
    >>> with open(path, "r+b") as f:
    ...     _ = f.write(b"not a database, not any more")
    >>> try:
    ...     StateStore(path)
    ... except StateStoreError as error:
    ...     print(error.problem)
    is not a state database (damaged, or another kind of file): file is not a database
    """

    def __init__(self, path: str) -> None:
        self.path = path
        self._lock = threading.Lock()
        self._db: Optional[sqlite3.Connection] = None
        try:
            # autocommit: the transactions are this class's own BEGIN and COMMIT
            self._db = sqlite3.connect(path, timeout=BUSY_TIMEOUT_S, isolation_level=None,
                                       check_same_thread=False)
            self._prepare(self._db)
        except sqlite3.Error as exc:
            self.close()
            raise self._error(exc) from None
        except StateStoreError:
            self.close()
            raise

    def _prepare(self, db: sqlite3.Connection) -> None:
        tables = {row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        application = db.execute("PRAGMA application_id").fetchone()[0]
        if tables and (application != APPLICATION_ID or "schema_version" not in tables):
            raise StateStoreError(self.path, "is an SQLite database of something else, not a pulsaro state file")
        problem = db.execute("PRAGMA quick_check").fetchone()[0]
        if problem != "ok":
            raise StateStoreError(self.path, f"is damaged: {one_line(problem)}")
        mode = db.execute("PRAGMA journal_mode = WAL").fetchone()[0]
        if mode != "wal":
            raise StateStoreError(self.path, f"cannot be put in WAL mode (it stays in {mode} mode)")
        db.execute("PRAGMA synchronous = FULL")
        with _Transaction(db):
            if not tables:
                for statement in _SCHEMA:
                    db.execute(statement)
                db.execute("INSERT INTO schema_version VALUES (?)", (SCHEMA_VERSION,))
                db.execute(f"PRAGMA application_id = {APPLICATION_ID}")
        versions = db.execute("SELECT version FROM schema_version").fetchall()
        if len(versions) != 1 or type(versions[0][0]) is not int:
            raise StateStoreError(self.path, "is damaged: its schema_version table is not one version")
        version = versions[0][0]
        if version > SCHEMA_VERSION:
            raise StateStoreError(self.path, f"was written by a newer pulsaro (state schema {version}; "
                                             f"this one reads {SCHEMA_VERSION})")
        if version < 1:
            raise StateStoreError(self.path, f"is damaged: its state schema version is {version}")

    def _error(self, exc: sqlite3.Error) -> StateStoreError:
        if isinstance(exc, sqlite3.DatabaseError) and not isinstance(exc, sqlite3.OperationalError):
            return StateStoreError(self.path, "is not a state database (damaged, or another kind of file): "
                                              f"{one_line(str(exc))}")
        return StateStoreError(self.path, f"cannot be used as the state database: {one_line(str(exc))}")

    def _connection(self) -> sqlite3.Connection:
        if self._db is None:
            raise ValueError(f"the state store {self.path} is closed")
        return self._db

    def save(self, states: Mapping[str, bytes]) -> None:
        """Write these streams' states, all in one transaction.

        Streams not named keep what they had.  If anything goes wrong
        part-way (a value that is not bytes, an exception from ``states``
        itself, a full disk, the process killed), the file keeps the
        previous save's states, every one of them.

        Parameters
        ----------
        states : mapping of str to bytes
            Stream id to state.

        Raises
        ------
        ValueError
            For an id that is not a str or a state that is not bytes
            (nothing is written then).
        StateStoreError
            When the database refuses the write (nothing is written then).
        """
        saved = time.time()

        def rows() -> Iterator[Tuple[str, bytes, float]]:
            for stream_id, state in states.items():
                if type(stream_id) is not str or type(state) is not bytes:
                    raise ValueError(f"a state is saved as bytes under a str id, got "
                                     f"{type(state).__name__} under {type(stream_id).__name__} {stream_id!r}")
                yield stream_id, state, saved

        with self._lock:
            db = self._connection()
            try:
                with _Transaction(db):
                    # (not an upsert clause: the SQLite of older systems has none)
                    db.executemany("INSERT OR REPLACE INTO states (stream_id, state, saved) VALUES (?, ?, ?)",
                                   rows())
            except sqlite3.Error as exc:
                raise self._error(exc) from None

    def load(self, owns: Optional[Callable[[str], bool]] = None) -> Dict[str, bytes]:
        """Every stream's state as the last save left it.

        Parameters
        ----------
        owns : callable, optional
            Which streams to take (a worker's share of a file it shares):
            the others' states are passed over as they are read, so only
            the taken ones are ever held.  None: all.

        Returns
        -------
        dict of str to bytes
            Stream id to state, by id.

        Raises
        ------
        StateStoreError
            When the file cannot be read (damaged since it was opened).
        """
        with self._lock:
            db = self._connection()
            try:
                rows = db.execute("SELECT stream_id, state FROM states ORDER BY stream_id")
                return {stream_id: bytes(state) for stream_id, state in rows if owns is None or owns(stream_id)}
            except sqlite3.Error as exc:
                raise self._error(exc) from None

    def delete(self, stream_id: str) -> None:
        """Forget one stream's state (none kept is no error).

        Parameters
        ----------
        stream_id : str
            The stream.

        Raises
        ------
        StateStoreError
            When the database refuses the write.
        """
        with self._lock:
            db = self._connection()
            try:
                with _Transaction(db):
                    db.execute("DELETE FROM states WHERE stream_id = ?", (stream_id,))
            except sqlite3.Error as exc:
                raise self._error(exc) from None

    def close(self) -> None:
        """Close the file (again: nothing); the store takes no more calls."""
        with self._lock:
            db, self._db = self._db, None
            if db is not None:
                db.close()

    def __enter__(self) -> "StateStore":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


class _Transaction:
    """BEGIN IMMEDIATE ... COMMIT, or ROLLBACK if the block raised."""

    def __init__(self, db: sqlite3.Connection) -> None:
        self._db = db

    def __enter__(self) -> None:
        self._db.execute("BEGIN IMMEDIATE")

    def __exit__(self, kind: Optional[type], *rest: Any) -> None:
        try:
            if kind is None:
                self._db.execute("COMMIT")
        finally:
            # after the block raised, or a COMMIT that failed (a full disk):
            # nothing of it stays
            if self._db.in_transaction:
                self._db.execute("ROLLBACK")
