"""The service's routes on aiohttp: the streams' WebSocket and HTTP API, the token, the metrics.

=============================  ==============================================
``GET /healthz``               ``ok`` (no token needed)
``GET /metrics``               the Prometheus text
``GET /v1/streams``            every stream: id, batches, age, channels, last answer
``GET /v1/streams/{id}``       one stream and its last ``?last=N`` answers;
                               as a WebSocket: the stream's live connection
``POST /v1/streams/{id}/batches``  one batch (JSON, or the binary frame as
                               ``application/octet-stream``); its answer
``DELETE /v1/streams/{id}``    forget the stream and its saved state
``GET /``, ``GET /static/...``  the dashboard's page and assets (no token
                               needed: no data in them)
``GET /v1/events``             every answer as it is sent, as server-sent
                               events (the dashboard's feed)
``GET /v1/gateway?shard=K``    as a WebSocket: many streams' batches in each
                               message (a device gateway's connection)
``GET /v1/routing``            the shard count and the rule that maps a
                               stream id to its shard
=============================  ==============================================

A stream is fed either on its own WebSocket or through gateways, not both
at once: while it has a WebSocket of its own, a gateway's batch for it is
an error entry (``busy``), and while a gateway connection has fed it, its
own WebSocket is refused (409).  Several gateway connections may feed the
same stream (a gateway that reconnects before the server saw its old
connection go): ``seq`` keeps their batches in order.

Every route but ``/healthz`` and the dashboard's page and assets needs
``Authorization: Bearer <token>`` when the service has a token.  A token in
the address (``?token=``) is not taken: addresses end up in logs.
"""

import asyncio
import hmac
import logging
import time
from typing import Any, AsyncIterator, Awaitable, Callable, Dict, List, Optional, Set, Tuple, Union

from aiohttp import WSCloseCode, WSMessage, WSMsgType, web

from .dashboard import EVENTS, add_dashboard, is_public
from .events import EventHub
from .metrics import Metrics
from .protocol import (BUSY, INVALID, MAX_FRAME, MAX_GATEWAY_FRAME, MISROUTED, TOO_LARGE, VERSION, Batch, Entry,
                       ProtocolError, StreamSettings, answer_json, check_stream_id, is_open, load_json, parse_batch,
                       parse_binary, parse_gateway, parse_open, settings)
from .registry import Pending, Registry, StreamsFull
from .session import KEEP
from .workers import owner, routing_rule

SAVE_EVERY = 5.0         # seconds between saves of the changed streams
IDLE_TIMEOUT = 300.0     # seconds a WebSocket may stay silent before it is closed
SEND_TIMEOUT = 10.0      # seconds an answer may take to go out before the client counts as gone
log = logging.getLogger("pulsaro.serve")

REGISTRY = web.AppKey("registry", Registry)
METRICS = web.AppKey("metrics", Metrics)
TOKEN = web.AppKey("token", str)
SHARD: "web.AppKey[Tuple[int, int]]" = web.AppKey("shard")   # this server's shard and the shard count
ALONE = web.AppKey("alone", Dict[str, int])     # stream id: its open WebSockets of its own
VIA_GATEWAY = web.AppKey("via_gateway", Dict[str, int])   # stream id: the gateway connections that fed it
SAVE_PERIOD = web.AppKey("save_every", float)
UNDECLARED = StreamSettings()   # what a batch without an open message declares: nothing
Handler = Callable[[web.Request], Awaitable[web.StreamResponse]]


def _error(status: int, kind: str, problem: str, headers: Optional[Dict[str, str]] = None) -> web.Response:
    return web.json_response({"error": kind, "problem": problem}, status=status, headers=headers)


def token_refusal(request: web.Request, token: str) -> Optional[web.Response]:
    """The 401 answer to a request without the bearer ``token`` (None: it may pass, or none is needed)."""
    if not token or request.path == "/healthz" or is_public(request.path):
        return None
    given = request.headers.get("Authorization", "")
    given = given[7:] if given.startswith("Bearer ") else ""
    if hmac.compare_digest(given.encode(), token.encode()):
        return None
    return _error(401, "auth", "a bearer token is needed (Authorization: Bearer <token>)",
                  {"WWW-Authenticate": 'Bearer realm="pulsaro"'})


