// The tracker's numeric core (see core.hpp): per-channel decimation and
// high-pass, the motion-suppressed spectrum of the live PPG channels' mean,
// and the Bayesian filter over the rate grid, forwards and (for a whole
// recording) backwards.
#include "tracker/core.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace tracker {

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

double bin_bpm(double k) { return k * kRate / kNfft * 60.0; }

std::vector<double> fir_taps() {
    const double half = (kFirTaps - 1) / 2.0;
    const double wc = 2.0 * kFirCutoffHz / kInputRate;
    const double pi = std::acos(-1.0);
    std::vector<double> taps(kFirTaps);
    double total = 0.0;
    for (int n = 0; n < kFirTaps; ++n) {
        const double t = n - half;
        const double sinc = t == 0.0 ? 1.0 : std::sin(pi * wc * t) / (pi * wc * t);
        const double hamming = 0.54 - 0.46 * std::cos(2.0 * pi * n / (kFirTaps - 1));
        taps[n] = wc * sinc * hamming;
        total += taps[n];
    }
    for (double& t : taps) {
        t /= total;
    }
    return taps;
}

// Made on first use (thread-safe), never changed: every core reads the same
// tables, which then stay in the caches of a thread updating many streams.
const Fft& shared_fft() {
    static const Fft fft(kNfft);
    return fft;
}

const std::vector<double>& shared_fir_taps() {
    static const std::vector<double> taps = fir_taps();
    return taps;
}

std::size_t first_rate_bin() {
    return static_cast<std::size_t>(std::ceil(kMinBpm / 60.0 * kNfft / kRate));
}

std::size_t last_rate_bin() {
    return static_cast<std::size_t>(std::floor(kMaxBpm / 60.0 * kNfft / kRate));
}

// One channel's analysis window, oldest sample first (`head` is the oldest),
// less the window's mean, added to `out` or written over it.
void centered(const double* window, std::size_t head, double* out, bool add) {
    double mean = 0.0;
    for (int j = 0; j < kWindow; ++j) {
        mean += window[j];
    }
    mean /= kWindow;
    // the ring from its oldest sample to its end, then from its start
    const std::size_t older = kWindow - head;
    for (std::size_t j = 0; j < older; ++j) {
        const double x = window[head + j] - mean;
        out[j] = add ? out[j] + x : x;
    }
    for (std::size_t j = older; j < kWindow; ++j) {
        const double x = window[j - older] - mean;
        out[j] = add ? out[j] + x : x;
    }
}

// A walk's kernel over offsets -reach..reach: a Gaussian of sd_bins
// centred at `shift` bins, scaled to sum to one.
void gaussian_kernel(double sd_bins, double shift, int reach, std::vector<double>& out) {
    out.assign(2 * reach + 1, 0.0);
    double total = 0.0;
    for (int o = -reach; o <= reach; ++o) {
        const double u = (o - shift) / sd_bins;
        out[o + reach] = std::exp(-0.5 * u * u);
        total += out[o + reach];
    }
    for (double& k : out) {
        k /= total;
    }
}

// out[s] = a[s] * b[s], scaled to sum to one.
void normalised_product(const double* a, const double* b, std::size_t n, double* out) {
    double total = 0.0;
    for (std::size_t s = 0; s < n; ++s) {
        out[s] = a[s] * b[s];
        total += out[s];
    }
    for (std::size_t s = 0; s < n; ++s) {
        out[s] /= total;
    }
}

}  // namespace

std::size_t grid_states() { return last_rate_bin() - first_rate_bin() + 1; }

TrackerCore::TrackerCore(std::size_t ppg_channels, bool keep)
    : ppg_channels_(ppg_channels),
      keep_(keep),
      fft_(shared_fft()),
      fir_(shared_fir_taps()),
      first_bin_(first_rate_bin()),
      last_bin_(last_rate_bin()),
      states_(grid_states()),
      low_bin_(first_bin_ - 1),
      high_bin_(2 * last_bin_ + 1),
      channels_(ppg_channels + 3),
      stuck_(ppg_channels),
      posterior_(2 * states_),
      prior_(2 * states_),
      evidence_(states_),
      cleaned_(high_bin_ - low_bin_ + 1),
      relative_(high_bin_ - low_bin_ + 1),
      gain_(high_bin_ - low_bin_ + 1, 1.0),
      grid_gain_(states_, 1.0),
      likelihood_(states_),
      strength_(states_, 1.0),
      marginal_(states_),
      mode_walk_(states_),
      motion_(high_bin_ - low_bin_ + 1, 0.0),
      rates_(states_),
      below_(high_bin_ - low_bin_ + 1),
      inverse_quartic_(high_bin_ - low_bin_ + 1),
      beat_(states_, 0.0),
      slope_(kWindow, 0.0),
      spectrum_re_(kNfft, 0.0),
      spectrum_im_(kNfft, 0.0),
      mixed_(kWindow, 0.0),
      pair_re_(kWindow, 0.0),
      pair_im_(kWindow, 0.0) {
    const std::size_t rows = high_bin_ - low_bin_ + 1;
    for (auto& p : power_) {
        p.assign(rows, 0.0);
    }
    for (auto& p : spectrum_) {
        p.assign(rows, 0.0);
    }
    spp_.assign(rows, 0.0);
    coherence_.assign(rows, 0.0);
    for (int a = 0; a < 3; ++a) {
        saa_[a].assign(rows, 0.0);
        spa_re_[a].assign(rows, 0.0);
        spa_im_[a].assign(rows, 0.0);
    }
    for (Stuck& s : stuck_) {
        s.last_value = kNan;
        s.repeats.assign(kWindowInput, 0);
    }
    for (std::size_t s = 0; s < states_; ++s) {
        rates_[s] = bin_bpm(1.0) * static_cast<double>(first_bin_ + s);
    }
    for (std::size_t i = 0; i < below_.size(); ++i) {
        const double row = bin_bpm(static_cast<double>(low_bin_ + i));
        below_[i] = std::min(1.0, std::max(0.0, (kLowRateCeilingBpm - row) / (kLowRateCeilingBpm - kMinBpm)));
        const double bin = static_cast<double>(low_bin_ + i);
        inverse_quartic_[i] = 1.0 / (bin * bin * bin * bin);
    }
    start_belief();
    reset_posterior();
    kept_before_ = posterior_;
}

// The belief a track starts from: rates below the ceiling behind (see
// tracker_design.py), normalised.
void TrackerCore::start_belief() {
    std::vector<double> rates(states_, 0.0);
    double total = 0.0;
    for (std::size_t s = 0; s < states_; ++s) {
        const double u = std::min(0.0, std::log(rates_[s] / kLowRateCeilingBpm)) / kStartLowRateLogSd;
        rates[s] = std::exp(-0.5 * u * u);
        total += rates[s];
    }
    for (double& p : rates) {
        p /= total;
    }
    start_modes(rates);
}

// The (mode, rate) belief a track starts from: the rates' start belief in
// each mode by the modes' long-run shares, the switches' stationary
// distribution (see tracker_design.py).
void TrackerCore::start_modes(const std::vector<double>& rates) {
    const double climbing = kClimbStartPerSecond / (kClimbStartPerSecond + kClimbEndPerSecond);
    start_.assign(2 * states_, 0.0);
    for (std::size_t s = 0; s < states_; ++s) {
        start_[s] = (1.0 - climbing) * rates[s];
        start_[states_ + s] = climbing * rates[s];
    }
}

