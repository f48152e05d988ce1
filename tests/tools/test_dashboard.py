"""The dashboard of ``pulsaro serve``: the page in a real headless browser
(Playwright driving the system's Chromium) against the service in a
subprocess fed with synthetic batches, and its event feed in process."""

import asyncio
import http.client
import json
import math
import os
import shutil
import time

import pytest

aiohttp = pytest.importorskip("aiohttp")

from aiohttp import web

from pulsaro_tools.serve import dashboard
from pulsaro_tools.serve.app import make_app
from pulsaro_tools.serve.events import EventHub
from pulsaro_tools.serve.registry import Registry
from pulsaro_tools.synthetic import make_recording
from serve_process import TOKEN, Server

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
AUTH = {"Authorization": f"Bearer {TOKEN}"}


def answer(seq, hr=70.0):
    return {"seq": seq, "time": seq + 1.0, "hr": hr, "hr_raw": hr, "worn": True, "moving": False,
            "noise": 0.1, "tracker_hr": hr, "tracker_confidence": 0.5}


# ---- the feed, in process ---------------------------------------------------

class Running:
    """The service's app on a free loopback port, run as ``pulsaro serve``
    runs it (no handler cancelled when its client goes, 60 s for handlers to
    finish at shutdown), with a hub of ``hub_size`` events per watcher."""

    def __init__(self, hub_size=1024):
        self.app = make_app(Registry("exact"), TOKEN)
        self.hub = self.app[dashboard.EVENTS] = EventHub(size=hub_size)
        self.runner = web.AppRunner(self.app, handle_signals=False, access_log=None)

    async def __aenter__(self):
        await self.runner.setup()
        site = web.TCPSite(self.runner, "127.0.0.1", 0)
        await site.start()
        self.url = "http://127.0.0.1:%d" % self.runner.addresses[0][1]
        self.client = aiohttp.ClientSession(headers=AUTH)
        return self

    async def feed(self):
        """An open feed, past its opening comment."""
        response = await self.client.get(self.url + "/v1/events")
        assert response.status == 200 and response.content_type == "text/event-stream"
        assert await response.content.readline() == b": feed open\n"
        return response

    async def stop(self):
        await self.runner.cleanup()

    async def __aexit__(self, *exc):
        await self.client.close()
        await self.stop()


async def read_events(response, count):
    """The next ``count`` events' data, skipping comments."""
    events = []
    while len(events) < count:
        line = await asyncio.wait_for(response.content.readline(), 5)
        assert line, "the feed ended"
        if line.startswith(b"data: "):
            events.append(json.loads(line[6:]))
    return events


async def wait_until(condition, seconds=5.0):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        await asyncio.sleep(0.02)
    return condition()


def test_the_feed_carries_every_answer_and_says_what_a_slow_reader_lost():
    async def go():
        async with Running(hub_size=4) as service:
            response = await service.feed()
            service.hub.publish("wrist-1", answer(0))
            first = await read_events(response, 1)
            for seq in range(1, 11):                # faster than the feed is read: 6 lost
                service.hub.publish("wrist-2" if seq % 2 else "wrist-1", answer(seq))
            return first, await read_events(response, 4)

    first, rest = asyncio.run(go())
    assert first == [{"id": "wrist-1", "answer": answer(0)}]
    assert [(e["id"], e["answer"]["seq"], e.get("dropped", 0)) for e in rest] == [
        ("wrist-2" if seq % 2 else "wrist-1", seq, 6 if seq == 7 else 0) for seq in range(7, 11)]


def test_a_feed_ends_with_its_reader_and_with_the_server():
    async def go():
        async with Running() as service:
            response = await service.feed()
            assert service.hub.watchers == 1
            response.close()                        # the browser went, while no answer came
            gone = await wait_until(lambda: service.hub.watchers == 0)
            await service.feed()
            started = time.monotonic()
            await asyncio.wait_for(service.stop(), 20)   # the server stops with a feed open
            return gone, time.monotonic() - started, service.hub.watchers

    gone, stopping, left = asyncio.run(go())
    assert gone and left == 0
    assert stopping < 5.0