@web.middleware
async def _guard(request: web.Request, handler: Handler) -> web.StreamResponse:
    """The token, and faults as JSON answers counted by kind."""
    metrics = request.app[METRICS]
    refusal = token_refusal(request, request.app[TOKEN])
    if refusal is not None:
        metrics.error("auth")
        return refusal
    try:
        return await handler(request)
    except ProtocolError as exc:
        metrics.error(exc.kind)
        return _error(exc.status, exc.kind, str(exc))
    except StreamsFull as exc:
        metrics.error("full")
        return _error(503, "full", str(exc), {"Retry-After": str(exc.retry_after)})
    except web.HTTPRequestEntityTooLarge:
        metrics.error(TOO_LARGE)
        return _error(413, TOO_LARGE, f"a body over the cap of {MAX_FRAME} bytes")


async def healthz(request: web.Request) -> web.Response:
    return web.Response(text="ok\n")


async def metrics_text(request: web.Request) -> web.Response:
    text = request.app[METRICS].render(len(request.app[REGISTRY].sessions))
    return web.Response(text=text, content_type="text/plain", charset="utf-8",
                        headers={"X-Content-Type-Options": "nosniff"})


async def list_streams(request: web.Request) -> web.Response:
    return web.json_response(request.app[REGISTRY].listing())


def _stream_id(request: web.Request) -> str:
    return check_stream_id(request.match_info["stream_id"])


def _last(request: web.Request) -> int:
    text = request.query.get("last", "1")
    if not text.isdigit() or int(text) > KEEP:
        raise ProtocolError(INVALID, f"last={text[:20]!r} is not a count from 0 to {KEEP}")
    return int(text)


async def stream(request: web.Request) -> web.StreamResponse:
    stream_id = _stream_id(request)
    if request.headers.get("Upgrade", "").lower() == "websocket":
        return await _websocket(request, stream_id)
    session = request.app[REGISTRY].sessions.get(stream_id)
    if session is None:
        return _error(404, "unknown", f"no stream {stream_id!r}")
    body = session.summary()
    body["answers"] = session.last(_last(request))
    body["next_seq"] = session.next_seq
    return web.json_response(body)


async def delete_stream(request: web.Request) -> web.Response:
    stream_id = _stream_id(request)
    if not await request.app[REGISTRY].delete(stream_id):
        return _error(404, "unknown", f"no stream {stream_id!r}")
    for socket in [s for s in request.app[SOCKETS] if s.stream_id == stream_id]:
        await socket.close(WSCloseCode.POLICY_VIOLATION, b"the stream was deleted")
    return web.json_response({"id": stream_id, "deleted": True})


def _batch(data: Any) -> Batch:
    if isinstance(data, (bytes, bytearray)):
        return parse_binary(bytes(data))
    return parse_batch(load_json(data))


async def _answered(app: web.Application, stream_id: str, batch: Batch, arrived: float) -> Optional[Dict[str, Any]]:
    """A batch's answer (None: its stream was deleted while it was analysed, and the answer is dropped)."""
    answered = await app[REGISTRY].answer_soon(stream_id, batch)
    if answered is None:
        return None
    answer, fresh = answered
    app[METRICS].answered(time.perf_counter() - arrived)
    if fresh:
        app[EVENTS].publish(stream_id, answer)
    return answer


def _deleted(stream_id: str) -> str:
    return f"stream {stream_id!r} was deleted while its batch was analysed"


async def post_batch(request: web.Request) -> web.Response:
    arrived = time.perf_counter()
    stream_id = _stream_id(request)
    declared = settings(request.query.get("fs"), request.query.get("acc_units"), request.query.get("channels"))
    unknown = sorted(set(request.query) - {"fs", "acc_units", "channels"})
    if unknown:
        raise ProtocolError(INVALID, "unknown query parameters: " + ", ".join(repr(k)[:40] for k in unknown))
    request.app[REGISTRY].room(stream_id)
    body = await request.read()
    binary = request.content_type == "application/octet-stream"
    if not binary:
        try:
            text = body.decode("utf-8")
        except UnicodeDecodeError:
            raise ProtocolError("malformed", "the body is not UTF-8 JSON") from None
    batch = _batch(body if binary else text)   # checked whole before the stream is touched
    request.app[REGISTRY].open(stream_id, declared)
    answer = await _answered(request.app, stream_id, batch, arrived)
    if answer is None:
        return _error(404, "unknown", _deleted(stream_id))
    return web.json_response(answer)


