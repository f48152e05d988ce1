"""The development recordings of wrist PPG under motion, loaded one way for
every benchmark that scores on them.

Sets (each a folder under ../shared/data, research-licensed: read here when
present, never copied into the project):

- ``bami1``: motion-dev/bami1/Subject_N.mat, treadmill walk and run, three
  PPG channels and the accelerometer as uint16 counts (offset 32768, 4096 per
  g) at 50 Hz; the reference is built from the ECG beat times (below).
- ``bami2``: motion-dev/bami2/BAMI2_N.mat, the same devices' successors
  (12-bit PPG that saturates at 4095), 50 Hz; ``bpm_ecg`` per window, and
  ``bpm_proposed``, the data set authors' own estimate for the same windows.
- ``cup``: motion-dev/cup-test/TEST_Sss_Ttt.mat, arm exercise and boxing, two
  PPG channels and the accelerometer in g at 125 Hz; ``BPM0`` per window in
  True_Sss_Ttt.mat.
- ``troika``: troika-dev/DATA_*.mat, treadmill running, rows 1-2 PPG and 3-5
  the accelerometer in g at 125 Hz; ``BPM0`` per window in REF_*.mat.
- ``wrist``: wrist-dev/s3_<activity>.edf, another lab's wrist unit (walk, run,
  bike at low and high resistance), read by the toolkit's own EDF reader:
  the PPG (signal 1) and the wide-range accelerometer (signals 8-10, m/s^2)
  at 256 Hz; ``ref_bpm`` per window in s3_<activity>.ref.csv (empty: none).

Every reference is one rate per 8 s window every 2 s, window k covering
[2k, 2k + 8) s, compared with an estimate at the window's end (2k + 8).

BAMI-1's rate of window k is 60 / the mean RR interval of the beats inside
it, the RR interval of beat i being ``timeECG[i] - timeECG[i - 1]``.  The
loader checks these against the per-beat ``bpmECG``: they agree except at a
few beats per subject (about 1%) where the beat times hold a spurious or a
missed R peak (two intervals of 0.3 s where the neighbours are 0.65 s) and
``bpmECG`` lists a corrected rate.  The reference keeps the beat times as
they are (the figures published for these windows were taken that way) and
the recording's ``note`` counts the beats that disagree; taking the listed
rate there instead moves the tracker's pooled MAE on the six subjects by
about 0.2 bpm.
"""

import glob
import os
import pathlib
from dataclasses import dataclass, replace
from typing import Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

from pulsaro_tools.recording import ANALYZER_RATE, Reference
from pulsaro_tools.resample import FILTER_WINDOW, polyphase_factors
from pulsaro_tools.units import STANDARD_GRAVITY

HERE = pathlib.Path(__file__).resolve().parent
# ../shared/data beside the worktree; PULSARO_DATA overrides it
DATA_ROOT = pathlib.Path(os.environ.get("PULSARO_DATA", str(HERE.parent.parent / "shared" / "data")))

WINDOW = 8.0        # s, reference window
STEP = 2.0          # s, between successive windows
BAMI_RATE = 50.0
CUP_RATE = 125.0
BAMI_ACC_OFFSET = 32768.0
BAMI_COUNTS_PER_G = 4096.0
RR_AGREE = 1e-6     # relative: 60 / RR and bpmECG are the same beat rate


@dataclass(frozen=True)
class MotionRecording:
    """One recording at its native rate.

    ``ppg`` has shape (n, channels), ``acc`` shape (n, 3) in m/s^2 (with
    gravity), both float64 at ``fs`` Hz.  ``proposed`` is the data set
    authors' own estimate per reference window (BAMI-2 only; 0 where they
    give none).
    """

    name: str
    set_name: str
    ppg: np.ndarray
    acc: np.ndarray
    fs: float
    reference: Reference
    proposed: Optional[np.ndarray] = None
    note: str = ""


def window_reference(bpm: np.ndarray) -> Reference:
    """The reference of windows k = 0, 1, ...: [2k, 2k + 8) s, compared at 2k + 8."""
    return Reference.of_windows(np.asarray(bpm, dtype=np.float64).ravel(), WINDOW, STEP)


def _loadmat(path: str) -> Dict[str, np.ndarray]:
    from scipy.io import loadmat   # SciPy's io package takes a while to import

    return loadmat(path)  # type: ignore[no-any-return]


