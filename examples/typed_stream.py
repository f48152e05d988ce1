"""Stream a recording through both estimators, as an application would.

Usage: python typed_stream.py [recording]   (default: data/recording.csv here)

Reads the recording with the toolkit, puts it on the 50 Hz clock, then feeds
one ``pulsaro.HeartRateAnalyzer`` and one ``HeartRateTracker`` the same
one-second batches and prints, every ten seconds, what each reports.  It is
also the project's check that a user's script type-checks against the
installed package: ``mypy --strict typed_stream.py`` passes with no ignores.
"""

import sys
from pathlib import Path
from typing import List, Optional, Sequence

import numpy as np
import pulsaro
from pulsaro_tools.readers import read_recording
from pulsaro_tools.resample import to_analyzer_clock
from pulsaro_tools.tracker import HeartRateTracker, TrackerEstimate

BATCH = 50   # one second at 50 Hz


def peaks_of(window: Sequence[float]) -> List[int]:
    """The analyzer's own peak rule on one detrended window."""
    level = float(np.mean(window)) + 0.5 * float(np.std(window))
    return pulsaro.PeakDetector.find_peaks(window, height=level, distance=12, max_num=8)


def main(argv: Sequence[str]) -> int:
    path = argv[1] if len(argv) > 1 else str(Path(__file__).with_name("data") / "recording.csv")
    recording = to_analyzer_clock(read_recording(path))
    analyzer = pulsaro.HeartRateAnalyzer()
    tracker = HeartRateTracker()
    ppg: List[float] = recording.ppg.tolist()
    acc: List[List[float]] = recording.acc.tolist()
    for start in range(0, len(ppg) - BATCH + 1, BATCH):
        stop = start + BATCH
        hr, window = analyzer.update_hr(ppg[start:stop], acc[start:stop])
        estimate: TrackerEstimate = tracker.update(recording.ppg[start:stop], recording.acc[start:stop])
        second = stop // BATCH
        if second % 10:
            continue
        exact: Optional[float] = float(hr) if analyzer.is_fitting and analyzer.is_wearing else None
        print("t=%4ds  exact=%s  tracker=%s (confidence %.2f)  worn=%s  moving=%s  peaks=%d" % (
            second,
            "-" if exact is None else "%.1f" % exact,
            "-" if estimate.bpm is None else "%.1f" % estimate.bpm,
            estimate.confidence,
            "yes" if analyzer.is_wearing else "no",
            "yes" if analyzer.is_moving_noise else "no",
            len(peaks_of(window))))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