void TrackerCore::reset_posterior() {
    std::copy(start_.begin(), start_.end(), posterior_.begin());
}

// -- streaming front end --------------------------------------------------

// One input sample of channel c (history_pos_ already advanced for this row).
void TrackerCore::push(std::size_t c, double x, bool restart) {
    Channel& ch = channels_[c];
    if (restart) {
        // start the filters afresh at this level: a step into them (coming
        // back on the wrist) would ring through the high-pass for seconds
        ch.offset = x;
        std::fill(std::begin(ch.history), std::end(ch.history), 0.0);
        for (auto& z : ch.zi) {
            z[0] = z[1] = 0.0;
        }
    }
    filter_sample(c, x - ch.offset);
}

void TrackerCore::filter_sample(std::size_t c, double x) {
    Channel& ch = channels_[c];
    ch.history[history_pos_] = x;
    ch.history[history_pos_ + kFirTaps] = x;
}

// On a row the decimation keeps (every channel's sample of it pushed), each
// channel's low-pass and high-pass output into its window.
void TrackerCore::filter_row() {
    if (seen_ % kDecimation != 0) {
        return;
    }
    // four channels at a time, each its own sum in the same order: four
    // chains of additions side by side instead of one after another
    constexpr std::size_t kGroup = 4;
    static const double unused[2 * kFirTaps] = {};
    for (std::size_t c0 = 0; c0 < channels_.size(); c0 += kGroup) {
        const std::size_t group = std::min(kGroup, channels_.size() - c0);
        // history[history_pos_ + 1 .. history_pos_ + kFirTaps] runs oldest to newest
        const double* newest_last[kGroup];
        for (std::size_t g = 0; g < kGroup; ++g) {
            newest_last[g] = (g < group ? channels_[c0 + g].history : unused) + history_pos_ + 1;
        }
        const double* taps = fir_.data();
        const double *h0 = newest_last[0], *h1 = newest_last[1], *h2 = newest_last[2], *h3 = newest_last[3];
        double y0 = 0.0, y1 = 0.0, y2 = 0.0, y3 = 0.0;
        for (int t = 0; t < kFirTaps; ++t) {
            const double tap = taps[kFirTaps - 1 - t];
            y0 += h0[t] * tap;
            y1 += h1[t] * tap;
            y2 += h2[t] * tap;
            y3 += h3[t] * tap;
        }
        const double y[kGroup] = {y0, y1, y2, y3};
        for (std::size_t g = 0; g < group; ++g) {
            Channel& ch = channels_[c0 + g];
            double out = y[g];
            // direct form II transposed, as scipy.signal.sosfilt
            for (int s = 0; s < kSections; ++s) {
                const double* q = kHighpassSos[s];
                double* z = ch.zi[s];
                const double in = out;
                out = q[0] * in + z[0];
                z[0] = q[1] * in - q[4] * out + z[1];
                z[1] = q[2] * in - q[5] * out;
            }
            ch.window[window_head_] = out;
        }
    }
}

std::vector<bool> TrackerCore::live() const {
    std::vector<bool> result(ppg_channels_);
    const double clipped = kClippedRepeatFraction * kWindowInput;
    for (std::size_t c = 0; c < ppg_channels_; ++c) {
        result[c] = stuck_[c].since_stuck >= kWindowInput && !(stuck_[c].repeated > clipped);
    }
    return result;
}

// -- one analysis -----------------------------------------------------------

