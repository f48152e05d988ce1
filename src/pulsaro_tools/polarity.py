"""Which way a recording's PPG moves at each beat, and turning it upright.

The exact analyzer finds the peaks of a pulse that *rises* at each beat (a
blood-volume pulse).  Most optical sensors give the light intensity instead,
which *falls* at each beat, since the blood that arrives absorbs light; fed
that, the analyzer counts the wrong peaks and may report about twice the
rate.

The shape of the pulse tells the two apart: the systolic upstroke is short
and steep, the diastolic fall long and gentle (the rise takes about a
third of the beat, the fall the rest).  So in a band-passed blood-volume
pulse the signal falls for more of the time than it rises, and in a
light-intensity one it rises for longer.  :func:`decide_polarity` measures,
in windows of :data:`WINDOW` seconds, the share of samples in which the
band-passed PPG falls minus the share in which it rises: positive for a
rising pulse, negative for a falling one, near zero for noise.  A count of
signs is robust where a moment (the derivative's skewness) is not: one
spike of an artifact moves it by its own length only.

Only windows that can show the pulse's shape count: the accelerometer still
(:data:`STILL`; a swinging arm adds its own waveform, whose rise and fall
say nothing of the heart), the PPG live (no run of one value: zeros off the
wrist, a stuck or saturated sensor; no timestamp gap).  The
recording says *rising* or *falling* when at least :data:`MIN_SECONDS` of
such signal agree, with their median beyond :data:`MARGIN` and
:data:`AGREEMENT` of the windows on its side; otherwise *unknown*, and the
recording is left as it is.

Memory and time are bounded whatever the recording's length: at most
:data:`MAX_SEGMENTS` stretches of :data:`SEGMENT_WINDOWS` windows, spread
over the recording, are read, a window at a time, from the arrays as the
reader gave them (which may be memory maps; the pages read are handed back).

Negation is exact in floating point and commutes with the resampler's
linear filters, so the 50 Hz PPG is negated after resampling
(:func:`apply_polarity`), giving bit for bit what negating the input would.
A pipeline that resamples in chunks calls :func:`polarity_choice` once and
negates each chunk (``0.0 - chunk``, which keeps zeros positive).  The
tracker's spectra do not see the sign: its track is the same either way but
for rounding in the last digits (its transform packs the PPG with an
accelerometer axis into one complex input, whose rounding the sign reaches).
"""

import math
import warnings
from dataclasses import dataclass, replace
from functools import lru_cache
from typing import Iterator, List, Optional, Tuple

import numpy as np

from .errors import RecordingError, RecordingWarning
from .recording import Recording, Resampled
from .resample import MAX_STEP       # s between timestamps: a gap
from .spool import release
from .units import to_mps2

POLARITIES = ("auto", "rising", "falling")
OPTION = "--ppg-polarity"

WINDOW = 10.0            # s: several beats even at 40 bpm, short enough to be still or not
SEGMENT_WINDOWS = 6      # windows read one after the other (a minute)
SLACK = 0.1              # s the last window may reach past the end
MAX_SEGMENTS = 20        # minutes read at most, spread over the recording
# Band-pass (Hz, zero-phase, so it shapes rise and fall alike): below, the
# baseline's wander and breathing; above, sensor noise, whose signs are a
# coin toss.  Between lie the pulse's first harmonics at resting rates,
# which carry the asymmetry of its upstroke.
BAND = (0.5, 5.0)
FILTER_ORDER = 2
# Sum of the three axes' standard deviations over a window, m/s^2: a wrist
# at rest (sitting, lying, typing) stays below a tenth of a g; walking
# moves it by several m/s^2.
STILL = 1.0
STUCK = 0.5              # s: a run of one value this long is not a pulse
MIN_SECONDS = 30.0       # s of still, live signal a decision needs
MARGIN = 0.08            # a median score nearer zero: no clear shape
AGREEMENT = 0.75         # share of the windows that must side with the median


