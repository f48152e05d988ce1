// The numbers of the analysis, each written once. The constant objects of
// constants.hpp are made from them, and the native paths compute with them,
// so both always agree. No interpreter types here: the pure cores use them.
#pragma once

namespace pulsaro::value {

inline constexpr long window_length = 100;  // samples analysed per cycle: two seconds at 50 Hz
inline constexpr long kept_samples = 50;    // samples kept after a worn full cycle; also the
                                            // zeros a new analyzer's buffer starts with
inline constexpr long min_peak_distance = 12;      // samples between peaks at least
inline constexpr long max_peaks = 8;               // peaks taken from one window at most
inline constexpr double sampling_interval_s = 0.02;  // seconds per sample
inline constexpr double deviation_weight = 0.5;      // of the deviation in the peak height
inline constexpr double longest_interval_s = 1.5;    // beat intervals this long or longer are
                                                     // rejected (40 bpm and slower)

}  // namespace pulsaro::value
