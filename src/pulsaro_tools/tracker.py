"""A motion-robust heart-rate tracker, beside the exact analyzer.

Fed what the analyzer is fed (one-second batches of 50 Hz PPG samples, one
column per PPG channel, and accelerometer rows in m/s^2), it reports after
each batch the rate of the last eight seconds, or ``None`` while no PPG
channel has had eight seconds of live signal (flat, stuck at one value,
clipped, off the wrist), and a confidence in [0, 1].  For a whole recording
there is also an offline track: the same model smoothed forwards and
backwards over the whole recording.

Method (each step after the paper it follows):

1. Spectra of eight-second windows, resampled to 25 Hz and high-passed at
   0.4 Hz, of the PPG (the mean of the live channels: a channel that is
   stuck or clips is left out while it does) and the three accelerometer
   axes -- the framework of
   Z. Zhang, Z. Pi, B. Liu, "TROIKA: a general framework for heart rate
   monitoring using wrist-type photoplethysmographic signals during intensive
   physical exercise", IEEE TBME 62(2):522-531, 2015.
2. Wiener-type suppression of the PPG spectrum by the accelerometer spectra
   -- A. Temko, "Accurate heart rate monitoring during physical exercises
   using PPG", IEEE TBME 64(9):2016-2024, 2017: each axis's power spectrum
   relative to its own strongest line is the noise reference, and each bin of
   the PPG spectrum (relative to its maximum) is scaled by
   1 / (1 + 10 * noise), i.e. the artifact is taken to be ten times the pulse
   on the strongest motion line.  Each axis counts in proportion to how much
   it moves (full from 0.5 m/s^2 RMS in the band), so the accelerometer's
   noise floor at rest leaves a clean spectrum be.  Each rate's noise is the
   larger of that and the same reading of the displacement's spectrum (the
   power over the fourth power of the rate): the PPG's artifact follows the
   sensor's displacement as well as its acceleration, and a movement whose
   acceleration peaks at an overtone has its largest displacement at its
   fundamental.
   Evidence the suppression took away is treated as missing, not as
   absent: such a rate is scored at the spectrum's mean level, so a track
   whose line sits on the step cadence coasts instead of being pushed off to
   wherever the cleaned spectrum peaks.
3. A harmonic check: the evidence for a rate adds half the cleaned power at
   twice that rate, so the pulse's fundamental beats its own harmonic and a
   half-rate line (as in TROIKA's spectral peak tracking).
4. Tracking over time on the grid of rates with a transition model, as in
   A. Temko, "PPG-based heart rate estimation using Wiener filter, phase
   vocoder and Viterbi decoding", ICASSP 2017, pp. 1013-1017 -- here run
   causally: a discrete Bayesian (forward) filter whose transition is a random
   walk of 2 bpm per sqrt(s) (how fast heart rate changes outside a sprint)
   mixed with a small probability of a jump anywhere, over two modes of the
   rate: steady, and climbing at 1 bpm per second (a heart's rise after the
   work rate rises, which a causal track would otherwise lose where motion
   hides the pulse), entered once in 200 s and left after a minute on
   average; a track starts in each mode by its long-run share, as it may
   start during a climb.  That jump term is the
   recovery mechanism: after the track was lost, sustained evidence elsewhere
   takes the posterior over by itself, with no reset logic.  Offline, the
   same model runs backwards too (forward-backward smoothing, as the offline
   forms of these trackers do), so each second's rate also hears what the
   recording did next.
5. The reported rate is the evidence peak next to the posterior's mode,
   interpolated by a parabola; the confidence is the posterior mass within
   3 bpm of the mode times the suppression gain at that rate, so a rate that
   sits on a motion line (or an artifact with no pulse under it) reports
   itself as unsure.

Recovery: after a stretch of pure motion artifact, a clean pulse is back in
the estimate within 25 s (5 to 18 s measured on synthetic signals), most of
which is the eight-second window refilling with clean signal.

The numeric core is native (``pulsaro_tools._tracker_core``);
:mod:`pulsaro_tools.tracker_reference` is the same algorithm in NumPy, kept
as the tests' oracle and the benchmark's peer.
"""

import io
import itertools
import math
import tempfile
from concurrent.futures import Future, ThreadPoolExecutor
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import tracker_design as design
from .units import STANDARD_GRAVITY
try:
    from ._tracker_core import BELIEF, ROW_WIDTH, TrackerCore, screen
