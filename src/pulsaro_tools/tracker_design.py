"""Design constants of the motion-robust tracker, shared by the NumPy
reference (:mod:`pulsaro_tools.tracker_reference`) and the native core: the
build writes the core's ``design.hpp`` from this file (``python
tracker_design.py --header``), so the numbers exist once.

Every value here comes from the literature or from physiology, not from
fitting the development recordings:

- 25 Hz analysis rate, 8-second windows and a 0.4 Hz high-pass as in the
  spectral trackers of Zhang et al. (TROIKA, 2015) and Temko (WFPV, 2017).
- The window is not tapered: at 8 s a rectangular window resolves two lines
  0.125 Hz (7.5 bpm) apart, which running needs (the step rate often sits
  within 10 bpm of the heart rate); a taper would double that.
- 1024-point transforms (five times zero-padded): a grid of 25 / 1024 Hz =
  1.46 bpm, refined between bins by a parabola.  The grid runs
  from 34 to 228 bpm, a main lobe's width beyond 40-220 bpm, so a rate at
  either end of the range is still a peak with two sides.
- Heart rate may change by about 2 bpm per second at most outside sprints
  (onset of exercise, recovery); the random walk's spread says that.
"""

import math
from typing import Tuple

INPUT_RATE = 50.0            # Hz, the analyzer's clock
DECIMATION = 2
RATE = INPUT_RATE / DECIMATION   # Hz, the analysis rate
WINDOW_SECONDS = 8.0
WINDOW = int(WINDOW_SECONDS * RATE)          # 200 analysis samples
WINDOW_INPUT = int(WINDOW_SECONDS * INPUT_RATE)   # 400 input samples
NFFT = 1024

MIN_BPM = 34.0
MAX_BPM = 228.0

# Anti-alias filter of the 50 -> 25 Hz decimation: a Hamming-windowed sinc,
# cutoff 8 Hz, flat to ~5 Hz and below -50 dB from ~11 Hz, so nothing above
# 17.5 Hz folds onto the band the tracker reads (up to twice 220 bpm).
FIR_TAPS = 31
FIR_CUTOFF_HZ = 8.0

# Fourth-order Butterworth high-pass at 0.4 Hz (at 25 Hz), as second-order
# sections [b0, b1, b2, a0, a1, a2]: removes baseline wander and gravity,
# whose leakage would otherwise swamp slow heart rates.
HIGHPASS_SOS = (
    (0.8768538896732491, -1.7537077793464981, 0.8768538896732491,
     1.0, -1.8210503582611859, 0.8302914688064609),
    (1.0, -2.0, 1.0,
     1.0, -1.9163030327246362, 0.9260275129309734),
)

# Accelerometer band RMS (0.5-4 Hz, m/s^2) at which motion is taken to be
# fully present in the PPG; below it the suppression fades out, so sensor
# noise at rest does not carve holes in a clean spectrum.  0.5 m/s^2 is about
# 0.05 g: slow walking.
MOTION_FULL_RMS = 0.5
# Wiener-type gain 1 / (1 + MOTION_SNR * a(f)), read as the share of the PPG
# at a rate that is pulse rather than motion: at the strongest motion line
# the artifact is taken to carry three times the pulse's power (about 5 dB).
# Ten, the first generation's value, made the gain a near-zero wherever the
# cadence sat and hid the pulse with the artifact; one would trust an
# artifact as much as a pulse.
MOTION_SNR = 3.0
# Weight of the second harmonic in the evidence for a rate.
HARMONIC_WEIGHT = 0.5

# Evidence that the suppression has hidden is missing, not absent: a rate's
# evidence counts in proportion to its gain (the share that is pulse), and
# for the rest it is taken at the spectrum's mean level.  A track whose line
# sits on the step cadence then coasts (it neither gains nor loses against
# an unremarkable rate) instead of being pushed off to wherever the cleaned
# spectrum happens to peak.

