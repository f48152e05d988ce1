"""A small service for the dashboard's browser tests, run as a subprocess:
``python dashboard_server.py TOKEN``.  It has the service's read side (the
stream list, a stream's last answers, the bearer token on everything but the
dashboard's page) and takes ready-made answers at ``POST /answers/{id}``,
which it keeps and publishes as the service does each analysed batch's.
Prints ``port N`` once it listens on a free loopback port.
"""

import asyncio
import sys
import time
from typing import Any, Awaitable, Callable, Dict, List

from aiohttp import web

from pulsaro_tools.serve.dashboard import add_dashboard, is_public
from pulsaro_tools.serve.events import EventHub

KEPT = 300


def make_app(token: str) -> web.Application:
    @web.middleware
    async def bearer(request: web.Request,
                     handler: Callable[[web.Request], Awaitable[web.StreamResponse]]) -> web.StreamResponse:
        if not is_public(request.path) and request.headers.get("Authorization") != "Bearer " + token:
            raise web.HTTPUnauthorized(headers={"WWW-Authenticate": "Bearer"})
        return await handler(request)

    app = web.Application(middlewares=[bearer])
    app["events"] = hub = EventHub()
    answers: Dict[str, List[Dict[str, Any]]] = {}
    seen: Dict[str, float] = {}

    def item(stream_id: str) -> Dict[str, Any]:
        kept = answers[stream_id]
        return {"id": stream_id, "batches": len(kept), "age": time.monotonic() - seen[stream_id],
                "channels": 1, "last": kept[-1] if kept else None}

    async def post(request: web.Request) -> web.Response:
        stream_id = request.match_info["id"]
        body = await request.json()
        for answer in body if isinstance(body, list) else [body]:
            answers.setdefault(stream_id, []).append(answer)
            del answers[stream_id][:-KEPT]
            seen[stream_id] = time.monotonic()
            hub.publish(stream_id, answer)
        return web.json_response({"ok": True})

    async def streams(request: web.Request) -> web.Response:
        return web.json_response([item(i) for i in sorted(answers)])

    async def stream(request: web.Request) -> web.Response:
        stream_id = request.match_info["id"]
        if stream_id not in answers:
            raise web.HTTPNotFound()
        last = int(request.query.get("last", "1"))
        return web.json_response({**item(stream_id), "answers": answers[stream_id][-last:]})

    async def watchers(request: web.Request) -> web.Response:
        return web.json_response(hub.watchers)

    app.router.add_post("/answers/{id}", post)
    app.router.add_get("/v1/streams", streams)
    app.router.add_get("/v1/streams/{id}", stream)
    app.router.add_get("/watchers", watchers)
    add_dashboard(app)
    return app


async def main(token: str) -> None:
    runner = web.AppRunner(make_app(token))
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    port = runner.addresses[0][1]
    print("port", port, flush=True)
    try:
        await asyncio.Event().wait()
    finally:
        await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
