"""The main job: the example replay prints a heart-rate track from the recording."""

import os
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
LINE = re.compile(r"^t=\s*(\d+)s\s+hr=\s*([\d.]+) bpm\s+worn=(yes|no)\s+moving=(yes|no)$")


def test_replay_prints_a_track_of_the_committed_recording():
    proc = subprocess.run([sys.executable, str(ROOT / "examples" / "replay.py")],
                          capture_output=True, text=True, timeout=300, check=True)
    track = {}
    for line in proc.stdout.splitlines():
        match = LINE.match(line)
        if match:
            t, hr, worn, moving = match.groups()
            track[int(t)] = (float(hr), worn == "yes", moving == "yes")
        else:
            assert line == "[Sensor] PPG sensor reading is 0. Sensor not worn."
    assert sorted(track) == list(range(1, 301))
    assert 70 <= track[60][0] <= 80                      # calibrated, still, ~73 bpm
    assert not track[110][1] and track[110][0] == 0.0    # off the wrist
    assert track[205][2]                                 # moving


def test_replay_with_the_plain_rendering_prints_the_same_track():
    def replay(**env):
        return subprocess.run([sys.executable, str(ROOT / "examples" / "replay.py")],
                              capture_output=True, text=True, timeout=600, check=True,
                              env={**os.environ, **env}).stdout

    assert replay(PULSARO_IMPL="plain").splitlines()[:120] == replay().splitlines()[:120]


def test_typed_stream_runs_both_estimators_over_the_committed_recording():
    proc = subprocess.run([sys.executable, str(ROOT / "examples" / "typed_stream.py")],
                          capture_output=True, text=True, timeout=300, check=True)
    report = re.compile(r"^t=\s*(\d+)s  exact=(\S+)  tracker=(\S+) \(confidence ([\d.]+)\)  "
                        r"worn=(yes|no)  moving=(yes|no)  peaks=(\d+)$")
    rows = {}
    for line in proc.stdout.splitlines():
        match = report.match(line)
        if match:
            rows[int(match.group(1))] = match.groups()[1:]
        else:
            assert line == "[Sensor] PPG sensor reading is 0. Sensor not worn."
    assert sorted(rows) == list(range(10, 301, 10))
    exact, tracker, _confidence, worn, _moving, _peaks = rows[60]
    assert 70 <= float(exact) <= 85 and 70 <= float(tracker) <= 85 and worn == "yes"
    assert rows[110][:2] == ("-", "-") and rows[110][3] == "no"     # off the wrist: no estimate
