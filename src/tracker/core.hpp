// The tracker's numeric core: plain arrays in, plain numbers out, nothing of
// the interpreter. One TrackerCore follows one sensor stream; the steps and
// their order are those of pulsaro_tools/tracker_reference.py.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tracker/design.hpp"
#include "tracker/fft.hpp"

namespace tracker {

// The largest count of samples or updates a core holds (its state's reader
// refuses more): 2^62, at 50 Hz longer than any stream lives. The counts
// that go on growing stop there (the sample count steps back by 2^61, which
// keeps its phase of the decimation, all that is asked of it), so a state loaded at the bound still makes one
// that loads again, and counting on never overflows.
inline constexpr long long kCountLimit = 1LL << 62;
inline long long counted_on(long long count) { return count < kCountLimit ? count + 1 : count; }

struct Estimate {
    double bpm;          // NaN: no estimate
    double confidence;   // in [0, 1]
};

class TrackerCore {
public:
    // A stream of `ppg_channels` >= 1 PPG channels. With `keep`, every
    // update's evidence is kept for the offline pass (until drained).
    TrackerCore(std::size_t ppg_channels, bool keep);

    // n rows of PPG samples (row-major, ppg_channels per row) and n
    // accelerometer rows [x, y, z] (m/s^2), all finite, n >= 1: one update,
    // as the reference's update().
    Estimate update(const double* ppg, const double* acc, std::size_t n);

    // What the offline pass keeps of each update: its time step in seconds
    // (NaN: no live signal, nothing else kept) and, for each live one, a row
    // of row_width() values: its evidence, gain, beats' term and the PPG's
    // strength on the rate grid (states() values each, in that order). The forward beliefs are made
    // again from them, from the belief before the first.
    std::size_t states() const { return states_; }
    std::size_t row_width() const { return 4 * states_; }
    // The filter's belief is over (mode, rate): each rate steady, then each
    // climbing (see tracker_design.py), belief_size() values; drain() and
    // smooth_chunk() hand beliefs and backward messages of that length.
    std::size_t belief_size() const { return 2 * states_; }
    std::size_t kept() const { return kept_dt_.size(); }   // updates held now
    std::size_t kept_rows() const { return kept_rows_.size() / row_width(); }
    std::size_t drained() const { return drained_; }      // updates handed out by drain()

    // Hands the held updates out, oldest first (kept() time steps and
    // kept_rows() rows), with the forward belief before the first of them
    // (belief_size() values), and forgets them: the caller stores them and gives
    // them back to smooth_chunk(), so what is held stays bounded.
    void drain(double* dt, double* rows, double* before);

    // The offline track of every kept update so far, one per update, as the
    // reference's smooth() (every update still held: none drained).
    void smooth(double* bpm, double* confidence);

    // The offline track of `updates` consecutive updates given as drain()
    // hands them out: the forward beliefs made again from `before`, then the
    // backward pass, last first. `backward` comes in as
    // the message from the update after the last (all ones for none) and is
    // left as the message for the update before the first, so a recording
    // smoothed chunk by chunk from its end gives what smooth() gives (the
    // message and `before` are belief_size() values). The
    // arguments must pass chunk_problem().
    void smooth_chunk(const double* dt, std::size_t updates, const double* rows, const double* before,
                      double* backward, double* bpm, double* confidence);
    // Why smooth_chunk() cannot take these time steps with `rows` rows
    // (a time step neither NaN nor finite and positive, or a row count other
    // than the live updates'), or nullptr.
    static const char* chunk_problem(const double* dt, std::size_t updates, std::size_t rows);

    std::size_t ppg_channels() const { return ppg_channels_; }

    // The stream's whole state as bytes (layout in state.cpp), and a core
    // made again from them: fed the same batches, the two give the same
    // estimates, bit for bit. from_state() takes any bytes: what is not a
    // state of this format and design is nullptr, with `problem` saying why.
    std::vector<unsigned char> state() const;
    // state() in two steps, for memory the caller holds: its length, and
    // the bytes written there (`size`, which state_size() gave).
    std::size_t state_size() const;
    void write_state(unsigned char* out, std::size_t size) const;
    static std::unique_ptr<TrackerCore> from_state(const unsigned char* data, std::size_t size,
                                                   std::string& problem);

private:
    template <typename Visitor>
    void visit(Visitor& v);
    const char* state_problem() const;

