// PeakDetector.find_peaks: strict local maxima above a height, tallest first,
// greedily spaced, capped, returned in index order.
//
// Two ways through: samples, height, distance and cap that are all plain
// doubles-in-disguise (exact floats, np.float64, small exact ints; a list,
// tuple or float64 vector) go through the numeric core; anything else walks
// the object protocol step by step, with the interpreter's own comparisons,
// subtraction, absolute value and list sort, so any number-like elements work
// and every error leaves with the line of its step.
#include <cstdint>
#include <cstring>

#include "module/constants.hpp"
#include "module/numbers.hpp"
#include "module/numpy_api.hpp"
#include "module/process_state.hpp"
#include "module/refs.hpp"
#include "module/sample_reader.hpp"
#include "module/step_kit.hpp"
#include "module/traceback.hpp"
#include "signal/peak_detector.hpp"
#include "signal/peaks_core.hpp"

namespace pulsaro {

bool find_peak_positions(const double* x, std::size_t n, double height, double distance,
                         std::int64_t cap, std::size_t* indices, std::size_t* count) {
    samples::Buffer<unsigned char> blocked(n);
    if (!blocked.data()) {
        PyErr_NoMemory();
        return false;
    }
    *count = peaks::find_peaks(x, n, height, distance, cap, indices, blocked.data());
    return true;
}

namespace {

constexpr const char* kKeyEntry = "pulsaro.PeakDetector.find_peaks.lambda";

namespace line = lines::find_peaks;

// ---- the numeric route ------------------------------------------------------

Ref run_core(Frame& f, const double* x, std::size_t n, double height, double distance,
             std::int64_t cap) {
    samples::Indices indices(peaks::index_capacity(n));
    std::size_t count = 0;
    f.at(line::candidates);
    if (!indices.granted_or_raise(f, line::candidates) ||
        !find_peak_positions(x, n, height, distance, cap, indices.data(), &count)) {
        return Ref();
    }
    return samples::index_list(f, indices.data(), count, line::result, line::result);
}

// The numeric route, when samples, height, distance and cap are all plain
// numbers; it falls back, having run no interpreter code, otherwise.
Route fast_find_peaks(Frame& f, PyObject* const* args) {
    PyObject* data = args[0];
    double height, distance;
    std::int64_t cap;
    if (!numbers::read_double(args[1], &height) || !numbers::read_spacing(args[2], &distance) ||
        !numbers::read_cap(args[3], &cap)) {
        return Route::fell_back();
    }

    if (samples::is_list_or_tuple(data)) {
        const std::size_t n = samples::length_of(data);
        if (n < 3) {
            return Route::finished(samples::index_list(f, nullptr, 0, line::result, line::result));
        }
        samples::Buffer<double> x(n);
        if (!x.granted_or_raise(f, line::candidates)) return Route::finished(Ref());
        if (!samples::read_exact_doubles(samples::items_of(data), n, x.data())) {
            return Route::fell_back();
        }
        return Route::finished(run_core(f, x.data(), n, height, distance, cap));
    }

    if (samples::is_double_vector(data)) {
        auto* vector = reinterpret_cast<PyArrayObject*>(data);
        const auto n = static_cast<std::size_t>(PyArray_DIM(vector, 0));
        samples::Buffer<double> copy(samples::vector_is_contiguous(vector) ? 0 : n);
        if (!copy.granted_or_raise(f, line::candidates)) return Route::finished(Ref());
        return Route::finished(
            run_core(f, samples::vector_doubles(vector, copy.data()), n, height, distance, cap));
    }
    return Route::fell_back();
}

// ---- the object protocol ----------------------------------------------------

// data[index] > data[neighbour], as a truth value (-1 on error).
int exceeds(PyObject* data, PyObject* index, Py_ssize_t neighbour) {
    Ref value = Ref::steal(PyObject_GetItem(data, index));
    if (!value) return -1;
    Ref neighbour_index = Ref::steal(PyLong_FromSsize_t(neighbour));
    if (!neighbour_index) return -1;
    Ref neighbour_value = Ref::steal(PyObject_GetItem(data, neighbour_index.get()));
    if (!neighbour_value) return -1;
    Ref greater = Ref::steal(PyObject_RichCompare(value.get(), neighbour_value.get(), Py_GT));
    value.reset();
    neighbour_value.reset();
    if (!greater) return -1;
    return PyObject_IsTrue(greater.get());
}

// The ranking key: the sample at a candidate's index. Its failure gets an
// entry of its own inside the method's.
PyObject* rank_key(PyObject* data, PyObject* index) {
    PyObject* value = PyObject_GetItem(data, index);
    if (!value) add_traceback(kKeyEntry, line::rank);
    return value;
}

PyMethodDef rank_key_def = {"<lambda>", rank_key, METH_O, nullptr};

// Local-maximum scan; the length is taken once. data[i] is read afresh for
// each comparison, as the comparisons may change what data holds.
Ref local_maxima(Frame& f, PyObject* data) {
    f.at(line::candidates);
    Ref candidates = Ref::steal(PyList_New(0));
    if (!candidates) return Ref();
    f.at(line::length);
    const Py_ssize_t n = PyObject_Length(data);
    if (n < 0) return Ref();
    for (Py_ssize_t i = 1; i < n - 1; ++i) {
        f.at(line::scan);
        Ref index = Ref::steal(PyLong_FromSsize_t(i));
        if (!index) return Ref();
        int peak = exceeds(data, index.get(), i - 1);
        if (peak > 0) peak = exceeds(data, index.get(), i + 1);
        if (peak < 0) return Ref();
        if (peak) {
            f.at(line::append_candidate);
            if (PyList_Append(candidates.get(), index.get()) < 0) return Ref();
        }
    }
    return candidates;
}

// The candidates whose sample is above height, in the scan's order.
Ref taller_than(Frame& f, PyObject* data, PyObject* candidates, PyObject* height) {
    f.at(line::height);
    Ref tall = Ref::steal(PyList_New(0));
    if (!tall) return Ref();
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(candidates); ++j) {
        Ref index = Ref::take(PyList_GET_ITEM(candidates, j));
        Ref value = Ref::steal(PyObject_GetItem(data, index.get()));
        if (!value) return Ref();
        Ref above = Ref::steal(PyObject_RichCompare(value.get(), height, Py_GT));
        value.reset();
        if (!above) return Ref();
        const int keep = PyObject_IsTrue(above.get());
        if (keep < 0) return Ref();
        if (keep && PyList_Append(tall.get(), index.get()) < 0) return Ref();
    }
    return tall;
}

// Tallest first, by the interpreter's own stable sort on the samples.
bool rank_tallest_first(Frame& f, PyObject* data, PyObject* candidates) {
    f.at(line::rank);
    Ref key = Ref::steal(PyCFunction_New(&rank_key_def, data));
    if (!key) return false;
    Ref kwnames = Ref::steal(PyTuple_Pack(2, consts.key, consts.reverse));
    if (!kwnames) return false;
    PyObject* sort_args[] = {candidates, key.get(), Py_True};
    return discard_result(PyObject_VectorcallMethod(consts.sort, sort_args, 1, kwnames.get()));
}

// 1 when an accepted peak lies less than distance from index, 0 when none
// does, -1 on error.
int near_an_accepted_peak(Frame& f, PyObject* peaks, PyObject* index, PyObject* distance) {
    for (Py_ssize_t e = 0; e < PyList_GET_SIZE(peaks); ++e) {
        f.at(line::spacing);
        Ref existing = Ref::take(PyList_GET_ITEM(peaks, e));
        Ref difference = Ref::steal(PyNumber_Subtract(index, existing.get()));
        if (!difference) return -1;
        Ref gap = Ref::steal(PyNumber_Absolute(difference.get()));
        difference.reset();
        if (!gap) return -1;
        Ref close = Ref::steal(PyObject_RichCompare(gap.get(), distance, Py_LT));
        gap.reset();
        if (!close) return -1;
        const int too_close = PyObject_IsTrue(close.get());
        if (too_close != 0) return too_close;
    }
    return 0;
}

// Greedy selection in rank order: only accepted peaks suppress later
// candidates, and the count is compared with max_num after each acceptance.
Ref spaced_peaks(Frame& f, PyObject* candidates, PyObject* distance, PyObject* max_num) {
    f.at(line::peaks);
    Ref peaks = Ref::steal(PyList_New(0));
    if (!peaks) return Ref();
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(candidates); ++j) {
        Ref index = Ref::take(PyList_GET_ITEM(candidates, j));
        const int near = near_an_accepted_peak(f, peaks.get(), index.get(), distance);
        if (near < 0) return Ref();
        if (near) continue;
        f.at(line::append_peak);
        if (PyList_Append(peaks.get(), index.get()) < 0) return Ref();
        f.at(line::cap);
        Ref count = Ref::steal(PyLong_FromSsize_t(PyList_GET_SIZE(peaks.get())));
        if (!count) return Ref();
        Ref equal = Ref::steal(PyObject_RichCompare(count.get(), max_num, Py_EQ));
        count.reset();
        if (!equal) return Ref();
        const int full = PyObject_IsTrue(equal.get());
        if (full < 0) return Ref();
        if (full) break;
    }
    return peaks;
}

PyObject* generic_steps(Frame& f, PyObject* const* args) {
    PyObject* data = args[0];
    Ref candidates = local_maxima(f, data);
    if (!candidates) return nullptr;
    candidates = taller_than(f, data, candidates.get(), args[1]);
    if (!candidates || !rank_tallest_first(f, data, candidates.get())) return nullptr;
    Ref peaks = spaced_peaks(f, candidates.get(), args[2], args[3]);
    if (!peaks) return nullptr;
    f.at(line::result);
    Ref result = Ref::steal(PySequence_List(peaks.get()));
    if (!result || PyList_Sort(result.get()) < 0) return nullptr;
    return result.release();
}

}  // namespace

PyObject* find_peaks_body(Frame& f, PyObject* const* args) {
    Route native = fast_find_peaks(f, args);
    if (native.outcome == Outcome::fell_back) return generic_steps(f, args);
    return native.result.release();
}

}  // namespace pulsaro