bool TrackerCore::evidence(const std::vector<bool>& live, double dt) {
    // the live PPG channels' mean, each channel less its own mean
    std::fill(mixed_.begin(), mixed_.end(), 0.0);
    std::size_t count = 0;
    for (std::size_t c = 0; c < ppg_channels_; ++c) {
        if (!live[c]) {
            continue;
        }
        centered(channels_[c].window, window_head_, mixed_.data(), true);
        ++count;
    }
    for (double& m : mixed_) {
        m /= static_cast<double>(count);
    }
    // Two real channels per complex transform: PPG + i x, then y + i z.
    for (int pair = 0; pair < 2; ++pair) {
        double* zr = spectrum_re_.data();
        double* zi = spectrum_im_.data();
        if (pair == 1) {
            centered(channels_[ppg_channels_ + 1].window, window_head_, pair_re_.data(), false);
        }
        centered(channels_[ppg_channels_ + 2 * pair].window, window_head_, pair_im_.data(), false);
        // the window padded with zeros to kNfft
        fft_.forward_padded(pair == 0 ? mixed_.data() : pair_re_.data(), pair_im_.data(), kWindow, zr, zi);
        // pair 0 holds the mix and x; pair 1 holds y and z
        std::vector<double>& first = power_[pair == 0 ? 0 : 2];
        std::vector<double>& second = power_[pair == 0 ? 1 : 3];
        double* s_re = spectrum_[4 * pair].data();
        double* s_im = spectrum_[4 * pair + 1].data();
        double* d_re = spectrum_[4 * pair + 2].data();
        double* d_im = spectrum_[4 * pair + 3].data();
        std::size_t k = low_bin_;
#if defined(__SSE2__) || defined(_M_X64)
        // two rows at a time where the processor has vectors of two doubles
        // (the sign flips as an exclusive or of the sign bit: exact)
        const __m128d half = _mm_set1_pd(0.5), sign = _mm_set1_pd(-0.0);
        for (; k + 1 <= high_bin_; k += 2) {
            const std::size_t row = k - low_bin_;
            const __m128d ar = _mm_loadu_pd(zr + k), ai = _mm_loadu_pd(zi + k);
            const __m128d mr = _mm_loadu_pd(zr + kNfft - k - 1), mi = _mm_loadu_pd(zi + kNfft - k - 1);
            const __m128d br = _mm_shuffle_pd(mr, mr, 1), bi = _mm_xor_pd(_mm_shuffle_pd(mi, mi, 1), sign);
            const __m128d sr = _mm_mul_pd(half, _mm_add_pd(ar, br)), si = _mm_mul_pd(half, _mm_add_pd(ai, bi));
            const __m128d dr = _mm_mul_pd(half, _mm_sub_pd(ar, br)), di = _mm_mul_pd(half, _mm_sub_pd(ai, bi));
            _mm_storeu_pd(&first[row], _mm_add_pd(_mm_mul_pd(sr, sr), _mm_mul_pd(si, si)));
            _mm_storeu_pd(&second[row], _mm_add_pd(_mm_mul_pd(dr, dr), _mm_mul_pd(di, di)));
            _mm_storeu_pd(s_re + row, sr);
            _mm_storeu_pd(s_im + row, si);
            _mm_storeu_pd(d_re + row, di);
            _mm_storeu_pd(d_im + row, _mm_xor_pd(dr, sign));
        }
#endif
        for (; k <= high_bin_; ++k) {
            // with a = Z[k] and b = conj(Z[N - k]), channel 1 is (a + b) / 2
            // and channel 2 is (a - b) / 2i = (di, -dr)
            const double ar = zr[k], ai = zi[k];
            const double br = zr[kNfft - k], bi = -zi[kNfft - k];
            const double sr = 0.5 * (ar + br), si = 0.5 * (ai + bi);
            const double dr = 0.5 * (ar - br), di = 0.5 * (ai - bi);
            first[k - low_bin_] = sr * sr + si * si;
            second[k - low_bin_] = dr * dr + di * di;
            s_re[k - low_bin_] = sr;
            s_im[k - low_bin_] = si;
            d_re[k - low_bin_] = di;
            d_im[k - low_bin_] = -dr;
        }
    }
    const std::size_t grid_first = first_bin_ - low_bin_;
    const std::size_t grid_last = last_bin_ - low_bin_;
    const std::vector<double>& ppg = power_[0];
    double ppg_peak = ppg[grid_first];
    for (std::size_t i = grid_first; i <= grid_last; ++i) {
        ppg_peak = std::max(ppg_peak, ppg[i]);
    }
    if (!(ppg_peak > 0.0)) {
        return false;
    }
    // each axis relative to its own strongest line, weighted by how much it moves
    double weight[3], axis_motion[3];
    double moving = 0.0;
    std::size_t cadence_at = grid_first;   // the motion-weighted accelerometer's strongest line
    double cadence_power = -1.0;
    for (int a = 0; a < 3; ++a) {
        const std::vector<double>& p = power_[1 + a];
        double peak = p[grid_first];
        double sum = 0.0;
        for (std::size_t i = grid_first; i <= grid_last; ++i) {
            peak = std::max(peak, p[i]);
            sum += p[i];
        }
        const double rms = std::sqrt(2.0 * sum / (static_cast<double>(kNfft) * kWindow));
        const double motion = std::min(1.0, rms / kMotionFullRms);
        weight[a] = peak > 0.0 ? motion / peak : 0.0;
        axis_motion[a] = motion;
        moving = std::max(moving, motion);
    }
    for (std::size_t i = 0; i < cleaned_.size(); ++i) {
        motion_[i] = weight[0] * power_[1][i] + weight[1] * power_[2][i] + weight[2] * power_[3][i];
        if (i >= grid_first && i <= grid_last && motion_[i] > cadence_power) {
            cadence_power = motion_[i];
            cadence_at = i;
        }
    }
    stride_family(cadence_at);
    displacement_view(axis_motion);
    for (std::size_t i = 0; i < cleaned_.size(); ++i) {
        // rates below the ceiling, as much as the wrist moves (see tracker_design.py)
        gain_[i] = 1.0 / (1.0 + kMotionSnr * motion_[i]) * (1.0 - moving * below_[i]);
    }
    const double cadence = rates_[cadence_at - grid_first];
    double typical = 0.0;
    const std::size_t intervals = detect_beats(&typical);
    if (intervals > 0) {
        step_overtones(intervals, typical, cadence, moving);
    }
    // the evidence's peak before and after the coherent part is out
    coherence(dt);
    for (std::size_t i = 0; i < cleaned_.size(); ++i) {
        relative_[i] = ppg[i] / ppg_peak;   // (the same quotient each time below: made once)
        cleaned_[i] = relative_[i] * gain_[i];
    }
    const double before = peak();
    for (std::size_t i = 0; i < cleaned_.size(); ++i) {
        cleaned_[i] = relative_[i] * std::min(gain_[i], 1.0 - moving * coherence_[i]);
    }
    const double after = peak();
    // at most the share of the PPG the accelerometer does not explain, but
    // on the step's own line, where a pulse that beats with the step is as
    // coherent, the suppression's own gain there
    const double lobe = static_cast<double>(kNfft) / kWindow;
    for (std::size_t i = 0; i < cleaned_.size(); ++i) {
        const double off = std::fabs(static_cast<double>(i) - static_cast<double>(cadence_at));
        const double floor = off <= lobe ? 1.0 / (1.0 + kMotionSnr) : 0.0;
        gain_[i] = std::min(gain_[i], std::max(floor, 1.0 - moving * coherence_[i]));
        cleaned_[i] = relative_[i] * gain_[i];
    }
    double top = 0.0;
    for (std::size_t s = 0; s < states_; ++s) {
        const std::size_t k = first_bin_ + s;
        evidence_[s] = cleaned_[k - low_bin_] + kHarmonicWeight * cleaned_[2 * k - low_bin_];
        top = std::max(top, evidence_[s]);
    }
    if (!(top > 0.0)) {
        return false;
    }
    // what is left of the evidence's peak once the coherent part is out, in
    // full from a pulse's share of it (see tracker_design.py)
    const double left = std::min(1.0, kMotionSnr * after / before);
    for (std::size_t s = 0; s < states_; ++s) {
        evidence_[s] /= top;
        grid_gain_[s] = left * gain_[first_bin_ + s - low_bin_];
    }
    ppg_strength();
    beats(intervals, typical, moving, cadence);
    return true;
}

// Each rate's PPG power (relative_, before any suppression) over its mean
// level on the rate grid, at most one, into strength_: what the confidence
// takes of a rate the PPG itself shows no line at (see tracker_design.py).
void TrackerCore::ppg_strength() {
    const std::size_t grid_first = first_bin_ - low_bin_;
    double sum = 0.0;
    for (std::size_t s = 0; s < states_; ++s) {
        sum += relative_[grid_first + s];
    }
    const double mean = sum / static_cast<double>(states_);
    for (std::size_t s = 0; s < states_; ++s) {
        strength_[s] = std::min(1.0, relative_[grid_first + s] / mean);
    }
}

namespace {

// A bump of kBeatRateSdFraction spreads around `centre` at `rate`, nil
// beyond kBeatReach spreads.
// A rate is positive: more than kBeatReach + 1 spreads away (the division
// spared) is certainly beyond kBeatReach of them, rounding and all.
constexpr double kBeyondReach = (kBeatReach + 1.0) * kBeatRateSdFraction;

double near(double rate, double centre) {
    const double offset = rate - centre;
    if (std::fabs(offset) > kBeyondReach * rate) {
        return 0.0;
    }
    const double u = offset / (kBeatRateSdFraction * rate);
    return std::fabs(u) <= kBeatReach ? std::exp(-0.5 * u * u) : 0.0;
}

// How near `rate` is to half, once or twice the cadence, in [0, 1] (nil
// beyond kBeatReach spreads, as the beats' bumps are).
double on_step(double rate, double cadence) {
    double nearest = 0.0;
    for (const double multiple : {0.5, 1.0, 2.0}) {
        nearest = std::max(nearest, near(rate, multiple * cadence));
    }
    return nearest;
}

// The regularity of an interval against the window's typical one, in (0, 1].
double regularity(double interval, double typical) {
    const double u = (interval - typical) / (kBeatRegularity * typical);
    return std::exp(-0.5 * u * u);
}

}  // namespace

