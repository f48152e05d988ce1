// The accelerometer's spread per axis: the six sums of the motion level, over
// the batch's doubles while sum() is the interpreter's own and the batch is
// plain rows of numbers (motion_core.hpp), else the per-axis generator
// expressions through the interpreter.
#include "hr/motion.hpp"

#include <cmath>
#include <memory>
#include <utility>

#include "hr/analyzer.hpp"
#include "hr/motion_core.hpp"
#include "module/constants.hpp"
#include "module/genexpr.hpp"
#include "module/numbers.hpp"
#include "module/numpy_api.hpp"
#include "module/process_state.hpp"
#include "module/protocol.hpp"
#include "module/sample_reader.hpp"
#include "module/step_kit.hpp"

namespace pulsaro {

namespace {

namespace line = lines::update_hr;

// ---- generic path: the per-axis generator expressions ---------------------

// Yields sample[axis] for every sample, or (sample[axis] - mean) ** 2 when a
// mean is given.
class AxisTerms : public GenExprTerms {
public:
    AxisTerms(Ref samples, PyObject* axis, PyObject* mean)
        : samples_(std::move(samples)), axis_(Ref::take(axis)), mean_(Ref::take(mean)) {}

    PyObject* next() override {
        Ref sample = Ref::steal(PyIter_Next(samples_.get()));
        if (!sample) return nullptr;
        Ref value = Ref::steal(PyObject_GetItem(sample.get(), axis_.get()));
        if (!value || !mean_) return value.release();
        Ref deviation = Ref::steal(PyNumber_Subtract(value.get(), mean_.get()));
        if (!deviation) return nullptr;
        return PyNumber_Power(deviation.get(), consts.int_2, Py_None);
    }

private:
    Ref samples_;
    Ref axis_;
    Ref mean_;  // empty for the plain values
};

PyObject* axis_index(int axis) { return axis == 0 ? consts.int_0 : axis == 1 ? consts.int_1 : consts.int_2; }

// sum(<terms of one axis>) / dataSize
Ref axis_pass(Frame& f, PyObject* acc, PyObject* size_obj, int axis, PyObject* mean, int line) {
    f.at(line);
    Ref samples = Ref::steal(PyObject_GetIter(acc));
    if (!samples) return Ref();
    Ref iterator = make_genexpr(
        std::make_unique<AxisTerms>(std::move(samples), axis_index(axis), mean), line);
    if (!iterator) return Ref();
    Ref total = Ref::steal(PyObject_CallOneArg(process_state.kept_sum, iterator.get()));
    if (!total) return Ref();
    return Ref::steal(PyNumber_TrueDivide(total.get(), size_obj));
}

int generic_variances(Frame& f, PyObject* acc, PyObject* size_obj, Number variances[3]) {
    Ref means[3];
    for (int axis = 0; axis < 3; ++axis) {
        means[axis] = axis_pass(f, acc, size_obj, axis, nullptr, line::axis_mean[axis]);
        if (!means[axis]) return -1;
    }
    for (int axis = 0; axis < 3; ++axis) {
        variances[axis] = Number::from(
            axis_pass(f, acc, size_obj, axis, means[axis].get(), line::axis_variance[axis]));
        if (!variances[axis]) return -1;
    }
    return 0;
}

// ---- native path ----------------------------------------------------------

// One sample's axis value when the axis holds only exact floats, or only
// exact ints small enough to add up exactly.
bool column_value(PyObject* item, core::AxisSum& rule, bool first, double& value) {
    const numbers::Exact number = numbers::exact(item);
    core::AxisSum kind;
    if (number.kind == numbers::Exact::builtin_float) {
        kind = core::AxisSum::builtin_floats;
        value = number.real;
    } else if (number.whole_within(static_cast<long long>(core::kWholeNumberLimit) - 1)) {
        kind = core::AxisSum::whole_numbers;
        value = static_cast<double>(number.value);
    } else {
        return false;
    }
    if (first) rule = kind;
    return kind == rule;
}

// Columns of a batch given as a list or tuple of list or tuple rows (each
// axis all exact floats or all exact ints), or as an (n, >= 3) float64 array,
// into x (3 n doubles, axis by axis). Anything else: false.
bool gather_columns(PyObject* acc, Py_ssize_t n, double* x, core::AxisSum rules[3]) {
    if (samples::is_list_or_tuple(acc)) {
        PyObject* const* rows = samples::items_of(acc);
        if (static_cast<Py_ssize_t>(samples::length_of(acc)) != n) return false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* row = rows[i];
            if (!samples::is_list_or_tuple(row) || samples::length_of(row) < 3) return false;
            PyObject* const* items = samples::items_of(row);
            for (int axis = 0; axis < 3; ++axis) {
                if (!column_value(items[axis], rules[axis], i == 0, x[axis * n + i])) return false;
            }
        }
        return true;
    }
    if (Py_TYPE(acc) == process_state.ndarray_type) {
        auto* array = reinterpret_cast<PyArrayObject*>(acc);
        if (PyArray_NDIM(array) != 2 || PyArray_TYPE(array) != NPY_DOUBLE ||
            PyArray_DIM(array, 0) != n || PyArray_DIM(array, 1) < 3 ||
            !PyArray_ISNOTSWAPPED(array) || !PyArray_ISALIGNED(array)) {
            return false;
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            for (int axis = 0; axis < 3; ++axis) {
                x[axis * n + i] = *static_cast<const double*>(PyArray_GETPTR2(array, i, axis));
            }
        }
        for (int axis = 0; axis < 3; ++axis) rules[axis] = core::AxisSum::scalar_by_scalar;
        return true;
    }
    return false;
}

// Whether acc holds n rows where gather_columns could take them: a list or
// tuple of that length, or a two-dimensional array of n rows (the length
// alone may be any object's claim).
bool may_be_native_batch(PyObject* acc, Py_ssize_t n) {
    if (samples::is_list_or_tuple(acc)) {
        return static_cast<Py_ssize_t>(samples::length_of(acc)) == n;
    }
    if (Py_TYPE(acc) == process_state.ndarray_type) {
        auto* array = reinterpret_cast<PyArrayObject*>(acc);
        return PyArray_NDIM(array) == 2 && PyArray_DIM(array, 0) == n;
    }
    return false;
}

// Whether the variances were computed natively, each standing for the
// object the interpreter's sum would have made (a NumPy double for NumPy
// scalars, else a float); false when acc is not a native batch (or there is
// no memory for its columns: the generic path reads it instead), with no
// state touched.
bool native_variances(PyObject* acc, Py_ssize_t n, Number variances[3]) {
    if (!may_be_native_batch(acc, n)) return false;
    const auto count = static_cast<std::size_t>(n);
    samples::Buffer<double, 3 * samples::kLocalSamples> columns(3 * count);
    samples::Buffer<double> scratch(count);
    if (!columns.data() || !scratch.data()) return false;
    core::AxisSum rules[3] = {};
    if (!gather_columns(acc, n, columns.data(), rules)) return false;
    double variance[3];
    for (int axis = 0; axis < 3; ++axis) {
        if (!core::axis_variance(columns.data() + axis * count, count, rules[axis],
                                 scratch.data(), variance[axis])) {
            return false;
        }
    }
    for (int axis = 0; axis < 3; ++axis) {
        variances[axis] = Number::native(variance[axis], rules[axis] == core::AxisSum::scalar_by_scalar
                                                             ? Number::Type::float64
                                                             : Number::Type::builtin_float);
    }
    return true;
}

}  // namespace

int axis_deviations(Frame& f, PyObject* acc, PyObject* size_obj, Py_ssize_t size,
                    Ref deviations[3]) {
    Number variances[3];
    // The six sums stand in for the kept sum() only while it is the
    // interpreter's own.
    if (!(fast_path::stands_in_for(Builtin::sum) && native_variances(acc, size, variances)) &&
        generic_variances(f, acc, size_obj, variances) < 0) {
        return -1;
    }
    for (int axis = 0; axis < 3; ++axis) {
        f.at(line::axis_deviation[axis]);
        CallSite sqrt = CallSite::find(consts.math, consts.sqrt);
        if (!sqrt) return -1;
        if (variances[axis].is_native() && sqrt.is(Callee::math_sqrt)) {
            deviations[axis] = Ref::steal(PyFloat_FromDouble(std::sqrt(variances[axis].value())));
        } else {
            Borrowed variance = variances[axis].object();
            if (!variance) return -1;
            deviations[axis] = sqrt.call(variance.get());
        }
        if (!deviations[axis]) return -1;
    }
    return 0;
}

}  // namespace pulsaro