class _Socket:
    """One open WebSocket, and since when its answer has been waiting to go out (0: none waits)."""

    __slots__ = ("stream_id", "ws", "transport", "since", "heard", "closing")

    def __init__(self, stream_id: str, ws: web.WebSocketResponse, transport: Optional[asyncio.Transport]) -> None:
        self.stream_id = stream_id
        self.ws = ws
        self.transport = transport
        self.since = 0.0
        self.heard = time.monotonic()   # when its last message came (the watchdog closes the idle)
        self.closing: Optional[Tuple[int, bytes]] = None   # the close asked for from outside its handler

    async def close(self, code: int, reason: bytes) -> None:
        """Close it from another task (a delete, the shutdown) with this code and reason."""
        self.closing = (code, reason)
        await self.ws.close(code=code, message=reason)

    async def send(self, answer: Dict[str, Any]) -> None:
        """One answer out; the watchdog cuts a connection whose client does not take it."""
        self.since = time.monotonic()
        await self.ws.send_str(answer_json(answer))
        self.since = 0.0


SOCKETS = web.AppKey("sockets", Set[_Socket])


async def _websocket(request: web.Request, stream_id: str) -> web.StreamResponse:
    registry, metrics = request.app[REGISTRY], request.app[METRICS]
    registry.room(stream_id)   # a 503 before the upgrade, with Retry-After
    if request.app[VIA_GATEWAY].get(stream_id):
        metrics.error(BUSY)
        return _error(409, BUSY, f"stream {stream_id!r} is fed through a gateway connection; "
                      "send it there, or close that connection first")
    # no receive_timeout and no heartbeat: a timer or a callback per message; the watchdog closes the
    # idle ones instead (a device sends every second; the client pings on its own)
    ws = web.WebSocketResponse(max_msg_size=MAX_FRAME)
    await ws.prepare(request)
    socket = _Socket(stream_id, ws, request.transport)
    request.app[SOCKETS].add(socket)
    alone = request.app[ALONE]
    alone[stream_id] = alone.get(stream_id, 0) + 1
    try:
        await _serve_stream(request, stream_id, socket)
    except (ConnectionResetError, asyncio.TimeoutError):
        metrics.error("transport")
    finally:
        request.app[SOCKETS].discard(socket)
        _release(alone, [stream_id])
    return ws


def _release(held: Dict[str, int], stream_ids: Any) -> None:
    for stream_id in stream_ids:
        count = held.get(stream_id, 0) - 1
        if count > 0:
            held[stream_id] = count
        else:
            held.pop(stream_id, None)


# -- the gateway: many streams on one WebSocket --------------------------------


async def routing(request: web.Request) -> web.Response:
    """How a gateway finds a stream's shard: ``crc32`` of its UTF-8 id, modulo the shard count."""
    return web.json_response(routing_rule(request.app[SHARD][1]))


def _shard_of(request: web.Request) -> None:
    """Refuse (before the upgrade) a gateway connection meant for another shard, or with unknown query fields."""
    index, count = request.app[SHARD]
    unknown = sorted(set(request.query) - {"shard"})
    if unknown:
        raise ProtocolError(INVALID, "unknown query parameters: " + ", ".join(repr(k)[:40] for k in unknown))
    text = request.query.get("shard", str(index))
    if not text.isdigit() or int(text) >= count:
        raise ProtocolError(INVALID, f"shard={text[:20]!r} is not one of 0 to {count - 1}")
    if int(text) != index:
        raise ProtocolError(MISROUTED, f"this is shard {index} of {count}, not {text}; connect again")