// The beats of the live channels' mean (mixed_): its slope turned rise-up
// into slope_, the beats' samples into beat_at_ and their refined times into
// beat_times_; returns the number of intervals (0: fewer than three beats)
// and their median, in samples, into `typical`.
std::size_t TrackerCore::detect_beats(double* typical) {
    const int span = kBeatDerivativeSpan;
    std::fill(slope_.begin(), slope_.end(), 0.0);
    double cubes = 0.0;
    for (int j = span; j < kWindow - span; ++j) {
        slope_[j] = mixed_[j + span] - mixed_[j - span];
        cubes += slope_[j] * slope_[j] * slope_[j];
    }
    double squares = 0.0;
    for (double& v : slope_) {
        v = cubes < 0.0 ? -v : v;   // the steep edge of each beat is the rise
        squares += v * v;
    }
    const double level = kBeatThreshold * std::sqrt(squares / kWindow);
    const double refractory = kBeatRefractorySeconds * kRate;
    beat_at_.clear();
    for (int j = 1; j < kWindow - 1; ++j) {
        if (!(slope_[j] > slope_[j - 1] && slope_[j] >= slope_[j + 1] && slope_[j] > level)) {
            continue;
        }
        if (!beat_at_.empty() && j - beat_at_.back() < refractory) {
            if (slope_[j] > slope_[beat_at_.back()]) {
                beat_at_.back() = j;
            }
        } else {
            beat_at_.push_back(j);
        }
    }
    if (beat_at_.size() < 3) {
        return 0;
    }
    // each beat's time between samples, by a parabola through its peak and neighbours
    beat_times_.resize(beat_at_.size());
    for (std::size_t i = 0; i < beat_at_.size(); ++i) {
        const int j = beat_at_[i];
        const double left = slope_[j - 1], mid = slope_[j], right = slope_[j + 1];
        const double curvature = left - 2.0 * mid + right;
        beat_times_[i] = j + (curvature < 0.0 ? 0.5 * (left - right) / curvature : 0.0);
    }
    const std::size_t count = beat_at_.size() - 1;
    sorted_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        sorted_[i] = beat_times_[i + 1] - beat_times_[i];
    }
    std::sort(sorted_.begin(), sorted_.end());
    *typical = count % 2 ? sorted_[count / 2] : 0.5 * (sorted_[count / 2 - 1] + sorted_[count / 2]);
    return count;
}

// The peak of the evidence from cleaned_ (each rate's row and its harmonic's).
double TrackerCore::peak() const {
    double top = 0.0;
    for (std::size_t s = 0; s < states_; ++s) {
        const std::size_t k = first_bin_ + s;
        top = std::max(top, cleaned_[k - low_bin_] + kHarmonicWeight * cleaned_[2 * k - low_bin_]);
    }
    return top;
}

// Each row's squared coherence of the PPG with the accelerometer (the
// largest of the three axes') beyond what chance gives the windows averaged,
// in [0, 1], into coherence_, from the running spectra with this window's
// (spectrum_) taken in over dt seconds (see tracker_design.py).
void TrackerCore::coherence(double dt) {
    const double rate = std::min(1.0, dt / kCoherenceSeconds);
    const double share = std::max(1.0 / static_cast<double>(coherent_ + 1), rate);
    coherent_ = counted_on(coherent_);
    const std::size_t rows = spp_.size();
    // each running spectrum row by row (every row its own: in any order, or
    // two at a time)
    const double* pr = spectrum_[0].data();
    const double* pi = spectrum_[1].data();
    double* pp = spp_.data();
    for (std::size_t i = 0; i < rows; ++i) {
        pp[i] += share * ((pr[i] * pr[i] + pi[i] * pi[i]) - pp[i]);
    }
    for (int a = 0; a < 3; ++a) {
        const double* __restrict ar = spectrum_[2 + 2 * a].data();
        const double* __restrict ai = spectrum_[3 + 2 * a].data();
        double* __restrict aa = saa_[a].data();
        double* __restrict cr = spa_re_[a].data();
        double* __restrict ci = spa_im_[a].data();
        std::size_t i = 0;
#if defined(__SSE2__) || defined(_M_X64)
        const __m128d share2 = _mm_set1_pd(share);
        for (; i + 2 <= rows; i += 2) {
            const __m128d xr = _mm_loadu_pd(ar + i), xi = _mm_loadu_pd(ai + i);
            const __m128d yr = _mm_loadu_pd(pr + i), yi = _mm_loadu_pd(pi + i);
            const __m128d a2 = _mm_loadu_pd(aa + i), c2 = _mm_loadu_pd(cr + i), d2 = _mm_loadu_pd(ci + i);
            const __m128d power = _mm_add_pd(_mm_mul_pd(xr, xr), _mm_mul_pd(xi, xi));
            const __m128d real = _mm_add_pd(_mm_mul_pd(yr, xr), _mm_mul_pd(yi, xi));
            const __m128d imag = _mm_sub_pd(_mm_mul_pd(yi, xr), _mm_mul_pd(yr, xi));
            _mm_storeu_pd(aa + i, _mm_add_pd(a2, _mm_mul_pd(share2, _mm_sub_pd(power, a2))));
            _mm_storeu_pd(cr + i, _mm_add_pd(c2, _mm_mul_pd(share2, _mm_sub_pd(real, c2))));
            _mm_storeu_pd(ci + i, _mm_add_pd(d2, _mm_mul_pd(share2, _mm_sub_pd(imag, d2))));
        }
#endif
        for (; i < rows; ++i) {
            aa[i] += share * ((ar[i] * ar[i] + ai[i] * ai[i]) - aa[i]);
            cr[i] += share * ((pr[i] * ar[i] + pi[i] * ai[i]) - cr[i]);
            ci[i] += share * ((pi[i] * ar[i] - pr[i] * ai[i]) - ci[i]);
        }
    }
    // windows averaged (a running mean's count, an exponential mean's
    // equivalent 2 / rate - 1), as independent windows
    const double averaged = std::min(static_cast<double>(coherent_), 2.0 / rate - 1.0);
    const double windows = 1.0 + (averaged - 1.0) * dt / kWindowSeconds;
    // what unrelated signals exceed by chance once in kCoherenceSignificance
    const double chance = windows > 1.0 ? 1.0 - std::pow(kCoherenceSignificance, 1.0 / (windows - 1.0)) : 1.0;
    if (!(chance < 1.0)) {
        std::fill(coherence_.begin(), coherence_.end(), 0.0);
        return;
    }
    std::size_t i = 0;
#if defined(__SSE2__) || defined(_M_X64)
    // two rows at a time where the processor has vectors of two doubles: the
    // same divisions, and selections as std::max and std::min make them
    // (_mm_max_pd(v, best) is best < v ? v : best, and so on)
    const __m128d chance2 = _mm_set1_pd(chance), unexplained = _mm_set1_pd(1.0 - chance);
    const __m128d zero = _mm_setzero_pd(), one = _mm_set1_pd(1.0);
    for (; i + 2 <= rows; i += 2) {
        const __m128d p = _mm_loadu_pd(pp + i);
        __m128d best = zero;
        for (int a = 0; a < 3; ++a) {
            const __m128d both = _mm_mul_pd(p, _mm_loadu_pd(&saa_[a][i]));
            const __m128d re = _mm_loadu_pd(&spa_re_[a][i]), im = _mm_loadu_pd(&spa_im_[a][i]);
            const __m128d cross = _mm_add_pd(_mm_mul_pd(re, re), _mm_mul_pd(im, im));
            const __m128d share_of = _mm_and_pd(_mm_cmpgt_pd(both, zero), _mm_div_pd(cross, both));
            best = _mm_max_pd(share_of, best);
        }
        const __m128d beyond = _mm_div_pd(_mm_sub_pd(best, chance2), unexplained);
        _mm_storeu_pd(&coherence_[i], _mm_min_pd(_mm_max_pd(beyond, zero), one));
    }
#endif
    for (; i < rows; ++i) {
        double best = 0.0;
        for (int a = 0; a < 3; ++a) {
            const double both = spp_[i] * saa_[a][i];
            const double cross = spa_re_[a][i] * spa_re_[a][i] + spa_im_[a][i] * spa_im_[a][i];
            best = std::max(best, both > 0.0 ? cross / both : 0.0);
        }
        coherence_[i] = std::min(1.0, std::max(0.0, (best - chance) / (1.0 - chance)));
    }
}