@dataclass(frozen=True)
class Polarity:
    """What :func:`decide_polarity` found and on what.

    Attributes
    ----------
    decision : str
        ``rising`` (a blood-volume pulse: keep it), ``falling`` (light
        intensity: negate it) or ``unknown`` (too little still, live signal,
        or no clear shape: keep it).
    score : float
        Median over the windows used of (share of samples falling - share
        rising) of the band-passed PPG, in [-1, 1]; NaN when none was used.
    seconds : float
        Seconds of still, live signal the score rests on.
    agreement : float
        Share of the windows whose score has the median's sign; NaN when
        none was used.

    Examples
    --------
    >>> Polarity("falling", score=-0.21, seconds=120.0, agreement=1.0).flip
    True
    """

    decision: str
    score: float
    seconds: float
    agreement: float

    @property
    def flip(self) -> bool:
        """Whether the PPG is to be negated."""
        return self.decision == "falling"


def decide_polarity(recording: Recording) -> Polarity:
    """Whether ``recording``'s PPG rises or falls at each beat, from the
    pulse's shape while the wrist is still.

    Parameters
    ----------
    recording : Recording
        As a reader gives it (each channel at its own rate or timestamps).

    Returns
    -------
    Polarity
        The decision and its evidence.  Several PPG channels vote together,
        each window of each live channel once.

    Examples
    --------
    >>> from pulsaro_tools.synthetic import make_recording
    >>> _, ppg, acc, _ = make_recording(seed=1, duration=60.0)
    >>> upright = Recording("a.csv", ppg, acc, "m/s2", fs_ppg=50.0, fs_acc=50.0)
    >>> decide_polarity(upright).decision, decide_polarity(upright).seconds
    ('rising', 60.0)
    >>> decide_polarity(replace(upright, ppg=-ppg)).decision
    'falling'
    >>> decide_polarity(replace(upright, ppg=ppg[:1000], acc=acc[:1000])).decision   # 20 s: too little
    'unknown'
    """
    scores: List[float] = []
    seconds = 0.0
    for start in _window_starts(recording):
        window = _window_scores(recording, start)
        if window:
            scores.extend(window)
            seconds += WINDOW
    if not scores:
        return Polarity("unknown", float("nan"), 0.0, float("nan"))
    score = float(np.median(scores))
    side = np.sign(score)
    agreement = float(np.mean(np.sign(scores) == side)) if side else 0.0
    decision = "unknown"
    if seconds >= MIN_SECONDS and abs(score) >= MARGIN and agreement >= AGREEMENT:
        decision = "rising" if score > 0 else "falling"
    return Polarity(decision, score, seconds, agreement)


def polarity_choice(recording: Recording, polarity: Optional[str] = None) -> Tuple[bool, Optional[str]]:
    """Whether to negate ``recording``'s PPG, and the note to say about it.

    Parameters
    ----------
    recording : Recording
        The recording as read.
    polarity : str, optional
        ``rising`` (keep), ``falling`` (negate), ``auto`` or None (decide by
        :func:`decide_polarity`).  With None nothing is said when it cannot
        tell; with an explicit ``auto`` that is said too.

    Returns
    -------
    (bool, str or None)
        Negate or not; the note, one line naming the file, or None.

    Raises
    ------
    RecordingError
        For a ``polarity`` that is none of :data:`POLARITIES`.

    Examples
    --------
    >>> from pulsaro_tools.synthetic import make_recording
    >>> _, ppg, acc, _ = make_recording(seed=1, duration=60.0)
    >>> upright = Recording("a.csv", ppg, acc, "m/s2", fs_ppg=50.0, fs_acc=50.0)
    >>> polarity_choice(upright), polarity_choice(upright, "falling")
    ((False, None), (True, None))
    >>> polarity_choice(upright, "up")
    Traceback (most recent call last):
    ...
    pulsaro_tools.errors.RecordingError: a.csv: unknown PPG polarity 'up' (known: auto, rising, falling)
    """
    if polarity is not None and polarity not in POLARITIES:
        raise RecordingError(recording.source, "unknown PPG polarity %r (known: %s)"
                             % (polarity, ", ".join(POLARITIES)), option=OPTION + " " + "|".join(POLARITIES))
    if polarity in ("rising", "falling"):
        return polarity == "falling", None
    found = decide_polarity(recording)
    if found.flip:
        return True, ("%s: the PPG falls at each beat, as a sensor's light intensity does (judged from %.0f s "
                      "of still signal); it is negated for the analyzer; set %s rising if it rises"
                      % (recording.source, found.seconds, OPTION))
    if found.decision == "unknown" and polarity == "auto":
        why = ("only %.0f s of still, worn signal, %.0f s needed" % (found.seconds, MIN_SECONDS)
               if found.seconds < MIN_SECONDS else "no clear pulse shape in %.0f s of still signal" % found.seconds)
        return False, ("%s: could not tell whether the PPG rises or falls at each beat (%s); it is used as "
                       "it is; set %s falling if it falls" % (recording.source, why, OPTION))
    return False, None


