// The analyzer's state record and its standard deviation helper.
#include "hr/analyzer.hpp"

#include "core/values.hpp"
#include "module/constants.hpp"
#include "module/name_lookup.hpp"
#include "module/process_state.hpp"
#include "module/refs.hpp"
#include "module/traceback.hpp"

namespace pulsaro {

namespace {

// Builds the list one slot at a time because PyList_New hands out empty slots that must be filled
// before other code can see the list. Each PyList_SET_ITEM takes over a reference, so every slot
// needs a new one of its own, although all of them point to the same 0.0 object.
Ref zero_buffer() {
    Ref buffer = Ref::steal(PyList_New(value::kept_samples));
    if (!buffer) return Ref();
    for (Py_ssize_t i = 0; i < value::kept_samples; ++i) {
        PyList_SET_ITEM(buffer.get(), i, new_reference(consts.float_0_0));
    }
    return buffer;
}

}  // namespace

// Expects args as self, cal_hr_time, threshold1, threshold2, threshold3 and stores the last four
// unchecked. Each f.at comes before its step, so an exception is reported on the matching source
// line. The first failure ends the run and leaves the attributes set so far on self.
PyObject* analyzer_init_body(Frame& f, PyObject* const* args) {
    PyObject* self = args[0];
    f.at(lines::analyzer_init::ppg_array);
    Ref buffer = zero_buffer();
    if (!buffer || PyObject_SetAttr(self, consts.ppg_array, buffer.get()) < 0) return nullptr;
    f.at(lines::analyzer_init::check_hr_count);
    if (PyObject_SetAttr(self, consts.check_hr_count, consts.int_0) < 0) return nullptr;
    f.at(lines::analyzer_init::hr_error_count);
    if (PyObject_SetAttr(self, consts.hr_error_count, consts.int_0) < 0) return nullptr;
    f.at(lines::analyzer_init::peak_error_count);
    if (PyObject_SetAttr(self, consts.peak_error_count, consts.int_0) < 0) return nullptr;
    f.at(lines::analyzer_init::is_fitting);
    if (PyObject_SetAttr(self, consts.is_fitting, Py_False) < 0) return nullptr;
    f.at(lines::analyzer_init::is_wearing);
    if (PyObject_SetAttr(self, consts.is_wearing, Py_True) < 0) return nullptr;
    f.at(lines::analyzer_init::is_moving_noise);
    if (PyObject_SetAttr(self, consts.is_moving_noise, Py_False) < 0) return nullptr;
    f.at(lines::analyzer_init::global_noise_threshold);
    if (PyObject_SetAttr(self, consts.global_noise_threshold, consts.float_0_0) < 0) return nullptr;
    f.at(lines::analyzer_init::result_hr);
    // Until a rate is recorded, choose_reanalysis compares this 0.0 with the fast rate of 140, so
    // very strong noise gets the order 7 refit and not the order 25 one.
    if (PyObject_SetAttr(self, consts.result_hr, consts.float_0_0) < 0) return nullptr;
    f.at(lines::analyzer_init::peak_bpm_values);
    Ref history = Ref::steal(PyList_New(0));
    if (!history || PyObject_SetAttr(self, consts.peak_bpm_values, history.get()) < 0) return nullptr;
    f.at(lines::analyzer_init::cal_hr_time);
    if (PyObject_SetAttr(self, consts.cal_hr_time, args[1]) < 0) return nullptr;
    f.at(lines::analyzer_init::threshold1);
    if (PyObject_SetAttr(self, consts.threshold1, args[2]) < 0) return nullptr;
    f.at(lines::analyzer_init::threshold2);
    if (PyObject_SetAttr(self, consts.threshold2, args[3]) < 0) return nullptr;
    f.at(lines::analyzer_init::threshold3);
    if (PyObject_SetAttr(self, consts.threshold3, args[4]) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Computes the population deviation: the mean of the squared distances from the mean, then its
// root, dividing by n and not n - 1. For [1, 3] the mean is 2, the squares are 1 and 1, their mean
// is 1 and the result is 1.
PyObject* calculate_stddev_body(Frame& f, PyObject* const* args) {
    PyObject* values = args[1];
    f.at(lines::calculate_stddev::mean);
    Ref np = lookup_global(consts.np);
    if (!np) return nullptr;
    Ref mean = Ref::steal(PyObject_CallMethodOneArg(np.get(), consts.mean, values));
    if (!mean) return nullptr;
    f.at(lines::calculate_stddev::variance);
    // np.mean is fetched before its argument is built, and each use of np
    // finds the name again: np may be rebound by the time np.array is used.
    np = lookup_global(consts.np);
    if (!np) return nullptr;
    Ref mean_of = Ref::steal(PyObject_GetAttr(np.get(), consts.mean));
    if (!mean_of) return nullptr;
    np = lookup_global(consts.np);
    if (!np) return nullptr;
    Ref array = Ref::steal(PyObject_CallMethodOneArg(np.get(), consts.array, values));
    if (!array) return nullptr;
    Ref deviations = Ref::steal(PyNumber_Subtract(array.get(), mean.get()));
    if (!deviations) return nullptr;
    // Py_None as the third argument means a plain power without a modulus.
    Ref squares = Ref::steal(PyNumber_Power(deviations.get(), consts.int_2, Py_None));
    if (!squares) return nullptr;
    Ref variance = Ref::steal(PyObject_CallOneArg(mean_of.get(), squares.get()));
    if (!variance) return nullptr;
    f.at(lines::calculate_stddev::deviation);
    Ref math = lookup_global(consts.math);
    if (!math) return nullptr;
    // The call's result goes straight to the caller: a new reference, or null with the exception
    // set.
    return PyObject_CallMethodOneArg(math.get(), consts.sqrt, variance.get());
}

}  // namespace pulsaro
