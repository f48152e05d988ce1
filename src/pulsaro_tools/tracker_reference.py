"""The tracker's algorithm in NumPy and SciPy: the oracle the native core
(``pulsaro_tools._tracker_core``) is tested against, and the peer its speed
is measured against.  Same state, same steps, same order; results agree to
floating-point tolerance.

Inputs are already validated by :mod:`pulsaro_tools.tracker`: float64, PPG
shape (n, channels) with the same channel count on every call, accelerometer
shape (n, 3) in m/s^2, all finite, n >= 1.
"""

import math
from typing import List, Optional, Tuple

import numpy as np

from . import tracker_design as d

Step = Optional[Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, float]]
Found = Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]   # evidence, gain, beat term, PPG strength on the rate grid
Beats = Tuple[np.ndarray, np.ndarray, np.ndarray, float]   # slope, beat samples, intervals, median interval


class ReferenceCore:
    """One stream's tracker state.

    :meth:`update` returns (bpm or NaN, confidence); a core made with
    ``keep=True`` also keeps what each update saw, so that :meth:`smooth`
    can give the whole stream's offline track afterwards.

    Parameters
    ----------
    channels : int
        PPG channels per update.
    keep : bool
        Keep every update's step for :meth:`smooth`.

    Examples
    --------
    >>> import numpy as np
    >>> core = ReferenceCore(channels=1, keep=True)
    >>> rest = np.tile([0.0, 0.0, 9.81], (50, 1))      # one second at 50 Hz, m/s^2
    >>> core.update(np.zeros(50), rest)                # a flat PPG: no estimate
    (nan, 0.0)
    >>> bpm, confidence = core.smooth()
    >>> bpm.shape, confidence.shape
    ((1,), (1,))
    """

    def __init__(self, channels: int = 1, keep: bool = False) -> None:
        from scipy import signal   # test and benchmark dependency only

        self._sosfilt = signal.sosfilt
        self._sos = np.array(d.HIGHPASS_SOS)
        self._fir = np.array(d.fir_taps())
        self._first, self._last = d.rate_bins()
        self._states = self._last - self._first + 1
        # spectrum rows kept: the rate grid and its second harmonic, one bin spare
        self._lo = self._first - 1
        self._hi = 2 * self._last + 1
        self._ppg_channels = channels
        total = channels + 3
        self._seen = 0
        self._offset = np.zeros(total)
        self._fir_history = np.zeros((total, d.FIR_TAPS - 1))
        self._zi = np.zeros((len(d.HIGHPASS_SOS), total, 2))
        self._window = np.zeros((total, d.WINDOW))
        self._last_value = np.full(channels, math.nan)
        self._run = np.zeros(channels, dtype=np.int64)
        self._since_stuck = np.zeros(channels, dtype=np.int64)
        self._repeats = np.zeros((channels, d.WINDOW_INPUT), dtype=bool)   # last window's flags
        self._rates = d.bin_bpm(1.0) * np.arange(self._first, self._last + 1)   # bpm of each state
        # the belief over (mode, rate): steady, then climbing (see tracker_design)
        self._start = self._start_modes(self._start_belief(self._rates))
        self._posterior = self._start.copy()
        self._kernel_dt = -1.0
        self._kernel = np.ones(1)
        self._climb_dt = -1.0
        self._climb_kernel = np.ones(1)
        self._gain = np.ones(self._states)
        # the coherence's running spectra over the rows kept: the PPG's power,
        # each axis's power and the PPG's cross-spectrum with each axis
        rows = self._hi - self._lo + 1
        self._spp = np.zeros(rows)
        self._saa = np.zeros((3, rows))
        self._spa = np.zeros((3, rows), dtype=complex)
        self._coherent = 0      # updates averaged since the signal was last lost
        self._keep = keep
        self._steps: List[Step] = []

    @staticmethod
    def _start_belief(rates: np.ndarray) -> np.ndarray:
        """The belief a track starts from: rates below the ceiling behind
        (see tracker_design), normalised."""
        u = np.minimum(0.0, np.log(rates / d.LOW_RATE_CEILING_BPM)) / d.START_LOW_RATE_LOG_SD
        bump = np.exp(-0.5 * u ** 2)
        start: np.ndarray = bump / bump.sum()
        return start

    @staticmethod
    def _start_modes(start: np.ndarray) -> np.ndarray:
        """The (mode, rate) belief a track starts from: the rates' ``start``
        belief in each mode by the modes' long-run shares (see
        tracker_design)."""
        climbing = d.climbing_share()
        modes: np.ndarray = np.vstack([(1.0 - climbing) * start, climbing * start])
        return modes

    # -- streaming front end -------------------------------------------------

    def _track_stuck(self, c: int, x: np.ndarray) -> List[int]:
        """Follow runs of one repeated value in PPG channel ``c``; return the
        indices at which it comes back from a stuck run (its filters restart
        there)."""
        n = len(x)
        change = np.empty(n, dtype=bool)
        change[0] = not (x[0] == self._last_value[c])
        change[1:] = x[1:] != x[:-1]
        index = np.arange(n)
        start = np.maximum.accumulate(np.where(change, index, -1))
        run = np.where(start >= 0, index - start + 1, self._run[c] + index + 1)
        previous = np.concatenate([[self._run[c]], run[:-1]])
        restarts = np.flatnonzero(change & (previous >= d.STUCK_SAMPLES))
        stuck = np.flatnonzero(run >= d.STUCK_SAMPLES)
        if len(stuck):
            self._since_stuck[c] = n - 1 - int(stuck[-1])
        else:
            self._since_stuck[c] += n
        self._run[c] = int(run[-1])
        self._last_value[c] = float(x[-1])
        if n >= d.WINDOW_INPUT:
            self._repeats[c] = ~change[-d.WINDOW_INPUT:]
        else:
            self._repeats[c] = np.concatenate([self._repeats[c][n:], ~change])
        return [int(i) for i in restarts]

    def _filter(self, c: int, x: np.ndarray, start: int) -> np.ndarray:
        """Decimate and high-pass samples of channel ``c`` whose first has
        absolute index ``start``; returns the analysis samples produced."""
        n = len(x)
        extended = np.concatenate([self._fir_history[c], x])
        self._fir_history[c] = extended[-(d.FIR_TAPS - 1):]
        # output at every even absolute input index
        picks = np.arange((-start) % d.DECIMATION, n, d.DECIMATION)
        if len(picks) == 0:
            return np.zeros(0)
        frames = np.stack([extended[p:p + d.FIR_TAPS] for p in picks])
        decimated = frames @ self._fir[::-1]
        filtered, self._zi[:, c] = self._sosfilt(self._sos, decimated, zi=self._zi[:, c])
        return np.asarray(filtered)

    def _channel(self, c: int, x: np.ndarray) -> np.ndarray:
        """One channel's new analysis samples; a PPG channel coming back
        from a stuck run restarts its filters at its level there (a step into
        them would ring through the high-pass for seconds)."""
        n = len(x)
        restarts = self._track_stuck(c, x) if c < self._ppg_channels else []
        if self._seen == 0:
            restarts = [0] + [i for i in restarts if i > 0]
        bounds = [0] + [i for i in restarts if i > 0] + [n]
        pieces = []
        for a, b in zip(bounds[:-1], bounds[1:]):
            if a in restarts:
                self._offset[c] = x[a]
                self._fir_history[c] = 0.0
                self._zi[:, c] = 0.0
            pieces.append(self._filter(c, x[a:b] - self._offset[c], self._seen + a))
        return np.concatenate(pieces)

    def _push(self, ppg: np.ndarray, acc: np.ndarray) -> None:
        channels = np.concatenate([ppg.T, acc.T], axis=0)
        produced = np.array([self._channel(c, channels[c]) for c in range(len(channels))])
        self._seen += ppg.shape[0]
        m = produced.shape[1]
        if m >= d.WINDOW:
            self._window = produced[:, -d.WINDOW:].copy()
        elif m:
            self._window = np.concatenate([self._window[:, m:], produced], axis=1)

    def _live(self) -> np.ndarray:
        """Which PPG channels have been live (not stuck, not clipping) for a
        whole window."""
        clipped = self._repeats.sum(axis=1) > d.CLIPPED_REPEAT_FRACTION * d.WINDOW_INPUT
        live: np.ndarray = (self._since_stuck >= d.WINDOW_INPUT) & ~clipped
        return live

    # -- one analysis ----------------------------------------------------------

    def _evidence(self, live: np.ndarray, dt: float) -> Optional[Found]:
        """Motion-suppressed spectral evidence on the rate grid, normalised to
        a maximum of one, how much of the PPG each rate kept through the
        suppression (times the share of the evidence's peak that the
        accelerometer's coherent part left), the beats' term (see
        :meth:`_beats`) and the PPG's strength at each rate (see
        :meth:`_strength`); ``None`` when the window holds no pulse at all."""
        segment = self._window - self._window.mean(axis=1, keepdims=True)
        mixed = segment[:self._ppg_channels][live].mean(axis=0)
        spectra = np.fft.rfft(np.vstack([mixed, segment[self._ppg_channels:]]), d.NFFT,
                              axis=1)[:, self._lo:self._hi + 1]
        power = spectra.real ** 2 + spectra.imag ** 2
        ppg = power[0]
        grid = slice(self._first - self._lo, self._last - self._lo + 1)
        ppg_peak = ppg[grid].max()
        if not ppg_peak > 0.0:
            return None
        # Each axis's spectrum relative to its own strongest line, weighted by
        # how much that axis moves (its RMS over the rate band, by Parseval).
        acc = power[1:]
        acc_peak = acc[:, grid].max(axis=1)
        acc_rms = np.sqrt(2.0 * acc[:, grid].sum(axis=1) / (d.NFFT * d.WINDOW))
        motion = np.minimum(1.0, acc_rms / d.MOTION_FULL_RMS)
        weight = np.where(acc_peak > 0.0, motion / np.where(acc_peak > 0.0, acc_peak, 1.0), 0.0)
        level = weight @ acc
        # the step family's strongest line, as the motion-weighted accelerometer shows it
        cadence_at = int(np.argmax(level[grid]))
        cadence = self._rates[cadence_at]
        # a line as strong as either the acceleration or the displacement shows it (see tracker_design)
        family = np.maximum(self._stride_family(level, cadence_at + grid.start), self._displacement(acc, motion, grid))
        gain = 1.0 / (1.0 + d.MOTION_SNR * family)
        # rates below the ceiling, as much as the wrist moves (see tracker_design)
        rows = np.arange(self._lo, self._hi + 1) * d.RATE / d.NFFT * 60.0   # bpm, as bin_bpm
        below = np.clip((d.LOW_RATE_CEILING_BPM - rows) / (d.LOW_RATE_CEILING_BPM - d.MIN_BPM), 0.0, 1.0)
        gain = gain * (1.0 - motion.max() * below)
        found = self._detect(mixed)
        if found is not None:
            gain = gain / (1.0 + d.MOTION_SNR * motion.max() * self._step_overtones(rows, found, cadence))
        k = np.arange(self._first, self._last + 1)
        unexplained = 1.0 - motion.max() * self._coherence(spectra, dt)
        before = self._peak(ppg / ppg_peak * gain, k)
        after = self._peak(ppg / ppg_peak * np.minimum(gain, unexplained), k)
        # at most the share of the PPG the accelerometer does not explain,
        # but on the step's own line, where a pulse that beats with the step
        # is as coherent, the suppression's own gain there
        on_step = np.abs(np.arange(len(gain)) - (cadence_at + grid.start)) <= d.NFFT / d.WINDOW
        gain = np.minimum(gain, np.maximum(np.where(on_step, 1.0 / (1.0 + d.MOTION_SNR), 0.0), unexplained))
        cleaned = (ppg / ppg_peak) * gain
        evidence = cleaned[k - self._lo] + d.HARMONIC_WEIGHT * cleaned[2 * k - self._lo]
        top = evidence.max()
        if not top > 0.0:
            return None
        # what is left of the evidence's peak once the coherent part is out,
        # in full from a pulse's share of it (see tracker_design)
        left = min(1.0, d.MOTION_SNR * after / before)
        return (evidence / top, left * gain[k - self._lo], self._beats(found, float(motion.max()), cadence),
                self._strength(ppg[grid] / ppg_peak))

    @staticmethod
    def _strength(relative: np.ndarray) -> np.ndarray:
        """Each rate's PPG power (``relative``, before any suppression) over
        its mean level on the rate grid, at most one: what the confidence
        takes of a rate the PPG itself shows no line at (see tracker_design)."""
        strength: np.ndarray = np.minimum(1.0, relative / (relative.sum() / len(relative)))
        return strength

    def _peak(self, cleaned: np.ndarray, k: np.ndarray) -> float:
        """The peak of the evidence from ``cleaned`` rows at rate bins ``k``."""
        return float((cleaned[k - self._lo] + d.HARMONIC_WEIGHT * cleaned[2 * k - self._lo]).max())

    def _coherence(self, spectra: np.ndarray, dt: float) -> np.ndarray:
        """Each row's squared coherence of the PPG with the accelerometer
        (the largest of the three axes') beyond what chance gives the
        windows averaged, in [0, 1], from the running spectra with this
        window's ``spectra`` (PPG, x, y, z) taken in over ``dt`` seconds
        (see tracker_design)."""
        rate = min(1.0, dt / d.COHERENCE_SECONDS)
        share = max(1.0 / (self._coherent + 1), rate)
        self._coherent += 1
        ppg, axes = spectra[0], spectra[1:]
        self._spp += share * ((ppg.real ** 2 + ppg.imag ** 2) - self._spp)
        self._saa += share * ((axes.real ** 2 + axes.imag ** 2) - self._saa)
        self._spa += share * (ppg[None, :] * np.conj(axes) - self._spa)
        # windows averaged (a running mean's count, an exponential mean's
        # equivalent 2 / rate - 1), as independent windows: each update
        # brings dt seconds of new signal into a window of WINDOW_SECONDS
        averaged = min(float(self._coherent), 2.0 / rate - 1.0)
        windows = 1.0 + (averaged - 1.0) * dt / d.WINDOW_SECONDS
        # what unrelated signals exceed by chance once in COHERENCE_SIGNIFICANCE
        chance = 1.0 - d.COHERENCE_SIGNIFICANCE ** (1.0 / (windows - 1.0)) if windows > 1.0 else 1.0
        if not chance < 1.0:
            return np.zeros(len(self._spp))
        both = self._spp[None, :] * self._saa
        cross = self._spa.real ** 2 + self._spa.imag ** 2
        ratio = np.where(both > 0.0, cross / np.where(both > 0.0, both, 1.0), 0.0)
        coherence: np.ndarray = np.clip((ratio.max(axis=0) - chance) / (1.0 - chance), 0.0, 1.0)
        return coherence

    def _displacement(self, acc: np.ndarray, motion: np.ndarray, grid: slice) -> np.ndarray:
        """The motion level of each row in the displacement's view: each
        axis's power ``acc`` over the fourth power of the row's rate, relative
        to its own strongest line on the ``grid``, weighted by how much that
        axis moves (``motion``), as the acceleration's level is (see
        tracker_design)."""
        rows = np.arange(self._lo, self._hi + 1, dtype=float)
        shifted = acc * (1.0 / (rows * rows * rows * rows))
        peak = shifted[:, grid].max(axis=1)
        weight = np.where(peak > 0.0, motion / np.where(peak > 0.0, peak, 1.0), 0.0)
        level: np.ndarray = weight @ shifted
        return level

    def _stride_family(self, level: np.ndarray, at: int) -> np.ndarray:
        """The motion ``level`` of each row with the gait's family: the
        stride's line at half the cadence (row ``at``) and the stride's odd
        overtones, each where the accelerometer shows a line of its own (see
        :meth:`_image` and tracker_design)."""
        out = level.copy()
        cadence = self._lo + at                    # in bins
        stride = 0.5 * cadence if self._image(level, out, at, 0.5 * cadence - self._lo) else float(cadence)
        multiple = 3
        while multiple * stride - self._lo - d.NFFT / d.WINDOW <= len(level) - 1:
            self._image(level, out, at, multiple * stride - self._lo)
            multiple += 2
        return out

    @staticmethod
    def _image(level: np.ndarray, out: np.ndarray, at: int, centre: float) -> bool:
        """Where ``level`` shows a line within a main lobe of row ``centre``
        (MOTION_SNR times its peak at least one), raise each row there in
        ``out`` to the level of row ``at``'s line at the same offset from its
        centre; whether it did."""
        lobe = d.NFFT / d.WINDOW     # bins from a line's centre to its first zero
        last = len(level) - 1
        rows = range(max(0, math.ceil(centre - lobe)), min(last, math.floor(centre + lobe)) + 1)
        if not d.MOTION_SNR * max((level[i] for i in rows), default=0.0) >= 1.0:
            return False
        for i in rows:
            position = at + (i - centre)
            if position < 0.0 or position > last:
                continue
            base = math.floor(position)
            frac = position - base
            value = (1.0 - frac) * level[base] + frac * level[base + 1] if frac > 0.0 else level[base]
            out[i] = max(out[i], value)
        return True

    @staticmethod
    def _on_step(rates: np.ndarray, cadence: float) -> np.ndarray:
        """How near each rate is to half, once or twice the ``cadence``, in [0, 1]
        (nil beyond BEAT_REACH spreads, as the beats' bumps are)."""
        near: np.ndarray = np.max([ReferenceCore._near(rates, m * cadence) for m in (0.5, 1.0, 2.0)], axis=0)
        return near

    @staticmethod
    def _near(rates: np.ndarray, centre: float) -> np.ndarray:
        """A bump of BEAT_RATE_SD_FRACTION spreads around ``centre``, nil beyond BEAT_REACH."""
        u = (rates - centre) / (d.BEAT_RATE_SD_FRACTION * rates)
        near: np.ndarray = np.where(np.abs(u) <= d.BEAT_REACH, np.exp(-0.5 * u ** 2), 0.0)
        return near

    def _step_overtones(self, rows: np.ndarray, found: Beats, cadence: float) -> np.ndarray:
        """How much each row (bpm) is an overtone of a pulse that beats with
        the step: the share of regular intervals on the step family, times
        the nearness to twice, three times, ... the beats' typical rate, and
        nil at the cadence itself (see tracker_design)."""
        _, _, intervals, typical = found
        regular = np.exp(-0.5 * ((intervals - typical) / (d.BEAT_REGULARITY * typical)) ** 2)
        lock = float(np.mean(regular * self._on_step(60.0 * d.RATE / intervals, cadence)))
        base = 60.0 * d.RATE / typical
        near = np.zeros(len(rows))
        multiple = 2
        while multiple * base <= rows[-1] * (1.0 + d.BEAT_REACH * d.BEAT_RATE_SD_FRACTION):
            near = np.maximum(near, self._near(rows, multiple * base))
            multiple += 1
        overtones: np.ndarray = lock * near * (1.0 - self._near(rows, cadence))
        return overtones

    def _detect(self, x: np.ndarray) -> Optional[Beats]:
        """The beats of the window's pulse ``x``: its slope turned rise-up,
        the beats' samples, the intervals between their refined times and
        the median interval (samples); ``None`` when there are fewer than
        three beats."""
        span = d.BEAT_DERIVATIVE_SPAN
        slope = np.zeros(d.WINDOW)
        slope[span:d.WINDOW - span] = x[2 * span:] - x[:d.WINDOW - 2 * span]
        if np.sum(slope ** 3) < 0.0:     # the steep edge of each beat is the rise
            slope = -slope
        level = d.BEAT_THRESHOLD * math.sqrt(float(np.mean(slope ** 2)))
        refractory = d.BEAT_REFRACTORY_SECONDS * d.RATE
        beats: List[int] = []
        for j in range(1, d.WINDOW - 1):
            if not (slope[j] > slope[j - 1] and slope[j] >= slope[j + 1] and slope[j] > level):
                continue
            if beats and j - beats[-1] < refractory:
                if slope[j] > slope[beats[-1]]:
                    beats[-1] = j
            else:
                beats.append(j)
        if len(beats) < 3:
            return None
        at = np.array(beats)
        # each beat's time between samples, by a parabola through its peak and neighbours
        left, mid, right = slope[at - 1], slope[at], slope[at + 1]
        curvature = left - 2.0 * mid + right
        times = at + np.where(curvature < 0.0, 0.5 * (left - right) / np.where(curvature < 0.0, curvature, 1.0), 0.0)
        intervals = np.diff(times)
        return slope, at, intervals, float(np.median(intervals))

    def _beats(self, found: Optional[Beats], motion: float, cadence: float) -> np.ndarray:
        """What the beats ``found`` (see :meth:`_detect`) say of each rate, as
        a log-likelihood term in [-1, 0] (zero everywhere: nothing said)."""
        if found is None:
            return np.zeros(self._states)
        slope, at, intervals, typical = found
        # pulse shape: each beat's rise steeper than the steepest fall before the next
        fall = np.array([-slope[a:b].min() for a, b in zip(at[:-1], at[1:])])
        rise = slope[at[:-1]]
        shape = np.where(fall > rise, rise / np.where(fall > rise, fall, 1.0), 1.0)
        regular = np.exp(-0.5 * ((intervals - typical) / (d.BEAT_REGULARITY * typical)) ** 2)
        rates = 60.0 * d.RATE / intervals
        weight = shape * regular * (1.0 - motion * self._on_step(rates, cadence))
        spread = d.BEAT_RATE_SD_FRACTION * rates
        u = (self._rates[None, :] - rates[:, None]) / spread[:, None]
        density = (weight[:, None] * np.where(np.abs(u) <= d.BEAT_REACH, np.exp(-0.5 * u ** 2), 0.0)).sum(axis=0)
        top = density.max()
        if not top > 0.0:
            return np.zeros(self._states)
        # scaled to a maximum of one, and no rate of the step family gains by them while the wrist moves
        density = density * (1.0 - motion * self._on_step(self._rates, cadence)) / top
        trust = float(weight.mean()) * (1.0 - d.BEAT_MOTION_DISCOUNT * motion)
        term: np.ndarray = trust * (density - 1.0)
        return term

    def _likelihood(self, evidence: np.ndarray, gain: np.ndarray, beat: np.ndarray) -> np.ndarray:
        """What one window says of each rate: the evidence where the
        suppression left it, the spectrum's mean level where it took it,
        and the beats' term."""
        seen = gain * evidence + (1.0 - gain) * evidence.mean()
        likelihood: np.ndarray = np.exp(d.EVIDENCE_GAIN * (seen - 1.0) + d.BEAT_GAIN * beat)
        return likelihood

    def _transition(self, dt: float) -> np.ndarray:
        if dt != self._kernel_dt:
            sd_bins = d.RATE_STEP_SD_BPM * math.sqrt(dt) / d.bin_bpm(1.0)
            # beyond the grid's width the walk reaches everywhere anyway
            reach = min(int(math.ceil(3.0 * sd_bins)), self._states)
            offsets = np.arange(-reach, reach + 1)
            kernel = np.exp(-0.5 * (offsets / sd_bins) ** 2)
            self._kernel = kernel / kernel.sum()
            self._kernel_dt = dt
        return self._kernel

    def _walk(self, belief: np.ndarray, kernel: np.ndarray, dt: float) -> np.ndarray:
        """One mode's walk by ``kernel`` (offsets -reach..reach, from a rate
        to the rates it moves to) and the jump term over ``dt`` seconds."""
        spread = len(kernel) // 2
        walked = np.convolve(belief, kernel)[spread:spread + self._states]
        jump = 1.0 - (1.0 - d.LOCK_LOSS_PER_SECOND) ** dt
        moved: np.ndarray = (1.0 - jump) * walked + jump * belief.sum() / self._states
        return moved

    def _climb_transition(self, dt: float) -> np.ndarray:
        """The climbing mode's kernel over ``dt`` seconds: the random walk's,
        drifted up by CLIMB_BPM_PER_SECOND (at most the grid's width)."""
        if dt != self._climb_dt:
            sd_bins = d.RATE_STEP_SD_BPM * math.sqrt(dt) / d.bin_bpm(1.0)
            shift = min(d.CLIMB_BPM_PER_SECOND * dt / d.bin_bpm(1.0), float(self._states))
            reach = min(int(math.ceil(3.0 * sd_bins + shift)), 2 * self._states)
            offsets = np.arange(-reach, reach + 1)
            kernel = np.exp(-0.5 * ((offsets - shift) / sd_bins) ** 2)
            self._climb_kernel = kernel / kernel.sum()
            self._climb_dt = dt
        return self._climb_kernel

    def _switches(self, dt: float) -> Tuple[float, float]:
        """The probabilities that a steady rate starts a climb and that a
        climb ends, over ``dt`` seconds."""
        return (1.0 - (1.0 - d.CLIMB_START_PER_SECOND) ** dt, 1.0 - (1.0 - d.CLIMB_END_PER_SECOND) ** dt)

    def _propagate(self, belief: np.ndarray, dt: float) -> np.ndarray:
        """The modes' switches, then each mode's walk and the jump term over
        ``dt`` seconds, for the (mode, rate) ``belief``."""
        start, end = self._switches(dt)
        steady = (1.0 - start) * belief[0] + end * belief[1]
        climbing = start * belief[0] + (1.0 - end) * belief[1]
        return np.vstack([self._walk(steady, self._transition(dt), dt),
                          self._walk(climbing, self._climb_transition(dt), dt)])

    def _propagate_back(self, message: np.ndarray, dt: float) -> np.ndarray:
        """The transpose of :meth:`_propagate`: what a backward ``message``
        over (mode, rate) says of the rates ``dt`` seconds before."""
        start, end = self._switches(dt)
        steady = self._walk(message[0], self._transition(dt), dt)   # symmetric
        climbing = self._walk(message[1], self._climb_transition(dt)[::-1], dt)
        return np.vstack([(1.0 - start) * steady + start * climbing, end * steady + (1.0 - end) * climbing])

    def _report(self, evidence: np.ndarray, gain: np.ndarray, strength: np.ndarray,
                belief: np.ndarray) -> Tuple[float, float]:
        best = int(np.argmax(belief))
        reach = int(d.CONFIDENCE_HALF_WIDTH_BPM / d.bin_bpm(1.0))
        # how sure the filter is, times how much of the PPG at that rate
        # survived the motion suppression (a rate on a motion line is unsure)
        # and how much of a line the PPG shows there (a rate where it shows
        # none is unsure)
        confidence = float(belief[max(0, best - reach):best + reach + 1].sum()) * gain[best] * strength[best]
        return self._refine(evidence, best), confidence

    def _refine(self, evidence: np.ndarray, best: int) -> float:
        """Rate at the evidence peak next to the tracked bin, interpolated
        by a parabola through the peak and its neighbours."""
        lo = max(1, best - 2)
        hi = min(self._states - 2, best + 2)
        if lo > hi:
            return d.bin_bpm(self._first + best)
        peak = lo + int(np.argmax(evidence[lo:hi + 1]))
        left, mid, right = evidence[peak - 1], evidence[peak], evidence[peak + 1]
        curvature = left - 2.0 * mid + right
        if mid >= left and mid >= right and curvature < 0.0:
            shift = 0.5 * (left - right) / curvature
        else:
            peak, shift = best, 0.0
        return d.bin_bpm(self._first + peak + shift)

    # -- public steps ------------------------------------------------------------

    def update(self, ppg: np.ndarray, acc: np.ndarray) -> Tuple[float, float]:
        if ppg.ndim == 1:
            ppg = ppg[:, None]
        self._push(ppg, acc)
        live = self._live()
        dt = ppg.shape[0] / d.INPUT_RATE
        found = self._evidence(live, dt) if live.any() else None
        if found is None:
            self._posterior = self._start.copy()
            self._coherent = 0
            if self._keep:
                self._steps.append(None)
            return math.nan, 0.0
        evidence, gain, beat, strength = found
        posterior = self._propagate(self._posterior, dt) * self._likelihood(evidence, gain, beat)[None, :]
        posterior /= posterior.sum()
        self._posterior = posterior
        if self._keep:
            self._steps.append((evidence, gain, beat, strength, posterior.copy(), dt))
        return self._report(evidence, gain, strength, posterior.sum(axis=0))

    def smooth(self) -> Tuple[np.ndarray, np.ndarray]:
        """The offline track of every update so far (the core must keep its
        steps): the forward beliefs combined with a backward pass over the
        same model, within each stretch of live signal."""
        count = len(self._steps)
        bpm = np.full(count, math.nan)
        confidence = np.zeros(count)
        backward: Optional[np.ndarray] = None
        for t in range(count - 1, -1, -1):
            step = self._steps[t]
            if step is None:
                backward = None
                continue
            evidence, gain, beat, strength, forward, dt = step
            if backward is None:
                backward = np.ones((2, self._states))
            belief = forward * backward
            belief /= belief.sum()
            bpm[t], confidence[t] = self._report(evidence, gain, strength, belief.sum(axis=0))
            backward = self._propagate_back(self._likelihood(evidence, gain, beat)[None, :] * backward, dt)
            backward /= backward.max()
        return bpm, confidence

    def run(self, ppg: np.ndarray, acc: np.ndarray, batch: int,
            bpm: np.ndarray, confidence: np.ndarray) -> None:
        """Feed ``len(bpm)`` consecutive batches of ``batch`` samples, writing
        each update's result into ``bpm`` and ``confidence``."""
        for b in range(len(bpm)):
            bpm[b], confidence[b] = self.update(ppg[b * batch:(b + 1) * batch],
                                                acc[b * batch:(b + 1) * batch])
