// PolynomialDetrendProcessor: construction and the fit of process().
//
// process() runs its steps in their fixed order, each one reading the
// attributes and the np name exactly where the interpreter-level method
// does (a CallSite of the step kit). A step computes natively when the
// NumPy function it finds is the original and its inputs are plain doubles
// the module already holds; otherwise it hands interpreter objects (made
// from those doubles only then, FitArray::object) to whatever np offers. So a value that changes
// between two reads, a patched or rebound np, a short window or a singular
// system all end up in NumPy's own behaviour.
#include "signal/detrend.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "module/constants.hpp"
#include "module/numbers.hpp"
#include "module/process_state.hpp"
#include "module/protocol.hpp"
#include "module/refs.hpp"
#include "module/sample_reader.hpp"
#include "module/step_kit.hpp"
#include "module/traceback.hpp"
#include "signal/detrend_core.hpp"
#include "signal/detrend_fit.hpp"
#include "signal/sample_number_fit.hpp"

namespace pulsaro {

namespace {

using detrend::Fit;
using detrend::kMaxNativeOrder;
namespace core = detrend_core;
namespace line = lines::detrend_process;

// Largest design matrix (entries) held natively.
constexpr std::size_t kMaxNativeEntries = std::size_t{1} << 24;

// The preamble of every step: its line, then np.<name> (np.<name>.<inner>)
// looked up as the method looks it up. Empty with an exception on failure.
CallSite numpy_function(Frame& f, int step_line, PyObject* name, PyObject* inner = nullptr) {
    f.at(step_line);
    return CallSite::find(consts.np, name, inner);
}

// fn(arg, dtype=float)
Ref call_as_doubles(PyObject* fn, PyObject* arg) {
    PyObject* argv[2] = {arg, reinterpret_cast<PyObject*>(&PyFloat_Type)};
    return Ref::steal(PyObject_Vectorcall(fn, argv, 1, consts.dtype_kwnames));
}

Ref call_two(PyObject* fn, PyObject* a, PyObject* b) {
    PyObject* argv[2] = {a, b};
    return Ref::steal(PyObject_Vectorcall(fn, argv, 2, nullptr));
}

// fn(X.T, other)
Ref dot_of_transpose(PyObject* fn, FitArray& X, FitArray& other) {
    Borrowed design = X.object();
    if (!design) return Ref();
    Ref Xt = get_attr(design.get(), consts.T);
    if (!Xt) return Ref();
    Borrowed right = &other == &X ? design : other.object();
    if (!right) return Ref();
    return call_two(fn, Xt.get(), right.get());
}

// Bounds of seq[:stop] for a sequence of `length` items and an int stop.
Py_ssize_t slice_stop(PyObject* stop, Py_ssize_t length) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(stop, &overflow);
    if (overflow > 0) return length;
    if (overflow < 0) return 0;
    if (v < 0) v += length;
    if (v < 0) return 0;
    return v > length ? length : static_cast<Py_ssize_t>(v);
}

// [i + 1 for i in range(window_size)]
Ref sample_numbers(PyObject* window_size) {
    Ref range = Ref::steal(PyObject_CallOneArg(process_state.kept_range, window_size));
    if (!range) return Ref();
    Ref it = Ref::steal(PyObject_GetIter(range.get()));
    if (!it) return Ref();
    Ref numbers = Ref::steal(PyList_New(0));
    if (!numbers) return Ref();
    while (Ref i = Ref::steal(PyIter_Next(it.get()))) {
        Ref number = Ref::steal(PyNumber_Add(i.get(), consts.int_1));
        if (!number || PyList_Append(numbers.get(), number.get()) < 0) return Ref();
    }
    if (PyErr_Occurred()) return Ref();
    return numbers;
}

// x_values = np.array([i + 1 for i in range(self.window_size)], dtype=float)
bool abscissae(Frame& f, Fit& fit) {
    CallSite array = numpy_function(f, line::abscissae, consts.array);
    if (!array) return false;
    Ref window = get_attr(fit.self, consts.window_size);
    if (!window) return false;
    long long n = 0;
    if (array.is(Callee::np_array) && fast_path::stands_in_for(Builtin::range) &&
        numbers::read_int_in(window.get(), 1, static_cast<long long>(core::kMaxRows), &n)) {
        fit.x.hold(static_cast<std::size_t>(n));
        core::abscissae(fit.x.size(), fit.x.data.data());
        fit.sample_numbers = true;
        return true;
    }
    Ref numbers = sample_numbers(window.get());
    Ref x = numbers ? call_as_doubles(array.fn(), numbers.get()) : Ref();
    if (!x) return false;
    fit.x.adopt(std::move(x), array.is(Callee::np_array));
    return true;
}

// The window's samples read in place from a list or tuple of plain numbers
// (nothing runs interpreter code while they are read); false, with y
// untouched, when an item is not one.
bool native_window_samples(Fit& fit, PyObject* ppg, PyObject* window) {
    const Py_ssize_t count =
        slice_stop(window, static_cast<Py_ssize_t>(samples::length_of(ppg)));
    fit.y.hold(static_cast<std::size_t>(count));
    if (samples::read_exact_doubles(samples::items_of(ppg), fit.y.size(), fit.y.data.data())) {
        return true;
    }
    fit.y = FitArray{};
    return false;
}

// y_values = np.array(self.ppg_array[:self.window_size], dtype=float)
bool samples_of_window(Frame& f, Fit& fit) {
    CallSite array = numpy_function(f, line::samples, consts.array);
    if (!array) return false;
    Ref ppg = get_attr(fit.self, consts.ppg_array);
    if (!ppg) return false;
    Ref window = get_attr(fit.self, consts.window_size);
    if (!window) return false;
    const bool original = array.is(Callee::np_array);
    if (original && PyLong_CheckExact(window.get()) && samples::is_list_or_tuple(ppg.get()) &&
        native_window_samples(fit, ppg.get(), window.get())) {
        return true;
    }
    Ref bounds = Ref::steal(PySlice_New(nullptr, window.get(), nullptr));
    if (!bounds) return false;
    Ref slice = subscript_slice(ppg.get(), bounds.get());
    if (!slice) return false;
    if (original && samples::is_double_vector(slice.get())) {
        // A double vector converts to a copy of itself: keep its doubles
        // only, so a later step hands on a copy, never the caller's array.
        fit.y.adopt(std::move(slice), true);
        fit.y.obj.reset();
        return true;
    }
    Ref y = call_as_doubles(array.fn(), slice.get());
    if (!y) return false;
    fit.y.adopt(std::move(y), original);
    return true;
}

// The design and normal matrices of the sample numbers are kept
// (sample_number_fit.hpp) when they are small enough.
bool kept_fit(const Fit& fit, std::size_t n, std::size_t m) {
    return fit.sample_numbers && m <= core::kMaxKeptColumns && n * m <= core::kMaxKeptEntries;
}

// The design matrix of the native abscissae for an order that is a small
// exact int below their count; false, with X untouched, otherwise (or when
// an entry would overflow).
bool native_design(Fit& fit, PyObject* order) {
    long long degree = 0;
    const std::size_t n = fit.x.size();
    if (!numbers::read_int_in(order, 0, kMaxNativeOrder, &degree) ||
        static_cast<std::size_t>(degree) >= n ||
        n * static_cast<std::size_t>(degree + 1) > kMaxNativeEntries) {
        return false;
    }
    const auto m = static_cast<std::size_t>(degree + 1);
    fit.X.hold(n, m);
    if (kept_fit(fit, n, m)) {
        const core::SampleNumberFit& kept = core::sample_number_fit(n, m);
        if (kept.built) {
            std::copy(kept.X.begin(), kept.X.end(), fit.X.data.begin());
            fit.X_safe = kept.safe;
            return true;
        }
    } else if (core::design_matrix(fit.x.data.data(), n, m, fit.X.data.data())) {
        return true;
    }
    fit.X = FitArray{};
    return false;
}

// X = np.vander(x_values, N=self.order + 1, increasing=True)
bool design_matrix(Frame& f, Fit& fit) {
    CallSite vander = numpy_function(f, line::design, consts.vander);
    if (!vander) return false;
    // x_values is evaluated before the keyword arguments; it is only a local.
    Ref order = get_attr(fit.self, consts.order);
    if (!order) return false;
    if (vander.is(Callee::np_vander) && fit.x.native && native_design(fit, order.get())) {
        return true;
    }
    Borrowed x = fit.x.object();
    if (!x) return false;
    Ref columns = Ref::steal(PyNumber_Add(order.get(), consts.int_1));
    if (!columns) return false;
    PyObject* argv[3] = {x.get(), columns.get(), Py_True};
    Ref X = Ref::steal(PyObject_Vectorcall(vander.fn(), argv, 1, consts.vander_kwnames));
    if (!X) return false;
    fit.X.adopt(std::move(X), false);
    return true;
}

// XtX = np.dot(X.T, X)
bool normal_matrix(Frame& f, Fit& fit) {
    CallSite dot = numpy_function(f, line::normal_matrix, consts.dot);
    if (!dot) return false;
    if (dot.is(Callee::np_dot) && fit.X.native && fit.design_safe()) {
        const auto n = static_cast<std::size_t>(fit.X.dims[0]);
        const auto m = static_cast<std::size_t>(fit.X.dims[1]);
        fit.XtX.hold(m, m);
        // X is still the kept one: nothing but this step's lookup ran since.
        if (kept_fit(fit, n, m)) {
            const core::SampleNumberFit& kept = core::sample_number_fit(n, m);
            std::copy(kept.XtX.begin(), kept.XtX.end(), fit.XtX.data.begin());
        } else {
            core::normal_matrix(fit.X.data.data(), n, m, fit.XtX.data.data());
        }
        return true;
    }
    Ref XtX = dot_of_transpose(dot.fn(), fit.X, fit.X);
    if (!XtX) return false;
    fit.XtX.adopt(std::move(XtX), false);
    return true;
}

// Xty = np.dot(X.T, y_values)
bool normal_rhs(Frame& f, Fit& fit) {
    CallSite dot = numpy_function(f, line::normal_rhs, consts.dot);
    if (!dot) return false;
    const bool original = dot.is(Callee::np_dot);
    if (original && fit.X.native && fit.y.native &&
        fit.y.size() == static_cast<std::size_t>(fit.X.dims[0]) && fit.design_safe() &&
        core::safe_for_products(fit.y.data.data(), fit.y.size())) {
        const auto n = static_cast<std::size_t>(fit.X.dims[0]);
        const auto m = static_cast<std::size_t>(fit.X.dims[1]);
        fit.Xty.hold(m);
        core::normal_rhs(fit.X.data.data(), fit.y.data.data(), n, m, fit.Xty.data.data());
        return true;
    }
    Ref Xty = dot_of_transpose(dot.fn(), fit.X, fit.y);
    if (!Xty) return false;
    fit.Xty.adopt(std::move(Xty), original);
    return true;
}

// coefficients = np.linalg.solve(XtX, Xty)
bool solve(Frame& f, Fit& fit) {
    CallSite solver = numpy_function(f, line::solve, consts.linalg, consts.solve);
    if (!solver) return false;
    const bool original = solver.is(Callee::np_solve);
    // An infinite right-hand side is left to NumPy: which entries of the
    // solution become infinite or NaN depends on its exact elimination.
    if (original && fit.XtX.native && fit.Xty.native &&
        core::no_infinity(fit.Xty.data.data(), fit.Xty.size())) {
        const std::size_t m = fit.Xty.size();
        std::vector<double> A = fit.XtX.data;
        std::vector<double> b = fit.Xty.data;
        fit.coef.hold(m);
        if (core::lu_solve(A.data(), b.data(), m, fit.coef.data.data())) return true;
        // An exactly zero pivot: NumPy decides about the singular matrix.
        fit.coef = FitArray{};
    }
    Borrowed XtX = fit.XtX.object();
    if (!XtX) return false;
    Borrowed Xty = fit.Xty.object();
    if (!Xty) return false;
    Ref coefficients = call_two(solver.fn(), XtX.get(), Xty.get());
    if (!coefficients) return false;
    fit.coef.adopt(std::move(coefficients), original);
    return true;
}

}  // namespace

PyObject* detrend_process_body(Frame& f, PyObject* const* args) {
    Fit fit;
    fit.self = args[0];
    if (!abscissae(f, fit) || !samples_of_window(f, fit) || !design_matrix(f, fit) ||
        !normal_matrix(f, fit) || !normal_rhs(f, fit) || !solve(f, fit)) {
        return nullptr;
    }
    f.at(line::result);
    fit.result = Ref::steal(PyList_New(0));
    if (!fit.result || !detrend::residuals(f, fit)) return nullptr;
    return fit.result.release();
}

PyObject* detrend_init_body(Frame& f, PyObject* const* args) {
    PyObject* self = args[0];
    f.at(lines::detrend_init::ppg_array);
    if (PyObject_SetAttr(self, consts.ppg_array, args[1]) < 0) return nullptr;
    f.at(lines::detrend_init::window_size);
    if (PyObject_SetAttr(self, consts.window_size, args[2]) < 0) return nullptr;
    f.at(lines::detrend_init::window_interval);
    if (PyObject_SetAttr(self, consts.window_interval, args[3]) < 0) return nullptr;
    f.at(lines::detrend_init::order);
    if (PyObject_SetAttr(self, consts.order, args[4]) < 0) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace pulsaro