except ImportError as exc:   # e.g. a source tree ahead of the installed package on sys.path
    raise ImportError(
        f"the tracker's native core pulsaro_tools._tracker_core is not beside {__file__}: "
        "it is built by `pip install .` into the installed package; import pulsaro_tools "
        "from there, not from a source tree") from exc

__all__ = ["TrackerEstimate", "HeartRateTracker", "track_recording", "RecordingTracker", "RealSamples",
           "TooManyChannels", "AccUnitsError"]

BATCH = int(design.INPUT_RATE)     # samples per one-second batch
# A wrist's accelerometer rows average close to gravity while it rests and a
# few m/s^2 either side while it walks or runs; hard movement (boxing, a
# sensor saturating at +-4 g) can lift one second's average past 40.  The
# units are judged on the stream's resting level, the median of its first
# UNITS_SECONDS live seconds (the tracker gives no estimate before then
# anyway), never on one second: far outside this range they are other units
# (g reads ~1, 1/64-g counts ~64, mg ~1000).
PLAUSIBLE_MEAN_MAGNITUDE = (4.0, 40.0)
UNITS_SECONDS = int(design.WINDOW_SECONDS)
PROGRESS_EVERY = 600               # batches (ten minutes) between progress calls
# Updates whose evidence the offline pass holds in memory before they go to
# its temporary file: an hour, ROW_WIDTH float64 values (about 3 KB) each.
DRAIN_UPDATES = 3600
MAX_CHANNELS = 64


class TrackerEstimate(NamedTuple):
    """The rate in bpm (``None``: no estimate) and its confidence in [0, 1].

    Attributes
    ----------
    bpm : float or None
        Beats per minute; None while the tracker has no estimate.
    confidence : float
        In [0, 1]; 0 without an estimate.

    Examples
    --------
    >>> estimate = TrackerEstimate(72.0, 0.9)
    >>> estimate.bpm, estimate.confidence
    (72.0, 0.9)
    >>> bpm, confidence = TrackerEstimate(None, 0.0)
    >>> bpm is None
    True
    """

    bpm: Optional[float]
    confidence: float


# What a batch may hold, by NumPy dtype kind: signed and unsigned integers and
# real floats.  Booleans, complex numbers, strings, bytes, dates, records and
# Python objects are refused, not converted (a complex sample would lose its
# imaginary part, "1.5" would be parsed, True would be a sample of 1).
_REAL_KINDS = "iuf"
_KIND_NAMES = {"b": "booleans", "c": "complex numbers", "U": "strings", "S": "bytes", "O": "Python objects",
               "V": "records", "M": "date-times", "m": "time spans"}

# A batch as update() takes it: real numbers as a sequence (one channel), a
# sequence of rows, or an array of integers or floats.
if TYPE_CHECKING:
    RealSamples = Union[Sequence[float], Sequence[Sequence[float]],
                        npt.NDArray[Union[np.integer[Any], np.floating[Any]]]]
else:   # NumPy before 1.22 cannot subscript its scalar types at run time
    RealSamples = Union[Sequence[float], Sequence[Sequence[float]], np.ndarray]


class TooManyChannels(ValueError):
    """A PPG with more channels than the tracker takes (:data:`MAX_CHANNELS`)."""


class AccUnitsError(ValueError):
    """An accelerometer whose resting level is not that of m/s^2."""


def _check_channel_count(count: int) -> None:
    if count > MAX_CHANNELS:
        raise TooManyChannels(f"the tracker takes at most {MAX_CHANNELS} PPG channels, ppg has {count}")


def _real_array(name: str, value: object) -> np.ndarray:
    """``value`` as a C-contiguous float64 array, if it holds real numbers."""
    try:
        array = np.asarray(value)
    except (TypeError, ValueError) as exc:   # e.g. ragged rows
        raise ValueError(f"{name} is not an array of numbers: {exc}") from None
    if np.ma.is_masked(value):   # what lies under a mask is no sample
        raise ValueError(f"{name} has masked values")
    kind = array.dtype.kind
    if kind not in _REAL_KINDS:
        held = _KIND_NAMES.get(kind, f"values of type {array.dtype}")
        raise ValueError(f"{name} is not an array of numbers: it holds {held} (dtype {array.dtype})")
    return np.ascontiguousarray(array, dtype=np.float64)


