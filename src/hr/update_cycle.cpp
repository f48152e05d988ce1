// HeartRateAnalyzer.update_hr: gather the batch, and once two seconds are
// buffered run a full cycle (calibration, base detrend, wear check, motion
// level, estimation, trim).
#include "core/compat.hpp"
#include "core/values.hpp"
#include "hr/analyzer.hpp"
#include "hr/estimation.hpp"
#include "hr/motion.hpp"
#include "hr/window_analysis.hpp"
#include "module/constants.hpp"
#include "module/fast_path.hpp"
#include "module/process_state.hpp"
#include "module/protocol.hpp"
#include "module/sample_reader.hpp"

namespace pulsaro {

namespace {

namespace line = lines::update_hr;

// Reads result_hr at the moment of return, so the pair carries whatever this cycle stored last.
// The tuple takes its own references; null means an exception is set.
PyObject* result_pair(PyObject* self, PyObject* window) {
    Ref heart_rate = get_attr(self, consts.result_hr);
    if (!heart_rate) return nullptr;
    return PyTuple_Pack(2, heart_rate.get(), window);
}

// Stores a slice as the new ppg_array instead of deleting items in place, so the object fetched
// earlier in the cycle is no longer the attribute afterwards.
int keep_last(PyObject* self, PyObject* slice) {
    Ref buffer = get_attr(self, consts.ppg_array);
    if (!buffer) return -1;
    Ref kept = subscript_slice(buffer.get(), slice);
    if (!kept) return -1;
    return PyObject_SetAttr(self, consts.ppg_array, kept.get());
}

// Counts a calibration cycle unless the wearer moved in the last worn cycle.
int calibration_step(Frame& f, PyObject* self) {
    // Each f.at names the line the following step stands for, so it has to come before the calls
    // that can fail.
    f.at(line::calibrating);
    Ref count = get_attr(self, consts.check_hr_count);
    if (!count) return -1;
    Ref needed = get_attr(self, consts.cal_hr_time);
    if (!needed) return -1;
    const int calibrating = compare_is_true(count.get(), needed.get(), Py_LT);
    // Passes on both outcomes that end the step: 0 when the count has reached cal_hr_time,
    // negative on error. The caller stops only on a negative value.
    if (calibrating <= 0) return calibrating;
    f.at(line::not_fitting);
    if (PyObject_SetAttr(self, consts.is_fitting, Py_False) < 0) return -1;
    f.at(line::was_moving);
    Ref moving = get_attr(self, consts.is_moving_noise);
    if (!moving) return -1;
    // The flag still holds the previous worn cycle's verdict, because cycle() overwrites it only
    // after this step. A true flag returns 0 and leaves the count as it is.
    const int was_moving = PyObject_IsTrue(moving.get());
    if (was_moving != 0) return was_moving < 0 ? -1 : 0;
    f.at(line::count_cycle);
    // Fetched again because the truth test above can run Python code that changes the attribute.
    count = get_attr(self, consts.check_hr_count);
    if (!count) return -1;
    Ref raised = Ref::steal(PyNumber_InPlaceAdd(count.get(), consts.int_1));
    if (!raised) return -1;
    return PyObject_SetAttr(self, consts.check_hr_count, raised.get());
}

// 1 when the buffer sums to exactly zero: the sensor is off the wrist.
int buffer_sums_to_zero(Frame& f, PyObject* self) {
    f.at(line::wear_sum);
    Ref buffer = get_attr(self, consts.ppg_array);
    if (!buffer) return -1;
    // sum() of a list of exact floats is plain double arithmetic: it stands
    // in for the interpreter's own sum().
    if (fast_path::stands_in_for(fast_path::Builtin::sum) && PyList_CheckExact(buffer.get())) {
        const std::size_t n = samples::length_of(buffer.get());
        samples::Buffer<double> values(n);
        bool numpy_scalars = false;   // NumPy doubles add by their own rules: not native
        // An empty list, an item that cannot be read as a double or a NumPy scalar falls through
        // to the summing call below.
        if (n > 0 && values.data() &&
            samples::read_reals(samples::items_of(buffer.get()), n, values.data(), &numpy_scalars) &&
            !numpy_scalars) {
            // The comparison is exact: samples 0.5 and -0.5 give 0.0 and return 1, while any
            // nonzero remainder, however small, returns 0.
            return compat::builtin_sum_of_floats(values.data(), n) == 0.0;
        }
    }
    Ref total = Ref::steal(PyObject_CallOneArg(process_state.kept_sum, buffer.get()));
    if (!total) return -1;
    if (PyFloat_CheckExact(total.get())) return PyFloat_AS_DOUBLE(total.get()) == 0.0;
    // A total that is not an exact float, such as an int, is compared through its own == operator.
    return compare_is_true(total.get(), consts.int_0, Py_EQ);
}

// Resets the state for a cycle without a wrist. Setting check_hr_count to zero also discards an
// increment calibration_step made in this same cycle, so calibration starts over. is_moving_noise
// is not touched and still decides whether the next cycle counts.
PyObject* not_worn(Frame& f, PyObject* self, PyObject* window) {
    f.at(line::not_worn_print);
    if (!discard_result(PyObject_Call(process_state.kept_print, consts.not_worn_args, nullptr))) {
        return nullptr;
    }
    f.at(line::not_worn_is_wearing);
    if (PyObject_SetAttr(self, consts.is_wearing, Py_False) < 0) return nullptr;
    f.at(line::not_worn_count);
    if (PyObject_SetAttr(self, consts.check_hr_count, consts.int_0) < 0) return nullptr;
    f.at(line::not_worn_result_hr);
    if (PyObject_SetAttr(self, consts.result_hr, consts.float_0_0) < 0) return nullptr;
    f.at(line::not_worn_history);
    Ref history = get_attr(self, consts.peak_bpm_values);
    // The history object is emptied through its own clear(), so the attribute stays bound to the
    // same object.
    if (!history || !call_method(history.get(), consts.clear)) return nullptr;
    f.at(line::not_worn_trim);
    // Not-worn cycles keep the buffer's most recent window, so a sensor left
    // off the wrist does not grow it without bound.
    if (keep_last(self, consts.last_window) < 0) return nullptr;
    f.at(line::not_worn_return);
    return result_pair(self, window);
}

// The motion level: the sum of the three per-axis standard deviations.
Ref noise_level(Frame& f, PyObject* acc) {
    f.at(line::data_size);
    const Py_ssize_t size = PyObject_Length(acc);
    if (size < 0) return Ref();
    Ref deviations[3];
    if (size > 0) {
        Ref size_obj = Ref::steal(PyLong_FromSsize_t(size));
        if (!size_obj) return Ref();
        if (axis_deviations(f, acc, size_obj.get(), size, deviations) < 0) return Ref();
    } else {
        // An empty batch gives three int zeros, which miss the float branch below and add up to
        // int 0, not 0.0.
        for (auto& deviation : deviations) deviation = Ref::take(consts.int_0);
    }
    f.at(line::noise_level);
    if (PyFloat_CheckExact(deviations[0].get()) && PyFloat_CheckExact(deviations[1].get()) &&
        PyFloat_CheckExact(deviations[2].get())) {
        // The grouping must match the generic additions below, since double addition depends on
        // order: (0.1 + 0.2) + 0.3 is 0.6000000000000001, but 0.1 + (0.2 + 0.3) is 0.6.
        return Ref::steal(PyFloat_FromDouble((PyFloat_AS_DOUBLE(deviations[0].get()) +
                                              PyFloat_AS_DOUBLE(deviations[1].get())) +
                                             PyFloat_AS_DOUBLE(deviations[2].get())));
    }
    Ref partial = Ref::steal(PyNumber_Add(deviations[0].get(), deviations[1].get()));
    if (!partial) return Ref();
    return Ref::steal(PyNumber_Add(partial.get(), deviations[2].get()));
}

// 1 when calibration is complete and the sensor is worn.
int estimation_gate(Frame& f, PyObject* self) {
    // Reads the count after calibration_step may have raised it. With cal_hr_time 3 and a count of
    // 2, a still cycle raises it to 3 and passes this gate at once.
    f.at(line::estimation_gate);
    Ref count = get_attr(self, consts.check_hr_count);
    if (!count) return -1;
    Ref needed = get_attr(self, consts.cal_hr_time);
    if (!needed) return -1;
    const int calibrated = compare_is_true(count.get(), needed.get(), Py_GE);
    if (calibrated <= 0) return calibrated;
    Ref wearing = get_attr(self, consts.is_wearing);
    if (!wearing) return -1;
    return PyObject_IsTrue(wearing.get());
}

// Returns a new (result_hr, window) tuple, or null with an exception set. A failure midway does
// not undo attributes already stored.
PyObject* cycle(Frame& f, PyObject* self, PyObject* ppg_batch, PyObject* acc) {
    f.at(line::extend);
    Ref buffer = get_attr(self, consts.ppg_array);
    if (!buffer || !call_method(buffer.get(), consts.extend, ppg_batch)) return nullptr;

    f.at(line::length);
    // Looked up again after extend, which may run arbitrary code, so the length belongs to the
    // object the attribute holds now.
    buffer = get_attr(self, consts.ppg_array);
    if (!buffer) return nullptr;
    const Py_ssize_t buffered = PyObject_Length(buffer.get());
    if (buffered < 0) return nullptr;
    buffer.reset();
    // Too short a buffer returns an empty list with the current result_hr and leaves the other
    // state alone. A buffer of exactly window_length samples goes on.
    if (buffered < value::window_length) {
        f.at(line::gathering);
        Ref empty = Ref::steal(PyList_New(0));
        if (!empty) return nullptr;
        return result_pair(self, empty.get());
    }

    // Has to run before the motion test below replaces is_moving_noise, which this step reads as
    // the last worn cycle's value.
    if (calibration_step(f, self) < 0) return nullptr;

    // Computed before the wear check because the not-worn result returns this window too.
    Ref window = detrend_buffer(f, self, consts.base_order, line::base_processor, line::base_process);
    if (!window) return nullptr;

    const int off_wrist = buffer_sums_to_zero(f, self);
    if (off_wrist < 0) return nullptr;
    if (off_wrist) return not_worn(f, self, window.get());

    f.at(line::is_wearing);
    if (PyObject_SetAttr(self, consts.is_wearing, Py_True) < 0) return nullptr;

    Ref noise = noise_level(f, acc);
    if (!noise) return nullptr;
    f.at(line::store_noise_level);
    if (PyObject_SetAttr(self, consts.global_noise_threshold, noise.get()) < 0) return nullptr;
    f.at(line::moving_test);
    // Strictly greater, so a level equal to the threshold counts as still.
    const int moving = compare_is_true(noise.get(), consts.moving_threshold, Py_GT);
    if (moving < 0) return nullptr;
    f.at(moving ? line::moving : line::still);
    if (PyObject_SetAttr(self, consts.is_moving_noise, moving ? Py_True : Py_False) < 0) return nullptr;

    const int estimating = estimation_gate(f, self);
    if (estimating < 0) return nullptr;
    if (estimating) {
        f.at(line::fitting);
        if (PyObject_SetAttr(self, consts.is_fitting, Py_True) < 0) return nullptr;
        if (estimate_heart_rate(f, self, window, noise.get()) < 0) return nullptr;
    }

    f.at(line::trim);
    // Trimming comes last so that the steps above work on the full buffer. An error before this
    // point leaves the extended buffer untrimmed.
    if (keep_last(self, consts.last_kept) < 0) return nullptr;
    f.at(line::result);
    return result_pair(self, window.get());
}

}  // namespace

// args must hold self, the PPG batch and the accelerometer batch in that order; the number of
// arguments is not checked here.
PyObject* update_hr_body(Frame& f, PyObject* const* args) {
    return cycle(f, args[0], args[1], args[2]);
}

}  // namespace pulsaro