# A moving wearer's heart beats faster than 60 per minute: exercise raises
# the rate (a trained athlete's resting 40 passes 90 at a jog), and what the
# PPG shows below 60 while the wrist moves is mostly breathing, 30 to 50
# breaths a minute when running, a line the accelerometer does not see.
# Rates below LOW_RATE_CEILING_BPM are suppressed like a motion line, in
# proportion to how much the wrist moves (no effect at rest) and to how far
# below the ceiling they lie (fully at the grid's floor).
LOW_RATE_CEILING_BPM = 60.0

# Tracking: a discrete Bayesian filter on the rate grid.  The random walk
# lets the rate move by 2 bpm in a second, 6 bpm in ten (one standard
# deviation), and it may jump anywhere with a small probability per second:
# the prior that the track has been lost, which is what lets it re-acquire.
# 1e-4 per second (one jump in about three hours): a heart does not change
# its rate by tens of bpm from one second to the next, so a far line must
# beat the track consistently before the track moves to it.  The jump costs
# ln(1e4) ~ 9 units of evidence; a clean pulse line beats an unremarkable
# rate by about 0.7 a second (one less the spectrum's mean level), so the
# track re-acquires a pulse it lost in well under 20 s, while a line that
# wins only now and then never takes it.
RATE_STEP_SD_BPM = 2.0       # bpm per sqrt(second) of the random walk
LOCK_LOSS_PER_SECOND = 1e-4  # prior probability per second of a jump anywhere
# Successive windows share seven of their eight seconds, so one update brings
# an eighth of a window's news: the best rate gains exp(1) over an empty bin
# per update, exp(8) over a window's worth of updates.
EVIDENCE_GAIN = 1.0
CONFIDENCE_HALF_WIDTH_BPM = 3.0

# Signal validity, per PPG channel: a channel that repeats one value for half
# a second is not on a wrist (zeros off the wrist, a flat line, a sensor
# saturated at its rail); it is left out until a full window of live signal
# follows.  A channel that clips (its peaks cut flat at the rail) repeats
# values without long runs: one where more than a fifth of the last window's
# samples repeat their predecessor is left out too.  A live PPG at 50 Hz,
# even a 12-bit one, repeats a sample a few times in a hundred.
STUCK_SAMPLES = 25
CLIPPED_REPEAT_FRACTION = 0.2

# No sensor reads beyond 1e100 in any unit; a batch holding such a sample is
# refused before the filters see it.  Below it, a window's power (at most the
# square of 200 samples' sum) stays a finite double, so one absurd second
# cannot leave the filters' state infinite for the rest of the stream.
LARGEST_SAMPLE = 1e100

# The live channels are averaged sample by sample before the transform: the
# channels of one device sit millimetres apart and see the same pulse in
# phase, so their mean raises the pulse over independent sensor noise, where
# averaging their spectra would not.