def apply_polarity(resampled: Resampled, recording: Recording, polarity: Optional[str] = None) -> Resampled:
    """``resampled`` with its PPG rising at each beat, as ``polarity`` says.

    Parameters
    ----------
    resampled : Resampled
        ``recording`` on the analyzer's clock.
    recording : Recording
        The recording as read, whose PPG the decision looks at.
    polarity : str, optional
        As :func:`polarity_choice` takes it.

    Returns
    -------
    Resampled
        ``resampled`` itself, or a copy with every PPG channel negated
        (zeros stay 0.0) and, for a decision made here, a note (also issued
        as a :class:`RecordingWarning`).

    Raises
    ------
    RecordingError
        As :func:`polarity_choice` does, for a ``polarity`` it does not know.

    Examples
    --------
    >>> from pulsaro_tools.resample import to_analyzer_clock
    >>> from pulsaro_tools.synthetic import make_recording
    >>> _, ppg, acc, _ = make_recording(seed=1, duration=60.0)
    >>> raw = Recording("raw.csv", 4095.0 - ppg, acc, "m/s2", fs_ppg=50.0, fs_acc=50.0)
    >>> with warnings.catch_warnings(record=True) as said:
    ...     warnings.simplefilter("always")
    ...     upright = apply_polarity(to_analyzer_clock(raw), raw)
    >>> bool(np.all(upright.ppg == ppg - 4095.0))
    True
    >>> print(*upright.notes)  # doctest: +NORMALIZE_WHITESPACE
    raw.csv: the PPG falls at each beat, as a sensor's light intensity does (judged from 60 s of still
    signal); it is negated for the analyzer; set --ppg-polarity rising if it rises
    """
    negate, note = polarity_choice(recording, polarity)
    if note is not None:
        warnings.warn(note, RecordingWarning, stacklevel=2)
    if not negate and note is None:
        return resampled
    notes = resampled.notes + ((note,) if note is not None else ())
    return replace(resampled, ppg=0.0 - resampled.ppg if negate else resampled.ppg, notes=notes)


# ---------------------------------------------------------------- windows

def _span(values: np.ndarray, fs: Optional[float], times: Optional[np.ndarray], start: float
          ) -> Tuple[float, float]:
    """When a channel starts and ends (the end of its last sample's period), in seconds."""
    if times is not None:
        first, last = float(times[0]), float(times[len(times) - 1])
        return first, last + (last - first) / max(1, len(times) - 1)
    assert fs is not None
    return float(start), float(start) + len(values) / float(fs)