def _as_samples(ppg: object, acc: object) -> Tuple[np.ndarray, np.ndarray]:
    """C-contiguous float64 arrays of shape (n, channels) and (n, 3), n >= 1,
    or ValueError (:class:`TooManyChannels` past the limit); a PPG of shape
    (n,) is one channel."""
    ppg_array, acc_array = _real_array("ppg", ppg), _real_array("acc", acc)
    shape = ppg_array.shape
    if ppg_array.ndim == 1:
        ppg_array = ppg_array.reshape(-1, 1)
    if ppg_array.ndim == 2:
        _check_channel_count(ppg_array.shape[1])
    if ppg_array.ndim != 2 or ppg_array.shape[1] < 1:
        raise ValueError(f"ppg must have shape (n,) or (n, channels) with 1 to {MAX_CHANNELS} "
                         f"channels, got {shape}")
    n = ppg_array.shape[0]
    if n == 0:
        raise ValueError("ppg holds no samples")
    if acc_array.shape != (n, 3):
        raise ValueError(
            f"acc must have shape (n, 3) with n = {n} (the PPG length), got {acc_array.shape}")
    return ppg_array, acc_array


class _UnitsCheck:
    """Refuses a stream whose accelerometer is not in m/s^2, judged on the
    median mean magnitude of its first live (not all-zero) seconds, each the
    mean of its rows that are not exactly zero (as the readers' resting level)."""

    def __init__(self) -> None:
        self._levels: List[float] = []
        self._first_second = 0
        self.done = False

    def batch(self, ppg_finite: bool, acc_finite: bool, acc_live: bool,
              mean_magnitude: float, second: int) -> None:
        if not ppg_finite:
            raise ValueError(f"ppg holds NaN or infinite values, or values beyond +-{design.LARGEST_SAMPLE:g}")
        if not acc_finite:
            raise ValueError(f"acc holds NaN or infinite values, or values beyond +-{design.LARGEST_SAMPLE:g}")
        if self.done or not acc_live:
            return
        if not self._levels:
            self._first_second = second
        self._levels.append(mean_magnitude)
        if len(self._levels) < UNITS_SECONDS:
            return
        level = float(np.median(self._levels))
        low, high = PLAUSIBLE_MEAN_MAGNITUDE
        if not low <= level <= high:
            raise AccUnitsError(
                f"acc is not in m/s^2: its rows average {level:.3g} in magnitude over seconds "
                f"{self._first_second} to {second} (the median of {UNITS_SECONDS} seconds), "
                f"while gravity alone is {STANDARD_GRAVITY} m/s^2 (in g it would read 1, "
                "at 64 counts per g 64); convert the accelerometer to m/s^2 (raw, with gravity)")
        self.done = True
        self._levels = []

    def state(self) -> Dict[str, Any]:
        return {"levels": list(self._levels), "first_second": self._first_second, "done": self.done}

    @classmethod
    def from_state(cls, state: object) -> "_UnitsCheck":
        """The check whose :meth:`state` this is, or ValueError."""
        levels, first_second, done = _fields(state, "the units check", {"levels": (list,), "first_second": (int,),
                                                               "done": (bool,)})
        if done and levels or len(levels) >= UNITS_SECONDS or first_second < 0 or not all(
                type(level) is float for level in levels):
            raise ValueError("tracker state: its units check is not one the tracker makes")
        check = cls()
        check._levels, check._first_second, check.done = list(levels), first_second, done
        return check


# The format of HeartRateTracker's pickled state (its __getstate__).
STATE_VERSION = 1


def _fields(state: object, what: str, fields: Dict[str, Tuple[type, ...]]) -> List[Any]:
    """The values of a state dict that has exactly these fields, each of exactly
    one of its types (a bool is no int here), in their order; ValueError
    naming the first that is wrong."""
    if not isinstance(state, dict):
        raise ValueError(f"tracker state: {what} is not a dict")
    for key in state:
        if key not in fields:
            raise ValueError(f"tracker state: {what} has an unknown field {key!r}")
    values = []
    for key, kinds in fields.items():
        if key not in state:
            raise ValueError(f"tracker state: {what} has no field {key!r}")
        if type(state[key]) not in kinds:
            names = " or ".join(kind.__name__ for kind in kinds)
            raise ValueError(f"tracker state: {what}'s {key!r} is not of type {names}")
        values.append(state[key])
    return values


def _channels(count: int) -> str:
    return f"{count} channel" + ("" if count == 1 else "s")