# Beats, the time-domain evidence beside the spectrum (hybrid trackers fuse
# the two because each fails where the other holds: a spectrum is lost to a
# periodic motion line stronger than the pulse, which the accelerometer may
# not carry at all, as a wrist unit's PPG shows twice the step rate; a beat
# detector is lost to irregular bumps and missed beats, but a line that does
# not look like a pulse beat after beat leaves its intervals scattered).
# The detector runs on the live channels' mean (they beat in phase, as
# above), the high-passed window: its slope over +-BEAT_DERIVATIVE_SPAN
# samples (+-80 ms at 25 Hz, a differentiator whose gain peaks near 3 Hz and
# is nil at 6.25 Hz, so it is the band-passed pulse's derivative), turned so
# that its larger excursions are positive: a beat rises faster than it
# falls, whichever way the sensor reads the light.  A beat is a peak of the
# slope above BEAT_THRESHOLD times the slope's RMS (half: a peak of a clean
# pulse's slope stands two to three RMS high, so half misses none of them
# and leaves the noise's wiggles below), and a second peak within
# BEAT_REFRACTORY_SECONDS of one replaces it only if steeper (0.3 s: no
# adult heart beats faster than 200 a minute).
BEAT_DERIVATIVE_SPAN = 2
BEAT_THRESHOLD = 0.5
BEAT_REFRACTORY_SECONDS = 0.3
# Each interval between successive beats counts by how far it is from the
# window's median interval (a sinus rhythm varies by a few percent from beat
# to beat; an interval 20% off the median, two spreads, is a missed or an
# extra beat and counts an eighth), by its pulse shape (the rise at its
# first beat against the steepest fall before the next: a motion bump falls
# as fast as it rises), and, as much as the wrist moves, by how far its rate
# is from the step family (half, once and twice the accelerometer's
# strongest line: an interval whose rate is one on it counts nothing).
# Beat times are refined between samples by a parabola through the slope's
# peak, as the spectrum's peak is.
BEAT_REGULARITY = 0.1
# An interval says its rate within BEAT_RATE_SD_FRACTION of it: a fifth of a
# sample of the 25 Hz clock at each end of a 0.6 s interval (what the
# refined peak leaves) with a few percent of beat-to-beat variation, 5% in
# all; the same spread tells whether its rate is on the step family.  While
# the wrist moves, the rates of the step family gain nothing by the beats
# either (a leak of the step into the PPG beats as regularly as a pulse); the
# spectrum alone speaks there, as it coasts.
BEAT_RATE_SD_FRACTION = 0.05
# Each interval's bump is cut at four spreads (where it is below 4e-4 of
# its peak): the density is then some thirty bins per interval to add, not
# the whole grid's.
BEAT_REACH = 4.0
# The beats' term over the grid is their weighted density, scaled to a
# maximum of one, less one, times the trust in them: the mean interval
# weight, and half as much under full motion (a moving wrist brings bumps
# that pass every check now and then).  BEAT_GAIN weighs it as the spectrum
# is weighed (EVIDENCE_GAIN): the two kinds of evidence are taken to be
# equally sure where each is clean, and neither can outvote the other when
# both are clean and disagree; where the spectrum is flat the beats lead, and
# where the beats are scattered (their trust low) the spectrum does.
BEAT_MOTION_DISCOUNT = 0.5
BEAT_GAIN = 1.0
# A PPG whose beats sit on the step family beats with the step: the
# detector finds the artefact's own pulses there (a wrist unit whose PPG
# carries the pulse at a fiftieth of its power while walking shows regular
# "beats" at the step rate in nearly every window), so the PPG's waveform is
# the step's, and its overtones, twice, three times, ... the beats' rate, are
# motion lines too, which the accelerometer need not carry in proportion
# (its own spectrum is smooth where the PPG's is not).  Their gain is cut as
# a motion line's is, 1 / (1 + MOTION_SNR x), with x the share of regular
# intervals on the step family (BEAT_REGULARITY, BEAT_RATE_SD_FRACTION as
# for the beats' weights) times the nearness to an overtone (the same
# spread and reach), as much as the wrist moves.  The cadence itself is
# left to the accelerometer's suppression: beats at half the cadence are as
# often every other beat of a pulse that sits on the cadence, whose line is
# then twice their rate, and a track there coasts as it does now.  No new
# constant: each value above is the one the beats already use.

