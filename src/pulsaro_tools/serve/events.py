"""Answers fanned out to live watchers (the dashboard's event feed).

The service publishes each answer once, as it is sent to the stream's
client; every watcher has a bounded queue of its own, so a slow or vanished
watcher loses its oldest events (and is told how many) instead of holding
up ingest or growing without bound.  Pure asyncio: no web framework here.
"""

import asyncio
from dataclasses import dataclass
from typing import Any, AsyncIterator, Dict, List, Mapping, Set

QUEUE_EVENTS = 1024                     # per watcher; past it the oldest go


@dataclass(frozen=True)
class Event:
    """One answer of one stream, or a note that events were dropped.

    Attributes
    ----------
    stream_id : str
        The stream the answer belongs to ("" for a drop note).
    answer : dict
        The answer as sent to the client (``seq``, ``time``, ``hr``, ...).
    dropped : int
        How many events this watcher lost since the one it read before
        (0 normally).
    """

    stream_id: str
    answer: Mapping[str, Any]
    dropped: int = 0


class Watcher:
    """One watcher's bounded queue; iterate it with ``async for``."""

    def __init__(self, hub: "EventHub", size: int) -> None:
        self._hub = hub
        self._queue: "asyncio.Queue[Event]" = asyncio.Queue(maxsize=size)
        self._dropped = 0

    def offer(self, event: Event) -> None:
        """Queue an event without waiting, dropping the oldest when full."""
        if self._queue.full():
            self._queue.get_nowait()
            self._dropped += 1
        self._queue.put_nowait(event)

    async def next(self) -> Event:
        """The next event, waiting for one."""
        event = await self._queue.get()
        if self._dropped:
            event = Event(event.stream_id, event.answer, self._dropped)
            self._dropped = 0
        return event

    def ready(self, limit: int) -> List[Event]:
        """Up to ``limit`` events queued now, without waiting (the first
        carrying the drop count, as from :meth:`next`)."""
        events: List[Event] = []
        while len(events) < limit and not self._queue.empty():
            event = self._queue.get_nowait()
            if self._dropped:
                event = Event(event.stream_id, event.answer, self._dropped)
                self._dropped = 0
            events.append(event)
        return events

    def __aiter__(self) -> AsyncIterator[Event]:
        return self._events()

    async def _events(self) -> AsyncIterator[Event]:
        while True:
            yield await self.next()

    def close(self) -> None:
        """Stop receiving events."""
        self._hub._watchers.discard(self)


class EventHub:
    """Fan-out of answers to any number of watchers.

    Examples
    --------
    >>> import asyncio
    >>> async def demo():
    ...     hub = EventHub(size=2)
    ...     watcher = hub.watch()
    ...     for seq in range(3):
    ...         hub.publish("wrist-1", {"seq": seq})
    ...     first, second = await watcher.next(), await watcher.next()
    ...     watcher.close()
    ...     return first.answer["seq"], first.dropped, second.answer["seq"], hub.watchers
    >>> asyncio.run(demo())
    (1, 1, 2, 0)
    """

    def __init__(self, size: int = QUEUE_EVENTS) -> None:
        self._size = size
        self._watchers: Set[Watcher] = set()

    def watch(self) -> Watcher:
        """A new watcher; call its ``close()`` when done."""
        watcher = Watcher(self, self._size)
        self._watchers.add(watcher)
        return watcher

    def publish(self, stream_id: str, answer: Dict[str, Any]) -> None:
        """Hand one answer to every watcher; never waits."""
        if not self._watchers:   # the usual case: no dashboard open
            return
        event = Event(stream_id, answer)
        for watcher in list(self._watchers):
            watcher.offer(event)

    @property
    def watchers(self) -> int:
        """How many watchers are open."""
        return len(self._watchers)
