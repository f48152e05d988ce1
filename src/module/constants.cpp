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

// slice(-100, None, None): the most recent window.
PyObject* last_window_slice() {
    Ref start = Ref::steal(PyLong_FromLong(-value::window_length));
    if (!start) return nullptr;
    return PySlice_New(start.get(), Py_None, Py_None);
}

}  // namespace

int create_names_and_numbers() {
#define PULSARO_INTERN_NAME(n) \
    if (!keep(consts.n, PyUnicode_InternFromString(#n))) return -1;
    PULSARO_NAMES(PULSARO_INTERN_NAME)
#undef PULSARO_INTERN_NAME

    const bool ok = keep_int(consts.int_0, 0) && keep_int(consts.int_1, 1) && keep_int(consts.int_2, 2) &&
                    keep_int(consts.int_4, 4) && keep_int(consts.int_5, 5) && keep_int(consts.int_7, 7) &&
                    keep_int(consts.int_10, 10) && keep_int(consts.int_25, 25) && keep_int(consts.int_50, 50) &&
                    keep_int(consts.int_60, 60) && keep_int(consts.int_100, value::window_length) &&
                    keep_int(consts.int_140, 140) && keep_int(consts.int_minus_50, -value::kept_samples) &&
                    keep_int(consts.min_peak_distance, value::min_peak_distance) &&
                    keep_int(consts.max_peaks, value::max_peaks) &&
                    keep_float(consts.float_0_0, 0.0) && keep_float(consts.float_0_5, value::deviation_weight) &&
                    keep_float(consts.float_1_5, value::longest_interval_s) && keep_float(consts.float_5_0, 5.0) &&
                    keep_float(consts.float_0_2, 0.2) && keep_float(consts.float_0_25, 0.25) &&
                    keep_float(consts.float_10_0, 10.0) && keep_float(consts.float_15_0, 15.0) &&
                    keep_float(consts.sampling_interval, value::sampling_interval_s);
    return ok ? 0 : -1;
}

int create_composite_constants() {
    const bool ok =
        keep(consts.not_worn_args,
             Py_BuildValue("(s)", "[Sensor] PPG sensor reading is 0. Sensor not worn.")) &&
        keep(consts.last_50, PySlice_New(consts.int_minus_50, Py_None, Py_None)) &&
        keep(consts.last_window, last_window_slice()) &&
        keep(consts.peak_search_kwnames,
             PyTuple_Pack(3, consts.height, consts.distance, consts.max_num)) &&
        keep(consts.dtype_kwnames, PyTuple_Pack(1, consts.dtype)) &&
        keep(consts.vander_kwnames, PyTuple_Pack(2, consts.N, consts.increasing)) &&
        keep(consts.find_peaks_defaults, PyTuple_Pack(3, consts.int_50, consts.int_1, consts.int_10)) &&
        keep(consts.analyzer_defaults,
             PyTuple_Pack(4, consts.int_5, consts.float_5_0, consts.float_10_0, consts.float_15_0)) &&
        keep(consts.empty_tuple, PyTuple_New(0));
    return ok ? 0 : -1;
}

}  // namespace pulsaro