# The stride's line and its odd overtones.  In a gait the arm swings once per stride, two steps,
# so the wrist's motion has a line at half the step rate beside the step's;
# the PPG carries it (the blood moves with the swinging arm) in a proportion
# the accelerometer need not share, and a rate half the cadence draws its
# second harmonic's evidence from the step line itself.  A pulse hidden under
# the step line would then lose, update by update, to its own sub-harmonic,
# and the track would step down to the stride's line.  So the rows within a
# main lobe (NFFT / WINDOW bins: the 8 s window's first zero) of half the
# cadence take the larger of their own motion level and the cadence line's
# at the same offset from its centre: the stride's line counts as motion as
# strong as the step's, the two are hidden alike, and a track on the cadence
# coasts.  Only where the accelerometer shows a line of its own there, at a
# level the suppression counts (MOTION_SNR times it at least one: as strong
# as the pulse is taken to be), that is, a gait with its stride: a motion
# with no stride (an arm exercise at 170 a minute) leaves a pulse at half its
# rate alone.  Half the cadence only: twice the cadence is the pulse's own
# second harmonic when the pulse sits on the cadence, and where the
# accelerometer's strongest line is the stride, twice it is the step line,
# which the accelerometer shows; raising it to the stride's level lost on the
# development recordings (walking, running).
# The same holds for the stride's odd overtones (three, five, ... times the
# stride; the stride is the cadence itself where no line stands at half of
# it): an arm's swing is no sine, and a wrist unit's PPG carries its third
# overtone as strongly as the step's line (running at 124 steps a minute,
# lines at 62, 124, 186 and 248 bpm, the pulse at 110 under them and the
# track on 186, the PPG's strongest line, which the accelerometer shows at a
# fifth of its stride's level).  Each, where the accelerometer shows it at a
# level the suppression counts, is raised to the cadence line's level as
# the stride's line is.  The even overtones are the step's multiples, where
# a pulse on the cadence has its own harmonics: they keep the
# accelerometer's level.  No new constant.
# Coherence.  A motion line in the PPG is coherent with the accelerometer (a
# fixed gain and phase from one window to the next: the same movement moves
# the blood and the sensor), a pulse line is not (on the wrist unit's s3 run
# and walk 0.93-0.99 on every motion line over 40 s, 0.1-0.6 at the pulse),
# however weakly the accelerometer shows the line.  The share of the PPG's
# power at a rate that the accelerometer explains linearly is the squared
# coherence (the largest of the three axes'), so each row's gain is at most
# one less it, as much as the wrist moves: the Wiener gain from coherence.
# It is estimated from the cross- and auto-spectra averaged over
# COHERENCE_SECONDS of updates (an exponential mean, a running mean until
# then, restarted with the signal), which weighs like 2 / rate - 1 updates
# (rate = dt / COHERENCE_SECONDS), each bringing dt seconds of new signal
# into a window of WINDOW_SECONDS: n = 1 + (updates - 1) dt / WINDOW_SECONDS
# independent windows.  20 s is about six (n = 5.75 at one update a second):
# a heart rate moves by a bin (1.5 bpm) in seconds during exercise, which
# blurs a longer average, and a pulse that leaves a motion line must be seen
# within the recovery bound; fewer windows and nothing is coherent beyond
# chance.  With n windows two unrelated signals exceed a squared coherence
# x with probability (1 - x)^(n - 1) (one window shows exactly 1), so only
# the part beyond what chance reaches once in COHERENCE_SIGNIFICANCE
# windows counts, rescaled to [0, 1]: 1 - 0.05^(1 / 4.75) = 0.47 at n = 5.75,
# the usual significance level of the coherence-based artifact detectors;
# a pulse's chance coherence leaves it whole, a motion line (0.9 and above)
# loses four fifths and more.  Subtracting only the estimate's mean bias
# (1 / n) instead cut pulses by chance: DaLiA, troika and BAMI-1 lost.
# On the step's own line (within a main lobe of the cadence row) the gain
# keeps the suppression's level for the strongest line, 1 / (1 + MOTION_SNR):
# a pulse that beats with the step (same rate, a steady phase) is as coherent
# as the step itself, and there the old reading holds (the rate coasts on
# the cadence).
# What the coherent part leaves is no evidence of a pulse by itself: the
# evidence is normalised to its peak, and a PPG wholly coherent with the
# accelerometer would have its noise floor raised to a full line.  So each
# row's gain (in the likelihood and the confidence) is also scaled by how
# much of the evidence's peak the coherence leaves (its peak with the full
# cut over its peak without), in full from a pulse's share of it (a third,
# MOTION_SNR's reading: at the strongest motion line the artifact carries
# three times the pulse's power): one where a pulse stands, near nil where
# every line is motion, so the belief spreads and the confidence says so.
COHERENCE_SECONDS = 20.0
COHERENCE_SIGNIFICANCE = 0.05


# Start-up: the belief a track starts from (at the first live window and
# after each stretch without live signal) is that of an awake wearer, not
# every rate alike: an awake adult's heart seldom beats below 60 a minute
# (LOW_RATE_CEILING_BPM, as above; trained athletes rest at 40 to 60), while
# the first windows at rest are where breathing and baseline wander put
# their lines, at the grid's floor.  Rates below the ceiling start behind by
# a half-Gaussian in the log of the rate, START_LOW_RATE_LOG_SD wide: 40 bpm
# sits two spreads down (2 units of evidence, three seconds of a clean pulse
# line), so an athlete at rest is still found in seconds.  Above the
# ceiling every rate starts alike: a track may start in the middle of a run
# at any rate, and a resting bump would favour a line at half a fast rate
# (a pulse at 200 and its beats, every other one inside the refractory
# period, then start on 100 and never leave).
START_LOW_RATE_LOG_SD = 0.2

