"""A synthetic 24-hour recording end to end: read, resample, analyse, write.

    python benchmarks/day_long.py [--hours H] [--method exact|tracker|both] [--offline] [--keep DIR]
    python benchmarks/day_long.py --days 1,7[,31] [--method ...] [--offline]
    python benchmarks/day_long.py --two-file [--hours H]

Writes the recording as CSV first (not timed), then runs the toolkit's
pipeline on it in a fresh child process, so the peak memory reported is the
pipeline's own (``ru_maxrss`` of that process): read the CSV, put it on the
50 Hz clock, feed the exact analyzer one-second batches, write the per-second
table.  As a peer in the same run, the hand-written replay an application
would write without the toolkit (``csv`` module rows into lists, the same
analyzer) runs on the same file.  Targets: at least 2000x real time
(24 h in under 45 s) and under 1 GiB.  Nothing here asserts.

With ``--days``, each run builds a recording of that many days in the child
itself, an hour at a time into spooled arrays (what a reader gives for a file
too long for memory; not timed), its samples labelled 64 Hz so the polyphase
filter runs, and times the streamed resample + analyse and the table; the
peak memory then shows the bound (target < 512 MiB at any length).

With ``--two-file``, the recording is a device's export of two files, each
on its own clock: ``ppg.csv`` (``time_ms,ppg``, 55 Hz) and ``acc.csv``
(``time_ms,x,y,z`` in g, 52 Hz), epoch milliseconds (whole ms, so the
stamps jitter by up to half a millisecond), the accelerometer starting
0.4 s after the PPG.  Timed: read both, align them by their clocks and put
them on the 50 Hz clock (no analysis).  Target: 24 h in under 10 s and
1 GiB.  The peer is what one would write by hand with NumPy alone
(``np.loadtxt`` of each file, ``np.interp`` of each column onto the 50 Hz
clock of the shared span).
"""

import argparse
import json
import math
import os
import platform
import subprocess
import sys
import tempfile
import time

import numpy as np

STAGE = "--stage"
DAYS = "days:"        # in place of a path: that many days spooled in the child
RATE = 64.0           # Hz the spooled days' samples are labelled with


