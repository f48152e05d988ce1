"""The tracker cores' updates off the event loop: many streams' in one native call, on a thread of its own.

The event loop keeps everything that touches Python objects (the checks,
the analyzer, the answers); what is left of a usual batch is its tracker
core's update, native work that needs no interpreter lock.  The updates
handed in within one turn of the loop (a gateway message's, or those of
every WebSocket that had a batch ready) go as one set to
``update_many``, which releases the lock for the whole set, on one worker
thread: it holds the lock only to take a set and to hand its results
back, never once per stream, and the sets that queued while it ran go
together in its next call (each time it needs the lock back it may wait
the interpreter's switch interval, 5 ms, while the loop runs Python).  The
sets run in the order they were handed in, and each update's result is
handed to its ``finish`` in the loop, in order, as soon as its set is
done.  No web framework here.
"""

import asyncio
import queue
import threading
from typing import Any, Callable, List, Optional, Tuple

import numpy as np

from .._tracker_core import TrackerCore, update_many

Finish = Callable[..., Any]   # (its argument, if any, and) an update's result (None: out of memory) to its outcome
Outcomes = List[Any]   # per update of a set: what its finish returned, or the exception it raised


_NONE: Any = object()   # no argument for an update's finish


class TrackerWorker:
    """The thread that runs the tracker cores' updates, a set at a time.

    A core handed in must not be used by anyone else until its ``finish``
    has run (the core refuses it: RuntimeError).

    Examples
    --------
    >>> import asyncio
    >>> from pulsaro_tools._tracker_core import TrackerCore
    >>> async def main():
    ...     worker = TrackerWorker()
    ...     rest = np.tile([0.0, 0.0, 9.81], (50, 1))
    ...     done, k = worker.submit(TrackerCore(1), np.zeros((50, 1)), rest, lambda result: result)
    ...     outcomes = await done
    ...     worker.close()
    ...     return outcomes[k]
    >>> asyncio.run(main())
    (nan, 0.0)
    """

    def __init__(self) -> None:
        self._updates: List[Tuple[TrackerCore, np.ndarray, np.ndarray]] = []
        self._finishes: List[Tuple[Finish, Any]] = []
        self._done: Optional["asyncio.Future[Outcomes]"] = None
        self._queue: "queue.SimpleQueue[Optional[Tuple[Any, ...]]]" = queue.SimpleQueue()
        self._thread: Optional[threading.Thread] = None
        self._loop: Optional[asyncio.AbstractEventLoop] = None   # the loop of the set being made
        self.sets = 0      # sets run
        self.updates = 0   # updates run

    def submit(self, core: TrackerCore, ppg: np.ndarray, acc: np.ndarray, finish: Finish,
               argument: Any = _NONE) -> Tuple["asyncio.Future[Outcomes]", int]:
        """Hand in one core's update; the future of its set's outcomes, and its place among them.

        The set goes to the thread at the end of this turn of the loop, or
        at :meth:`flush`.  The future's result is the list of every
        update's outcome (what ``finish(result)``, or ``finish(argument,
        result)`` when an ``argument`` is given, returned, or the exception
        it raised), run in the loop as soon as the set is done; await it
        with :func:`asyncio.shield` (other callers wait on it too).
        """
        if self._done is None:   # the first of a set: once a set, not once an update
            self._loop = asyncio.get_running_loop()
            self._done = self._loop.create_future()
            self._loop.call_soon(self.flush)
        self._updates.append((core, ppg, acc))
        self._finishes.append((finish, argument))
        return self._done, len(self._updates) - 1

    def flush(self) -> None:
        """Send the updates handed in so far to the thread now (the loop's next turn would)."""
        if self._done is None:
            return
        if self._thread is None:
            self._thread = threading.Thread(target=self._run, name="pulsaro-tracker", daemon=True)
            self._thread.start()
        self._queue.put((self._updates, self._finishes, self._done, self._loop))
        self._updates, self._finishes, self._done = [], [], None

    def _run(self) -> None:   # the worker thread
        while True:
            taken = [self._queue.get()]
            while not self._queue.empty():   # the sets that queued meanwhile: one native call for all
                taken.append(self._queue.get())
            stop = None in taken
            jobs = [job for job in taken if job is not None]
            if jobs:
                updates = [update for job in jobs for update in job[0]]
                try:
                    results: Any = update_many(updates)
                except BaseException as exc:   # a bug: every update of these sets fails with it
                    results = exc
                try:
                    jobs[0][3].call_soon_threadsafe(self._settle, jobs, results)
                except RuntimeError:   # the loop is closed: nobody waits any more
                    pass
            if stop:
                return

    def _settle(self, jobs: List[Tuple[Any, ...]], results: Any) -> None:
        """In the loop: each update's finish, in order, then each set's future."""
        at = 0
        failed = isinstance(results, BaseException)
        for _updates, finishes, done, _loop in jobs:
            self.sets += 1
            self.updates += len(finishes)
            outcomes: Outcomes = []
            for finish, argument in finishes:
                try:
                    if failed:
                        raise results
                    outcomes.append(finish(results[at]) if argument is _NONE else finish(argument, results[at]))
                except Exception as exc:
                    outcomes.append(exc)
                at += 1
            if not done.done():
                done.set_result(outcomes)

    def close(self) -> None:
        """Stop the thread once the sets sent to it are done (their finishes then never run)."""
        if self._thread is not None:
            self._queue.put(None)
            self._thread.join()
            self._thread = None


async def outcome(done: "asyncio.Future[Outcomes]", index: int) -> Any:
    """What update ``index`` of the set came to (its finish's exception raised)."""
    result = (await asyncio.shield(done))[index]
    if isinstance(result, BaseException):
        raise result
    return result


__all__ = ["TrackerWorker", "outcome"]