# Confidence in a rate the PPG shows no line at.  The suppression hides the
# motion lines and the evidence is normalised to the peak of what is left, so
# where every line is motion the best of the remains may be a rate where the
# PPG holds less than its spectrum's mean level: no line at all, only the
# place the suppression touched least (on the wrist unit's run, 93 bpm, half
# way between the stride's line at 62 and the step's at 124, where the causal
# track sat with confidence up to 0.65 and the PPG stood at 0.1-0.5 of its
# mean level; its pulse at 110, 1-3 times the mean, elsewhere 2.5 to 20).  So
# the confidence is also scaled by the PPG's power at the rate (before any
# suppression) over its mean level on the rate grid, the level the
# likelihood already takes for an unremarkable rate, at most one: in full
# where the PPG shows at least an unremarkable rate's power, falling to nil
# where it is empty.  It weighs the confidence only, not the track: a pulse
# the suppression has left weak is still followed, and said to be unsure.
# No new constant.


# Climbs.  When the work rate rises the heart rate follows with a time
# constant of 30 to 60 s (its on-kinetics): a rise of 30 to 60 bpm starts at
# about 1 bpm a second and levels off within a minute or two; no sustained
# rise is faster than 2 bpm a second.  The random walk alone (a spread of
# 2 bpm in a second, no direction) expects such a climb nowhere: where the
# motion hides the pulse's evidence during it (an arm exercise or boxing
# puts the accelerometer's lines all over the climbing pulse), a causal
# track coasts at the rate it last saw and is left 20 to 50 bpm below,
# where some line of the PPG that is no pulse then takes it.  So the filter
# holds two modes of the rate: steady (the random walk as above) and
# climbing (the same walk drifting up by CLIMB_BPM_PER_SECOND), and the
# belief is over both (a rate in each mode).  A steady rate starts a climb
# with probability CLIMB_START_PER_SECOND (once in 200 s: a wearer changes
# work rate every few minutes), and a climb ends with CLIMB_END_PER_SECOND
# (after a minute on average, the on-kinetics' time constant).  Only climbs:
# the pulse's evidence decides the descents, as it did.  The offline pass
# smooths over both modes.
CLIMB_BPM_PER_SECOND = 1.0
CLIMB_START_PER_SECOND = 0.005
CLIMB_END_PER_SECOND = 1.0 / 60.0

# Start-up in the modes.  A track starts (at the first live window and after
# each stretch without live signal) at a moment the filter knows nothing of:
# the wearer may be at rest, or a minute into a climb, and a recording of
# exercise is most often begun as the exercise begins, when the heart's rise
# is at its steepest.  Started steady, the climbing mode must first be
# entered at CLIMB_START_PER_SECOND, so the causal track of a heart that is
# climbing from the first window lags behind it for as long as the motion
# hides the pulse (an arm exercise or boxing begun at 110 and at 165 a
# minute later), and a line below the rising pulse takes it.  So a track
# starts in each mode by the mode's long-run share, the stationary
# distribution of the switches: climbing CLIMB_START_PER_SECOND /
# (CLIMB_START_PER_SECOND + CLIMB_END_PER_SECOND) = 0.23 of the time (a
# minute of climbing in every four and a third), each mode with the same
# start belief over the rates.  A track in a steady heart leaves the
# climbing mode within seconds, as the evidence does not rise with it.  No
# new constant.


