"""All the service's streams: their sessions, the limit on their number, their saved state.

The sessions live in the event loop's thread, but for their tracker cores'
updates: :meth:`Registry.start` hands those to a worker thread
(:mod:`.offload`), which runs the updates of a turn of the loop together
without the interpreter lock; until a stream's is done, its next batch and
its save wait.  The state store (SQLite) is
used from one thread of its own, so a save holds up the answers little: the
changed sessions are pickled in the loop (a consistent picture of each,
between two of its batches), a few milliseconds' worth at a time with the connections
served in between, and written there, all in one transaction.  No web framework here.
"""

import asyncio
import logging
import time
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Set, Tuple, Union

from ..errors import RecordingError
from .protocol import Batch, StreamSettings
from .offload import Outcomes, TrackerWorker, outcome
from .session import Due, Session, restore, saved

MAX_STREAMS = 20_000
SAVE_SLICE = 0.004    # seconds of pickling at most between two looks at the connections
SAVE_PAUSE = 0.008    # seconds a periodic save then leaves the connections alone: at most a third of the loop
SAVE_PACED_FOR = 2.0  # seconds a save paces itself; past them (a loop used up) it goes on without pauses
log = logging.getLogger("pulsaro.serve")


class StreamsFull(Exception):
    """No room for another stream; ``retry_after`` seconds is the advice."""

    def __init__(self, limit: int, retry_after: int = 30) -> None:
        super().__init__(f"the server holds its limit of {limit} streams; try again later")
        self.retry_after = retry_after


class Pending(NamedTuple):
    """A batch whose tracker core is being updated: its set's future and its place in the set (:mod:`.offload`);
    its outcome is the answer, or None for a stream deleted meanwhile (the answer is dropped)."""

    done: "asyncio.Future[Outcomes]"
    place: int


