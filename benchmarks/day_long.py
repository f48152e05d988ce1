"""A synthetic 24-hour recording end to end: read, resample, analyse, write.

    python benchmarks/day_long.py [--hours H] [--method exact|tracker|both] [--offline] [--keep DIR]

Writes the recording as CSV first (not timed), then runs the toolkit's
pipeline on it in a fresh child process, so the peak memory reported is the
pipeline's own (``ru_maxrss`` of that process): read the CSV, put it on the
50 Hz clock, feed the exact analyzer one-second batches, write the per-second
table.  As a peer in the same run, the hand-written replay an application
would write without the toolkit (``csv`` module rows into lists, the same
analyzer) runs on the same file.  Targets: at least 2000x real time
(24 h in under 45 s) and under 1 GiB.  Nothing here asserts.
"""

import argparse
import json
import os
import platform
import subprocess
import sys
import tempfile
import time

STAGE = "--stage"


def pipeline(path: str, method: str) -> dict:
    """The timed part, run in the child process; ``method`` may end in
    "+offline" for the tracker's offline track."""
    import resource
    import warnings

    from pulsaro_tools.errors import RecordingWarning
    from pulsaro_tools.readers import read_recording
    from pulsaro_tools.resample import to_analyzer_clock
    from pulsaro_tools.runner import analyze
    from pulsaro_tools.table import default_table_path, write_table

    warnings.simplefilter("ignore", RecordingWarning)
    times = {}
    start = time.perf_counter()
    recording = read_recording(path)
    times["read"] = time.perf_counter() - start
    mark = time.perf_counter()
    resampled = to_analyzer_clock(recording)
    del recording
    times["resample"] = time.perf_counter() - mark
    mark = time.perf_counter()
    name, _, mode = method.partition("+")
    track = analyze(resampled, name, show_progress=False, offline=mode == "offline")
    times["analyse"] = time.perf_counter() - mark
    mark = time.perf_counter()
    write_table(track, default_table_path(path))
    times["write"] = time.perf_counter() - mark
    times["total"] = time.perf_counter() - start
    return {"seconds": times, "recording_s": resampled.duration,
            "maxrss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}


def replay_peer(path: str) -> dict:
    """What one would write by hand (as examples/replay.py does), on the same file."""
    import contextlib
    import csv
    import io
    import resource

    import pulsaro

    start = time.perf_counter()
    ppg, acc = [], []
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            ppg.append(float(row["ppg"]))
            acc.append([float(row["acc_x"]), float(row["acc_y"]), float(row["acc_z"])])
    analyzer = pulsaro.HeartRateAnalyzer()
    hr = []
    with contextlib.redirect_stdout(io.StringIO()):
        for s in range(0, len(ppg) - 49, 50):
            hr.append(analyzer.update_hr(ppg[s:s + 50], acc[s:s + 50])[0])
    with open(path + ".replay.csv", "w") as out:
        out.writelines("%d,%r\n" % (i + 1, float(v)) for i, v in enumerate(hr))
    return {"seconds": {"total": time.perf_counter() - start},
            "maxrss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}


def child(kind: str, path: str, method: str) -> dict:
    out = subprocess.run([sys.executable, __file__, STAGE, kind, path, method],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == STAGE:
        kind, path, method = sys.argv[2:5]
        print(json.dumps(pipeline(path, method) if kind == "pipeline" else replay_peer(path)))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--hours", type=float, default=24.0)
    parser.add_argument("--method", default="exact", choices=("exact", "tracker", "both"))
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", metavar="DIR", help="write the recording here and keep it")
    parser.add_argument("--offline", action="store_true", help="the tracker's offline track")
    parser.add_argument("--no-peer", action="store_true", help="skip the hand-written replay")
    args = parser.parse_args()

    from pulsaro_tools.synthetic import day_long, write_csv

    folder = args.keep or tempfile.mkdtemp(prefix="pulsaro-day-")
    path = os.path.join(folder, "day.csv")
    start = time.perf_counter()
    write_csv(path, *day_long(args.seed, duration=args.hours * 3600.0))
    made = time.perf_counter() - start
    size = os.path.getsize(path)
    print(f"python {platform.python_version()} on {platform.machine()}; {args.hours:g} h synthetic recording "
          f"(seed {args.seed}), {size / 2**20:.0f} MiB CSV written in {made:.1f} s (not timed below)")

    label = args.method + ("+offline" if args.offline else "")
    ours = child("pipeline", path, label)
    seconds = ours["seconds"]
    real = ours["recording_s"]
    peak = ours["maxrss_kib"] / 1024
    print(f"pulsaro_tools ({label}): "
          + ", ".join(f"{stage} {seconds[stage]:.2f} s" for stage in ("read", "resample", "analyse", "write")))
    print(f"  total {seconds['total']:.2f} s for {real / 3600:.2f} h: {real / seconds['total']:.0f}x real time "
          f"(target >= 2000x), peak memory {peak:.0f} MiB (target < 1024 MiB)")
    if not args.no_peer:
        peer = child("replay", path, args.method)
        print(f"hand-written replay (csv rows into lists, same analyzer): total {peer['seconds']['total']:.2f} s, "
              f"peak memory {peer['maxrss_kib'] / 1024:.0f} MiB; toolkit speed-up "
              f"{peer['seconds']['total'] / seconds['total']:.2f}x")
    if not args.keep:
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
        os.rmdir(folder)


if __name__ == "__main__":
    main()