def _estimate(bpm: float, confidence: float) -> TrackerEstimate:
    return TrackerEstimate(None if math.isnan(bpm) else float(bpm), float(confidence))


class HeartRateTracker:
    """Streaming tracker for one sensor; its state is its own.

    ``update(ppg_batch, acc_batch)`` takes n PPG samples (n = 50 for one
    second at 50 Hz; other lengths work), as shape (n,) for one channel or
    (n, channels) for several, and n accelerometer rows [x, y, z] in m/s^2,
    as lists or arrays, and returns a :class:`TrackerEstimate`.  The number
    of PPG channels is fixed by the first batch.

    Examples
    --------
    >>> import numpy as np
    >>> tracker = HeartRateTracker()
    >>> rest = np.tile([0.0, 0.0, 9.81], (50, 1))
    >>> tracker.update(np.zeros((50, 2)), rest)        # two channels, off the wrist
    TrackerEstimate(bpm=None, confidence=0.0)
    >>> tracker.update(np.zeros(50), rest)
    Traceback (most recent call last):
        ...
    ValueError: ppg has 1 channel, while this stream's first batch had 2
    """

    def __init__(self) -> None:
        self._core: Optional[TrackerCore] = None
        self._channels = 0
        self._units = _UnitsCheck()
        self._seconds = 0

    def __getstate__(self) -> Dict[str, Any]:
        """The whole state, as pickle takes it: the native core's bytes
        (``None`` before the first batch), the channel count, the units
        check's progress and the seconds fed.  Fed the same batches, a tracker
        made from it gives the same estimates, bit for bit.

        Examples
        --------
        >>> import pickle
        >>> tracker = HeartRateTracker()
        >>> _ = tracker.update([0.0] * 50, [[0.0, 0.0, 9.81]] * 50)
        >>> state = tracker.__getstate__()
        >>> state["version"], state["channels"], state["seconds"], type(state["core"])
        (1, 1, 1, <class 'bytes'>)
        >>> pickle.loads(pickle.dumps(tracker)).__getstate__() == state
        True
        """
        return {"version": STATE_VERSION, "core": None if self._core is None else self._core.state(),
                "channels": self._channels, "units": self._units.state(), "seconds": self._seconds}

    def __setstate__(self, state: object) -> None:
        """Become the tracker whose :meth:`__getstate__` gave ``state``.

        Raises
        ------
        ValueError
            For anything else: another format version, a field missing, extra
            or of another type, core bytes that are not a core's state (cut
            short, damaged, of another design) or of another channel count.
            The tracker is left as it was.

        Examples
        --------
        >>> tracker = HeartRateTracker()
        >>> state = tracker.__getstate__()
        >>> tracker.__setstate__(dict(state, version=2))
        Traceback (most recent call last):
            ...
        ValueError: tracker state: its format version is 2, this tracker reads 1
        """
        # only an int is compared: anything else is a field of another type
        # (below), and a hostile object's comparison is never called
        version = dict.get(state, "version") if isinstance(state, dict) else None
        if type(version) is int and version != STATE_VERSION:
            raise ValueError(f"tracker state: its format version is {version}, this tracker reads {STATE_VERSION}")
        _, core_bytes, channels, units, seconds = _fields(
            state, "the state", {"version": (int,), "core": (bytes, type(None)), "channels": (int,),
                              "units": (dict,), "seconds": (int,)})
        core: Optional[TrackerCore] = None
        if core_bytes is not None:
            try:
                core = TrackerCore.from_state(core_bytes)
            except ValueError as exc:
                raise ValueError(f"tracker state: its core: {exc}") from None
        if (core is None) != (channels == 0) or (core is not None and core.channels != channels):
            raise ValueError(f"tracker state: its channel count {channels} is not its core's")
        if seconds < 0:
            raise ValueError(f"tracker state: its seconds {seconds} are negative")
        units_check = _UnitsCheck.from_state(units)
        self._core, self._channels, self._units, self._seconds = core, channels, units_check, seconds

    def update(self, ppg_batch: RealSamples, acc_batch: RealSamples) -> TrackerEstimate:
        """Feed one batch; the rate of the last eight seconds and its confidence.

        Parameters
        ----------
        ppg_batch : sequence or ndarray of real numbers, shape (n,) or (n, channels)
            PPG samples at 50 Hz, one column per channel (any units: only
            their shape over time counts); integers or floats, 1 to
            :data:`MAX_CHANNELS` channels.
        acc_batch : sequence or ndarray of real numbers, shape (n, 3)
            Accelerometer rows [x, y, z] at 50 Hz in m/s^2, raw (with gravity).

        Returns
        -------
        TrackerEstimate
            ``bpm`` (beats per minute, ``None`` while there is no estimate)
            and ``confidence`` in [0, 1].

        Raises
        ------
        ValueError
            For a wrong shape, a channel count other than the first batch's
            (:class:`TooManyChannels` past :data:`MAX_CHANNELS`), values that
            are not real numbers (booleans, complex numbers, strings, bytes,
            records, Python objects) or masked, NaN or infinite samples, or an
            accelerometer whose resting level is not that of m/s^2
            (:class:`AccUnitsError`).  A refused batch leaves the tracker as
            it was.

        Examples
        --------
        >>> tracker = HeartRateTracker()
        >>> rest = [[0.0, 0.0, 9.81]] * 50
        >>> tracker.update([0.0] * 50, rest)
        TrackerEstimate(bpm=None, confidence=0.0)
        >>> tracker.update([0.0j] * 50, rest)
        Traceback (most recent call last):
            ...
        ValueError: ppg is not an array of numbers: it holds complex numbers (dtype complex128)
        """
        return self.update_arrays(*_as_samples(ppg_batch, acc_batch))

    def update_arrays(self, ppg: np.ndarray, acc: np.ndarray) -> TrackerEstimate:
        """:meth:`update` for a batch already as it makes its input: C-contiguous float64 arrays.

        For a caller that has checked its batches' shapes and types itself
        (the live service): the same estimates as :meth:`update`, without
        the conversions of its input.

        Parameters
        ----------
        ppg : ndarray, shape (n, channels)
            C-contiguous float64 PPG samples, n >= 1, 1 to :data:`MAX_CHANNELS` channels.
        acc : ndarray, shape (n, 3)
            C-contiguous float64 accelerometer rows in m/s^2.

        Returns
        -------
        TrackerEstimate
            As :meth:`update`.

        Raises
        ------
        ValueError
            As :meth:`update`, for the values; the shapes and types are the
            caller's to have checked.

        Examples
        --------
        >>> tracker = HeartRateTracker()
        >>> tracker.update_arrays(np.zeros((50, 1)), np.tile([0.0, 0.0, 9.81], (50, 1)))
        TrackerEstimate(bpm=None, confidence=0.0)
        """
        return _estimate(*self.begin_arrays(ppg, acc).update(ppg, acc))

    def begin_arrays(self, ppg: np.ndarray, acc: np.ndarray,
                     screened: Optional[Tuple[bool, bool, bool, float]] = None) -> TrackerCore:
        """:meth:`update_arrays` but for the native core's own update, left to the caller.

        The batch is checked and counted as :meth:`update_arrays` does it;
        the caller then runs ``core.update(ppg, acc)`` on the core returned
        (or hands it to ``update_many`` with other streams' cores, which
        runs them without the interpreter lock) and makes the estimate of
        its result with :meth:`estimate`.  Until then the tracker takes no
        other batch and is not pickled.

        Parameters
        ----------
        ppg, acc : ndarray
            As :meth:`update_arrays`.
        screened : tuple, optional
            What ``screen(ppg, acc)`` of the tracker's native core gave for
            these very arrays, if the caller ran it already; None: it runs.

        Returns
        -------
        TrackerCore
            The stream's native core, to be updated with ``ppg`` and ``acc``.

        Raises
        ------
        ValueError
            As :meth:`update_arrays`; the tracker is then as it was.

        Examples
        --------
        >>> tracker = HeartRateTracker()
        >>> core = tracker.begin_arrays(np.zeros((50, 1)), np.tile([0.0, 0.0, 9.81], (50, 1)))
        >>> HeartRateTracker.estimate(core.update(np.zeros((50, 1)), np.tile([0.0, 0.0, 9.81], (50, 1))))
        TrackerEstimate(bpm=None, confidence=0.0)
        """
        if self._core is None:
            self._core = TrackerCore(ppg.shape[1])
            self._channels = ppg.shape[1]
        elif ppg.shape[1] != self._channels:
            raise ValueError(f"ppg has {_channels(ppg.shape[1])}, while this stream's first "
                             f"batch had {self._channels}")
        ppg_finite, acc_finite, acc_zero, magnitude = screen(ppg, acc) if screened is None else screened
        self._units.batch(ppg_finite, acc_finite, not acc_zero, magnitude, self._seconds)
        self._seconds += 1
        return self._core

    @staticmethod
    def estimate(result: Tuple[float, float]) -> TrackerEstimate:
        """The estimate of a core's ``(bpm or NaN, confidence)``, as :meth:`update_arrays` gives it."""
        return _estimate(*result)