def test_a_feed_whose_reader_stopped_reading_is_ended(monkeypatch):
    monkeypatch.setattr(dashboard, "WRITE_TIMEOUT", 0.5)

    async def go():
        async with Running() as service:
            reader, writer = await asyncio.open_connection("127.0.0.1", int(service.url.rsplit(":", 1)[1]))
            writer.write(f"GET /v1/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {TOKEN}\r\n\r\n".encode())
            assert await wait_until(lambda: service.hub.watchers == 1)
            big = dict(answer(0), padding="x" * 4000)
            for _ in range(100):                    # never read: the buffers fill, then the write waits
                for _ in range(500):
                    service.hub.publish("wrist-1", big)
                await asyncio.sleep(0.05)
                if not service.hub.watchers:
                    break
            ended = await wait_until(lambda: service.hub.watchers == 0)
            writer.close()
            return ended

    assert asyncio.run(go())


# ---- the page in a browser --------------------------------------------------

if os.environ.get("CI") == "true":             # .ci/run installs both: never skip them there
    from playwright import sync_api
    assert CHROMIUM, "no chromium on PATH"
sync_api = pytest.importorskip("playwright.sync_api")
browser_tests = pytest.mark.skipif(CHROMIUM is None, reason="no chromium on this machine")


class Service(Server):
    """The service, fed with batches of a synthetic recording over one
    keep-alive connection."""

    def __init__(self, tmp_path, recording):
        super().__init__(tmp_path)
        self.port = int(self.url.rsplit(":", 1)[1])
        self._ppg, self._acc = recording
        self._connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)

    def request(self, method, path, body=None, token=TOKEN):
        headers = {"Content-Type": "application/json"}
        if token is not None:
            headers["Authorization"] = "Bearer " + token
        self._connection.request(method, path, body=body, headers=headers)
        response = self._connection.getresponse()
        return response.status, response.read()

    def send(self, stream_id, seq):
        """Batch ``seq`` (second ``seq`` of the recording) of a stream; its answer."""
        part = slice(seq * 50, (seq + 1) * 50)
        body = json.dumps({"seq": seq, "ppg": self._ppg[part].tolist(), "acc": self._acc[part].tolist()})
        status, answer = self.request("POST", f"/v1/streams/{stream_id}/batches", body)
        assert status == 200, answer
        return json.loads(answer)


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    _t, ppg, acc, _true = make_recording(3, 320.0, hr_range=(60.0, 120.0), hr_period=60.0)
    running = Service(tmp_path_factory.mktemp("dashboard"), (ppg, acc))
    yield running
    status, log = running.stop()
    assert status == 0, log


@pytest.fixture(scope="module")
def browser():
    # the sanitizer run preloads its runtime into every process it starts;
    # the browser is none of ours to check, and hangs with it
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    sync_api.expect.set_options(timeout=15000)     # a busy machine runs suites beside this one
    with sync_api.sync_playwright() as playwright:
        chromium = playwright.chromium.launch(executable_path=CHROMIUM, headless=True, env=env, timeout=60000)
        yield chromium
        chromium.close()


@pytest.fixture
def page(browser):
    context = browser.new_context(viewport={"width": 1280, "height": 720})
    page = context.new_page()
    yield page
    context.close()


def open_dashboard(page, service, token=TOKEN):
    page.goto(service.url + "/" + ("" if token is None else "#token=" + token))
    return page


def expect_connected(page):
    sync_api.expect(page.locator("#status")).to_have_attribute("data-state", "connected")


def cell(page, stream_id, field):
    return page.locator(f'#rows .row[data-id="{stream_id}"] [data-field="{field}"]')