class Registry:
    """The streams of one service.

    Parameters
    ----------
    method : str
        ``both``, ``exact`` or ``tracker``, for every new stream.
    max_streams : int
        Streams held at most; one more is refused (:class:`StreamsFull`).
    state : str, optional
        The SQLite file of the saved state; None: nothing is kept.
    owns : callable, optional
        Whether a stream id is this registry's (one worker of several
        sharing the file takes up only its own streams); None: all are.

    Examples
    --------
    >>> from pulsaro_tools.serve.protocol import parse_batch
    >>> registry = Registry("exact", max_streams=1)
    >>> session = registry.open("a", StreamSettings())
    >>> answer, fresh = registry.answer("a", parse_batch({"seq": 0, "ppg": [0.0] * 50, "acc": [[0, 0, 9.8]] * 50}))
    >>> answer["time"], fresh, registry.changed
    (1.0, True, 1)
    >>> registry.open("b", StreamSettings())
    Traceback (most recent call last):
        ...
    pulsaro_tools.serve.registry.StreamsFull: the server holds its limit of 1 streams; try again later
    """

    def __init__(self, method: str = "both", max_streams: int = MAX_STREAMS, state: Optional[str] = None,
                 owns: Optional[Callable[[str], bool]] = None) -> None:
        self.method = method
        self._owns = owns
        self.max_streams = max_streams
        self.sessions: Dict[str, Session] = {}
        self._changed: Set[str] = set()
        self._state = state
        self._store: Any = None
        self._io: Optional[ThreadPoolExecutor] = None
        self.restored = 0     # streams taken up from the state at start
        self.worker = TrackerWorker()
        self._busy: Dict[str, "asyncio.Future[Outcomes]"] = {}   # stream id: the set its batch in flight is in

    @property
    def changed(self) -> int:
        """Streams changed since the last save."""
        return len(self._changed)

    def room(self, stream_id: str) -> None:
        """Raise :class:`StreamsFull` unless ``stream_id`` is held or there is room for it."""
        if stream_id not in self.sessions and len(self.sessions) >= self.max_streams:
            raise StreamsFull(self.max_streams)

    def open(self, stream_id: str, settings: StreamSettings) -> Session:
        """The stream's session, made if new; its settings checked against the declared ones."""
        session = self.sessions.get(stream_id)
        if session is None:
            self.room(stream_id)
            session = self.sessions[stream_id] = Session(stream_id, settings, self.method)
            self._changed.add(stream_id)
        else:
            session.check_settings(settings)
        return session

    def answer(self, stream_id: str, batch: Batch) -> Tuple[Dict[str, Any], bool]:
        """A batch's answer, and whether it was analysed now (not a resend)."""
        session = self.sessions[stream_id]
        before = session.batches
        answer = session.answer(batch)
        fresh = session.batches != before
        if fresh:
            self._changed.add(stream_id)
        return answer, fresh

    # -- answers with the tracker's work on the worker thread -------------------

    def busy(self, stream_id: str) -> bool:
        """Whether a batch of the stream is in flight (its tracker core on the worker thread)."""
        return stream_id in self._busy

    async def idle(self, stream_id: str) -> None:
        """Wait until no batch of the stream is in flight (at once if none is)."""
        while stream_id in self._busy:
            await asyncio.shield(self._busy[stream_id])

    async def settle(self) -> None:
        """Wait until no batch of any stream is in flight."""
        while self._busy:
            await asyncio.shield(next(iter(self._busy.values())))

    def start(self, stream_id: str, batch: Batch) -> Union[Tuple[Dict[str, Any], bool], Pending]:
        """:meth:`answer` with the tracker core's update handed to the worker thread.

        The stream must be held and idle (:meth:`idle`).  Returns what
        :meth:`answer` does for a batch answered at once (a resend, one off
        the usual path), else the :class:`Pending` update (:func:`.offload.outcome`
        of it waits); :meth:`flush` sends it off before the turn ends.
        Raises as :meth:`answer` (the session as it was).
        """
        session = self.sessions[stream_id]
        assert stream_id not in self._busy, "a stream's batches are started one at a time"
        before = session.batches
        step = session.begin(batch)
        if not isinstance(step, Due):
            fresh = session.batches != before
            if fresh:
                self._changed.add(stream_id)
            return step, fresh
        done, place = self.worker.submit(step.core, step.ppg, step.acc, self._finish, step)
        self._busy[stream_id] = done
        return Pending(done, place)

    def flush(self) -> None:
        """Send the tracker updates started so far to the worker now."""
        self.worker.flush()

    def _finish(self, due: Due, result: Optional[Tuple[float, float]]) -> Optional[Dict[str, Any]]:
        """In the loop, the core updated: the batch's answer (None: its stream was deleted meanwhile)."""
        stream_id = due.session.stream_id
        try:
            answer = due.session.complete(due, result)
        finally:
            del self._busy[stream_id]   # its set's future is done once every finish of the set has run
        if self.sessions.get(stream_id) is not due.session:
            return None
        self._changed.add(stream_id)
        return answer

    async def answer_soon(self, stream_id: str, batch: Batch) -> Optional[Tuple[Dict[str, Any], bool]]:
        """:meth:`answer`, after the stream's batch in flight and with its tracker core updated on the worker
        thread; None for a stream deleted meanwhile.  Raises as :meth:`answer`."""
        await self.idle(stream_id)
        if stream_id not in self.sessions:
            return None
        step = self.start(stream_id, batch)
        if not isinstance(step, Pending):
            return step
        answer = await outcome(step.done, step.place)
        return None if answer is None else (answer, True)

    def listing(self) -> List[Dict[str, Any]]:
        """Every stream as ``GET /v1/streams`` lists it."""
        now = time.time()
        return [session.summary(now) for session in self.sessions.values()]

    # -- the saved state ---------------------------------------------------

    def _store_call(self, name: str, *args: Any) -> Any:
        if self._store is None:
            from .store import StateStore

            assert self._state is not None
            self._store = StateStore(self._state)
        return getattr(self._store, name)(*args)

    async def _in_store(self, name: str, *args: Any) -> Any:
        assert self._io is not None
        return await asyncio.get_running_loop().run_in_executor(self._io, self._store_call, name, *args)

    async def load(self) -> int:
        """Start the store and take up the streams it holds; how many.

        Raises
        ------
        RecordingError
            For a state file that cannot be used, or a stream's state in it
            that cannot be taken up, naming the file.
        """
        if self._state is None:
            return 0
        self._io = ThreadPoolExecutor(1, thread_name_prefix="pulsaro-state")
        blobs: Dict[str, bytes] = await self._in_store("load", self._owns)
        for stream_id, blob in blobs.items():
            try:
                self.sessions[stream_id] = restore(blob)
            except Exception as exc:   # unpickling may raise anything; the file is at fault
                raise RecordingError(self._state, f"stream {stream_id!r}: its saved state cannot be taken up: "
                                     f"{type(exc).__name__}: {exc}") from None
        self.restored = len(blobs)
        return self.restored

    async def save(self, paced: bool = False) -> Tuple[int, float]:
        """Write every changed stream, whole or not at all; (streams, seconds).

        ``paced``: the streams are pickled in slices of :data:`SAVE_SLICE`
        with pauses of :data:`SAVE_PAUSE` between them, so that a save
        never takes more than a third of the loop from the batches (it
        takes longer itself), for its first :data:`SAVE_PACED_FOR` seconds
        (a loop used up would stretch it without end); otherwise the
        pauses are only a look at the connections (the last save, at
        shutdown)."""
        if self._state is None or not self._changed:
            return 0, 0.0
        start = time.perf_counter()
        ids, self._changed = self._changed, set()
        blobs: Dict[str, bytes] = {}
        in_flight: List[str] = []
        slice_end = time.perf_counter() + SAVE_SLICE
        for stream_id in ids:
            session = self.sessions.get(stream_id)
            if stream_id in self._busy:   # its core is on the worker: taken once its batch is answered, below
                in_flight.append(stream_id)
            elif session is not None:
                blobs[stream_id] = saved(session)
            if time.perf_counter() > slice_end:   # let the answers through between slices
                await asyncio.sleep(SAVE_PAUSE if paced and time.perf_counter() - start < SAVE_PACED_FOR else 0)
                slice_end = time.perf_counter() + SAVE_SLICE
        for stream_id in in_flight:   # each between two of its batches
            await self.idle(stream_id)
            session = self.sessions.get(stream_id)
            if session is not None:
                blobs[stream_id] = saved(session)
        # a stream deleted meanwhile stays deleted (its delete is ahead in the store's queue)
        blobs = {stream_id: blob for stream_id, blob in blobs.items() if stream_id in self.sessions}
        try:
            await self._in_store("save", blobs)
        except BaseException:
            self._changed |= ids   # not written: next time again
            raise
        return len(blobs), time.perf_counter() - start

    async def delete(self, stream_id: str) -> bool:
        """Forget a stream, in memory and in the store; whether it was held."""
        session = self.sessions.pop(stream_id, None)
        self._changed.discard(stream_id)
        if session is not None and self._state is not None:
            await self._in_store("delete", stream_id)
        return session is not None

    async def close(self) -> None:
        """Stop the worker thread and close the store (after :meth:`settle` and a last :meth:`save`)."""
        self.worker.close()
        if self._io is None:
            return
        if self._store is not None:
            await self._in_store("close")
        self._io.shutdown(wait=True)
        self._io = None
