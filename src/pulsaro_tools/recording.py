"""The recording model shared by the readers, the resampler and the runners.

A reader returns a :class:`Recording` holding the channels as the device wrote
them (own rates or timestamps, own accelerometer units).  The resampler turns it
into a :class:`Resampled` recording on one 50 Hz clock with the accelerometer in
m/s^2, which is what the analyzer and the tracker are fed.
"""

from dataclasses import dataclass, field
from typing import List, Optional, Tuple

import numpy as np

ANALYZER_RATE = 50.0          # samples per second the analyzer expects
ACC_UNITS = ("m/s2", "g", "counts64", "mg")   # counts64: 1/64 g per count


@dataclass(frozen=True)
class Reference:
    """A reference heart-rate track.

    ``times[k]`` is the end of reference window ``k`` in seconds from the start
    of the recording (the moment at which an estimate is compared with it);
    ``window`` is the window length in seconds (0 for an instantaneous rate,
    e.g. a per-sample column) and ``step`` the spacing of successive windows.
    """

    times: np.ndarray     # float64, shape (k,)
    bpm: np.ndarray       # float64, shape (k,)
    window: float
    step: float


@dataclass
class Recording:
    """One recording as read from disk.

    Each channel has either a uniform rate (``fs_*``, with ``*_times`` None) or
    per-sample timestamps in seconds from the recording start (``*_times``,
    with ``fs_*`` None).  ``acc`` has shape (n, 3) in ``acc_units``.
    A uniformly sampled channel's first sample is at ``*_start`` seconds (two
    channels of one device may start at different moments).
    ``ppg`` has shape (n,) for one PPG channel and (n, k) for k >= 2 channels
    sampled together.  ``notes`` are the reader's remarks on the input (units
    read from the resting level), reported with the resampler's own.
    """

    source: str                          # the path, as named in messages
    ppg: np.ndarray                      # float64, shape (n,) or (n, k)
    acc: np.ndarray                      # float64, shape (m, 3)
    acc_units: str                       # one of ACC_UNITS
    fs_ppg: Optional[float] = None
    fs_acc: Optional[float] = None
    ppg_times: Optional[np.ndarray] = None
    acc_times: Optional[np.ndarray] = None
    reference: Optional[Reference] = None
    ppg_start: float = 0.0
    acc_start: float = 0.0
    notes: List[str] = field(default_factory=list)


@dataclass
class Resampled:
    """A recording on the analyzer's clock: sample ``i`` is at ``i / 50`` s.

    ``acc`` is in m/s^2.  ``gaps`` lists the (start, end) seconds of stretches
    where the timestamps jumped by more than a second; those samples are zeros.
    ``origin`` is the moment of sample 0 in seconds on the recording's own
    clock (the later of the two channels' starts); reference times and gaps
    are already on the new clock.  ``ppg`` has the recording's channels:
    shape (n,) for one, (n, k) for k >= 2.  ``acc_units`` are the units the
    accelerometer was read in (before the conversion to m/s^2).
    """

    source: str
    ppg: np.ndarray                      # float64, shape (n,) or (n, k)
    acc: np.ndarray                      # float64, shape (n, 3), m/s^2
    reference: Optional[Reference] = None
    gaps: List[Tuple[float, float]] = field(default_factory=list)
    warnings: List[str] = field(default_factory=list)
    origin: float = 0.0
    acc_units: str = "m/s2"

    @property
    def duration(self) -> float:
        return len(self.ppg) / ANALYZER_RATE