def shown(answer):
    """The row's cells for an answer, as the page writes them."""
    def rate(value):
        return "–" if value is None else f"{value:.1f}"

    confidence = answer["tracker_confidence"]
    return {"hr": rate(answer["hr"]), "tracker_hr": rate(answer["tracker_hr"]),
            "tracker_confidence": "–" if confidence is None else f"{math.floor(confidence * 100 + 0.5)}%",
            "worn": "worn" if answer["worn"] else "off", "moving": "moving" if answer["moving"] else "still",
            "batches": str(answer["seq"] + 1)}


def expect_row(page, stream_id, answer):
    for field, text in shown(answer).items():
        sync_api.expect(cell(page, stream_id, field)).to_have_text(text)


def expect_sparkline(page, stream_id):
    """Wait until the row's sparkline has ink on it: a line, which takes two
    answers with a rate."""
    page.wait_for_function(
        """id => { const c = document.querySelector(`#rows .row[data-id="${id}"] canvas`);
                   return c && c.getContext("2d").getImageData(0, 0, c.width, c.height)
                                 .data.some((v, i) => i % 4 == 3 && v); }""", arg=stream_id, timeout=15000)


@browser_tests
def test_a_stream_appears_and_its_rates_follow_the_batches(page, service):
    # five minutes before the page opens: the sparkline draws them at first
    # sight, although the stream list carries only the last answer
    old = [service.send("wrist-old", seq) for seq in range(300)]
    open_dashboard(page, service)
    expect_connected(page)
    expect_row(page, "wrist-old", old[-1])
    expect_sparkline(page, "wrist-old")

    assert cell(page, "wrist-new", "hr").count() == 0
    first = service.send("wrist-new", 0)
    assert first["hr"] is None
    expect_row(page, "wrist-new", first)
    answers = [service.send("wrist-new", seq) for seq in range(1, 12)]
    expect_row(page, "wrist-new", answers[-1])
    expect_sparkline(page, "wrist-new")
    later = [service.send("wrist-new", seq) for seq in range(12, 60)]
    assert shown(later[-1])["hr"] != shown(answers[-1])["hr"]
    expect_row(page, "wrist-new", later[-1])
    ids = page.locator("#rows .row:not([hidden])").evaluate_all("rows => rows.map(r => r.dataset.id)")
    assert ids == sorted(ids) and {"wrist-new", "wrist-old"} <= set(ids)


@browser_tests
def test_a_thousand_streams_render_only_the_rows_in_view(page, service):
    for n in reversed(range(1000)):
        service.send(f"load-{n:04d}", 0)
    listed = [item["id"] for item in json.loads(service.request("GET", "/v1/streams")[1])]
    total = len(listed)
    assert total >= 1000
    open_dashboard(page, service)
    expect_connected(page)
    sync_api.expect(page.locator("#count")).to_have_text(f"{total} streams")

    rows = page.locator("#rows .row:not([hidden])")
    assert 10 < rows.count() < 60
    sync_api.expect(rows.first).to_have_attribute("data-id", min(listed))
    # scrolled to the end: the last ids, still a screenful of elements
    page.locator("#rows").evaluate("v => { v.scrollTop = v.scrollHeight; }")
    sync_api.expect(rows.last).to_have_attribute("data-id", max(listed))
    assert page.locator("#rows .row").count() < 60

    # filtered from there: the view comes back to the rows that pass
    page.fill("#filter", "load-0999")
    sync_api.expect(rows).to_have_count(1)
    sync_api.expect(cell(page, "load-0999", "batches")).to_have_text("1")
    sync_api.expect(page.locator("#count")).to_have_text(f"1 of {total} streams")
    page.fill("#filter", "LOAD-05")
    sync_api.expect(page.locator("#count")).to_have_text(f"100 of {total} streams")
    sync_api.expect(rows.first).to_have_attribute("data-id", "load-0500")
    assert rows.count() < 60