async def gateway(request: web.Request) -> web.StreamResponse:
    if request.headers.get("Upgrade", "").lower() != "websocket":
        return _error(400, INVALID, "/v1/gateway is a WebSocket")
    _shard_of(request)
    ws = web.WebSocketResponse(max_msg_size=MAX_GATEWAY_FRAME)
    await ws.prepare(request)
    socket = _Socket("", ws, request.transport)   # no one stream's: a delete does not close it
    request.app[SOCKETS].add(socket)
    answering = _Gateway(request.app)
    try:
        await _serve_gateway(request, socket, answering)
    except (ConnectionResetError, asyncio.TimeoutError):
        request.app[METRICS].error("transport")
    finally:
        request.app[SOCKETS].discard(socket)
        _release(answering.held, answering.fed)
    return ws


class _Gateway:
    """What a gateway connection answers its entries with: the app's parts looked up once, the streams it fed."""

    def __init__(self, app: web.Application) -> None:
        self.registry, self.metrics, self.events = app[REGISTRY], app[METRICS], app[EVENTS]
        self.alone, self.held = app[ALONE], app[VIA_GATEWAY]
        self.index, self.shards = app[SHARD]
        self.fed: Set[str] = set()

    async def answers(self, entries: List[Entry]) -> Tuple[List[Dict[str, Any]], int]:
        """A message's answers, in the order of its entries, and how many are batches'.

        The tracker cores of its batches go to the worker as one set; an
        entry whose stream has a batch in flight (earlier in this message,
        or from another connection) waits for it, the set so far sent first.
        """
        answers: List[Dict[str, Any]] = []
        pending: List[Tuple[int, Entry, Pending]] = []
        batches = 0
        for entry in entries:
            if entry.stream is not None and self.registry.busy(entry.stream):
                batches += await self._complete(pending, answers)
                await self.registry.idle(entry.stream)
            step = self.begin(entry)
            if isinstance(step, Pending):
                pending.append((len(answers), entry, step))
                answers.append({})   # its place, filled in when its set is done
            else:
                answers.append(step[0])
                batches += step[1]
        batches += await self._complete(pending, answers)
        return answers, batches

    async def _complete(self, pending: List[Tuple[int, Entry, Pending]], answers: List[Dict[str, Any]]) -> int:
        """The answers of the batches in flight, into their places; how many."""
        if not pending:
            return 0
        self.registry.flush()
        for at, entry, step in pending:
            stream_id = entry.stream
            assert stream_id is not None
            if not step.done.done():   # the first of its set: wait for the set (once, not once a batch)
                await asyncio.shield(step.done)
            answer = step.done.result()[step.place]
            if isinstance(answer, BaseException):
                raise answer
            if answer is None:
                answers[at] = {"stream": stream_id, "seq": entry.seq, "error": "unknown",
                               "problem": _deleted(stream_id)}
                continue
            self.events.publish(stream_id, answer)
            answers[at] = {"stream": stream_id, **answer}
        count = len(pending)
        pending.clear()
        return count

    def begin(self, entry: Entry) -> Union[Tuple[Dict[str, Any], bool], Pending]:
        """One entry's answer, and whether it is a batch's: its batch's (or, in an open message, its
        stream's ``next_seq`` and channels), or its error; a refused entry leaves its stream as it was.
        Or, for a batch whose tracker core goes to the worker, its :class:`~.registry.Pending` update."""
        if entry.error is not None:
            self.metrics.error(entry.error.kind)
            return entry.fault(), False
        stream_id = entry.stream
        assert stream_id is not None
        try:
            shard = owner(stream_id, self.shards) if self.shards > 1 else self.index
            if shard != self.index:
                self.metrics.error(MISROUTED)
                return {"stream": stream_id, "seq": entry.seq, "error": MISROUTED, "shard": shard,
                        "problem": f"stream {stream_id!r} belongs to shard {shard} of {self.shards}; "
                                   f"send it to /v1/gateway?shard={shard}"}, False
            if stream_id in self.alone:
                raise ProtocolError(BUSY, f"stream {stream_id!r} is open on its own WebSocket; "
                                    "it cannot be fed through a gateway meanwhile")
            session = self.registry.open(stream_id, entry.declared or UNDECLARED)
            if stream_id not in self.fed:
                self.fed.add(stream_id)
                self.held[stream_id] = self.held.get(stream_id, 0) + 1
            if entry.batch is None:
                return {"stream": stream_id, "next_seq": session.next_seq, "channels": session.channels}, False
            step = self.registry.start(stream_id, entry.batch)
            if isinstance(step, Pending):
                return step
            answer, fresh = step
            if fresh:
                self.events.publish(stream_id, answer)
            return {"stream": stream_id, **answer}, True
        except ProtocolError as exc:
            self.metrics.error(exc.kind)
            return {"stream": stream_id, **exc.answer(entry.seq)}, False
        except StreamsFull as exc:
            self.metrics.error("full")
            return {"stream": stream_id, "seq": entry.seq, "error": "full", "problem": str(exc),
                    "retry_after": exc.retry_after}, False