def track_recording(
    ppg: np.ndarray,
    acc: np.ndarray,
    progress: Optional[Callable[[int], object]] = None,
    offline: bool = False,
) -> Tuple[np.ndarray, np.ndarray]:
    """Run one tracker over a whole recording on the 50 Hz clock.

    Parameters
    ----------
    ppg : ndarray, shape (n,) or (n, channels)
        PPG samples at 50 Hz, one column per channel.
    acc : ndarray, shape (n, 3)
        Accelerometer rows [x, y, z] at 50 Hz in m/s^2, raw (with gravity).
    progress : callable, optional
        Called with the number of one-second batches just done, every ten
        minutes of recording and at the end (the calls add up to the batches).
    offline : bool, default False
        False: the causal track, exactly what feeding the batches one by one
        to a :class:`HeartRateTracker` gives.  True: the same model smoothed
        over the whole recording (forward-backward), for a recording replayed
        from a file; NaN exactly where the causal track is NaN.

    Returns
    -------
    bpm, confidence : ndarray
        Per complete one-second batch: the rate in beats per minute (NaN: no
        estimate) and its confidence in [0, 1].

    Raises
    ------
    ValueError
        As :meth:`HeartRateTracker.update`.

    Examples
    --------
    >>> import numpy as np
    >>> t = np.arange(20 * 50) / 50.0
    >>> ppg = np.sin(2 * np.pi * 1.25 * t)                 # 75 bpm
    >>> acc = np.tile([0.0, 0.0, 9.81], (len(t), 1))
    >>> bpm, confidence = track_recording(ppg, acc)
    >>> round(float(bpm[-1]))
    75
    >>> bpm_offline, _ = track_recording(ppg, acc, offline=True)
    >>> bool(np.isnan(bpm_offline[:7]).all()), round(float(bpm_offline[-1]))
    (True, 75)
    """
    ppg_array, acc_array = _as_samples(ppg, acc)
    batches = len(ppg_array) // BATCH
    bpm = np.empty(batches)
    confidence = np.empty(batches)
    run = RecordingTracker(ppg_array.shape[1], offline=offline)
    for start in range(0, batches, PROGRESS_EVERY):
        stop = min(batches, start + PROGRESS_EVERY)
        run.feed(ppg_array[start * BATCH:stop * BATCH], acc_array[start * BATCH:stop * BATCH],
                 bpm[start:stop], confidence[start:stop])
        if progress is not None:
            progress(stop - start)
    if offline:
        run.smooth(bpm, confidence)
    return bpm, confidence


