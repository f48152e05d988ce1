"""The dashboard of ``pulsaro serve`` in a real headless browser: Playwright
driving the system's Chromium against the service in a subprocess."""

import http.client
import json
import os
import pathlib
import shutil
import subprocess
import sys
import time

import pytest

pytest.importorskip("aiohttp")
sync_api = pytest.importorskip("playwright.sync_api")

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
TOKEN = "dashboard-test-token"
SERVER = pathlib.Path(__file__).with_name("dashboard_server.py")

pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="no chromium on this machine")


class Service:
    """The service in a subprocess, and a keep-alive HTTP connection to it."""

    def __init__(self, process, port):
        self.process = process
        self.port = port
        self.url = f"http://127.0.0.1:{port}"
        self._connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)

    def request(self, method, path, body=None, token=TOKEN):
        headers = {"Content-Type": "application/json"}
        if token is not None:
            headers["Authorization"] = "Bearer " + token
        data = None if body is None else json.dumps(body)
        self._connection.request(method, path, body=data, headers=headers)
        response = self._connection.getresponse()
        return response.status, response.read()

    def publish(self, stream_id, *answers):
        status, _ = self.request("POST", f"/answers/{stream_id}", list(answers))
        assert status == 200

    def wait_for_watchers(self, count, seconds=10):
        """Wait until the service has ``count`` open event feeds; how many it has."""
        deadline = time.monotonic() + seconds
        while True:
            watchers = json.loads(self.request("GET", "/watchers")[1])
            if watchers == count or time.monotonic() > deadline:
                return watchers
            time.sleep(0.05)


@pytest.fixture(scope="module")
def service():
    process = subprocess.Popen([sys.executable, str(SERVER), TOKEN], stdout=subprocess.PIPE, text=True)
    try:
        line = process.stdout.readline()
        assert line.startswith("port "), line
        yield Service(process, int(line.split()[1]))
    finally:
        process.terminate()
        process.wait(timeout=10)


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


def answer(seq, hr, *, tracker_hr=None, confidence=0.5, worn=True, moving=False):
    return {"seq": seq, "time": float(seq), "hr": hr, "hr_raw": hr, "worn": worn, "moving": moving,
            "noise": 0.1, "tracker_hr": tracker_hr, "tracker_confidence": confidence}


def open_dashboard(page, service, token=TOKEN):
    page.goto(service.url + "/" + ("" if token is None else "#token=" + token))
    return page


def expect_connected(page):
    sync_api.expect(page.locator("#status")).to_have_attribute("data-state", "connected")


def cell(page, stream_id, field):
    return page.locator(f'#rows .row[data-id="{stream_id}"] [data-field="{field}"]')


def expect_sparkline(page, stream_id):
    """Wait until the row's sparkline has ink on it: a line, which takes two
    answers with a rate."""
    page.wait_for_function(
        """id => { const c = document.querySelector(`#rows .row[data-id="${id}"] canvas`);
                   return c && c.getContext("2d").getImageData(0, 0, c.width, c.height)
                                 .data.some((v, i) => i % 4 == 3 && v); }""", arg=stream_id, timeout=5000)


def test_stream_appears_and_follows_its_answers(page, service):
    # five minutes of history before the page opens: the sparkline draws it
    # at first sight, although the stream list carries only the last answer
    service.publish("wrist-old", *[answer(s, 60.0 + s % 20, tracker_hr=61.0) for s in range(300)])
    open_dashboard(page, service)
    expect_connected(page)
    sync_api.expect(cell(page, "wrist-old", "hr")).to_have_text("79.0")
    expect_sparkline(page, "wrist-old")

    assert cell(page, "wrist-new", "hr").count() == 0
    service.publish("wrist-new", answer(0, None, confidence=None, worn=False))
    sync_api.expect(cell(page, "wrist-new", "hr")).to_have_text("–")
    sync_api.expect(cell(page, "wrist-new", "worn")).to_have_text("off")
    service.publish("wrist-new", answer(1, 72.0, tracker_hr=70.5, confidence=0.25))
    service.publish("wrist-new", answer(2, 95.5, tracker_hr=93.0, confidence=0.875, moving=True))
    expected = {"hr": "95.5", "tracker_hr": "93.0", "tracker_confidence": "88%", "worn": "worn",
                "moving": "moving", "batches": "3"}
    for field, text in expected.items():
        sync_api.expect(cell(page, "wrist-new", field)).to_have_text(text)
    expect_sparkline(page, "wrist-new")
    # sorted by id; a resent batch's answer, published again, changes nothing
    service.publish("wrist-new", answer(1, 72.0, tracker_hr=70.5))
    page.wait_for_timeout(300)
    sync_api.expect(cell(page, "wrist-new", "hr")).to_have_text("95.5")
    ids = page.locator("#rows .row:not([hidden])").evaluate_all("rows => rows.map(r => r.dataset.id)")
    assert ids == sorted(ids) and {"wrist-new", "wrist-old"} <= set(ids)