def _bami_acc(counts: np.ndarray) -> np.ndarray:
    """BAMI accelerometer counts (3 x n) as (n, 3) m/s^2."""
    acc: np.ndarray = (np.asarray(counts, dtype=np.float64).T - BAMI_ACC_OFFSET) / BAMI_COUNTS_PER_G
    acc *= STANDARD_GRAVITY
    return acc


def _name(path: str) -> str:
    return os.path.splitext(os.path.basename(path))[0]


def beat_rr(beat_times: np.ndarray, beat_bpm: np.ndarray) -> Tuple[np.ndarray, np.ndarray, int]:
    """(times of beats 1.., their RR intervals in s, how many disagree with ``beat_bpm``).

    RR of beat i is the step from beat i - 1; beat 0 has no predecessor and
    no RR interval.  A beat disagrees when 60 / RR is not its listed rate.
    """
    times = np.asarray(beat_times, dtype=np.float64).ravel()
    listed = np.asarray(beat_bpm, dtype=np.float64).ravel()[1:]
    rr = np.diff(times)
    disagree = np.abs(60.0 / rr - listed) > RR_AGREE * listed
    return times[1:], rr, int(np.count_nonzero(disagree))


def rr_windows(beat_times: np.ndarray, rr: np.ndarray, duration: float) -> np.ndarray:
    """60 / mean RR of the beats in each window [2k, 2k + 8) that ends by ``duration``."""
    count = int(np.floor((duration - WINDOW) / STEP + 1e-9)) + 1
    starts = STEP * np.arange(max(count, 0))
    lo = np.searchsorted(beat_times, starts, side="left")
    hi = np.searchsorted(beat_times, starts + WINDOW, side="left")
    total = np.concatenate(([0.0], np.cumsum(rr)))
    beats = hi - lo
    with np.errstate(invalid="ignore", divide="ignore"):
        mean_rr = (total[hi] - total[lo]) / beats
        return np.where(beats > 0, 60.0 / mean_rr, np.nan)


def load_bami1(path: str) -> MotionRecording:
    data = _loadmat(path)
    ppg = np.asarray(data["sigPPG"], dtype=np.float64).T
    times, rr, disagree = beat_rr(data["timeECG"], data["bpmECG"])
    bpm = rr_windows(times, rr, len(ppg) / BAMI_RATE)
    note = f"{disagree} of {len(rr)} beats' 60 / RR (timeECG) differ from bpmECG" if disagree else ""
    return MotionRecording(_name(path), "bami1", ppg, _bami_acc(data["sigAcc"]), BAMI_RATE,
                           window_reference(bpm), note=note)


def load_bami2(path: str) -> MotionRecording:
    data = _loadmat(path)
    ppg = np.asarray(data["rawPPG"], dtype=np.float64).T
    return MotionRecording(_name(path), "bami2", ppg, _bami_acc(data["rawAcc"]), BAMI_RATE,
                           window_reference(data["bpm_ecg"]),
                           proposed=np.asarray(data["bpm_proposed"], dtype=np.float64).ravel())


def _cup_like(path: str, set_name: str, reference_path: str, ppg_rows: slice,
              acc_rows: slice) -> MotionRecording:
    sig = np.asarray(_loadmat(path)["sig"], dtype=np.float64)
    bpm = _loadmat(reference_path)["BPM0"]
    return MotionRecording(_name(path), set_name, sig[ppg_rows].T.copy(),
                           sig[acc_rows].T * STANDARD_GRAVITY, CUP_RATE, window_reference(bpm))


def load_cup(path: str) -> MotionRecording:
    folder, base = os.path.split(path)
    return _cup_like(path, "cup", os.path.join(folder, base.replace("TEST_", "True_", 1)),
                     slice(0, 2), slice(2, 5))


def load_troika(path: str) -> MotionRecording:
    folder, base = os.path.split(path)
    return _cup_like(path, "troika", os.path.join(folder, base.replace("DATA_", "REF_", 1)),
                     slice(1, 3), slice(3, 6))


WRIST_SIGNALS = {"ppg": 1, "acc_x": 8, "acc_y": 9, "acc_z": 10}   # the wide-range axes


def activity(name: str) -> str:
    """The activity of a wrist-dev recording's name (``s3_walk`` -> ``walk``)."""
    return name.split("_", 1)[1] if "_" in name else name