class RecordingTracker:
    """One recording fed to the tracker in chunks of whole one-second batches.

    What :func:`track_recording` does for a recording in memory, for one that
    arrives a chunk at a time (read, resampled and analysed in bounded
    pieces): :meth:`feed` writes each chunk's causal estimates, and with
    ``offline`` :meth:`smooth` then replaces the whole track by the offline
    one.  The chunks' lengths do not change the results.

    With ``offline`` the tracker's evidence of every live second (3 KB,
    about 270 MB a day) is held in memory an hour at a time and then moved
    to an unlinked temporary file; :meth:`smooth` reads it back an hour at a
    time from the end.  Memory stays bounded whatever the recording's length.

    Parameters
    ----------
    channels : int
        PPG channels per sample (1 to 64).
    offline : bool, default False
        Keep what :meth:`smooth` needs (the tracker's evidence of every
        update).
    folder : str, optional
        Where the offline pass's temporary file goes; None: the system's
        temporary folder.

    Raises
    ------
    OSError
        With ``offline``, when the temporary file cannot be made there.

    Examples
    --------
    >>> t = np.arange(20 * 50) / 50.0
    >>> ppg = np.sin(2 * np.pi * 1.25 * t).reshape(-1, 1)
    >>> acc = np.tile([0.0, 0.0, 9.81], (len(t), 1))
    >>> run = RecordingTracker(1, offline=True)
    >>> bpm, confidence = np.empty(20), np.empty(20)
    >>> run.feed(ppg[:350], acc[:350], bpm[:7], confidence[:7])
    >>> run.feed(ppg[350:], acc[350:], bpm[7:], confidence[7:])
    >>> run.smooth(bpm, confidence)
    >>> round(float(bpm[-1])), run.batches
    (75, 20)
    >>> run.smooth(bpm, confidence)
    Traceback (most recent call last):
        ...
    ValueError: this recording's offline track is already made: smooth() runs once
    """

    def __init__(self, channels: int, offline: bool = False, folder: Optional[str] = None) -> None:
        _check_channel_count(channels)
        self._core = TrackerCore(channels, keep=offline)
        self._units = _UnitsCheck()
        self.offline = offline
        self.batches = 0      # one-second batches fed so far
        self._hold = max(1, int(DRAIN_UPDATES))
        self._drained = _DrainedUpdates(folder)
        if offline:
            self._drained.open()   # a folder that cannot take the file says so now, not an hour in
        self._closed: Optional[str] = None   # why feed() and smooth() are refused now

    def feed(self, ppg: np.ndarray, acc: np.ndarray, bpm: np.ndarray, confidence: np.ndarray) -> None:
        """Run the next whole batches; write their causal rates and confidences.

        Parameters
        ----------
        ppg : ndarray, shape (k * 50, channels)
            float64, C-contiguous, the channel count given at construction.
        acc : ndarray, shape (k * 50, 3)
            Accelerometer rows at 50 Hz in m/s^2.
        bpm, confidence : ndarray, shape (k,)
            Written: the rate in bpm (NaN: no estimate) and its confidence.

        Raises
        ------
        ValueError
            As :meth:`HeartRateTracker.update` (samples that are not finite,
            an accelerometer not in m/s^2); for fewer than k * 50 samples;
            after :meth:`smooth`, or after a feed that failed part of the
            way through (the stream is then lost).
        OSError
            When the offline pass's temporary file cannot be written.
        """
        self._refuse_if_closed()
        k = len(bpm)
        if len(confidence) != k or len(ppg) < k * BATCH or len(acc) < k * BATCH:
            raise ValueError(f"feed() needs {k} * {BATCH} samples of ppg and of acc (got {len(ppg)} "
                             f"and {len(acc)}) and {k} places in confidence (got {len(confidence)})")
        for second in range(k):   # the checks of update(), before the core sees the chunk
            lo, hi = second * BATCH, (second + 1) * BATCH
            ppg_finite, acc_finite, acc_zero, magnitude = screen(ppg[lo:hi], acc[lo:hi])
            self._units.batch(ppg_finite, acc_finite, not acc_zero, magnitude, self.batches + second)
        done = 0
        try:
            while done < k:
                # no more than the core may hold before its evidence is drained
                stop = min(k, done + self._hold - self._core.kept()[0]) if self.offline else k
                self._core.run(ppg[done * BATCH:stop * BATCH], acc[done * BATCH:stop * BATCH], BATCH,
                               bpm[done:stop], confidence[done:stop])
                done = stop
                if self._core.kept()[0] >= self._hold:
                    self._drained.append(*self._take())
        except BaseException:
            if done > 0:   # the core has moved on: the stream cannot be told apart any more
                self._close("an earlier feed() failed part of the way through")
                self._drained.close()
            raise
        finally:
            self.batches += done

    def smooth(self, bpm: np.ndarray, confidence: np.ndarray) -> None:
        """Overwrite the whole track with the offline one (``offline`` only).

        The track is made once: afterwards the tracker takes no more calls.

        Parameters
        ----------
        bpm, confidence : ndarray, shape (batches,)
            One place per batch fed: writable, C-contiguous float64.

        Raises
        ------
        ValueError
            Without ``offline``, for outputs of another length or kind, for a
            second call, or after a failed :meth:`feed`.
        OSError
            When the offline pass's temporary file cannot be read back.
        """
        self._refuse_if_closed()
        if not self.offline:
            raise ValueError("smooth() needs a RecordingTracker made with offline=True")
        for name, out in (("bpm", bpm), ("confidence", confidence)):
            if not (isinstance(out, np.ndarray) and out.dtype == np.float64 and out.shape == (self.batches,)
                    and out.flags.c_contiguous and out.flags.writeable):
                raise ValueError(f"smooth() needs {name} as a writable C-contiguous float64 array of "
                                 f"one place per batch fed ({self.batches})")
        self._close("this recording's offline track is already made: smooth() runs once")
        try:
            backward = np.ones(BELIEF)   # what the seconds after the last say: nothing
            stop = self.batches
            for dt, rows, before in itertools.chain([self._take()], self._drained.backwards()):
                start = stop - len(dt)
                self._core.smooth_chunk(dt, rows, before, backward, bpm[start:stop], confidence[start:stop])
                stop = start
        finally:
            self._drained.close()

    def _take(self) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        """The updates the core holds (time steps, rows, the forward belief
        before them), which it forgets."""
        updates, live = self._core.kept()
        dt, rows, before = np.empty(updates), np.empty((live, ROW_WIDTH)), np.empty(BELIEF)
        self._core.drain(dt, rows, before)
        return dt, rows, before

    def _close(self, reason: str) -> None:
        if self._closed is None:
            self._closed = reason

    def _refuse_if_closed(self) -> None:
        if self._closed is not None:
            raise ValueError(self._closed)


