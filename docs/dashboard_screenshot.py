"""Take the guide's screenshot of the dashboard: ``python docs/dashboard_screenshot.py``.

Starts ``pulsaro serve`` on a free loopback port with a throwaway token,
feeds it six minutes of a few synthetic wearers (seeded: a resting one, a
walk, a run, a watch taken off, ...), opens the dashboard in headless
Chromium through Playwright and saves ``docs/_static/dashboard.png``.

Needs the installed package with the serve and test extras
(``pip install ".[serve,test]"``) and the system's Chromium (Debian's
``chromium`` package; Playwright downloads no browser here).
"""

import http.client
import json
import os
import re
import secrets
import shutil
import subprocess
import sys
from pathlib import Path
from typing import List, Tuple

from playwright.sync_api import sync_playwright

from pulsaro_tools.synthetic import Motion, make_recording

HERE = Path(__file__).resolve().parent
TARGET = HERE / "_static" / "dashboard.png"
SECONDS = 360
Wearer = Tuple[str, dict]
WEARERS: List[Wearer] = [
    ("bed-03.resting", {"seed": 11, "hr_range": (55.0, 68.0)}),
    ("clinic-a.wrist-01", {"seed": 12, "hr_range": (62.0, 80.0)}),
    ("clinic-a.wrist-02", {"seed": 13, "hr_range": (70.0, 95.0),
                           "motions": [Motion(200.0, 360.0, cadence=1.8, intensity=5.0, effort=25.0)]}),
    ("clinic-a.wrist-03", {"seed": 14, "hr_range": (65.0, 75.0), "off_wrist": [(300.0, 360.0)]}),
    ("field-07.runner", {"seed": 15, "hr_range": (80.0, 100.0),
                         "motions": [Motion(60.0, 360.0, cadence=2.6, intensity=9.0, effort=45.0)]}),
    ("ward-2.bed-11", {"seed": 16, "hr_range": (88.0, 110.0)}),
]


def start(token: str) -> Tuple[subprocess.Popen, int]:
    env = dict(os.environ, PULSARO_TOKEN=token)
    server = subprocess.Popen([sys.executable, "-m", "pulsaro_tools", "serve", "--port", "0"],
                              env=env, stderr=subprocess.PIPE, text=True)
    assert server.stderr is not None
    line = server.stderr.readline()
    found = re.search(r"serving on http://127\.0\.0\.1:(\d+)", line)
    if not found:
        server.kill()
        sys.exit("pulsaro serve did not start: " + line)
    return server, int(found.group(1))


def feed(port: int, token: str) -> None:
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
    for stream_id, options in WEARERS:
        options = dict(options)
        _t, ppg, acc, _true = make_recording(options.pop("seed"), float(SECONDS), **options)
        for seq in range(SECONDS):
            part = slice(seq * 50, (seq + 1) * 50)
            body = json.dumps({"seq": seq, "ppg": ppg[part].tolist(), "acc": acc[part].tolist()})
            connection.request("POST", f"/v1/streams/{stream_id}/batches", body, headers)
            response = connection.getresponse()
            response.read()
            if response.status != 200:
                sys.exit(f"{stream_id}: batch {seq}: HTTP {response.status}")


def main() -> None:
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium is None:
        sys.exit("no chromium on PATH")
    token = secrets.token_urlsafe(16)
    server, port = start(token)
    try:
        feed(port, token)
        with sync_playwright() as playwright:
            browser = playwright.chromium.launch(executable_path=chromium, headless=True)
            page = browser.new_page(viewport={"width": 1180, "height": 300}, device_scale_factor=1)
            page.goto(f"http://127.0.0.1:{port}/#token={token}")
            page.wait_for_selector('#status[data-state="connected"]')
            # every row's five minutes of history read and drawn
            page.wait_for_function("n => document.querySelectorAll('#rows .row[data-id]').length >= n",
                                   arg=len(WEARERS))
            page.wait_for_timeout(1500)
            TARGET.parent.mkdir(exist_ok=True)
            page.screenshot(path=str(TARGET))
            browser.close()
    finally:
        server.terminate()
        server.wait(timeout=30)
    print(TARGET)


if __name__ == "__main__":
    main()
