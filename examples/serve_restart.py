"""A stream that outlives its server: half a recording, a restart, the rest.

Usage: python serve_restart.py [recording.csv]

Starts ``pulsaro serve --state`` on a free loopback port, streams the first
half of the recording (default: data/recording.csv next to this script) one
second a batch, stops the server (SIGTERM: it saves every stream's state),
starts it again on the same state file and streams the rest.  Beside it, the
same samples go to a second stream on one server that is never stopped.
Prints how many answers of the restarted stream equal the uninterrupted
one's, field by field and bit for bit.  Needs ``pip install ".[serve]"``.
"""

import asyncio
import os
import re
import signal
import subprocess
import sys
import tempfile

from pulsaro_tools.pipeline import load
from pulsaro_tools.serve.client import StreamClient

HERE = os.path.dirname(os.path.abspath(__file__))


def start(state):
    """``pulsaro serve`` on a free port; the process and its address."""
    env = {k: v for k, v in os.environ.items() if k != "PULSARO_TOKEN"}
    proc = subprocess.Popen([sys.executable, "-m", "pulsaro_tools", "serve", "--port", "0", "--state", state],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    line = proc.stderr.readline()
    found = re.search(r"serving on (http://127\.0\.0\.1:\d+)", line)
    if not found:
        sys.exit(line + proc.stderr.read())
    print(line.rstrip())
    return proc, found.group(1)


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    print(proc.stderr.read().rstrip())
    proc.wait(timeout=60)


async def stream(url, name, batches):
    async with StreamClient(url, name) as client:
        return [await client.send(ppg, acc) for ppg, acc in batches]


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "data", "recording.csv")
    rec = load(path)
    batches = [(rec.ppg[s:s + 50].tolist(), rec.acc[s:s + 50].tolist()) for s in range(0, len(rec.ppg) - 49, 50)]
    half = len(batches) // 2
    with tempfile.TemporaryDirectory() as folder:
        proc, url = start(os.path.join(folder, "restarted.sqlite"))
        restarted = asyncio.run(stream(url, "wrist-1", batches[:half]))
        stop(proc)
        proc, url = start(os.path.join(folder, "restarted.sqlite"))
        restarted += asyncio.run(stream(url, "wrist-1", batches[half:]))
        stop(proc)
        proc, url = start(os.path.join(folder, "uninterrupted.sqlite"))
        uninterrupted = asyncio.run(stream(url, "wrist-1", batches))
        stop(proc)
    same = sum(a == b for a, b in zip(restarted, uninterrupted))
    print(f"{len(restarted)} answers, restart after second {half}: {same} of {len(uninterrupted)} "
          f"equal to the uninterrupted stream's in every field")
    for a, b in zip(restarted, uninterrupted):
        if a != b:
            print("first difference:", a, b)
            break
    print("last answer:", restarted[-1])


if __name__ == "__main__":
    main()