// The gait's family in motion_: the stride's line at half the cadence (row
// `cadence_at`) and the stride's odd overtones, each where the accelerometer
// shows a line of its own (see image() and tracker_design.py). The stride is
// the cadence itself where no line stands at half of it.
void TrackerCore::stride_family(std::size_t cadence_at) {
    const double lobe = static_cast<double>(kNfft) / kWindow;
    const double cadence = static_cast<double>(low_bin_ + cadence_at);   // in bins
    const double low = static_cast<double>(low_bin_);
    const double stride = image(cadence_at, 0.5 * cadence - low) ? 0.5 * cadence : cadence;
    for (double multiple = 3.0; multiple * stride - low - lobe <= static_cast<double>(motion_.size() - 1);
         multiple += 2.0) {
        image(cadence_at, multiple * stride - low);
    }
}

// Each row of motion_ at least its level in the displacement's view: each
// axis's power over the fourth power of the row's rate, relative to its own
// strongest line on the grid, weighted by how much the axis moves
// (`motion`, per axis), as the acceleration's level is (see
// tracker_design.py).
void TrackerCore::displacement_view(const double* motion) {
    const std::size_t grid_first = first_bin_ - low_bin_;
    const std::size_t grid_last = last_bin_ - low_bin_;
    double weight[3];
    for (int a = 0; a < 3; ++a) {
        const std::vector<double>& p = power_[1 + a];
        double peak = p[grid_first] * inverse_quartic_[grid_first];
        for (std::size_t i = grid_first; i <= grid_last; ++i) {
            peak = std::max(peak, p[i] * inverse_quartic_[i]);
        }
        weight[a] = peak > 0.0 ? motion[a] / peak : 0.0;
    }
    for (std::size_t i = 0; i < motion_.size(); ++i) {
        const double level = (weight[0] * power_[1][i] + weight[1] * power_[2][i] + weight[2] * power_[3][i]) *
                             inverse_quartic_[i];
        motion_[i] = std::max(motion_[i], level);
    }
}

// Where motion_ shows a line within a main lobe of row `centre` (kMotionSnr
// times its peak at least one: as strong as the pulse is taken to be),
// raises each row there to the level of row `at`'s line at the same offset
// from its centre; returns whether it did. The rows read (within a lobe of
// the cadence) never lie within a lobe of the rows written (half the
// cadence, or an odd multiple of the stride, at least half a cadence away).
bool TrackerCore::image(std::size_t at, double centre) {
    const double lobe = static_cast<double>(kNfft) / kWindow;   // bins from a line's centre to its first zero
    const double last = static_cast<double>(motion_.size() - 1);
    const double lo = std::max(0.0, std::ceil(centre - lobe));
    const double hi = std::min(last, std::floor(centre + lobe));
    double own = 0.0;
    for (double i = lo; i <= hi; ++i) {
        own = std::max(own, motion_[static_cast<std::size_t>(i)]);
    }
    if (!(kMotionSnr * own >= 1.0)) {
        return false;
    }
    for (double i = lo; i <= hi; ++i) {
        const double from = static_cast<double>(at) + (i - centre);   // the same offset from row `at`
        if (from < 0.0 || from > last) {
            continue;
        }
        const double base = std::floor(from);
        const double frac = from - base;
        const std::size_t b = static_cast<std::size_t>(base);
        const double level = frac > 0.0 ? (1.0 - frac) * motion_[b] + frac * motion_[b + 1] : motion_[b];
        const std::size_t row = static_cast<std::size_t>(i);
        motion_[row] = std::max(motion_[row], level);
    }
    return true;
}

// A pulse that beats with the step is the step's artefact, and so are its
// overtones: each row's gain is cut, as much as the wrist moves and the
// regular intervals sit on the step family, near twice, three times, ... the
// beats' typical rate, but not at the cadence itself (see tracker_design.py).
void TrackerCore::step_overtones(std::size_t count, double typical, double cadence, double motion) {
    double lock = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double interval = beat_times_[i + 1] - beat_times_[i];
        lock += regularity(interval, typical) * on_step(60.0 * kRate / interval, cadence);
    }
    lock /= static_cast<double>(count);
    if (!(motion * lock > 0.0)) {
        return;
    }
    const double base = 60.0 * kRate / typical;
    const double widest = kBeatReach * kBeatRateSdFraction;   // a bump's reach, as a share of its rate
    const double last_multiple = std::floor(bin_bpm(static_cast<double>(high_bin_)) * (1.0 + widest) / base);
    for (std::size_t i = 0; i < gain_.size(); ++i) {
        const double row = bin_bpm(static_cast<double>(low_bin_ + i));
        if (2.0 * base - row > kBeyondReach * row) {
            continue;   // below the reach of the second overtone's bump, hence of every one
        }
        // only the overtones whose bumps reach this row (one spare each side)
        const double from = std::max(2.0, std::floor(row * (1.0 - widest) / base) - 1.0);
        const double to = std::min(last_multiple, std::ceil(row * (1.0 + widest) / base) + 1.0);
        double overtone = 0.0;
        for (double multiple = from; multiple <= to; ++multiple) {
            overtone = std::max(overtone, near(row, multiple * base));
        }
        if (overtone > 0.0) {   // (the division by one exact, and no bump of the cadence to reckon)
            gain_[i] /= 1.0 + kMotionSnr * motion * (lock * overtone * (1.0 - near(row, cadence)));
        }
    }
}

// What the `count` intervals detect_beats() found say of each rate: a
// log-likelihood term in [-1, 0] into beat_ (all zero: nothing said).
void TrackerCore::beats(std::size_t count, double typical, double motion, double cadence) {
    std::fill(beat_.begin(), beat_.end(), 0.0);
    if (count == 0) {
        return;
    }
    beat_rates_.resize(count);
    beat_weights_.resize(count);
    double weights = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const int a = beat_at_[i], b = beat_at_[i + 1];
        // pulse shape: the rise at the first beat against the steepest fall before the next
        double fall = -slope_[a];
        for (int j = a; j < b; ++j) {
            fall = std::max(fall, -slope_[j]);
        }
        const double rise = slope_[a];
        const double shape = fall > rise ? rise / fall : 1.0;
        const double interval = beat_times_[i + 1] - beat_times_[i];
        beat_rates_[i] = 60.0 * kRate / interval;
        beat_weights_[i] = shape * regularity(interval, typical) * (1.0 - motion * on_step(beat_rates_[i], cadence));
        weights += beat_weights_[i];
    }
    // each interval's bump, over the states within kBeatReach spreads of it
    const double per_state = bin_bpm(1.0);
    const double last = static_cast<double>(states_ - 1);
    for (std::size_t i = 0; i < count; ++i) {
        const double spread = kBeatRateSdFraction * beat_rates_[i];
        const double centre = beat_rates_[i] / per_state - static_cast<double>(first_bin_);
        const double reach = kBeatReach * spread / per_state + 1.0;   // a state spare each side
        const double lo = std::max(0.0, std::ceil(centre - reach));
        const double hi = std::min(last, std::floor(centre + reach));
        for (double at = lo; at <= hi; ++at) {
            const std::size_t s = static_cast<std::size_t>(at);
            const double u = (rates_[s] - beat_rates_[i]) / spread;
            if (std::fabs(u) <= kBeatReach) {
                beat_[s] += beat_weights_[i] * std::exp(-0.5 * u * u);
            }
        }
    }
    const double top = *std::max_element(beat_.begin(), beat_.end());
    if (!(top > 0.0)) {
        std::fill(beat_.begin(), beat_.end(), 0.0);
        return;
    }
    // and no rate of the step family gains by them while the wrist moves
    const double trust = weights / static_cast<double>(count) * (1.0 - kBeatMotionDiscount * motion);
    for (std::size_t s = 0; s < states_; ++s) {
        // (still, the step family is nowhere: 1 - 0 * on_step(...) is one)
        const double off_step = motion != 0.0 ? 1.0 - motion * on_step(rates_[s], cadence) : 1.0;
        beat_[s] = trust * (beat_[s] * off_step / top - 1.0);
    }
}

