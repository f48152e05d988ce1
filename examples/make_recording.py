"""Generate the synthetic example recording ``data/recording.csv``.

Five minutes of a 50 Hz wrist recording: a pulse waveform whose rate drifts
from 72 bpm up to 80 bpm and back, on a slowly wandering baseline with a
little sensor noise; a 20-second stretch with the sensor off the wrist (PPG
exactly 0.0); and a 30-second stretch of wrist movement, first moderate and
then vigorous.  Outside the movement the accelerometer rests at (0, 0, 9.81)
with tiny noise.  Columns: t (seconds), ppg (counts), acc_x, acc_y, acc_z
(m/s^2), one row per 20 ms sample.

The output is fully determined by SEED.
"""

import os
import sys

import numpy as np

SEED = 20240611
FS = 50                      # samples per second
DURATION = 300               # seconds
OFF_WRIST = (100.0, 120.0)   # sensor off the wrist, PPG reads 0.0
MOVING = (200.0, 230.0)      # wrist movement
VIGOROUS_FROM = 215.0        # second half of the movement is stronger


def true_heart_rate(t):
    """The synthetic rate in bpm: 72 at both ends, 80 half-way through."""
    return 76.0 - 4.0 * np.cos(2.0 * np.pi * t / DURATION)


def pulse_shape(phase):
    """One beat as a function of the cardiac phase in [0, 1): a sharp
    systolic wave and a small, broad diastolic (reflected) wave."""
    systolic = np.exp(-0.5 * ((phase - 0.18) / 0.07) ** 2)
    diastolic = 0.12 * np.exp(-0.5 * ((phase - 0.50) / 0.10) ** 2)
    return systolic + diastolic


def make_recording(seed=SEED):
    rng = np.random.default_rng(seed)
    n = FS * DURATION
    t = np.arange(n) / FS

    # Cardiac phase is the running integral of the rate (beats per second).
    beats_per_sample = true_heart_rate(t) / 60.0 / FS
    phase = np.cumsum(beats_per_sample) % 1.0

    baseline = (2000.0
                + 60.0 * np.sin(2.0 * np.pi * 0.03 * t)        # slow wander
                + 25.0 * np.sin(2.0 * np.pi * 0.011 * t + 1.0))
    ppg = baseline + 150.0 * pulse_shape(phase) + rng.normal(0.0, 1.5, n)

    acc = np.empty((n, 3))
    acc[:, 0] = rng.normal(0.0, 0.05, n)
    acc[:, 1] = rng.normal(0.0, 0.05, n)
    acc[:, 2] = rng.normal(9.81, 0.05, n)

    moving = (t >= MOVING[0]) & (t < MOVING[1])
    vigorous = moving & (t >= VIGOROUS_FROM)
    moderate = moving & ~vigorous
    # Per-axis spread of about 2.5 (level ~7.5) and then 4.5 (level ~13.5).
    acc[moderate] += rng.normal(0.0, 2.5, (int(moderate.sum()), 3))
    acc[vigorous] += rng.normal(0.0, 4.5, (int(vigorous.sum()), 3))
    # Movement also leaves a mild, slow artefact in the optical signal.
    ppg[moving] += 20.0 * np.sin(2.0 * np.pi * 0.4 * t[moving])

    off = (t >= OFF_WRIST[0]) & (t < OFF_WRIST[1])
    ppg[off] = 0.0

    return t, ppg, acc


def write_csv(path, t, ppg, acc):
    def fmt(v):
        v = round(float(v), 4)
        return repr(v + 0.0)     # +0.0 turns -0.0 into 0.0
    with open(path, "w", newline="\n") as out:
        out.write("t,ppg,acc_x,acc_y,acc_z\n")
        for k in range(len(t)):
            out.write("%.2f,%s,%s,%s,%s\n" % (t[k], fmt(ppg[k]), fmt(acc[k, 0]),
                                              fmt(acc[k, 1]), fmt(acc[k, 2])))


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    path = argv[1] if len(argv) > 1 else os.path.join(here, "data", "recording.csv")
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    t, ppg, acc = make_recording()
    write_csv(path, t, ppg, acc)
    print("wrote %d samples (%d s at %d Hz) to %s" % (len(t), DURATION, FS, path))


if __name__ == "__main__":
    main(sys.argv)