# The displacement's view of the motion.  A wrist's movement reaches the PPG
# mostly as the sensor's displacement against the skin and the tissue's
# compression under it, and partly as the blood's inertia; the accelerometer
# reads the acceleration, which weighs each line of a movement by the square
# of its rate over its displacement (the fourth power in the power
# spectrum).  A movement whose displacement is the largest at its
# fundamental and whose acceleration is the largest at its sharp overtones
# (a punch, an arm exercise: the accelerometer's strongest lines at 200 to
# 226 a minute, the PPG's artifact at 60 to 90, where the acceleration's
# view shows a weak line the suppression hardly counts) then leaves its
# artifact in the PPG as evidence: the boxing's causal track sat on it at
# half the rate for 40 s.  So each row's motion level is the larger of two
# views: the acceleration's (each axis's power relative to its own strongest
# line, as above) and the displacement's (the same power over the fourth
# power of the rate, relative to its own strongest line), each weighted by
# how much the axis moves.  A line strong in either is motion.  The
# displacement's view alone lost where the PPG carries the step's overtones
# as the acceleration does (the wrist unit's run and walk, a strong line at
# twice the step) and on the arm exercise, where the pulse sits near the
# movement's fundamental; the larger of the two kept them.  The fourth power
# is the integration's, no new constant.


def climbing_share() -> float:
    """The climbing mode's long-run share of the time, which a track
    starts from.

    Returns
    -------
    float
        ``CLIMB_START_PER_SECOND / (CLIMB_START_PER_SECOND +
        CLIMB_END_PER_SECOND)``: the switches' stationary distribution.

    Examples
    --------
    >>> round(climbing_share(), 3)
    0.231
    """
    return CLIMB_START_PER_SECOND / (CLIMB_START_PER_SECOND + CLIMB_END_PER_SECOND)


def bin_bpm(k: float) -> float:
    """The rate in bpm of (fractional) transform bin ``k``.

    Parameters
    ----------
    k : float
        A bin of the :data:`NFFT`-point transform of the :data:`RATE` Hz signal.

    Returns
    -------
    float
        ``k * RATE / NFFT`` Hz, in beats per minute.

    Examples
    --------
    >>> bin_bpm(1.0) == RATE / NFFT * 60.0
    True
    >>> bin_bpm(0.0)
    0.0
    """
    return k * RATE / NFFT * 60.0


def rate_bins() -> Tuple[int, int]:
    """First and last transform bin of the rate grid (inclusive).

    Returns
    -------
    (int, int)
        The bins nearest inside :data:`MIN_BPM` and :data:`MAX_BPM`.

    Examples
    --------
    >>> first, last = rate_bins()
    >>> MIN_BPM <= bin_bpm(first) < MIN_BPM + bin_bpm(1), MAX_BPM - bin_bpm(1) < bin_bpm(last) <= MAX_BPM
    (True, True)
    """
    first = int(math.ceil(MIN_BPM / 60.0 * NFFT / RATE))
    last = int(math.floor(MAX_BPM / 60.0 * NFFT / RATE))
    return first, last


def fir_taps() -> Tuple[float, ...]:
    """The decimation filter, normalised to unit gain at DC.

    A windowed-sinc (Hamming) low-pass of :data:`FIR_TAPS` taps, cut off at
    :data:`FIR_CUTOFF_HZ` Hz for the :data:`INPUT_RATE` Hz input.

    Returns
    -------
    tuple of float
        The taps, symmetric (to rounding).

    Examples
    --------
    >>> taps = fir_taps()
    >>> len(taps) == FIR_TAPS, abs(sum(taps) - 1.0) < 1e-12
    (True, True)
    >>> max(abs(a - b) for a, b in zip(taps, taps[::-1])) < 1e-15
    True
    """
    half = (FIR_TAPS - 1) / 2.0
    wc = 2.0 * FIR_CUTOFF_HZ / INPUT_RATE
    taps = []
    for n in range(FIR_TAPS):
        t = n - half
        sinc = 1.0 if t == 0 else math.sin(math.pi * wc * t) / (math.pi * wc * t)
        hamming = 0.54 - 0.46 * math.cos(2.0 * math.pi * n / (FIR_TAPS - 1))
        taps.append(wc * sinc * hamming)
    total = sum(taps)
    return tuple(t / total for t in taps)


# -- the native core's header ------------------------------------------------