def test_thousand_streams_render_only_the_rows_in_view(page, service):
    names = [f"load-{n:04d}" for n in range(1000)]
    for n, name in enumerate(reversed(names)):
        service.publish(name, answer(0, 50.0 + n % 100))
    open_dashboard(page, service)
    expect_connected(page)
    sync_api.expect(page.locator("#count")).to_contain_text("streams")
    listed = [item["id"] for item in json.loads(service.request("GET", "/v1/streams")[1])]
    total = len(listed)
    assert total >= 1000
    sync_api.expect(page.locator("#count")).to_have_text(f"{total} streams")

    rows = page.locator("#rows .row:not([hidden])")
    in_view = rows.count()
    assert 10 < in_view < 60, in_view
    assert page.locator("#rows .row").count() < 60
    # scrolled to the end: the last ids, still a screenful of elements
    page.locator("#rows").evaluate("v => { v.scrollTop = v.scrollHeight; }")
    sync_api.expect(rows.last).to_have_attribute("data-id", max(listed))
    assert page.locator("#rows .row").count() < 60

    page.fill("#filter", "load-0999")
    sync_api.expect(rows).to_have_count(1)
    sync_api.expect(cell(page, "load-0999", "hr")).to_have_text("50.0")
    sync_api.expect(page.locator("#count")).to_have_text(f"1 of {total} streams")
    page.fill("#filter", "LOAD-05")
    sync_api.expect(page.locator("#count")).to_have_text(f"100 of {total} streams")
    sync_api.expect(rows.first).to_have_attribute("data-id", "load-0500")
    assert rows.count() < 60


def test_a_lagging_feed_says_how_many_events_it_dropped(page, service):
    open_dashboard(page, service)
    expect_connected(page)
    # published in one go, faster than any feed is read: the watcher keeps
    # its newest 1024 and the page hears of the rest
    service.publish("burst", *[answer(s, 70.0) for s in range(1100)])
    sync_api.expect(page.locator("#dropped")).to_have_text("76 events dropped")
    sync_api.expect(cell(page, "burst", "batches")).to_have_text("1100")


def test_the_watcher_goes_with_the_browser(browser, service):
    assert service.wait_for_watchers(0) == 0     # the pages of the tests before
    context = browser.new_context()
    page = open_dashboard(context.new_page(), service)
    expect_connected(page)
    assert service.wait_for_watchers(1) == 1
    context.close()
    assert service.wait_for_watchers(0) == 0


@pytest.mark.parametrize("token, state", [(None, "no-token"), ("not-the-token", "refused")])
def test_without_the_token_the_page_shows_nothing(page, service, token, state):
    service.publish("private", answer(0, 80.0))
    open_dashboard(page, service, token)
    sync_api.expect(page.locator("#status")).to_have_attribute("data-state", state)
    sync_api.expect(page.locator("#token")).to_be_visible()
    assert page.locator("#rows .row[data-id]").count() == 0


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
    assert service.request("GET", "/static/../dashboard.py", token=None)[0] == 404
    connection = http.client.HTTPConnection("127.0.0.1", service.port, timeout=10)
    connection.request("GET", "/")
    policy = connection.getresponse().getheader("Content-Security-Policy")
    assert "script-src 'self'" in policy and "connect-src 'self'" in policy