def load_wrist(path: str) -> MotionRecording:
    from pulsaro_tools.readers import read_recording

    recording = read_recording(path, columns=WRIST_SIGNALS)
    table = np.genfromtxt(path[:-len(".edf")] + ".ref.csv", delimiter=",", skip_header=1)
    starts = table[:, 0]
    if not np.allclose(starts, STEP * np.arange(len(starts))):
        raise ValueError(f"{path}: reference windows are not every {STEP} s from 0")
    ppg = np.asarray(recording.ppg, dtype=np.float64).reshape(len(recording.ppg), -1)
    return MotionRecording(_name(path), "wrist", ppg, np.asarray(recording.acc, dtype=np.float64),
                           float(recording.fs_ppg or 0.0), window_reference(table[:, 2]))


@dataclass(frozen=True)
class MotionSet:
    name: str
    title: str
    folder: pathlib.Path
    pattern: str
    load: Callable[[str], MotionRecording]

    def paths(self) -> List[str]:
        def number_order(path: str) -> Tuple[int, str]:   # Subject_2 before Subject_10
            digits = "".join(c for c in _name(path) if c.isdigit())
            return (int(digits) if digits else 0, path)
        return sorted(glob.glob(str(self.folder / self.pattern)), key=number_order)


def motion_sets(root: Optional[pathlib.Path] = None) -> Dict[str, MotionSet]:
    """The development sets by name, in the order the benchmarks print them."""
    base = DATA_ROOT if root is None else pathlib.Path(root)
    motion = base / "motion-dev"
    return {
        "bami1": MotionSet("bami1", "BAMI-1 development subjects, treadmill walk and run",
                           motion / "bami1", "Subject_*.mat", load_bami1),
        "bami2": MotionSet("bami2", "BAMI-2 development subjects, treadmill, part holding the bar",
                           motion / "bami2", "BAMI2_*.mat", load_bami2),
        "cup": MotionSet("cup", "Cup test development recordings, arm exercise and boxing",
                         motion / "cup-test", "TEST_*.mat", load_cup),
        "troika": MotionSet("troika", "Cup training development recordings (troika-dev), treadmill running",
                            base / "troika-dev", "DATA_*.mat", load_troika),
        "wrist": MotionSet("wrist", "Wrist unit of another lab (wrist-dev), walk, run and bike",
                           base / "wrist-dev", "*.edf", load_wrist),
    }


def resample_channels(values: np.ndarray, fs: float) -> np.ndarray:
    """(n, k) samples at ``fs`` on the 50 Hz clock, each channel around its mean
    (as pulsaro_tools.resample does: the polyphase branches' slightly unequal
    gains would otherwise ripple a large baseline)."""
    up, down = polyphase_factors(fs)
    if up == down:
        return np.array(values, dtype=np.float64)
    from scipy.signal import resample_poly

    level = values.mean(axis=0)
    out = resample_poly(values - level, up, down, axis=0, window=FILTER_WINDOW, padtype="line")
    return out + level  # type: ignore[no-any-return]


def at_analyzer_rate(recording: MotionRecording) -> MotionRecording:
    """The recording on the 50 Hz clock (itself when it is already there)."""
    if recording.fs == ANALYZER_RATE:
        return recording
    ppg = resample_channels(recording.ppg, recording.fs)
    acc = resample_channels(recording.acc, recording.fs)
    n = min(len(ppg), len(acc), int(np.floor(len(recording.ppg) * ANALYZER_RATE / recording.fs + 1e-9)))
    return replace(recording, ppg=ppg[:n], acc=acc[:n], fs=ANALYZER_RATE)


def available(names: Sequence[str], root: Optional[pathlib.Path] = None
              ) -> Tuple[List[Tuple[MotionSet, List[str]]], List[str]]:
    """([(set, its recording paths)], [a line for each set whose folder is missing])."""
    sets = motion_sets(root)
    found, missing = [], []
    for name in names:
        if name not in sets:
            raise ValueError(f"unknown set {name!r} (known: {', '.join(sets)})")
        paths = sets[name].paths()
        if paths:
            found.append((sets[name], paths))
        else:
            missing.append(f"{sets[name].title}: no {sets[name].pattern} in {sets[name].folder}; skipped")
    return found, missing