// What one window says of each rate: the evidence where the suppression left
// it, the spectrum's mean level where it took it, and the beats' term.
void TrackerCore::likelihood(const double* evidence, const double* gain, const double* beat, double* out) const {
    double mean = 0.0;
    for (std::size_t s = 0; s < states_; ++s) {
        mean += evidence[s];
    }
    mean /= static_cast<double>(states_);
    for (std::size_t s = 0; s < states_; ++s) {
        const double seen = gain[s] * evidence[s] + (1.0 - gain[s]) * mean;
        out[s] = std::exp(kEvidenceGain * (seen - 1.0) + kBeatGain * beat[s]);
    }
}

const std::vector<double>& TrackerCore::transition(double dt) {
    if (dt != kernel_dt_) {
        const double sd_bins = kRateStepSdBpm * std::sqrt(dt) / bin_bpm(1.0);
        // beyond the grid's width the walk reaches everywhere anyway
        // (clamped before the conversion: a time step handed back to
        // smooth_chunk() may be of any size)
        const int reach = static_cast<int>(std::min(std::ceil(3.0 * sd_bins), static_cast<double>(states_)));
        gaussian_kernel(sd_bins, 0.0, reach, kernel_);
        kernel_dt_ = dt;
    }
    return kernel_;
}

namespace {

// One mode's walk and the jump term over dt seconds: row i takes belief[j]
// times weight[j - i + reach] (weight: 2 reach + 1 values), then the jump
// spreads its share of the whole belief over every rate.
void walk(const double* belief, const std::vector<double>& weight, long states, double dt, double* out) {
    const long reach = static_cast<long>(weight.size() / 2);
    const double jump = 1.0 - std::pow(1.0 - kLockLossPerSecond, dt);
    double total = 0.0;
    for (long i = 0; i < states; ++i) {
        total += belief[i];
    }
    const double kept = 1.0 - jump;
    const double spread = jump * total / static_cast<double>(states);
    // rows whose kernel lies wholly on the grid: two at a time where the
    // processor has vectors of two doubles, each summed in the same order
    long i = 0;
    auto edge_row = [&](long row) {
        double sum = 0.0;
        const long j0 = std::max(0L, row - reach);
        const long j1 = std::min(states - 1, row + reach);
        for (long j = j0; j <= j1; ++j) {
            sum += belief[j] * weight[j - row + reach];
        }
        out[row] = kept * sum + spread;
    };
    for (; i < std::min(reach, states); ++i) {
        edge_row(i);
    }
#if defined(__SSE2__) || defined(_M_X64)
    const __m128d keep2 = _mm_set1_pd(kept), spread2 = _mm_set1_pd(spread);
    for (; i + 1 + reach < states; i += 2) {
        __m128d sum = _mm_setzero_pd();
        const double* from = belief + (i - reach);
        for (long t = 0; t <= 2 * reach; ++t) {
            sum = _mm_add_pd(sum, _mm_mul_pd(_mm_loadu_pd(from + t), _mm_set1_pd(weight[t])));
        }
        _mm_storeu_pd(out + i, _mm_add_pd(_mm_mul_pd(keep2, sum), spread2));
    }
#endif
    for (; i < states; ++i) {
        edge_row(i);
    }
}

}  // namespace

// The steady mode's random walk and the jump term over dt seconds: the same
// (symmetric) matrix forwards and backwards.
void TrackerCore::propagate(const double* belief, double dt, double* out) {
    walk(belief, transition(dt), static_cast<long>(states_), dt, out);
}

// -- climbs: the steady and the climbing mode (see tracker_design.py) --------

// The climbing mode's kernel over dt seconds: the random walk's, drifted up
// by kClimbBpmPerSecond (at most the grid's width), offsets -reach..reach.
const std::vector<double>& TrackerCore::climb_transition(double dt) {
    if (dt != climb_kernel_dt_) {
        const double sd_bins = kRateStepSdBpm * std::sqrt(dt) / bin_bpm(1.0);
        const double shift = std::min(kClimbBpmPerSecond * dt / bin_bpm(1.0), static_cast<double>(states_));
        const int reach =
            static_cast<int>(std::min(std::ceil(3.0 * sd_bins + shift), 2.0 * static_cast<double>(states_)));
        gaussian_kernel(sd_bins, shift, reach, climb_kernel_);
        climb_kernel_dt_ = dt;
    }
    return climb_kernel_;
}

// The climbing mode's walk and the jump term over dt seconds; `back`: its
// transpose, for the backward pass.
void TrackerCore::climb_walk(const double* belief, double dt, bool back, double* out) {
    const std::vector<double>& kernel = climb_transition(dt);
    // the rates are weighed by the kernel turned around forwards (it says
    // where a rate goes), as it is backwards
    if (climb_weight_back_ != back || climb_weight_.size() != kernel.size() || climb_weight_dt_ != dt) {
        climb_weight_.assign(kernel.begin(), kernel.end());
        if (!back) {
            std::reverse(climb_weight_.begin(), climb_weight_.end());
        }
        climb_weight_back_ = back;
        climb_weight_dt_ = dt;
    }
    walk(belief, climb_weight_, static_cast<long>(states_), dt, out);
}

// The probabilities that a steady rate starts a climb and that a climb ends
// over dt seconds.
std::pair<double, double> TrackerCore::switches(double dt) {
    return {1.0 - std::pow(1.0 - kClimbStartPerSecond, dt), 1.0 - std::pow(1.0 - kClimbEndPerSecond, dt)};
}

// The modes' switches, then each mode's walk and the jump term over dt
// seconds, for a belief over (mode, rate): belief_size() values.
void TrackerCore::propagate_modes(const double* belief, double dt, double* out) {
    const auto [start, end] = switches(dt);
    const double* steady = belief;
    const double* climbing = belief + states_;
    for (std::size_t s = 0; s < states_; ++s) {
        mode_walk_[s] = start * steady[s] + (1.0 - end) * climbing[s];
        marginal_[s] = (1.0 - start) * steady[s] + end * climbing[s];
    }
    propagate(marginal_.data(), dt, out);
    climb_walk(mode_walk_.data(), dt, false, out + states_);
}

