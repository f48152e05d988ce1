// HeartRateAnalyzer: construction, the standard deviation helper and the
// update cycle with its heart-rate estimation.
#pragma once

#include <Python.h>

#include "module/traceback.hpp"

namespace pulsaro {

// The source lines that the methods' traceback entries report, one per step.
namespace lines {
namespace analyzer_init {
inline constexpr int first = 98;
inline constexpr int ppg_array = 103;
inline constexpr int check_hr_count = 104;
inline constexpr int hr_error_count = 105;
inline constexpr int peak_error_count = 106;
inline constexpr int is_fitting = 107;
inline constexpr int is_wearing = 108;
inline constexpr int is_moving_noise = 109;
inline constexpr int global_noise_threshold = 110;
inline constexpr int result_hr = 111;
inline constexpr int peak_bpm_values = 112;
inline constexpr int cal_hr_time = 113;
inline constexpr int threshold1 = 114;
inline constexpr int threshold2 = 115;
inline constexpr int threshold3 = 116;
}  // namespace analyzer_init

namespace calculate_stddev {
inline constexpr int first = 118;
inline constexpr int mean = 119;
inline constexpr int variance = 120;
inline constexpr int deviation = 121;
}  // namespace calculate_stddev

// The lines of one window pass of the estimation. update_hr writes the pass
// out four times, each copy the same lines in the same layout, so a copy is
// given by the line of its first step.
struct WindowPass {
    int mean;
    int variance;
    int deviation;
    int height;
    int peaks;
    int interval_list;
    int interval_loop;
    int index_diff;
    int time_diff;
    int interval_bounds;
    int append_interval;
};

constexpr WindowPass window_pass_from(int mean_line) {
    WindowPass at{};
    at.mean = mean_line;
    at.variance = mean_line + 1;
    at.deviation = mean_line + 2;
    at.height = mean_line + 3;
    at.peaks = mean_line + 5;
    at.interval_list = mean_line + 7;
    at.interval_loop = mean_line + 8;
    at.index_diff = mean_line + 9;
    at.time_diff = mean_line + 10;
    at.interval_bounds = mean_line + 11;
    at.append_interval = mean_line + 13;
    return at;
}

// One re-analysis: the processor, its process() call, and its window pass,
// on consecutive lines.
struct Reanalysis {
    int processor;
    int process;
    WindowPass pass;
};

constexpr Reanalysis reanalysis_from(int processor_line) {
    Reanalysis at{};
    at.processor = processor_line;
    at.process = processor_line + 1;
    at.pass = window_pass_from(processor_line + 2);
    return at;
}

namespace update_hr {
inline constexpr int first = 123;
inline constexpr int extend = 131;
inline constexpr int length = 133;
inline constexpr int gathering = 134;
inline constexpr int calibrating = 136;
inline constexpr int not_fitting = 137;
inline constexpr int was_moving = 138;
inline constexpr int count_cycle = 139;
inline constexpr int base_processor = 142;
inline constexpr int base_process = 143;
inline constexpr int wear_sum = 146;
inline constexpr int not_worn_print = 147;
inline constexpr int not_worn_is_wearing = 148;
inline constexpr int not_worn_count = 149;
inline constexpr int not_worn_result_hr = 150;
inline constexpr int not_worn_history = 151;
inline constexpr int not_worn_trim = 152;
inline constexpr int not_worn_return = 153;
inline constexpr int is_wearing = 155;
inline constexpr int data_size = 158;
inline constexpr int axis_mean[3] = {160, 161, 162};      // also the sums' own entries
inline constexpr int axis_variance[3] = {163, 164, 165};  // likewise
inline constexpr int axis_deviation[3] = {167, 168, 169};
inline constexpr int noise_level = 175;
inline constexpr int store_noise_level = 176;
inline constexpr int moving_test = 178;
inline constexpr int moving = 179;
inline constexpr int still = 181;
inline constexpr int estimation_gate = 184;
inline constexpr int fitting = 185;

inline constexpr WindowPass first_pass = window_pass_from(190);
inline constexpr int moderate_test = 206;  // threshold1 <= N < threshold2
inline constexpr Reanalysis order_5 = reanalysis_from(207);
inline constexpr int strong_test = 225;       // N >= threshold2
inline constexpr int very_strong_test = 226;  // N >= threshold3 and result_hr >= 140
inline constexpr Reanalysis order_25 = reanalysis_from(227);
inline constexpr Reanalysis order_7 = reanalysis_from(245);
inline constexpr int history_length = 263;
inline constexpr int history_drop = 264;
inline constexpr int any_interval = 266;
inline constexpr int hr_error_count = 267;
inline constexpr int peak_error_count = 268;
inline constexpr int avg_peak_interval = 269;
inline constexpr int bpm = 270;
inline constexpr int history_empty = 271;
inline constexpr int first_rate = 272;
inline constexpr int first_result_hr = 273;
inline constexpr int append_rate = 275;
inline constexpr int history_mean = 276;
inline constexpr int trim = 281;
inline constexpr int result = 282;
}  // namespace update_hr
}  // namespace lines

PyObject* analyzer_init_body(Frame& f, PyObject* const* args);
PyObject* calculate_stddev_body(Frame& f, PyObject* const* args);
PyObject* update_hr_body(Frame& f, PyObject* const* args);

}  // namespace pulsaro