def pipeline(path: str, method: str) -> dict:
    """The timed part, run in the child process; ``method`` may end in
    "+offline" for the tracker's offline track."""
    import resource
    import warnings

    from pulsaro_tools.errors import RecordingWarning
    from pulsaro_tools.readers import read_recording
    from pulsaro_tools.resample import stream_analyzer_clock
    from pulsaro_tools.runner import analyze_stream
    from pulsaro_tools.table import default_table_path, write_table

    warnings.simplefilter("ignore", RecordingWarning)
    times = {}
    start = time.perf_counter()
    if path.startswith(DAYS):
        recording = spooled_days(float(path[len(DAYS):]))
        start = time.perf_counter()      # the spooling stands for the reader: not timed
        times["read"] = 0.0
    else:
        recording = read_recording(path)
        times["read"] = time.perf_counter() - start
    mark = time.perf_counter()
    clock, chunks = stream_analyzer_clock(recording)
    name, _, mode = method.partition("+")
    track = analyze_stream(clock, chunks, name, show_progress=False, offline=mode == "offline")
    times["resample+analyse"] = time.perf_counter() - mark
    mark = time.perf_counter()
    table = default_table_path(path) if not path.startswith(DAYS) else os.path.join(tempfile.mkdtemp(), "d.hr.csv")
    write_table(track, table)
    times["write"] = time.perf_counter() - mark
    times["total"] = time.perf_counter() - start
    if path.startswith(DAYS):
        os.unlink(table)
        os.rmdir(os.path.dirname(table))
    return {"seconds": times, "recording_s": clock.duration,
            "maxrss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}


PPG_HZ, ACC_HZ = 55.0, 52.0
EPOCH_MS = 1_718_094_600_000           # where the export's clocks start
ACC_LATE_MS = 400


def write_two_files(folder: str, hours: float, seed: int) -> None:
    """The two-file export of ``hours`` of synthetic recording, an hour at a time."""
    from pulsaro_tools.synthetic import day_long

    with open(os.path.join(folder, "ppg.csv"), "w") as ppg_file, \
            open(os.path.join(folder, "acc.csv"), "w") as acc_file:
        ppg_file.write("time_ms,ppg\n")
        acc_file.write("time_ms,x,y,z\n")
        done_ppg = done_acc = 0
        for hour in range(int(math.ceil(hours))):
            seconds = min(3600.0, hours * 3600.0 - hour * 3600.0)
            _, ppg, _, _ = day_long(seed * 1000 + hour, duration=seconds * PPG_HZ / 50.0)
            _, _, acc, _ = day_long(seed * 1000 + hour, duration=seconds * ACC_HZ / 50.0)
            t = EPOCH_MS + np.round((done_ppg + np.arange(len(ppg))) * 1000.0 / PPG_HZ).astype(np.int64)
            ppg_file.write("".join("%d,%.3f\n" % row for row in zip(t.tolist(), ppg.tolist())))
            t = (EPOCH_MS + ACC_LATE_MS
                 + np.round((done_acc + np.arange(len(acc))) * 1000.0 / ACC_HZ).astype(np.int64))
            g = (acc / 9.80665).tolist()
            acc_file.write("".join("%d,%.4f,%.4f,%.4f\n" % (ms, x, y, z) for ms, (x, y, z) in zip(t.tolist(), g)))
            done_ppg += len(ppg)
            done_acc += len(acc)


def two_files(folder: str) -> dict:
    """The timed part of ``--two-file``, run in the child process."""
    import resource
    import warnings

    from pulsaro_tools.errors import RecordingWarning
    from pulsaro_tools.readers.multi_file import read_stream_files
    from pulsaro_tools.resample import stream_analyzer_clock

    warnings.simplefilter("ignore", RecordingWarning)
    start = time.perf_counter()
    recording = read_stream_files(os.path.join(folder, "ppg.csv"), os.path.join(folder, "acc.csv"))
    read = time.perf_counter() - start
    clock, chunks = stream_analyzer_clock(recording)
    samples = sum(len(ppg) for ppg, _ in chunks)
    total = time.perf_counter() - start
    return {"seconds": {"read": read, "align+resample": total - read, "total": total},
            "samples": samples, "recording_s": clock.duration,
            "maxrss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}


def two_files_peer(folder: str) -> dict:
    """The same by hand with NumPy alone."""
    import resource

    start = time.perf_counter()
    ppg = np.loadtxt(os.path.join(folder, "ppg.csv"), delimiter=",", skiprows=1)
    acc = np.loadtxt(os.path.join(folder, "acc.csv"), delimiter=",", skiprows=1)
    lo, hi = max(ppg[0, 0], acc[0, 0]), min(ppg[-1, 0], acc[-1, 0])
    grid = np.arange(lo, hi, 20.0)
    on_clock = [np.interp(grid, ppg[:, 0], ppg[:, 1])] + [np.interp(grid, acc[:, 0], acc[:, k]) * 9.80665
                                                           for k in (1, 2, 3)]
    return {"seconds": {"total": time.perf_counter() - start}, "samples": len(on_clock[0]),
            "maxrss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}


def spooled_days(days: float) -> "object":
    """``days`` of synthetic recording as spooled arrays, built an hour at a time."""
    from pulsaro_tools.recording import Recording
    from pulsaro_tools.spool import Spool
    from pulsaro_tools.synthetic import day_long

    ppg, acc = Spool(1), Spool(3)
    for hour in range(int(round(days * 24))):
        _, p, a, _ = day_long(hour, duration=3600.0 * RATE / 50.0)   # an hour at RATE
        ppg.append(p)
        acc.append(a)
    return Recording("days.csv", ppg.finish()[:, 0], acc.finish(), "m/s2", fs_ppg=RATE, fs_acc=RATE)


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


def report(label: str, ours: dict) -> None:
    seconds = ours["seconds"]
    real = ours["recording_s"]
    peak = ours["maxrss_kib"] / 1024
    print(f"{label}: " + ", ".join(f"{stage} {seconds[stage]:.2f} s"
                                   for stage in ("read", "resample+analyse", "write")))
    print(f"  total {seconds['total']:.2f} s for {real / 3600:.2f} h: {real / seconds['total']:.0f}x real time "
          f"(target >= 2000x), peak memory {peak:.0f} MiB (target < 512 MiB)")


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == STAGE:
        kind, path, method = sys.argv[2:5]
        if kind == "write":   # method: "HOURS,SEED"
            from pulsaro_tools.synthetic import day_long, write_csv

            hours, seed = method.split(",")
            write_csv(path, *day_long(int(seed), duration=float(hours) * 3600.0))
            return
        if kind == "write-two":
            hours, seed = method.split(",")
            write_two_files(path, float(hours), int(seed))
            return
        if kind in ("two", "two-peer"):
            print(json.dumps(two_files(path) if kind == "two" else two_files_peer(path)))
            return
        print(json.dumps(pipeline(path, method) if kind == "pipeline" else replay_peer(path)))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--hours", type=float, default=24.0)
    parser.add_argument("--method", default="exact", choices=("exact", "tracker", "both"))
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", metavar="DIR", help="write the recording here and keep it")
    parser.add_argument("--offline", action="store_true", help="the tracker's offline track")
    parser.add_argument("--no-peer", action="store_true", help="skip the hand-written replay")
    parser.add_argument("--days", metavar="D[,D...]",
                        help="instead: runs of these many days, spooled in the child (e.g. 1,7,31)")
    parser.add_argument("--two-file", action="store_true",
                        help="instead: a two-file export (PPG 55 Hz, accelerometer 52 Hz) read and resampled")
    args = parser.parse_args()
    label = args.method + ("+offline" if args.offline else "")
    if args.two_file:
        two_file_run(args)
        return
    if args.days:
        print(f"python {platform.python_version()} on {platform.machine()}; spooled synthetic days "
              f"at {RATE:g} Hz, {label}")
        for days in args.days.split(","):
            ours = child("pipeline", DAYS + days, label)
            report(f"{float(days):g} days", ours)
        return

    folder = args.keep or tempfile.mkdtemp(prefix="pulsaro-day-")
    path = os.path.join(folder, "day.csv")
    start = time.perf_counter()
    # in a process of its own: a child forked from a parent that held the
    # whole recording would start its peak memory at the parent's
    subprocess.run([sys.executable, __file__, STAGE, "write", path, f"{args.hours:g},{args.seed}"], check=True)
    made = time.perf_counter() - start
    size = os.path.getsize(path)
    print(f"python {platform.python_version()} on {platform.machine()}; {args.hours:g} h synthetic recording "
          f"(seed {args.seed}), {size / 2**20:.0f} MiB CSV written in {made:.1f} s (not timed below)")

    ours = child("pipeline", path, label)
    report(f"pulsaro_tools ({label})", ours)
    seconds = ours["seconds"]
    if not args.no_peer:
        peer = child("replay", path, args.method)
        print(f"hand-written replay (csv rows into lists, same analyzer): total {peer['seconds']['total']:.2f} s, "
              f"peak memory {peer['maxrss_kib'] / 1024:.0f} MiB; toolkit speed-up "
              f"{peer['seconds']['total'] / seconds['total']:.2f}x")
    if not args.keep:
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
        os.rmdir(folder)


def two_file_run(args: argparse.Namespace) -> None:
    folder = args.keep or tempfile.mkdtemp(prefix="pulsaro-two-")
    os.makedirs(folder, exist_ok=True)
    start = time.perf_counter()
    subprocess.run([sys.executable, __file__, STAGE, "write-two", folder, f"{args.hours:g},{args.seed}"], check=True)
    sizes = {name: os.path.getsize(os.path.join(folder, name)) / 2**20 for name in ("ppg.csv", "acc.csv")}
    print(f"python {platform.python_version()} on {platform.machine()}; {args.hours:g} h two-file export "
          f"(PPG {PPG_HZ:g} Hz {sizes['ppg.csv']:.0f} MiB, accelerometer {ACC_HZ:g} Hz {sizes['acc.csv']:.0f} MiB) "
          f"written in {time.perf_counter() - start:.1f} s (not timed below)")
    ours = child("two", folder, "-")
    seconds = ours["seconds"]
    print(f"pulsaro_tools: read {seconds['read']:.2f} s, align+resample {seconds['align+resample']:.2f} s, "
          f"total {seconds['total']:.2f} s (target < 10 s) for {ours['recording_s'] / 3600:.2f} h, "
          f"{ours['samples']} samples at 50 Hz, peak memory {ours['maxrss_kib'] / 1024:.0f} MiB (target < 1024 MiB)")
    if not args.no_peer:
        peer = child("two-peer", folder, "-")
        print(f"NumPy by hand (loadtxt + interp): total {peer['seconds']['total']:.2f} s, peak memory "
              f"{peer['maxrss_kib'] / 1024:.0f} MiB; toolkit speed-up {peer['seconds']['total'] / seconds['total']:.2f}x")
    if not args.keep:
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
        os.rmdir(folder)


if __name__ == "__main__":
    main()
