"""A small asyncio client of the service, for a device gateway: one stream per :class:`StreamClient`.

It numbers the batches, keeps the last ones sent, and when the connection
drops it connects again (backing off, with jitter, as the server's
``Retry-After`` says when it is full) and sends again, in order, every batch
from the one the server expects next: the unanswered ones, and those a
server that was killed lost since its last save.  The server answers a batch
it already analysed from its record, so a resend is never analysed twice.

Examples
--------
.. code-block:: python

    async with StreamClient("http://127.0.0.1:8750", "wrist-7", token=token, fs=64.0) as stream:
        answer = await stream.send(ppg_rows, acc_rows)     # waits for the answer
        pending = [await stream.submit(p, a) for p, a in batches]   # pipelined
        answers = [await future for future in pending]
"""

import asyncio
import json
import random
from collections import OrderedDict
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from .protocol import VERSION, encode_binary

Samples = Union[Sequence[Any], np.ndarray]
FATAL_CLOSE = {1007, 1008, 1009}     # the server refused what was sent: sending it again cannot help
FATAL_STATUS = {400, 401, 403, 404, 413, 422}


class StreamError(Exception):
    """The server refused the stream or a batch, or could not be reached in the attempts given.

    Attributes
    ----------
    kind : str
        The server's kind of fault (``seq``, ``invalid``, ...), ``http`` or ``unreachable``.
    """

    def __init__(self, kind: str, problem: str) -> None:
        super().__init__(problem)
        self.kind = kind