async def _serve_gateway(request: web.Request, socket: _Socket, gateway: _Gateway) -> None:
    metrics, ws = gateway.metrics, socket.ws
    async for message, arrived in _messages(socket, metrics):
        if message.type not in (WSMsgType.TEXT, WSMsgType.BINARY):
            continue
        try:
            what, entries = parse_gateway(message.data)
        except ProtocolError as exc:   # the message as a whole: closed, as the stream's own WebSocket is
            metrics.error(exc.kind)
            log.info("gateway: %s", exc)
            await socket.send(exc.answer(None))
            await ws.close(code=exc.close_code, message=str(exc)[:120].encode())
            return
        metrics.gateway_message()
        answers, batches = await gateway.answers(entries)
        if batches:   # every batch of the message waited for the last: one latency for them all
            metrics.answered(time.perf_counter() - arrived, batches)
        await socket.send({"v": VERSION, "open": answers} if what == "open" else {"answers": answers})


async def _messages(socket: _Socket, metrics: Metrics) -> AsyncIterator[Tuple[WSMessage, float]]:
    """A WebSocket's messages and when each arrived (``time.perf_counter``), until the connection is over
    (closed, or an error such as a message over the cap, which aiohttp closes with 1009)."""
    ws = socket.ws
    while True:
        message = await ws.receive()
        arrived = time.perf_counter()
        socket.heard = time.monotonic()
        if message.type in (WSMsgType.CLOSE, WSMsgType.CLOSING, WSMsgType.CLOSED):
            if socket.closing is not None:   # closed from outside: make sure it goes with that code
                await ws.close(code=socket.closing[0], message=socket.closing[1])
            return
        if message.type == WSMsgType.ERROR:
            metrics.error(TOO_LARGE if ws.close_code == WSCloseCode.MESSAGE_TOO_BIG else "transport")
            return
        yield message, arrived


async def _serve_stream(request: web.Request, stream_id: str, socket: _Socket) -> None:
    app = request.app
    registry, metrics, ws = app[REGISTRY], app[METRICS], socket.ws
    sessions = registry.sessions
    opened = False
    async for message, arrived in _messages(socket, metrics):
        kind = message.type
        seq: Optional[int] = None
        try:
            if kind == WSMsgType.BINARY:
                batch = parse_binary(message.data)
            elif kind == WSMsgType.TEXT:
                parsed = load_json(message.data)
                if is_open(parsed):
                    if opened:
                        raise ProtocolError(INVALID, "the stream is already open on this connection")
                    session = registry.open(stream_id, parse_open(parsed))
                    opened = True
                    await socket.send({"v": VERSION, "stream": stream_id, "next_seq": session.next_seq,
                                       "channels": session.channels})
                    continue
                if isinstance(parsed, dict) and isinstance(parsed.get("seq"), int):
                    seq = parsed["seq"]
                batch = parse_batch(parsed)
            else:
                continue
            seq = batch.seq
            if not opened:
                registry.open(stream_id, UNDECLARED)
                opened = True
            elif stream_id not in sessions:   # deleted while its socket closes
                return
            answer = await _answered(app, stream_id, batch, arrived)
            if answer is None:   # deleted meanwhile: its socket is being closed
                return
            await socket.send(answer)
        except ProtocolError as exc:
            metrics.error(exc.kind)
            log.info("stream %s: %s", stream_id, exc)
            await socket.send(exc.answer(seq))
            await ws.close(code=exc.close_code, message=str(exc)[:120].encode())
            return
        except StreamsFull as exc:
            metrics.error("full")
            await ws.close(code=WSCloseCode.TRY_AGAIN_LATER, message=str(exc)[:120].encode())
            return


