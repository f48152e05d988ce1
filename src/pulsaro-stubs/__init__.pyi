"""Heart rate from 50 Hz wrist PPG and three-axis accelerometer batches.

The module's classes take the interpreter's own numbers and containers: lists,
tuples and NumPy arrays all work wherever a sequence of samples is expected.
"""

from typing import Any, Collection, Iterable, List, Protocol, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

class _Samples(Protocol):
    """What a peak finder reads: a length and integer indexing (list, tuple, array)."""

    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> float: ...

class _AccSample(Protocol):
    """One accelerometer sample: items 0, 1 and 2 are x, y and z."""

    def __getitem__(self, index: int, /) -> float: ...

# A buffer the detrend slices and converts: its first ``window_size`` items.
_Window = Union[Sequence[float], npt.NDArray[np.floating[Any]], npt.NDArray[np.integer[Any]]]

class PeakDetector:
    @staticmethod
    def find_peaks(data: _Samples, height: float = 50, distance: float = 1, max_num: float = 10) -> List[int]:
        """Indices of the tallest strict local maxima above ``height``, at least ``distance`` apart,
        at most ``max_num`` of them, in ascending order."""
    @staticmethod
    def detect_peaks(data: _Samples, /) -> List[int]:
        """Indices where the second difference of ``data`` turns from positive to negative."""

class PolynomialDetrendProcessor:
    ppg_array: _Window
    window_size: int
    window_interval: object
    order: int
    def __init__(self, ppg_array: _Window, window_size: int, window_interval: object, order: int) -> None:
        """Hold a buffer and the fit's parameters; nothing is computed yet."""
    def process(self, /) -> List[np.float64]:
        """The first ``window_size`` samples minus their least-squares polynomial trend of degree
        ``order``, rounded to four decimal places."""

class HeartRateAnalyzer:
    ppg_array: List[float]
    check_hr_count: int
    hr_error_count: int
    peak_error_count: int
    is_fitting: bool
    is_wearing: bool
    is_moving_noise: bool
    global_noise_threshold: float
    result_hr: float
    peak_bpm_values: List[np.float64]
    cal_hr_time: int
    threshold1: float
    threshold2: float
    threshold3: float
    def __init__(
        self, cal_hr_time: int = 5, threshold1: float = 5.0, threshold2: float = 10.0, threshold3: float = 15.0
    ) -> None:
        """An analyzer for one sensor stream, calibrating for ``cal_hr_time`` full cycles."""
    def calculate_stddev(self, values: npt.ArrayLike) -> float:
        """Population standard deviation (divisor N) of ``values``."""
    def update_hr(
        self, interpolated_ppg: Iterable[float], interpolated_acc: Collection[_AccSample]
    ) -> Tuple[float, List[np.float64]]:
        """Append one batch; once 100 samples are buffered run a cycle.

        Returns the current rate (beats per minute, 0.0 without an estimate) and the detrended
        window of this call (empty when no cycle ran)."""
