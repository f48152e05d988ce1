"""The dashboard under load: one page watching streams that answer once a second each.

    python benchmarks/dashboard_feed.py [--streams 1000] [--seconds 20]

Runs the service's application in a thread on a free loopback port and
publishes on its hub, once a second for every stream (open, but fed no
batches), an answer like the ones an analysed batch gives (nothing is
analysed: the service's own cost is ``serve_load.py``'s business), while the dashboard is open in
headless Chromium (the system's, through Playwright).  Bounded in time; it
stops by itself and asserts nothing.

Printed: how long the page took to list every stream, how many row
elements it holds, the events the feed delivered and dropped, the page's
script, layout and total task time per second of wall time (Chromium's own
counters), its JavaScript heap, and the CPU the feed cost this process per
event.
"""

import argparse
import asyncio
import math
import shutil
import sys
import threading
import time
from typing import Any, Dict, List

from aiohttp import web
from playwright.sync_api import sync_playwright

from pulsaro_tools.serve.app import make_app
from pulsaro_tools.serve.protocol import StreamSettings
from pulsaro_tools.serve.registry import Registry

TOKEN = "benchmark"


def stream_name(stream: int) -> str:
    return f"wrist-{stream:05d}"


def answer(stream: int, seq: int) -> Dict[str, Any]:
    hr = 70.0 + 15.0 * math.sin(seq / 40.0 + stream)
    return {"seq": seq, "time": seq + 1.0, "hr": hr, "hr_raw": hr, "worn": True, "moving": stream % 7 == 0,
            "noise": 0.1, "tracker_hr": hr + 1.0, "tracker_confidence": 0.8}


class Service(threading.Thread):
    """The application on its own event loop, publishing a second's answers
    of every stream each second once started."""

    def __init__(self, streams: int) -> None:
        super().__init__(daemon=True)
        self.streams = streams
        self.ready = threading.Event()
        self.publishing = threading.Event()
        self.stopping = threading.Event()
        self.published = 0
        self.cpu = 0.0
        self.alone = 0.0     # CPU per event with no feed open (the publishing itself)

    def run(self) -> None:
        asyncio.run(self._main())

    async def _main(self) -> None:
        registry = Registry("exact")
        for stream in range(self.streams):             # listed, as the service's streams are
            registry.open(stream_name(stream), StreamSettings())
        app = make_app(registry, TOKEN)
        runner = web.AppRunner(app, handle_signals=False, access_log=None)
        await runner.setup()
        await web.TCPSite(runner, "127.0.0.1", 0).start()
        self.port = runner.addresses[0][1]
        self.hub = app["events"]
        cpu = time.thread_time()
        for seq in range(3):
            await self._second(time.monotonic(), seq)
        self.alone = (time.thread_time() - cpu) / (3 * self.streams)
        self.ready.set()
        while not self.publishing.is_set():
            await asyncio.sleep(0.05)
        start = time.monotonic()
        cpu = time.thread_time()
        seq = 0
        while not self.stopping.is_set():
            await self._second(start + seq, seq)
            self.published += self.streams
            seq += 1
        self.cpu = time.thread_time() - cpu
        await runner.cleanup()

    async def _second(self, start: float, seq: int) -> None:
        """Every stream's answer ``seq``, spread over the second from ``start``, as devices are."""
        for chunk in range(10):
            for stream in range(chunk, self.streams, 10):
                self.hub.publish(stream_name(stream), answer(stream, seq))
            await asyncio.sleep(max(0.0, start + (chunk + 1) / 10 - time.monotonic()))


class Counters:
    """Chromium's performance counters of one page."""

    def __init__(self, page: Any) -> None:
        self._session = page.context.new_cdp_session(page)
        self._session.send("Performance.enable")

    def read(self) -> Dict[str, float]:
        return {m["name"]: m["value"] for m in self._session.send("Performance.getMetrics")["metrics"]}


def main(argv: List[str]) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--streams", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=20.0)
    args = parser.parse_args(argv)
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium is None:
        sys.exit("no chromium on PATH")

    service = Service(args.streams)
    service.start()
    service.ready.wait(10)
    with sync_playwright() as playwright:
        browser = playwright.chromium.launch(executable_path=chromium, headless=True)
        page = browser.new_page(viewport={"width": 1280, "height": 900})
        counters = Counters(page)
        page.goto(f"http://127.0.0.1:{service.port}/#token={TOKEN}")
        page.wait_for_selector('#status[data-state="connected"]')
        opened = time.monotonic()
        service.publishing.set()
        page.wait_for_function("n => document.querySelector('#count').textContent === n + ' streams'",
                               arg=args.streams, timeout=60000)
        listed = time.monotonic() - opened
        before, started = counters.read(), time.monotonic()
        time.sleep(args.seconds)
        after, wall = counters.read(), time.monotonic() - started
        rows = page.locator("#rows .row").count()
        shown = page.locator("#rows .row:not([hidden])").count()
        dropped = page.locator("#dropped").text_content() or "no events dropped"
        service.stopping.set()
        service.join(20)
        browser.close()

    def share(name: str) -> float:
        return 100.0 * (after[name] - before[name]) / wall

    print(f"streams: {args.streams}, one answer a second each, for {args.seconds:.0f} s")
    print(f"page listed every stream after {listed:.2f} s; row elements: {rows} ({shown} shown)")
    print(f"events published: {service.published}; page: {dropped}")
    print(f"page time per second: script {share('ScriptDuration'):.1f} %, layout {share('LayoutDuration'):.1f} %, "
          f"all tasks {share('TaskDuration'):.1f} % of one core; JS heap {after['JSHeapUsedSize'] / 2**20:.1f} MiB")
    per_event = service.cpu / max(1, service.published)
    print(f"service thread CPU: {1e6 * per_event:.1f} µs per event with the page's feed open, "
          f"{1e6 * service.alone:.1f} µs with none (the publishing itself)")


if __name__ == "__main__":
    main(sys.argv[1:])