_HEADER_NAMES = {
    "INPUT_RATE": ("double", "kInputRate"), "DECIMATION": ("int", "kDecimation"),
    "WINDOW_SECONDS": ("double", "kWindowSeconds"), "WINDOW": ("int", "kWindow"),
    "WINDOW_INPUT": ("int", "kWindowInput"), "NFFT": ("int", "kNfft"),
    "MIN_BPM": ("double", "kMinBpm"), "MAX_BPM": ("double", "kMaxBpm"),
    "FIR_TAPS": ("int", "kFirTaps"), "FIR_CUTOFF_HZ": ("double", "kFirCutoffHz"),
    "MOTION_FULL_RMS": ("double", "kMotionFullRms"), "MOTION_SNR": ("double", "kMotionSnr"),
    "HARMONIC_WEIGHT": ("double", "kHarmonicWeight"),
    "LOW_RATE_CEILING_BPM": ("double", "kLowRateCeilingBpm"),
    "RATE_STEP_SD_BPM": ("double", "kRateStepSdBpm"),
    "LOCK_LOSS_PER_SECOND": ("double", "kLockLossPerSecond"),
    "EVIDENCE_GAIN": ("double", "kEvidenceGain"),
    "CONFIDENCE_HALF_WIDTH_BPM": ("double", "kConfidenceHalfWidthBpm"),
    "STUCK_SAMPLES": ("int", "kStuckSamples"),
    "CLIPPED_REPEAT_FRACTION": ("double", "kClippedRepeatFraction"),
    "LARGEST_SAMPLE": ("double", "kLargestSample"),
    "BEAT_DERIVATIVE_SPAN": ("int", "kBeatDerivativeSpan"),
    "BEAT_THRESHOLD": ("double", "kBeatThreshold"),
    "BEAT_REFRACTORY_SECONDS": ("double", "kBeatRefractorySeconds"),
    "BEAT_REGULARITY": ("double", "kBeatRegularity"),
    "BEAT_RATE_SD_FRACTION": ("double", "kBeatRateSdFraction"),
    "BEAT_REACH": ("double", "kBeatReach"),
    "BEAT_MOTION_DISCOUNT": ("double", "kBeatMotionDiscount"),
    "BEAT_GAIN": ("double", "kBeatGain"),
    "COHERENCE_SECONDS": ("double", "kCoherenceSeconds"),
    "COHERENCE_SIGNIFICANCE": ("double", "kCoherenceSignificance"),
    "START_LOW_RATE_LOG_SD": ("double", "kStartLowRateLogSd"),
    "CLIMB_BPM_PER_SECOND": ("double", "kClimbBpmPerSecond"),
    "CLIMB_START_PER_SECOND": ("double", "kClimbStartPerSecond"),
    "CLIMB_END_PER_SECOND": ("double", "kClimbEndPerSecond"),
}


def header() -> str:
    """The C++ header of these constants, as the native core's build writes it.

    Returns
    -------
    str
        The header's text, lines ending in newlines.

    Examples
    --------
    >>> text = header()
    >>> text.splitlines()[2], "constexpr double kInputRate = %r;" % float(INPUT_RATE) in text
    ('#pragma once', True)
    """
    lines = ["// Written by the build from src/pulsaro_tools/tracker_design.py, where each",
             "// value's reason is given; do not edit.", "#pragma once", "",
             "namespace tracker {", ""]
    for name, (kind, cxx) in _HEADER_NAMES.items():
        value = globals()[name]
        text = repr(float(value)) if kind == "double" else str(int(value))
        lines.append(f"constexpr {kind} {cxx} = {text};")
    lines.append("constexpr double kRate = kInputRate / kDecimation;")
    lines.append(f"constexpr int kSections = {len(HIGHPASS_SOS)};")
    lines.append("constexpr double kHighpassSos[kSections][6] = {")
    for section in HIGHPASS_SOS:
        lines.append("    {" + ", ".join(repr(float(v)) for v in section) + "},")
    lines.append("};")
    lines += ["", "}  // namespace tracker", ""]
    return "\n".join(lines)


if __name__ == "__main__":
    import sys

    if sys.argv[1:] != ["--header"]:
        sys.exit("usage: python tracker_design.py --header")
    sys.stdout.write(header())