// The transpose of propagate_modes(): what a backward message over (mode,
// rate) says of the rates dt seconds before, in place.
void TrackerCore::propagate_back(const double* message, double dt, double* out) {
    const auto [start, end] = switches(dt);
    propagate(message, dt, marginal_.data());   // the steady walk is symmetric
    climb_walk(message + states_, dt, true, mode_walk_.data());
    for (std::size_t s = 0; s < states_; ++s) {
        out[s] = (1.0 - start) * marginal_[s] + start * mode_walk_[s];
        out[states_ + s] = end * marginal_[s] + (1.0 - end) * mode_walk_[s];
    }
}

// out[m, s] = belief[m, s] * likelihood[s] over both modes, scaled to sum to one.
void TrackerCore::weigh_modes(const double* belief, const double* likelihood, double* out) const {
    double total = 0.0;
    for (std::size_t m = 0; m < belief_size(); m += states_) {
        for (std::size_t s = 0; s < states_; ++s) {
            out[m + s] = belief[m + s] * likelihood[s];
            total += out[m + s];
        }
    }
    for (std::size_t s = 0; s < belief_size(); ++s) {
        out[s] /= total;
    }
}

// Each rate's belief over both modes (in marginal_, which it returns).
const double* TrackerCore::rates_of(const double* belief) {
    for (std::size_t s = 0; s < states_; ++s) {
        marginal_[s] = belief[s] + belief[states_ + s];
    }
    return marginal_.data();
}

Estimate TrackerCore::report(const double* evidence, const double* gain, const double* strength,
                            const double* belief) const {
    std::size_t best = 0;
    for (std::size_t s = 0; s < states_; ++s) {
        if (belief[s] > belief[best]) {
            best = s;
        }
    }
    const std::size_t half = static_cast<std::size_t>(kConfidenceHalfWidthBpm / bin_bpm(1.0));
    const std::size_t c0 = best >= half ? best - half : 0;
    const std::size_t c1 = std::min(states_ - 1, best + half);
    double confidence = 0.0;
    for (std::size_t s = c0; s <= c1; ++s) {
        confidence += belief[s];
    }
    // how sure the filter is, times how much of the PPG at that rate survived
    // the motion suppression (a rate on a motion line is unsure) and how
    // much of a line the PPG shows there (a rate where it shows none is unsure)
    confidence *= gain[best] * strength[best];
    return {refine(evidence, best), confidence};
}

double TrackerCore::refine(const double* evidence, std::size_t best) const {
    const std::size_t lo = std::max<std::size_t>(1, best >= 2 ? best - 2 : 0);
    const std::size_t hi = std::min(states_ - 2, best + 2);
    if (lo > hi) {
        return bin_bpm(static_cast<double>(first_bin_ + best));
    }
    std::size_t peak = lo;
    for (std::size_t s = lo; s <= hi; ++s) {
        if (evidence[s] > evidence[peak]) {
            peak = s;
        }
    }
    const double left = evidence[peak - 1], mid = evidence[peak], right = evidence[peak + 1];
    const double curvature = left - 2.0 * mid + right;
    double shift = 0.0;
    if (mid >= left && mid >= right && curvature < 0.0) {
        shift = 0.5 * (left - right) / curvature;
    } else {
        peak = best;
    }
    return bin_bpm(static_cast<double>(first_bin_ + peak) + shift);
}

// -- public steps --------------------------------------------------------------

Estimate TrackerCore::update(const double* ppg, const double* acc, std::size_t n) {
    const std::size_t k = ppg_channels_;
    for (std::size_t i = 0; i < n; ++i) {
        history_pos_ = (history_pos_ + 1) % kFirTaps;
        const bool first = seen_ == 0;
        for (std::size_t c = 0; c < k; ++c) {
            const double x = ppg[i * k + c];
            Stuck& s = stuck_[c];
            bool comes_back = false;
            const bool repeat = x == s.last_value;
            if (repeat) {
                s.run = counted_on(s.run);
            } else {
                comes_back = s.run >= kStuckSamples;
                s.run = 1;
            }
            s.last_value = x;
            s.since_stuck = s.run >= kStuckSamples ? 0 : counted_on(s.since_stuck);
            s.repeated += static_cast<int>(repeat) - static_cast<int>(s.repeats[repeat_pos_]);
            s.repeats[repeat_pos_] = repeat ? 1 : 0;
            push(c, x, comes_back || first);
        }
        for (std::size_t a = 0; a < 3; ++a) {
            push(k + a, acc[3 * i + a], first);
        }
        filter_row();
        repeat_pos_ = (repeat_pos_ + 1) % kWindowInput;
        if (seen_ % kDecimation == 0) {
            window_head_ = (window_head_ + 1) % kWindow;
        }
        static_assert((kCountLimit / 2) % kDecimation == 0, "a count stepped back keeps its decimation phase");
        seen_ = seen_ < kCountLimit ? seen_ + 1 : seen_ + 1 - kCountLimit / 2;
    }
    const std::vector<bool> now_live = live();
    const bool any_live = std::find(now_live.begin(), now_live.end(), true) != now_live.end();
    const double dt = static_cast<double>(n) / kInputRate;
    if (!any_live || !evidence(now_live, dt)) {
        reset_posterior();
        coherent_ = 0;
        if (keep_) {
            kept_dt_.push_back(kNan);
        }
        return {kNan, 0.0};
    }
    propagate_modes(posterior_.data(), dt, prior_.data());
    likelihood(evidence_.data(), grid_gain_.data(), beat_.data(), likelihood_.data());
    weigh_modes(prior_.data(), likelihood_.data(), posterior_.data());
    if (keep_) {
        // the row first: if the time step cannot be kept, the row goes again,
        // so that the rows are always one per live time step
        const std::size_t before = kept_rows_.size();
        kept_rows_.insert(kept_rows_.end(), evidence_.begin(), evidence_.end());
        kept_rows_.insert(kept_rows_.end(), grid_gain_.begin(), grid_gain_.end());
        kept_rows_.insert(kept_rows_.end(), beat_.begin(), beat_.end());
        kept_rows_.insert(kept_rows_.end(), strength_.begin(), strength_.end());
        try {
            kept_dt_.push_back(dt);
        } catch (...) {
            kept_rows_.resize(before);
            throw;
        }
    }
    return report(evidence_.data(), grid_gain_.data(), strength_.data(), rates_of(posterior_.data()));
}

void TrackerCore::drain(double* dt, double* rows, double* before) {
    std::copy(kept_dt_.begin(), kept_dt_.end(), dt);
    std::copy(kept_rows_.begin(), kept_rows_.end(), rows);
    std::copy(kept_before_.begin(), kept_before_.end(), before);
    std::copy(posterior_.begin(), posterior_.end(), kept_before_.begin());
    drained_ += kept_dt_.size();
    kept_dt_.clear();   // the capacity stays, for the next updates
    kept_rows_.clear();
}

void TrackerCore::smooth(double* bpm, double* confidence) {
    std::vector<double> backward(belief_size(), 1.0);
    smooth_chunk(kept_dt_.data(), kept(), kept_rows_.data(), kept_before_.data(), backward.data(), bpm,
                 confidence);
}

