"""Write the development recordings as the CSV files a user feeds ``pulsaro run``.

    python benchmarks/motion_to_csv.py OUTDIR [--sets bami1,bami2,cup,troika] [--data DIR] [--single-ppg]

For each recording of motion_sets, ``OUTDIR/SET/NAME.csv`` holds
``t,ppg1,...,ppgN,acc_x,acc_y,acc_z`` at the recording's own rate: ``t`` in
seconds from the first sample, the PPG as the device gives it, the
accelerometer in g (BAMI's counts less their offset over 4096 per g; the cup
recordings' own g), so it is read with ``--acc-units g`` (or ``auto``).
``OUTDIR/SET/NAME.ref.csv`` holds the reference, one row per 8 s window every
2 s: ``start,end,bpm`` in seconds and bpm, the estimate compared at ``end``.

``--single-ppg`` writes one ``ppg`` column (the mean of the channels) in
place of ``ppg1..N``, as a one-channel device would give it.  These files
are copies of research-licensed data: keep OUTDIR outside the project.
``tracker_dev.py --via-cli OUTDIR`` runs ``pulsaro run`` on them.
"""

import argparse
import io
import pathlib
import sys
from typing import List, Optional

import numpy as np

from pulsaro_tools.atomic import write_text_atomic
from pulsaro_tools.units import STANDARD_GRAVITY

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from motion_sets import MotionRecording, available, motion_sets  # noqa: E402

NUMBER = "%.12g"   # the data's own precision (counts, 1/4096 g, 4 decimals) survives; the m/s^2 -> g rounding does not


def recording_csv(recording: MotionRecording, single_ppg: bool = False) -> str:
    """The recording's CSV text: t, the PPG column(s), the accelerometer in g."""
    ppg = recording.ppg.mean(axis=1, keepdims=True) if single_ppg else recording.ppg
    names = ["ppg"] if single_ppg else [f"ppg{c + 1}" for c in range(ppg.shape[1])]
    t = np.arange(len(ppg)) / recording.fs
    table = np.column_stack([t, ppg, recording.acc / STANDARD_GRAVITY])
    out = io.StringIO()
    np.savetxt(out, table, fmt=NUMBER, delimiter=",",
               header=",".join(["t"] + names + ["acc_x", "acc_y", "acc_z"]), comments="")
    return out.getvalue()


def reference_csv(recording: MotionRecording) -> str:
    ref = recording.reference
    ends = np.asarray(ref.times, dtype=float)
    out = io.StringIO()
    np.savetxt(out, np.column_stack([ends - ref.window, ends, ref.bpm]), fmt=NUMBER, delimiter=",",
               header="start,end,bpm", comments="")
    return out.getvalue()


def main(argv: Optional[List[str]] = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("outdir", metavar="OUTDIR")
    parser.add_argument("--sets", default=",".join(motion_sets()), help="comma-separated: bami1,bami2,cup,troika")
    parser.add_argument("--data", default=None, help="folder holding motion-dev/ and troika-dev/")
    parser.add_argument("--single-ppg", action="store_true",
                        help="one ppg column, the mean of the channels, instead of ppg1..N")
    args = parser.parse_args(argv)
    try:
        found, missing = available([s for s in args.sets.split(",") if s],
                                   pathlib.Path(args.data) if args.data else None)
    except ValueError as exc:
        parser.error(str(exc))
    for line in missing:
        print(line)
    for motion_set, paths in found:
        folder = pathlib.Path(args.outdir) / motion_set.name
        folder.mkdir(parents=True, exist_ok=True)
        for path in paths:
            recording = motion_set.load(path)
            write_text_atomic(folder / f"{recording.name}.csv", recording_csv(recording, args.single_ppg))
            write_text_atomic(folder / f"{recording.name}.ref.csv", reference_csv(recording))
        print(f"{motion_set.name}: {len(paths)} recordings -> {folder}")


if __name__ == "__main__":
    main()
