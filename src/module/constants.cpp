// The interned names and constant objects of constants.hpp, made at start-up
// from the numbers of core/values.hpp.
#include "module/constants.hpp"

#include "core/values.hpp"
#include "module/refs.hpp"

namespace pulsaro {

Constants consts;

namespace {

// Constants are made anew when a failed start-up is retried.
bool keep(PyObject*& slot, PyObject* new_ref) {
    if (!new_ref) return false;
    Py_XSETREF(slot, new_ref);
    return true;
}

bool keep_int(PyObject*& slot, long value) { return keep(slot, PyLong_FromLong(value)); }
bool keep_float(PyObject*& slot, double value) { return keep(slot, PyFloat_FromDouble(value)); }

// slice(-count, None, None): the most recent count samples.
PyObject* last_samples(long count) {
    Ref start = Ref::steal(PyLong_FromLong(-count));
    if (!start) return nullptr;
    return PySlice_New(start.get(), Py_None, Py_None);
}

}  // namespace

int create_names_and_numbers() {
#define PULSARO_INTERN_NAME(n) \
    if (!keep(consts.n, PyUnicode_InternFromString(#n))) return -1;
    PULSARO_NAMES(PULSARO_INTERN_NAME)
#undef PULSARO_INTERN_NAME

    using namespace value;
    const bool ok =
        keep_int(consts.int_0, 0) && keep_int(consts.int_1, 1) && keep_int(consts.int_2, 2) &&
        keep_float(consts.float_0_0, 0.0) && keep_int(consts.window_length, window_length) &&
        keep_int(consts.processor_interval, processor_interval) &&
        keep_float(consts.sampling_interval, sampling_interval_s) &&
        keep_int(consts.base_order, base_order) &&
        keep_int(consts.moderate_noise_order, moderate_noise_order) &&
        keep_int(consts.strong_noise_order, strong_noise_order) &&
        keep_int(consts.fast_strong_noise_order, fast_strong_noise_order) &&
        keep_int(consts.fast_rate_bpm, fast_rate_bpm) &&
        keep_int(consts.rounding_digits, rounding_digits) &&
        keep_int(consts.min_peak_distance, min_peak_distance) &&
        keep_int(consts.max_peaks, max_peaks) &&
        keep_float(consts.deviation_weight, deviation_weight) &&
        keep_float(consts.first_pass_shortest_interval, first_pass_shortest_s) &&
        keep_float(consts.reanalysis_shortest_interval, reanalysis_shortest_s) &&
        keep_float(consts.longest_interval, longest_interval_s) &&
        keep_int(consts.moving_threshold, moving_threshold) &&
        keep_int(consts.seconds_per_minute, seconds_per_minute);
    return ok ? 0 : -1;
}

int create_composite_constants() {
    const bool ok =
        keep(consts.not_worn_args,
             Py_BuildValue("(s)", "[Sensor] PPG sensor reading is 0. Sensor not worn.")) &&
        keep(consts.last_kept, last_samples(value::kept_samples)) &&
        keep(consts.last_window, last_samples(value::window_length)) &&
        keep(consts.peak_search_kwnames,
             PyTuple_Pack(3, consts.height, consts.distance, consts.max_num)) &&
        keep(consts.dtype_kwnames, PyTuple_Pack(1, consts.dtype)) &&
        keep(consts.vander_kwnames, PyTuple_Pack(2, consts.N, consts.increasing)) &&
        keep(consts.find_peaks_defaults, Py_BuildValue("(lll)", value::default_height,
                                                       value::default_distance,
                                                       value::default_max_num)) &&
        keep(consts.analyzer_defaults,
             Py_BuildValue("(lddd)", value::default_cal_hr_time, value::default_thresholds[0],
                           value::default_thresholds[1], value::default_thresholds[2])) &&
        keep(consts.empty_tuple, PyTuple_New(0));
    return ok ? 0 : -1;
}

}  // namespace pulsaro