def _window_starts(recording: Recording) -> Iterator[float]:
    """Where the windows read start: every window of a short recording, else
    :data:`MAX_SEGMENTS` runs of :data:`SEGMENT_WINDOWS` spread evenly."""
    if (recording.fs_ppg is None and recording.ppg_times is None) or \
            (recording.fs_acc is None and recording.acc_times is None) or not len(recording.ppg):
        return
    ppg_from, ppg_to = _span(recording.ppg, recording.fs_ppg, recording.ppg_times, recording.ppg_start)
    acc_from, acc_to = _span(recording.acc, recording.fs_acc, recording.acc_times, recording.acc_start)
    first, last = max(ppg_from, acc_from), min(ppg_to, acc_to)
    if not (math.isfinite(first) and math.isfinite(last)):
        return
    # a window may run a little past the end (timestamps that jitter)
    count = int((last - first + SLACK) // WINDOW)
    segment = SEGMENT_WINDOWS * WINDOW
    if count <= SEGMENT_WINDOWS * MAX_SEGMENTS:
        for k in range(count):
            yield first + k * WINDOW
        return
    for segment_start in np.linspace(first, last - segment, MAX_SEGMENTS):
        for k in range(SEGMENT_WINDOWS):
            yield float(segment_start) + k * WINDOW


def _slice(values: np.ndarray, fs: Optional[float], times: Optional[np.ndarray], start: float,
           t0: float, t1: float) -> Tuple[np.ndarray, Optional[np.ndarray], float]:
    """The samples of [t0, t1) as (values (m, k) copied out, their times or
    None, the rate); pages read are handed back."""
    if times is not None:
        lo, hi = (int(i) for i in np.searchsorted(times, [t0, t1], side="left"))
        taken = np.array(times[lo:hi], dtype=np.float64)
        release(times, lo, hi)
        rate = (len(taken) - 1) / (taken[-1] - taken[0]) if len(taken) > 1 and taken[-1] > taken[0] else 0.0
    else:
        assert fs is not None
        lo = max(0, int(math.ceil((t0 - start) * fs - 1e-9)))
        hi = max(lo, min(len(values), int(math.ceil((t1 - start) * fs - 1e-9))))
        taken, rate = None, float(fs)
    block = np.array(values[lo:hi], dtype=np.float64)
    release(values, lo, hi)
    return block.reshape(len(block), values.shape[1] if values.ndim == 2 else 1), taken, rate


@lru_cache(maxsize=16)
def _band(fs: float) -> Optional[np.ndarray]:
    """The band-pass's second-order sections at ``fs`` Hz; None when the rate
    is too low to hold the band."""
    from scipy.signal import butter   # SciPy's signal package takes a second to import

    low, high = BAND
    high = min(high, 0.4 * fs)
    if high <= 3.0 * low:
        return None
    sections: np.ndarray = butter(FILTER_ORDER, [low, high], btype="band", fs=fs, output="sos")
    return sections


def _window_scores(recording: Recording, t0: float) -> List[float]:
    """The score of each live PPG channel in the window from ``t0``; none
    when the wrist moves or no channel is live."""
    t1 = t0 + WINDOW
    acc, _, _ = _slice(recording.acc, recording.fs_acc, recording.acc_times, recording.acc_start, t0, t1)
    if len(acc) < 2 or float(to_mps2(acc, recording.acc_units).std(axis=0).sum()) >= STILL:
        return []
    ppg, times, rate = _slice(recording.ppg, recording.fs_ppg, recording.ppg_times, recording.ppg_start, t0, t1)
    if rate <= 0.0 or len(ppg) < rate * WINDOW / 2:
        return []
    if times is not None:
        if float(np.diff(times).max()) > MAX_STEP:
            return []
    sections = _band(round(rate, 3))
    if sections is None:
        return []
    from scipy.signal import sosfiltfilt

    scores: List[float] = []
    for channel in ppg.T:
        if not _live(channel, rate):
            continue
        if times is not None:
            channel = np.interp(times[0] + np.arange(len(times)) / rate, times, channel)
        slope = np.diff(sosfiltfilt(sections, channel - channel.mean()))
        falling, rising = np.count_nonzero(slope < 0.0), np.count_nonzero(slope > 0.0)
        if falling + rising:
            scores.append(float(falling - rising) / float(falling + rising))
    return scores


def _live(channel: np.ndarray, rate: float) -> bool:
    """Whether a window of one channel may be a pulse: no run of one value
    for :data:`STUCK` seconds (zeros off the wrist, a flat or saturated
    sensor).  A pulse clipped at a rail is taken: its flat tops have no
    slope to count, and the rest keeps its shape."""
    changes = np.flatnonzero(channel[1:] != channel[:-1])
    edges = np.concatenate(([-1], changes, [len(channel) - 1]))
    return int(np.diff(edges).max()) < STUCK * rate
