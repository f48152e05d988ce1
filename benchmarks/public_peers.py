"""Our estimators beside HeartPy and NeuroKit2 on the public PPG-DaLiA excerpt.

    pip install heartpy neurokit2        # peers for this benchmark only
    python benchmarks/public_peers.py [--cache DIR]     # on the installed package

The excerpt (downloaded at run time, never committed) holds 8 s windows 2 s
apart with an ECG-derived rate per window.  Ours run as ``pulsaro evaluate``
runs them: the recording on the 50 Hz clock, one-second batches, the estimate
at each window's end.  The peers get what they are built for: their own
cleaning and peak detection on the PPG at its native 32 Hz, once per reference
window (the 8 s of PPG that window covers), reporting 60 over the mean beat
interval; a window where they find fewer than two beats or raise has no
estimate.  All are scored by the same function on the same windows, and
timed in the same run.  Nothing here asserts.
"""

import argparse
import time
import warnings
from typing import Callable, List, Optional, Tuple

import numpy as np

from pulsaro_tools.accuracy import Accuracy, format_accuracy, reference_pairs, score_pairs, score_track
from pulsaro_tools.public_data import load_dalia_excerpt
from pulsaro_tools.recording import Recording
from pulsaro_tools.resample import to_analyzer_clock
from pulsaro_tools.runner import analyze

Windows = List[Tuple[int, int]]   # (first, end) sample of each reference window at the native rate


def reference_windows(recording: Recording) -> Tuple[Windows, np.ndarray]:
    assert recording.reference is not None and recording.fs_ppg is not None
    ref = recording.reference
    fs = recording.fs_ppg
    windows = []
    for end_s in ref.times:
        end = int(round(end_s * fs))
        windows.append((end - int(round(ref.window * fs)), end))
    return windows, np.asarray(ref.bpm, dtype=float)


def rate_from_peaks(peaks: np.ndarray, fs: float) -> float:
    peaks = np.asarray(peaks)
    if len(peaks) < 2:
        return float("nan")
    return 60.0 / float(np.mean(np.diff(peaks))) * fs


def heartpy_rates(ppg: np.ndarray, fs: float, windows: Windows) -> np.ndarray:
    import heartpy as hp

    # HeartPy's own band-pass for PPG, over the whole signal (no edge effects per window)
    cleaned = hp.filter_signal(ppg, cutoff=[0.7, 3.5], sample_rate=fs, order=3, filtertype="bandpass")
    rates = []
    for first, end in windows:
        try:
            _, measures = hp.process(cleaned[first:end], sample_rate=fs)
            bpm = float(measures["bpm"])
        except Exception:   # HeartPy raises when it finds too few beats
            bpm = float("nan")
        rates.append(bpm if np.isfinite(bpm) else float("nan"))
    return np.array(rates)


def neurokit_rates(ppg: np.ndarray, fs: float, windows: Windows) -> np.ndarray:
    import neurokit2 as nk

    cleaned = nk.ppg_clean(ppg, sampling_rate=int(fs))
    rates = []
    for first, end in windows:
        try:
            info = nk.ppg_findpeaks(cleaned[first:end], sampling_rate=int(fs))
            bpm = rate_from_peaks(info["PPG_Peaks"], fs)
        except Exception:
            bpm = float("nan")
        rates.append(bpm)
    return np.array(rates)


def timed(fn: Callable[[], np.ndarray]) -> Tuple[np.ndarray, float]:
    start = time.perf_counter()
    result = fn()
    return result, time.perf_counter() - start


def main(argv: Optional[List[str]] = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cache", help="download cache for the excerpt")
    args = parser.parse_args(argv)

    recording = load_dalia_excerpt(cache_dir=args.cache)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        resampled = to_analyzer_clock(recording)
    results: List[Accuracy] = []
    seconds = {}

    start = time.perf_counter()
    track = analyze(resampled, "both", show_progress=False)
    seconds["ours (both)"] = time.perf_counter() - start
    results.extend(score_track(track, resampled.reference))

    windows, ref_bpm = reference_windows(recording)
    _rows, truth = reference_pairs(track, resampled.reference)
    assert np.array_equal(ref_bpm, truth), "our windows and the peers' must be the same"
    ppg = np.asarray(recording.ppg, dtype=float)
    fs = float(recording.fs_ppg)
    for name, rates_of in (("heartpy", heartpy_rates), ("neurokit2", neurokit_rates)):
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                rates, spent = timed(lambda: rates_of(ppg, fs, windows))
        except ImportError:
            print(f"{name}: not installed (pip install {name}); left out")
            continue
        results.append(score_pairs(name, rates, ref_bpm))
        seconds[name] = spent

    print(f"PPG-DaLiA S6 stairs excerpt: {len(ppg) / fs:.0f} s, {len(windows)} reference windows "
          f"(8 s, every 2 s); peers on the native {fs:g} Hz PPG, ours on the 50 Hz clock")
    print(format_accuracy(results), end="")
    print("time: " + ", ".join(f"{name} {spent:.2f} s" for name, spent in seconds.items()))


if __name__ == "__main__":
    main()