class StreamClient:
    """One stream's connection to the service, kept up across drops.

    Parameters
    ----------
    url : str
        The service, e.g. ``http://127.0.0.1:8750``.
    stream_id : str
        The stream's id.
    token : str, optional
        The bearer token.
    fs, acc_units, channels : optional
        The stream's declaration (rate in Hz, accelerometer units, PPG channels).
    binary : bool
        Send the binary frame (float64) instead of JSON.
    window : int
        Batches sent and not yet answered at most; :meth:`submit` waits past it.
    history : int
        Batches kept after their answer, to send again to a server that lost them.
    attempts : int
        Connection attempts in a row before giving up (:class:`StreamError`).
    backoff : (float, float)
        The first and the longest wait between attempts, in seconds.
    """

    def __init__(self, url: str, stream_id: str, *, token: Optional[str] = None, fs: Optional[float] = None,
                 acc_units: Optional[str] = None, channels: Optional[int] = None, binary: bool = False,
                 window: int = 32, history: int = 120, attempts: int = 10,
                 backoff: Tuple[float, float] = (0.1, 5.0)) -> None:
        self.url = url.rstrip("/") + f"/v1/streams/{stream_id}"
        self.stream_id = stream_id
        self._headers = {"Authorization": f"Bearer {token}"} if token else {}
        self._open: Dict[str, Any] = {"v": VERSION}
        for name, value in (("fs", fs), ("acc_units", acc_units), ("channels", channels)):
            if value is not None:
                self._open[name] = value
        self.binary = binary
        self.window = window
        self.history = history
        self.attempts = attempts
        self.backoff = backoff
        self.next_seq: Optional[int] = None      # the seq the next batch gets (from the server at first)
        self.reconnects = 0                      # connections made after the first
        self._first = 0                          # the first seq this client sent
        self._sent: "OrderedDict[int, Union[str, bytes]]" = OrderedDict()   # frames, oldest first
        self._waiting: "OrderedDict[int, asyncio.Future[Dict[str, Any]]]" = OrderedDict()
        self._session: Any = None
        self._ws: Any = None
        self._live = False                       # connected, and every kept frame it needs sent
        self._ready: Optional["asyncio.Future[None]"] = None
        self._room: Optional[asyncio.Condition] = None   # made in the loop (CPython 3.9 wants one running)
        self._task: Optional["asyncio.Task[None]"] = None
        self._failure: Optional[StreamError] = None

    async def __aenter__(self) -> "StreamClient":
        await self.connect()
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    async def connect(self) -> None:
        """Connect (with retries) and open the stream.

        Raises
        ------
        StreamError
            When the server refuses the stream or cannot be reached.
        """
        import aiohttp

        self._room = asyncio.Condition()
        self._session = aiohttp.ClientSession(headers=self._headers)
        self._ready = asyncio.get_running_loop().create_future()
        self._task = asyncio.ensure_future(self._run())
        try:
            await asyncio.shield(self._ready)
        except BaseException:
            await self.close()
            raise

    async def submit(self, ppg: Samples, acc: Samples) -> "asyncio.Future[Dict[str, Any]]":
        """Send the next batch; a future of its answer.

        Waits while :attr:`window` batches are unanswered.  The future's
        exception is :class:`StreamError` when the server refuses the batch.
        """
        self._check()
        if self._room is None:
            raise StreamError("closed", "the client is not connected: call connect() first")
        async with self._room:
            await self._room.wait_for(lambda: len(self._waiting) < self.window or self._failure is not None)
        self._check()
        assert self.next_seq is not None
        seq, self.next_seq = self.next_seq, self.next_seq + 1
        frame: Union[str, bytes]
        if self.binary:
            frame = encode_binary(seq, np.asarray(ppg, dtype=np.float64), np.asarray(acc, dtype=np.float64))
        else:
            frame = json.dumps({"seq": seq, "ppg": _plain(ppg), "acc": _plain(acc)})
        future: "asyncio.Future[Dict[str, Any]]" = asyncio.get_running_loop().create_future()
        self._sent[seq] = frame
        self._waiting[seq] = future
        self._trim()
        if self._live:
            await self._write(frame)
        return future

    async def send(self, ppg: Samples, acc: Samples) -> Dict[str, Any]:
        """Send the next batch and wait for its answer."""
        return await (await self.submit(ppg, acc))

    async def close(self) -> None:
        """Wait for no answer more; close the connection."""
        if self._task is not None:
            self._task.cancel()
            try:
                await self._task
            except (asyncio.CancelledError, StreamError):
                pass
        if self._ws is not None:
            await self._ws.close()
        if self._session is not None:
            await self._session.close()
        self._fail(StreamError("closed", "the client was closed"))

    # -- inside ------------------------------------------------------------

    def _check(self) -> None:
        if self._failure is not None:
            raise self._failure

    def _trim(self) -> None:
        while len(self._sent) > max(self.history, len(self._waiting)):
            oldest = next(iter(self._sent))
            if oldest in self._waiting:
                break
            del self._sent[oldest]

    async def _write(self, frame: Union[str, bytes]) -> None:
        try:
            if isinstance(frame, bytes):
                await self._ws.send_bytes(frame)
            else:
                await self._ws.send_str(frame)
        except (ConnectionError, RuntimeError):   # the reader sees the drop and reconnects
            self._live = False

    def _fail(self, error: StreamError) -> None:
        if self._failure is None:
            self._failure = error
        for future in self._waiting.values():
            if not future.done():
                future.set_exception(error)
                future.exception()   # retrieved here: an answer nobody waits for is no error to log
        self._waiting.clear()
        if self._ready is not None and not self._ready.done():
            self._ready.set_exception(error)
            self._ready.exception()
        asyncio.ensure_future(self._wake())

    async def _wake(self) -> None:
        if self._room is not None:
            async with self._room:
                self._room.notify_all()

    async def _run(self) -> None:
        try:
            failures = 0
            while True:
                delay = await self._connection()
                if delay is None:   # it was up for a while: start backing off afresh
                    failures = 0
                    continue
                failures += 1
                if failures >= self.attempts:
                    raise StreamError("unreachable", f"{self.url}: no connection after {failures} attempts")
                low, high = self.backoff
                wait = max(delay, min(high, low * 2 ** (failures - 1)) * random.uniform(0.5, 1.0))
                await asyncio.sleep(wait)
        except StreamError as exc:
            self._fail(exc)

    async def _connection(self) -> Optional[float]:
        """One connection, until it drops: None after one that opened, else how long to wait."""
        import aiohttp

        self._live = False
        try:
            self._ws = await self._session.ws_connect(self.url, heartbeat=30.0)
        except aiohttp.WSServerHandshakeError as exc:
            if exc.status in FATAL_STATUS:
                raise StreamError("http", f"{self.url}: HTTP {exc.status} {exc.message}") from None
            retry = exc.headers.get("Retry-After", "") if exc.headers else ""
            return float(retry) if retry.isdigit() else 0.0
        except (aiohttp.ClientError, OSError, asyncio.TimeoutError):
            return 0.0
        try:
            await self._ws.send_str(json.dumps(self._open))
            ready = await self._ws.receive()
            if ready.type != aiohttp.WSMsgType.TEXT:
                return self._closed()
            await self._opened(json.loads(ready.data))
            async for message in self._ws:
                if message.type == aiohttp.WSMsgType.TEXT:
                    self._answered(json.loads(message.data))
            return self._closed()
        except (aiohttp.ClientError, ConnectionError, asyncio.TimeoutError):
            return 0.0
        finally:
            self._live = False

    def _closed(self) -> Optional[float]:
        code = self._ws.close_code if self._ws is not None else None
        if code in FATAL_CLOSE:
            raise StreamError("closed", f"the server closed the stream ({code})")
        return None if self._ready is not None and self._ready.done() else 0.0

    async def _opened(self, ready: Dict[str, Any]) -> None:
        if "error" in ready:
            raise StreamError(ready["error"], ready.get("problem", ""))
        expected = ready.get("next_seq")
        if self.next_seq is None:   # the first connection: go on where the stream is
            self.next_seq = self._first = expected if expected is not None else 0
        else:
            self.reconnects += 1
        # a server that lost the stream altogether hears it again from its first batch
        start = expected if expected is not None else self._first
        if self._first < self.next_seq and start < next(iter(self._sent), self.next_seq):
            raise StreamError("seq", f"the server expects seq {start}, older than any batch kept "
                              f"(from {next(iter(self._sent), self.next_seq)}); the stream cannot go on")
        cursor = start
        while cursor < self.next_seq:   # what the server lost or never answered, in order
            frame = self._sent.get(cursor)
            if frame is not None:
                await self._write(frame)
            cursor += 1
        self._live = True
        if self._ready is not None and not self._ready.done():
            self._ready.set_result(None)

    def _answered(self, answer: Dict[str, Any]) -> None:
        if "error" in answer:
            self._fail(StreamError(str(answer["error"]), str(answer.get("problem", ""))))
            return
        future = self._waiting.pop(answer["seq"], None)
        if future is not None and not future.done():
            future.set_result(answer)
            asyncio.ensure_future(self._wake())


def _plain(values: Samples) -> List[Any]:
    return values.tolist() if isinstance(values, np.ndarray) else list(values)
