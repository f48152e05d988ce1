"""The browser dashboard of ``pulsaro serve``: its page, the page's assets and
a live feed of every stream's answers as server-sent events.

The page and its assets hold no data and are served to anyone who can reach
the server: a browser's navigation cannot carry a bearer header.  The page
reads the token from its address's fragment (``/#token=...``, which never
leaves the browser) or asks for it, and sends it as a bearer header on every
data request it makes: ``GET /v1/streams`` and ``GET /v1/streams/{id}`` for
the list and the five minutes of history, and ``GET /v1/events`` for the feed
(read with ``fetch``, since ``EventSource`` cannot set headers).  The feed is
guarded by the same check as the rest of the API.

Each answer the server publishes on ``app[EVENTS]`` (an
:class:`~pulsaro_tools.serve.events.EventHub`) reaches every open feed as
one event, ``data: {"id": <stream id>, "answer": {...}}``; a feed that fell
behind lost its oldest events, and its next event says how many, as
``"dropped": n``.  A feed whose browser went has its watcher closed within
:data:`CHECK` seconds, and one that stopped reading is ended after
:data:`WRITE_TIMEOUT` seconds; a comment line every :data:`HEARTBEAT`
seconds keeps idle connections open through proxies.
"""

import asyncio
import json
from pathlib import Path
from typing import Any, Dict, FrozenSet, Optional, Set

from aiohttp import web

from .events import Event, EventHub

EVENTS = web.AppKey("events", EventHub)     # the hub the service publishes its answers on

STATIC = Path(__file__).resolve().parent / "static"
HEARTBEAT = 15.0                        # seconds between keep-alive comments on an idle feed
WRITE_EVENTS = 256                      # events at most in one write to a feed
WRITE_TIMEOUT = 30.0                    # seconds a write may wait for a reader that stopped reading
CHECK = 1.0                             # seconds between looks at whether an idle feed's browser went
PUBLIC_PATHS: FrozenSet[str] = frozenset({"/", "/favicon.ico"})
PUBLIC_PREFIX = "/static/"              # the page and its assets need no token

# the page runs only its own script and talks only to this server
_PAGE_HEADERS = {
    "Content-Security-Policy": ("default-src 'none'; script-src 'self'; style-src 'self'; "
                                "connect-src 'self'; img-src 'self'; base-uri 'none'; "
                                "frame-ancestors 'none'; form-action 'none'"),
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-cache",
}
_FEEDS = web.AppKey("dashboard_feeds", Set["asyncio.Task[Any]"])


def is_public(path: str) -> bool:
    """Whether a request path is the dashboard's page or one of its assets,
    which the token check lets through.

    Parameters
    ----------
    path : str
        The request's path (``request.path``).

    Returns
    -------
    bool
        True for ``/``, ``/favicon.ico`` and anything under ``/static/``.

    Examples
    --------
    >>> is_public("/"), is_public("/static/dashboard.js"), is_public("/v1/events")
    (True, True, False)
    """
    return path in PUBLIC_PATHS or path.startswith(PUBLIC_PREFIX)


def add_dashboard(app: web.Application) -> None:
    """Register the dashboard's routes on the service's application.

    Parameters
    ----------
    app : aiohttp.web.Application
        The service's application, not yet started; ``app[EVENTS]`` must
        hold the :class:`~pulsaro_tools.serve.events.EventHub` its answers
        are published on by the time a feed opens.

    Examples
    --------
    >>> from aiohttp import web
    >>> app = web.Application()
    >>> add_dashboard(app)
    >>> sorted(r.resource.canonical for r in app.router.routes() if r.method == "GET")
    ['/', '/favicon.ico', '/static', '/v1/events']
    """
    app[_FEEDS] = set()
    app.router.add_get("/", _page)
    app.router.add_get("/favicon.ico", _no_icon)
    app.router.add_get("/v1/events", _events)
    app.router.add_static(PUBLIC_PREFIX, STATIC, append_version=False)
    app.on_shutdown.append(_end_feeds)


async def _page(request: web.Request) -> web.StreamResponse:
    return web.FileResponse(STATIC / "index.html", headers=_PAGE_HEADERS)


async def _no_icon(request: web.Request) -> web.StreamResponse:
    return web.Response(status=204)


def _frame(event: Event) -> bytes:
    """One server-sent event carrying one answer (and the drop count)."""
    body: Dict[str, Any] = {"id": event.stream_id, "answer": event.answer}
    if event.dropped:
        body["dropped"] = event.dropped
    return b"data: " + json.dumps(body, separators=(",", ":")).encode("utf-8") + b"\n\n"


async def _events(request: web.Request) -> web.StreamResponse:
    hub = request.app[EVENTS]
    response = web.StreamResponse(headers={
        "Content-Type": "text/event-stream; charset=utf-8",
        "Cache-Control": "no-store",
        "X-Accel-Buffering": "no",          # a proxy in front must not hold events back
    })
    feeds = request.app[_FEEDS]
    task = asyncio.current_task()
    assert task is not None
    watcher = hub.watch()                   # before the headers: no answer slips between
    feeds.add(task)
    pending: "Optional[asyncio.Future[Event]]" = None
    idle = 0.0
    try:
        await response.prepare(request)
        await response.write(b": feed open\n\n")
        while True:
            if pending is None:
                pending = asyncio.ensure_future(watcher.next())
            done, _ = await asyncio.wait({pending}, timeout=CHECK)
            if done:
                # what else is queued goes out in the same write
                events = [pending.result()] + watcher.ready(WRITE_EVENTS)
                pending, idle = None, 0.0
                await asyncio.wait_for(response.write(b"".join(map(_frame, events))), WRITE_TIMEOUT)
                continue
            transport = request.transport
            if transport is None or transport.is_closing():
                break                       # the browser went
            idle += CHECK
            if idle >= HEARTBEAT:
                await asyncio.wait_for(response.write(b": keep-alive\n\n"), WRITE_TIMEOUT)
                idle = 0.0
    except (ConnectionResetError, asyncio.TimeoutError, asyncio.CancelledError):
        # the browser went as an event was written, or stopped reading, or
        # the server is stopping: either way this feed is over
        pass
    finally:
        if pending is not None:
            pending.cancel()
        watcher.close()
        feeds.discard(task)
    return response


async def _end_feeds(app: web.Application) -> None:
    """End every open feed when the server stops, so shutdown does not wait
    for browsers to leave."""
    for task in list(app[_FEEDS]):
        task.cancel()