async def _watchdog(app: web.Application) -> Any:
    """Once a second: cut the connections whose answers have waited past SEND_TIMEOUT, close those silent
    past IDLE_TIMEOUT."""
    async def watch() -> None:
        while True:
            await asyncio.sleep(1.0)
            now = time.monotonic()
            for socket in list(app[SOCKETS]):
                if socket.since and now - socket.since > SEND_TIMEOUT and socket.transport is not None:
                    app[METRICS].error("slow_client")
                    socket.transport.abort()   # the waiting send fails, and its handler ends
                elif now - socket.heard > IDLE_TIMEOUT and socket.closing is None:
                    socket.heard = now
                    asyncio.ensure_future(socket.close(WSCloseCode.GOING_AWAY, b"idle"))

    task = asyncio.ensure_future(watch())
    yield
    task.cancel()


async def _saving(app: web.Application) -> Any:
    """Load the state at start, save it every few seconds, and once more at the end."""
    registry, metrics = app[REGISTRY], app[METRICS]
    await registry.load()

    async def save(paced: bool) -> None:
        try:
            count, seconds = await registry.save(paced)
        except Exception as exc:   # a failed save is retried the next time
            metrics.error("state")
            log.error("error: state not saved: %s", exc)
            return
        if count:
            metrics.saved(seconds)

    async def every() -> None:
        while True:
            await asyncio.sleep(app[SAVE_PERIOD])
            await save(True)

    task = asyncio.ensure_future(every())
    yield
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass
    await registry.settle()   # the batches in flight answered, so that the last save holds them
    await save(False)
    await registry.close()


async def _close_sockets(app: web.Application) -> None:
    for socket in list(app[SOCKETS]):
        await socket.close(WSCloseCode.GOING_AWAY, b"server stopping")


def make_app(registry: Registry, token: str = "", save_every: float = SAVE_EVERY,
             shard: Tuple[int, int] = (0, 1)) -> web.Application:
    """The service's application.

    Parameters
    ----------
    registry : Registry
        Its streams (and where their state is kept).
    token : str
        The bearer token every route but ``/healthz`` needs; empty: none.
    save_every : float
        Seconds between saves of the changed streams.
    shard : (int, int)
        This server's shard and the shard count (a worker of ``--workers
        N``: its index and N); a gateway's batch for a stream of another
        shard is refused, naming its owner.

    Returns
    -------
    aiohttp.web.Application
        With ``app[EVENTS]``, the :class:`~.events.EventHub` of the answers,
        and the dashboard's routes.

    Examples
    --------
    >>> app = make_app(Registry("exact"))
    >>> sorted(r.resource.canonical for r in app.router.routes() if r.method == "GET")
    ['/', '/favicon.ico', '/healthz', '/metrics', '/static', '/v1/events', '/v1/gateway', '/v1/routing', '/v1/streams', '/v1/streams/{stream_id}']
    """
    app = web.Application(middlewares=[_guard], client_max_size=MAX_FRAME)
    app[REGISTRY] = registry
    app[METRICS] = Metrics()
    app[TOKEN] = token
    app[EVENTS] = EventHub()
    app[SOCKETS] = set()
    app[SAVE_PERIOD] = save_every
    app[SHARD] = shard
    app[ALONE] = {}
    app[VIA_GATEWAY] = {}
    app.router.add_get("/healthz", healthz)
    app.router.add_get("/metrics", metrics_text)
    app.router.add_get("/v1/streams", list_streams)
    app.router.add_get("/v1/streams/{stream_id}", stream)
    app.router.add_delete("/v1/streams/{stream_id}", delete_stream)
    app.router.add_post("/v1/streams/{stream_id}/batches", post_batch)
    app.router.add_get("/v1/gateway", gateway)
    app.router.add_get("/v1/routing", routing)
    app.cleanup_ctx.append(_saving)
    app.cleanup_ctx.append(_watchdog)
    app.on_shutdown.append(_close_sockets)
    add_dashboard(app)
    return app
