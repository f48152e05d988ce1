// Interned names and shared constant objects, created once at start-up.
//
// They live until the process ends; a start-up that fails and is retried
// replaces them.
#pragma once

#include <Python.h>

namespace pulsaro {

// Attribute, parameter, keyword and module-namespace names.
#define PULSARO_NAMES(X)                                                     \
    X(__module__) X(__qualname__) X(__builtins__) X(__test__) X(pulsaro)     \
    X(data) X(height) X(distance) X(max_num) X(self)                         \
    X(ppg_array) X(window_size) X(window_interval) X(order)                  \
    X(cal_hr_time) X(threshold1) X(threshold2) X(threshold3) X(values)       \
    X(interpolated_ppg) X(interpolated_acc)                                  \
    X(check_hr_count) X(hr_error_count) X(peak_error_count) X(is_fitting)    \
    X(is_wearing) X(is_moving_noise) X(global_noise_threshold) X(result_hr)  \
    X(peak_bpm_values)                                                       \
    X(np) X(math) X(numpy) X(PeakDetector) X(PolynomialDetrendProcessor)     \
    X(HeartRateAnalyzer) X(find_peaks) X(process)                            \
    X(array) X(vander) X(dot) X(linalg) X(solve) X(T) X(mean) X(sqrt)        \
    X(dtype) X(N) X(increasing) X(key) X(reverse) X(sort) X(extend)          \
    X(append) X(pop) X(clear)                                                \
    X(staticmethod) X(range) X(sum) X(round) X(print)

struct Constants {
#define PULSARO_DECLARE_NAME(n) PyObject* n = nullptr;
    PULSARO_NAMES(PULSARO_DECLARE_NAME)
#undef PULSARO_DECLARE_NAME

    // Numbers the methods write as literals: indices, exponents, counters.
    PyObject* int_0 = nullptr;
    PyObject* int_1 = nullptr;
    PyObject* int_2 = nullptr;
    PyObject* float_0_0 = nullptr;  // a cleared rate or noise level

    // The analysis' numbers (core/values.hpp), each named by what it is.
    PyObject* window_length = nullptr;                 // 100
    PyObject* processor_interval = nullptr;            // 10
    PyObject* sampling_interval = nullptr;             // 0.02
    PyObject* base_order = nullptr;                    // 2
    PyObject* moderate_noise_order = nullptr;          // 5
    PyObject* strong_noise_order = nullptr;            // 7
    PyObject* fast_strong_noise_order = nullptr;       // 25
    PyObject* fast_rate_bpm = nullptr;                 // 140
    PyObject* rounding_digits = nullptr;               // 4
    PyObject* min_peak_distance = nullptr;             // 12
    PyObject* max_peaks = nullptr;                     // 8
    PyObject* deviation_weight = nullptr;              // 0.5
    PyObject* first_pass_shortest_interval = nullptr;  // 0.2
    PyObject* reanalysis_shortest_interval = nullptr;  // 0.25
    PyObject* longest_interval = nullptr;              // 1.5
    PyObject* moving_threshold = nullptr;              // 5
    PyObject* seconds_per_minute = nullptr;            // 60

    // composite constants
    PyObject* not_worn_args = nullptr;        // ("[Sensor] PPG sensor reading is 0. Sensor not worn.",)
    PyObject* last_kept = nullptr;            // slice(-50, None, None)
    PyObject* last_window = nullptr;          // slice(-100, None, None)
    PyObject* peak_search_kwnames = nullptr;  // ("height", "distance", "max_num")
    PyObject* dtype_kwnames = nullptr;        // ("dtype",)
    PyObject* vander_kwnames = nullptr;       // ("N", "increasing")
    PyObject* find_peaks_defaults = nullptr;  // (50, 1, 10)
    PyObject* analyzer_defaults = nullptr;    // (5, 5.0, 10.0, 15.0)
    PyObject* empty_tuple = nullptr;
};

extern Constants consts;

// Start-up: interned names and numbers (one step), then the composite ones.
int create_names_and_numbers();
int create_composite_constants();

}  // namespace pulsaro
