"""Heart rate from 50 Hz wrist PPG and three-axis accelerometer batches.

Three classes: :class:`HeartRateAnalyzer`, the stateful estimator an
application holds (one per sensor stream), and the two building blocks it
uses, :class:`PeakDetector` and :class:`PolynomialDetrendProcessor`. They
compute with the interpreter's own numbers and containers: lists, tuples and
NumPy arrays all work wherever samples are expected. Nothing is validated;
an unsuitable argument fails with the interpreter's or NumPy's own exception.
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
    """Two stateless peak finders for one window of samples (static methods)."""

    @staticmethod
    def find_peaks(data: _Samples, height: float = 50, distance: float = 1, max_num: float = 10) -> List[int]:
        """The tallest local maxima above a height, a minimum distance apart.

        A sample is a candidate when it is strictly greater than both
        neighbours (plateaus and the two end samples never are) and strictly
        greater than ``height``. Candidates are taken tallest first (equal
        heights: smaller index first), each kept unless it lies closer than
        ``distance`` to one already kept, until ``max_num`` are kept.

        Parameters
        ----------
        data : sequence of float
            The window, e.g. 100 detrended samples (two seconds at 50 Hz).
        height : float, default 50
            Height a peak must exceed, in the samples' units.
        distance : float, default 1
            Smallest index difference between two kept peaks, in samples
            (12 samples = 0.24 s at 50 Hz).
        max_num : float, default 10
            Most peaks to keep; a count it can never equal (0, negative) sets
            no cap.

        Returns
        -------
        list of int
            The kept peaks' indices, ascending.
        """
    @staticmethod
    def detect_peaks(data: _Samples, /) -> List[int]:
        """Peaks where the second difference turns from positive to negative.

        Parameters
        ----------
        data : sequence of float
            The window, passed by position only.

        Returns
        -------
        list of int
            Each index ``i`` (1 to ``len(data) - 3``) where the second
            difference centred on sample ``i`` is positive and the one
            centred on sample ``i + 1`` negative, ascending; empty for fewer
            than four samples.
        """

class PolynomialDetrendProcessor:
    """Removes the slow baseline of a window by a least-squares polynomial.

    The constructor only stores its arguments, as the attributes of the same
    names; :meth:`process` does the work each time it is called.

    Parameters
    ----------
    ppg_array : sequence of float
        The samples, oldest first; only the first ``window_size`` are used.
    window_size : int
        Samples fitted and returned (100, two seconds at 50 Hz, in the
        analyzer).
    window_interval : object
        Stored, never used.
    order : int
        Degree of the fitted polynomial (2 in the analyzer's base pass; 5, 7
        or 25 when it re-analyses a moving window).
    """

    ppg_array: _Window
    window_size: int
    window_interval: object
    order: int
    def __init__(self, ppg_array: _Window, window_size: int, window_interval: object, order: int) -> None: ...
    def process(self, /) -> List[np.float64]:
        """The window minus its fitted trend.

        The trend is the least-squares polynomial of degree ``order`` over the
        sample numbers 1 to ``window_size`` (not times), from the normal
        equations.

        Returns
        -------
        list of numpy.float64
            ``window_size`` residuals in sample order, each rounded to four
            decimal places.

        Raises
        ------
        ValueError
            From NumPy, when ``ppg_array`` holds fewer than ``window_size``
            samples.
        numpy.linalg.LinAlgError
            When the normal equations are exactly singular (``window_size`` 0,
            or 1 with ``order`` 1 or more).
        """

class HeartRateAnalyzer:
    """The heart-rate estimator of one sensor stream.

    Feed it every batch with :meth:`update_hr`; all its state is in the
    public attributes below, which may be read between calls.

    Parameters
    ----------
    cal_hr_time : int, default 5
        Full cycles of calibration before the first estimate.
    threshold1, threshold2, threshold3 : float, default 5.0, 10.0, 15.0
        Accelerometer noise levels (m/s², the sum of the three axes'
        standard deviations in one batch) from which a window is analysed
        again with polynomial order 5, 7, and 25 (the last only while the
        rate is 140 bpm or more).

    Attributes
    ----------
    result_hr : float
        The current rate in beats per minute; 0.0 before the first estimate
        and after a cycle off the wrist.
    is_fitting : bool
        Calibration is complete and the last cycle estimated.
    check_hr_count : int
        Calibration cycles counted (a cycle after one with movement is not).
    is_wearing : bool
        The last full cycle's buffer did not sum to zero.
    is_moving_noise : bool
        The last worn cycle's noise level was above 5.
    global_noise_threshold : float
        That noise level (a measurement, not a threshold).
    peak_bpm_values : list of numpy.float64
        The recent window rates behind ``result_hr``, oldest first, at most 16.
    ppg_array : list of float
        The sample buffer: 50 zeros at first, the last 50 samples after a cycle.
    hr_error_count, peak_error_count : int
        Reset to 0 by every estimate; never raised.
    """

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
    ) -> None: ...
    def calculate_stddev(self, values: npt.ArrayLike) -> float:
        """Population standard deviation (divisor N) of ``values``.

        Parameters
        ----------
        values : array_like
            Numbers.

        Returns
        -------
        float
            The standard deviation; NaN for no values.
        """
    def update_hr(
        self, interpolated_ppg: Iterable[float], interpolated_acc: Collection[_AccSample]
    ) -> Tuple[float, List[np.float64]]:
        """Take one batch; once two seconds are buffered, analyse them.

        With 100 or more samples buffered, a full cycle runs: order-2 detrend
        of the first 100, wear check (a buffer summing to zero is off the
        wrist: one line is printed, the rate and history are cleared and
        calibration starts over), the batch's accelerometer noise level, and,
        once calibrated, the estimate; the buffer then keeps its last 50
        samples.

        Parameters
        ----------
        interpolated_ppg : iterable of float
            New PPG samples on the 50 Hz clock, oldest first (50 for one second).
        interpolated_acc : collection of [x, y, z]
            The accelerometer samples of the same stretch of time, in m/s²;
            their number need not match the PPG's.

        Returns
        -------
        heart_rate : float
            ``result_hr`` after the call, in beats per minute.
        window : list of numpy.float64
            The detrended window analysed last (100 values), or an empty list
            when the call buffered fewer than 100 samples.
        """
