// The numbers of the analysis, each written once and named by what it is.
// The constant objects of constants.hpp are made from them, and the native
// paths compute with them, so both always agree. No interpreter types here:
// the pure cores use them.
#pragma once

namespace pulsaro::value {

// The buffer and its windows.
inline constexpr long window_length = 100;  // samples analysed per cycle: two seconds at 50 Hz
inline constexpr long kept_samples = 50;    // samples kept after a worn full cycle; also the
                                            // zeros a new analyzer's buffer starts with
inline constexpr long processor_interval = 10;       // the window_interval every processor is
                                                     // given (the processor does not use it)
inline constexpr double sampling_interval_s = 0.02;  // seconds per sample

// The detrend: the base fit and the re-analyses the noise level calls for.
inline constexpr long base_order = 2;
inline constexpr long moderate_noise_order = 5;     // threshold1 <= noise < threshold2
inline constexpr long strong_noise_order = 7;       // noise >= threshold2
inline constexpr long fast_strong_noise_order = 25;  // noise >= threshold3 at a fast rate
inline constexpr long fast_rate_bpm = 140;           // a rate this fast or faster
inline constexpr long rounding_digits = 4;           // of every detrended sample

// The window pass.
inline constexpr long min_peak_distance = 12;      // samples between peaks at least
inline constexpr long max_peaks = 8;               // peaks taken from one window at most
inline constexpr double deviation_weight = 0.5;    // of the deviation in the peak height
inline constexpr double first_pass_shortest_s = 0.2;   // beat intervals this short or shorter
inline constexpr double reanalysis_shortest_s = 0.25;  // are rejected (300 and 240 bpm)
inline constexpr double longest_interval_s = 1.5;  // beat intervals this long or longer are
                                                   // rejected (40 bpm and slower)

// The motion level and the rate.
inline constexpr long moving_threshold = 5;      // a noise level above this is movement
inline constexpr long seconds_per_minute = 60;   // bpm = 60 / mean interval
inline constexpr long longest_history = 15;      // window rates kept before the oldest goes
                                                 // (checked before each new one is added)

// The defaults of the constructor and of find_peaks.
inline constexpr long default_cal_hr_time = 5;
inline constexpr double default_thresholds[3] = {5.0, 10.0, 15.0};
inline constexpr long default_height = 50;
inline constexpr long default_distance = 1;
inline constexpr long default_max_num = 10;

}  // namespace pulsaro::value