def _raw(array: np.ndarray) -> memoryview:
    """The bytes of a C-contiguous array, as a view (empty arrays too)."""
    return array.reshape(-1).view(np.uint8).data


class _DrainedUpdates:
    """What a core drained for the offline pass, in an unlinked temporary file
    (made by open() or the first drain): one record per drain, its time steps, the
    forward belief before them and its rows, read back last first with
    explicit reads (no memory map, which an address-space limit would refuse
    for a long recording).

    A writer thread writes each record while the tracker goes on (the write,
    not the copy, is what costs: tens of milliseconds an hour of recording);
    the next record, or the first read, waits for it and raises its error.
    At most one record is in flight.
    """

    def __init__(self, folder: Optional[str]) -> None:
        self._folder = folder
        self._file: Optional[io.BufferedRandom] = None
        self._records: List[Tuple[int, int, int]] = []   # byte offset, updates, rows
        self._end = 0
        self._writer: Optional[ThreadPoolExecutor] = None
        self._pending: "Optional[Future[None]]" = None

    def open(self) -> None:
        """Make the file (OSError if the folder cannot take it)."""
        if self._file is None:
            self._file = tempfile.TemporaryFile(dir=self._folder, prefix="pulsaro-offline-")

    def append(self, dt: np.ndarray, rows: np.ndarray, before: np.ndarray) -> None:
        """Queue what one drain gave (arrays no one else changes)."""
        self._finish_write()
        self.open()
        assert self._file is not None
        if self._writer is None:
            self._writer = ThreadPoolExecutor(1, thread_name_prefix="pulsaro-offline")
        self._pending = self._writer.submit(self._write, self._file, self._end, (dt, before, rows))
        self._records.append((self._end, len(dt), len(rows)))
        self._end += dt.nbytes + before.nbytes + rows.nbytes

    @staticmethod
    def _write(file: io.BufferedRandom, offset: int, arrays: Tuple[np.ndarray, ...]) -> None:
        file.seek(offset)
        for array in arrays:
            file.write(_raw(array))

    def _finish_write(self) -> None:
        pending, self._pending = self._pending, None
        if pending is not None:
            pending.result()

    def backwards(self) -> Iterator[Tuple[np.ndarray, np.ndarray, np.ndarray]]:
        """Each record as (time steps, rows, belief before), the last first;
        the arrays are reused, each valid until the next is read."""
        self._finish_write()
        if not self._records:
            return
        dt_space = np.empty(max(updates for _, updates, _ in self._records))
        rows_space = np.empty((max(rows for _, _, rows in self._records), ROW_WIDTH))
        before = np.empty(BELIEF)
        for offset, updates, rows in reversed(self._records):
            dt, table = dt_space[:updates], rows_space[:rows]
            for array in (dt, before, table):
                self._read(offset, array)
                offset += array.nbytes
            yield dt, table, before

    def _read(self, offset: int, out: np.ndarray) -> None:
        assert self._file is not None
        self._file.seek(offset)
        view = _raw(out)
        if self._file.readinto(view) != len(view):
            raise OSError("the offline pass's temporary file is shorter than what was written to it")

    def close(self) -> None:
        """Wait for a write still running (its error no longer matters), then
        let the file go."""
        if self._writer is not None:
            self._writer.shutdown(wait=True)
        if self._file is not None:
            self._file.close()
        self._file = self._writer = self._pending = None
        self._records = []