    struct Channel {
        double offset = 0.0;
        // the last kFirTaps inputs, stored twice so that a window is contiguous
        double history[2 * kFirTaps] = {};
        double zi[kSections][2] = {};
        double window[kWindow] = {};
    };
    struct Stuck {   // a PPG channel's runs of one repeated value
        double last_value;
        long long run = 0;
        long long since_stuck = 0;
        std::vector<unsigned char> repeats;   // ring: did each of the last window's samples repeat?
        int repeated = 0;                     // how many of them did
    };
    void push(std::size_t c, double x, bool restart);
    void filter_sample(std::size_t c, double x);
    void filter_row();
    std::vector<bool> live() const;
    bool evidence(const std::vector<bool>& live, double dt);
    void coherence(double dt);
    double peak() const;
    void stride_family(std::size_t cadence_at);
    void displacement_view(const double* motion);
    bool image(std::size_t at, double centre);
    std::size_t detect_beats(double* typical);
    void step_overtones(std::size_t count, double typical, double cadence, double motion);
    void beats(std::size_t count, double typical, double motion, double cadence);
    void likelihood(const double* evidence, const double* gain, const double* beat, double* out) const;
    void propagate(const double* belief, double dt, double* out);
    const std::vector<double>& climb_transition(double dt);
    void climb_walk(const double* belief, double dt, bool back, double* out);
    static std::pair<double, double> switches(double dt);
    void propagate_modes(const double* belief, double dt, double* out);
    void propagate_back(const double* message, double dt, double* out);
    void weigh_modes(const double* belief, const double* likelihood, double* out) const;
    const double* rates_of(const double* belief);
    Estimate report(const double* evidence, const double* gain, const double* strength,
                    const double* belief) const;
    void ppg_strength();
    double refine(const double* evidence, std::size_t best) const;
    void start_belief();
    void start_modes(const std::vector<double>& rates);
    void reset_posterior();
    const std::vector<double>& transition(double dt);

    std::size_t ppg_channels_;
    bool keep_;
    const Fft& fft_;                   // the design's transform and FIR taps, one of each shared
    const std::vector<double>& fir_;   // by every core (made once, only read)
    std::size_t first_bin_, last_bin_, states_, low_bin_, high_bin_;   // rate grid, rows kept

    long long seen_ = 0;
    std::size_t history_pos_ = 0;   // shared: every channel takes one sample per row
    std::size_t window_head_ = 0;
    std::vector<Channel> channels_;   // PPG channels, then accelerometer x, y, z
    std::vector<Stuck> stuck_;
    std::size_t repeat_pos_ = 0;

    // (relative_: each row's PPG power over the grid's peak)
    std::vector<double> posterior_, prior_, evidence_, cleaned_, relative_, gain_, grid_gain_, likelihood_;
    // each rate's PPG power over the spectrum's mean level, at most one (see ppg_strength())
    std::vector<double> strength_;
    // per row, the motion-weighted accelerometer's level, with the stride's
    // line (stride_family())
    std::vector<double> motion_;
    // each row's PPG and axis spectra of this window (real, imaginary: the
    // PPG, then x, y, z), and the coherence's running spectra: the PPG's
    // power, each axis's, and the PPG's cross-spectrum with each axis (real,
    // imaginary), averaged over `coherent_` updates since the signal was last
    // lost; coherence() leaves each row's squared coherence beyond chance,
    // in coherence_
    std::vector<double> spectrum_[8];
    std::vector<double> spp_, saa_[3], spa_re_[3], spa_im_[3], coherence_;
    long long coherent_ = 0;
    std::vector<double> rates_;   // bpm of each state
    // per row, how far its rate lies below the low-rate ceiling, in [0, 1]
    // (made from the design)
    std::vector<double> below_;
    std::vector<double> inverse_quartic_;   // one over each kept row's bin to the fourth (made from the design)
    std::vector<double> start_;   // the (mode, rate) belief a track starts from (made from the design)
    // the beats' term on the rate grid, and the detector's working space
    // (the pulse's slope, the beats found and their times between samples,
    // their intervals, sorted, and the intervals' rates and weights)
    std::vector<double> beat_, slope_, beat_times_, sorted_, beat_rates_, beat_weights_;
    std::vector<int> beat_at_;
    std::vector<double> power_[4];    // the live PPG channels' mean, then x, y, z
    // a transform's output, the live channels' mean and the windows of one
    // transform's two channels (the mean's: only the second)
    std::vector<double> spectrum_re_, spectrum_im_, mixed_, pair_re_, pair_im_;
    double kernel_dt_ = -1.0;
    std::vector<double> kernel_;
    // the climbing mode's kernel (climb_transition()), and the rates' beliefs
    // of one mode while the modes are walked (marginal_ also the rates'
    // belief over both modes, for report())
    double climb_kernel_dt_ = -1.0;
    std::vector<double> climb_kernel_, marginal_, mode_walk_;
    // the climbing kernel as climb_walk() weighs the rates (turned around
    // forwards), for which time step and direction
    std::vector<double> climb_weight_;
    double climb_weight_dt_ = -1.0;
    bool climb_weight_back_ = false;

    // kept for the offline pass since the last drain(): per update its time
    // step (NaN: not live), and per live update its row (see row_width())
    std::vector<double> kept_dt_, kept_rows_;
    std::vector<double> kept_before_;   // the forward belief before the first held update
    std::size_t drained_ = 0;
};

// Rates on the grid: the length of a belief, and a third of a kept row.
std::size_t grid_states();

// What the input checks of pulsaro_tools.tracker need to know of one batch.
struct BatchScreen {
    bool ppg_finite;     // every sample finite and within +-kLargestSample
    bool acc_finite;
    bool acc_all_zero;
    double mean_magnitude;   // of the accelerometer rows not exactly zero (NaN if not finite)
};

BatchScreen screen(const double* ppg, std::size_t ppg_values, const double* acc, std::size_t n);

// The constants the core was built with, by the names of tracker_design.py,
// for the test that holds the two renderings together.
std::vector<std::pair<std::string, std::vector<double>>> design_values();

// The checksum that ends a state (state.cpp): of its `size` bytes before it.
std::uint64_t state_checksum(const unsigned char* data, std::size_t size);

}  // namespace tracker