@browser_tests
def test_the_status_line_follows_the_feed_and_counts_what_it_dropped(page, service):
    # the first feed a lagging one that then ends (its drop notes as the
    # feed test checks them), the next tries fail: the page says it is
    # reconnecting, keeps the count, and is connected again once it can be
    lagging = ": feed open\n\n" + "".join(
        f"data: {json.dumps({'id': 'wrist-lag', 'answer': answer(seq), 'dropped': lost})}\n\n"
        for seq, lost in ((80, 76), (81, 0), (90, 8)))
    feeds = []

    def feed(route):
        feeds.append(route.request.headers.get("authorization"))
        if len(feeds) == 1:
            route.fulfill(status=200, headers={"Content-Type": "text/event-stream"}, body=lagging)
        else:
            route.abort()

    page.route("**/v1/events", feed)
    open_dashboard(page, service)
    sync_api.expect(page.locator("#dropped")).to_have_text("84 events dropped")
    deadline = time.monotonic() + 15
    while len(feeds) < 3 and time.monotonic() < deadline:     # two tries refused
        page.wait_for_timeout(50)
    sync_api.expect(page.locator("#state")).to_have_text("reconnecting")
    page.unroute("**/v1/events")
    expect_connected(page)
    assert len(feeds) >= 3 and set(feeds) == {f"Bearer {TOKEN}"}
    sync_api.expect(page.locator("#dropped")).to_have_text("84 events dropped")


@browser_tests
def test_a_failing_history_read_is_not_retried_at_once(page, service):
    service.send("wrist-retry", 0)
    reads = []

    def failing(route):
        reads.append(route.request.url)
        route.fulfill(status=500, body="")

    page.route(lambda url: "?last=" in url, failing)
    open_dashboard(page, service)
    expect_connected(page)
    for seq in range(1, 21):                        # answers keep the rows redrawn meanwhile
        service.send("wrist-retry", seq)
        page.wait_for_timeout(100)
    rows = page.locator("#rows .row:not([hidden])").count()
    assert 0 < len(reads) <= rows, (len(reads), rows)


@browser_tests
@pytest.mark.parametrize("token, state", [(None, "no-token"), ("not-the-token", "refused")])
def test_without_the_token_the_page_shows_nothing(page, service, token, state):
    service.send("private", 0)
    open_dashboard(page, service, token)
    sync_api.expect(page.locator("#status")).to_have_attribute("data-state", state)
    sync_api.expect(page.locator("#token")).to_be_visible()
    assert page.locator("#rows .row[data-id]").count() == 0


@browser_tests
@pytest.mark.parametrize("given", ["fragment", "prompt"])
def test_the_token_stays_for_the_tab_and_out_of_the_address(page, service, given):
    asked = []
    page.on("dialog", lambda dialog: (asked.append(dialog.message), dialog.accept(TOKEN)))
    open_dashboard(page, service, TOKEN if given == "fragment" else None)
    expect_connected(page)
    page.reload()                                   # the tab keeps it: no question again
    expect_connected(page)
    assert len(asked) == (given == "prompt") and TOKEN not in page.url


@pytest.mark.parametrize("path", ["/v1/events", "/v1/streams", "/v1/streams/private?last=300"])
@pytest.mark.parametrize("token", [None, "not-the-token"])
def test_the_data_needs_the_token(service, path, token):
    status, _ = service.request("GET", path, token=token)
    assert status == 401


def test_the_page_itself_is_public_and_keeps_to_its_own_assets(service):
    status, body = service.request("GET", "/", token=None)
    assert status == 200 and b"/static/dashboard.js" in body
    for asset in ("/static/dashboard.js", "/static/dashboard.css"):
        assert service.request("GET", asset, token=None)[0] == 200
    for outside in ("/static/../dashboard.py", "/static/%2e%2e/dashboard.py", "/static/../../serve/app.py"):
        assert service.request("GET", outside, token=None)[0] in (401, 403, 404)
    connection = http.client.HTTPConnection("127.0.0.1", service.port, timeout=10)
    connection.request("GET", "/")
    policy = connection.getresponse().getheader("Content-Security-Policy")
    assert "script-src 'self'" in policy and "connect-src 'self'" in policy
