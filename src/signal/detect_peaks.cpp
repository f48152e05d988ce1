// PeakDetector.detect_peaks: indices where the second difference of the
// signal turns from positive to negative.
//
// Lists and tuples of exact floats / np.float64, or of exact ints, and float64
// vectors go through the numeric core; everything else walks the object
// protocol, one interpreter subtraction per difference.
#include <cstdint>
#include <cstring>

#include "module/constants.hpp"
#include "module/numpy_api.hpp"
#include "module/process_state.hpp"
#include "module/refs.hpp"
#include "module/sample_reader.hpp"
#include "module/step_kit.hpp"
#include "module/traceback.hpp"
#include "signal/peak_detector.hpp"
#include "signal/peaks_core.hpp"

namespace pulsaro {

namespace {

namespace line = lines::detect_peaks;

// The peaks list is made at its own line, its items in the appending loop.
Ref index_list(Frame& f, const std::size_t* indices, std::size_t count) {
    return samples::index_list(f, indices, count, line::peaks, line::append);
}

// Real samples. np.float64 arithmetic reports overflow and invalid results
// through NumPy's error state (a warning, or an exception under
// np.errstate), which only the interpreter's own subtraction reproduces; so
// when NumPy scalars take part and a difference is not finite, the call is
// handed to the object protocol. Exact floats subtract silently.
Route run_reals(Frame& f, const double* x, std::size_t n, bool numpy_arithmetic) {
    samples::Indices out(peaks::index_capacity(n));
    if (!out.granted_or_raise(f, line::first_differences)) return Route::finished(Ref());
    bool all_finite = true;
    const std::size_t count = peaks::detect_peaks(x, n, out.data(), &all_finite);
    if (numpy_arithmetic && !all_finite) return Route::fell_back();
    return Route::finished(index_list(f, out.data(), count));
}

Route empty_result(Frame& f) {
    f.at(line::empty);
    return Route::finished(Ref::steal(PyList_New(0)));
}

Route fast_sequence(Frame& f, PyObject* data) {
    const std::size_t n = samples::length_of(data);
    PyObject* const* items = samples::items_of(data);
    if (n < 3) return empty_result(f);

    if (PyLong_CheckExact(items[0])) {
        // Integers: exact differences, as long as they fit in 64 bits.
        samples::Buffer<std::int64_t> x(n);
        samples::Indices out(peaks::index_capacity(n));
        if (!x.granted_or_raise(f, line::first_differences) ||
            !out.granted_or_raise(f, line::first_differences)) {
            return Route::finished(Ref());
        }
        std::size_t count = 0;
        if (!samples::read_int64s(items, n, x.data()) ||
            !peaks::detect_peaks(x.data(), n, out.data(), &count)) {
            return Route::fell_back();
        }
        return Route::finished(index_list(f, out.data(), count));
    }

    samples::Buffer<double> x(n);
    if (!x.granted_or_raise(f, line::first_differences)) return Route::finished(Ref());
    bool numpy_arithmetic = false;
    if (!samples::read_reals(items, n, x.data(), &numpy_arithmetic)) return Route::fell_back();
    return run_reals(f, x.data(), n, numpy_arithmetic);
}

Route fast_vector(Frame& f, PyArrayObject* vector) {
    const auto n = static_cast<std::size_t>(PyArray_DIM(vector, 0));
    if (n < 3) return empty_result(f);
    samples::Buffer<double> copy(samples::vector_is_contiguous(vector) ? 0 : n);
    if (!copy.granted_or_raise(f, line::first_differences)) return Route::finished(Ref());
    return run_reals(f, samples::vector_doubles(vector, copy.data()), n, true);
}

// The numeric route for a list or tuple of plain numbers or a double
// vector; it falls back, having run no interpreter code, otherwise.
Route fast_detect_peaks(Frame& f, PyObject* data) {
    if (samples::is_list_or_tuple(data)) return fast_sequence(f, data);
    if (samples::is_double_vector(data)) {
        return fast_vector(f, reinterpret_cast<PyArrayObject*>(data));
    }
    return Route::fell_back();
}

// ---- the object protocol ----------------------------------------------------

// a[i] - a[i - 1] for i = 1 .. count - 1 of a private list, appended to out.
int differences_of(PyObject* list, PyObject* out) {
    for (Py_ssize_t i = 1; i < PyList_GET_SIZE(list); ++i) {
        Ref later = Ref::take(PyList_GET_ITEM(list, i));
        Ref earlier = Ref::take(PyList_GET_ITEM(list, i - 1));
        Ref difference = Ref::steal(PyNumber_Subtract(later.get(), earlier.get()));
        if (!difference || PyList_Append(out, difference.get()) < 0) return -1;
    }
    return 0;
}

// Truth of item compared with the integer 0 (-1 on error, also when the
// item could not be read).
int sign_test(PyObject* item, int op) {
    if (!item) return -1;
    Ref holder = Ref::take(item);
    Ref outcome = Ref::steal(PyObject_RichCompare(holder.get(), consts.int_0, op));
    if (!outcome) return -1;
    return PyObject_IsTrue(outcome.get());
}

PyObject* generic_steps(Frame& f, PyObject* data) {
    // The length is taken once; the differences walk that many samples.
    f.at(line::length);
    const Py_ssize_t n = PyObject_Length(data);
    if (n < 0) return nullptr;
    if (n < 3) {
        f.at(line::empty);
        return PyList_New(0);
    }

    // data[i] is read before data[i - 1], each afresh, as the subtraction
    // of one pair may change what data holds.
    f.at(line::first_differences);
    Ref first = Ref::steal(PyList_New(0));
    if (!first) return nullptr;
    for (Py_ssize_t i = 1; i < n; ++i) {
        Ref index = Ref::steal(PyLong_FromSsize_t(i));
        if (!index) return nullptr;
        Ref later = Ref::steal(PyObject_GetItem(data, index.get()));
        if (!later) return nullptr;
        index = Ref::steal(PyLong_FromSsize_t(i - 1));
        if (!index) return nullptr;
        Ref earlier = Ref::steal(PyObject_GetItem(data, index.get()));
        if (!earlier) return nullptr;
        Ref difference = Ref::steal(PyNumber_Subtract(later.get(), earlier.get()));
        if (!difference) return nullptr;
        later.reset();
        earlier.reset();
        if (PyList_Append(first.get(), difference.get()) < 0) return nullptr;
    }

    f.at(line::second_differences);
    Ref second = Ref::steal(PyList_New(0));
    if (!second || differences_of(first.get(), second.get()) < 0) return nullptr;

    f.at(line::peaks);
    Ref peaks = Ref::steal(PyList_New(0));
    if (!peaks) return nullptr;
    f.at(line::range);
    for (Py_ssize_t i = 1; i < PyList_GET_SIZE(second.get()); ++i) {
        f.at(line::signs);
        int peak = sign_test(PyList_GetItem(second.get(), i - 1), Py_GT);
        if (peak > 0) peak = sign_test(PyList_GetItem(second.get(), i), Py_LT);
        if (peak < 0) return nullptr;
        if (peak) {
            f.at(line::append);
            Ref index = Ref::steal(PyLong_FromSsize_t(i));
            if (!index || PyList_Append(peaks.get(), index.get()) < 0) return nullptr;
        }
    }
    return peaks.release();
}

}  // namespace

PyObject* detect_peaks_body(Frame& f, PyObject* const* args) {
    Route native = fast_detect_peaks(f, args[0]);
    if (native.outcome == Outcome::fell_back) return generic_steps(f, args[0]);
    return native.result.release();
}

}  // namespace pulsaro