const char* TrackerCore::chunk_problem(const double* dt, std::size_t updates, std::size_t rows) {
    std::size_t live = 0;
    for (std::size_t t = 0; t < updates; ++t) {
        if (std::isnan(dt[t])) {
            continue;
        }
        if (!(std::isfinite(dt[t]) && dt[t] > 0.0)) {
            return "a time step is neither NaN (no live signal) nor finite and positive";
        }
        ++live;
    }
    return live == rows ? nullptr : "the rows must be one per live update (time step not NaN)";
}

void TrackerCore::smooth_chunk(const double* dt, std::size_t updates, const double* rows, const double* before,
                               double* backward, double* bpm, double* confidence) {
    // the time steps are read once, before any output is written (which
    // could share their memory)
    const std::vector<double> steps(dt, dt + updates);
    std::size_t live_index = 0;
    for (const double step : steps) {
        live_index += std::isnan(step) ? 0 : 1;
    }
    // the forward beliefs, as update() made them: each from the one before
    // (the start belief after an update without live signal)
    const std::size_t width = belief_size();
    std::vector<double> forwards(live_index * width), start(before, before + width);
    std::vector<double> belief(width), weighted(width), seen(states_);
    const double* previous = start.data();
    for (std::size_t t = 0, row = 0; t < updates; ++t) {
        if (std::isnan(steps[t])) {
            std::copy(start_.begin(), start_.end(), start.begin());
            previous = start.data();
            continue;
        }
        const double* evidence = rows + row * row_width();
        double* forward = &forwards[row * width];
        propagate_modes(previous, steps[t], belief.data());
        likelihood(evidence, evidence + states_, evidence + 2 * states_, seen.data());
        weigh_modes(belief.data(), seen.data(), forward);
        previous = forward;
        ++row;
    }
    for (std::size_t t = updates; t-- > 0;) {
        if (std::isnan(steps[t])) {
            // a stretch of live updates starts after this one: the one before
            // it ends another, which hears nothing from this one
            std::fill(backward, backward + width, 1.0);
            bpm[t] = kNan;
            confidence[t] = 0.0;
            continue;
        }
        --live_index;
        const double* evidence = rows + live_index * row_width();
        const double* gain = evidence + states_;
        const double* forward = &forwards[live_index * width];
        normalised_product(forward, backward, width, belief.data());
        const Estimate e = report(evidence, gain, evidence + 3 * states_, rates_of(belief.data()));
        bpm[t] = e.bpm;
        confidence[t] = e.confidence;
        likelihood(evidence, gain, evidence + 2 * states_, seen.data());
        for (std::size_t m = 0; m < width; m += states_) {
            for (std::size_t s = 0; s < states_; ++s) {
                weighted[m + s] = seen[s] * backward[m + s];
            }
        }
        propagate_back(weighted.data(), steps[t], backward);
        const double top = *std::max_element(backward, backward + width);
        for (std::size_t s = 0; s < width; ++s) {
            backward[s] /= top;
        }
    }
}

BatchScreen screen(const double* ppg, std::size_t ppg_values, const double* acc, std::size_t n) {
    BatchScreen result{true, true, true, 0.0};
    for (std::size_t i = 0; i < ppg_values; ++i) {
        result.ppg_finite = result.ppg_finite && std::isfinite(ppg[i]) && std::fabs(ppg[i]) <= kLargestSample;
    }
    double total = 0.0;
    std::size_t live = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = acc[3 * i], y = acc[3 * i + 1], z = acc[3 * i + 2];
        result.acc_finite = result.acc_finite && std::isfinite(x) && std::isfinite(y) && std::isfinite(z) &&
                            std::fabs(x) <= kLargestSample && std::fabs(y) <= kLargestSample &&
                            std::fabs(z) <= kLargestSample;
        const bool zero = x == 0.0 && y == 0.0 && z == 0.0;
        result.acc_all_zero = result.acc_all_zero && zero;
        // rows that are exactly zero (a slower sensor's padding, a gap) are no reading,
        // as the readers' resting level leaves them out
        if (!zero) {
            total += std::sqrt(x * x + y * y + z * z);
            ++live;
        }
    }
    result.mean_magnitude = live > 0 ? total / static_cast<double>(live) : 0.0;
    return result;
}

std::vector<std::pair<std::string, std::vector<double>>> design_values() {
    std::vector<double> sos;
    for (const auto& section : kHighpassSos) {
        sos.insert(sos.end(), std::begin(section), std::end(section));
    }
    return {
        {"INPUT_RATE", {kInputRate}},
        {"DECIMATION", {static_cast<double>(kDecimation)}},
        {"WINDOW_SECONDS", {kWindowSeconds}},
        {"WINDOW", {static_cast<double>(kWindow)}},
        {"WINDOW_INPUT", {static_cast<double>(kWindowInput)}},
        {"NFFT", {static_cast<double>(kNfft)}},
        {"MIN_BPM", {kMinBpm}},
        {"MAX_BPM", {kMaxBpm}},
        {"FIR_TAPS", {static_cast<double>(kFirTaps)}},
        {"FIR_CUTOFF_HZ", {kFirCutoffHz}},
        {"HIGHPASS_SOS", sos},
        {"MOTION_FULL_RMS", {kMotionFullRms}},
        {"MOTION_SNR", {kMotionSnr}},
        {"HARMONIC_WEIGHT", {kHarmonicWeight}},
        {"LOW_RATE_CEILING_BPM", {kLowRateCeilingBpm}},
        {"RATE_STEP_SD_BPM", {kRateStepSdBpm}},
        {"LOCK_LOSS_PER_SECOND", {kLockLossPerSecond}},
        {"EVIDENCE_GAIN", {kEvidenceGain}},
        {"CONFIDENCE_HALF_WIDTH_BPM", {kConfidenceHalfWidthBpm}},
        {"STUCK_SAMPLES", {static_cast<double>(kStuckSamples)}},
        {"CLIPPED_REPEAT_FRACTION", {kClippedRepeatFraction}},
        {"LARGEST_SAMPLE", {kLargestSample}},
        {"BEAT_DERIVATIVE_SPAN", {static_cast<double>(kBeatDerivativeSpan)}},
        {"BEAT_THRESHOLD", {kBeatThreshold}},
        {"BEAT_REFRACTORY_SECONDS", {kBeatRefractorySeconds}},
        {"BEAT_REGULARITY", {kBeatRegularity}},
        {"BEAT_RATE_SD_FRACTION", {kBeatRateSdFraction}},
        {"BEAT_REACH", {kBeatReach}},
        {"BEAT_MOTION_DISCOUNT", {kBeatMotionDiscount}},
        {"BEAT_GAIN", {kBeatGain}},
        {"COHERENCE_SECONDS", {kCoherenceSeconds}},
        {"COHERENCE_SIGNIFICANCE", {kCoherenceSignificance}},
        {"START_LOW_RATE_LOG_SD", {kStartLowRateLogSd}},
        {"CLIMB_BPM_PER_SECOND", {kClimbBpmPerSecond}},
        {"CLIMB_START_PER_SECOND", {kClimbStartPerSecond}},
        {"CLIMB_END_PER_SECOND", {kClimbEndPerSecond}},
        {"fir_taps", fir_taps()},
    };
}

}  // namespace tracker
