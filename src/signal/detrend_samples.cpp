// Step 8 of process(): for each sample, the trend from the coefficients, the
// residual, and the residual rounded to four decimals.
//
// The module's own doubles are used while range(), sum() and round() are the
// interpreter's own and nothing in a sample would make the interpreter-side
// arithmetic raise a floating-point condition; a sample that cannot be done
// that way goes through the interpreter, alone, from the step that needs it.
#include <algorithm>
#include <vector>

#include "module/appended_list.hpp"
#include "module/constants.hpp"
#include "module/genexpr.hpp"
#include "module/numbers.hpp"
#include "module/numpy_api.hpp"
#include "module/process_state.hpp"
#include "module/protocol.hpp"
#include "module/sample_reader.hpp"
#include "module/step_kit.hpp"
#include "signal/detrend.hpp"
#include "signal/detrend_fit.hpp"
#include "signal/trend_sum.hpp"

namespace pulsaro::detrend {

namespace {

namespace core = detrend_core;
namespace line = lines::detrend_process;

Ref round_through_interpreter(PyObject* value) {
    PyObject* argv[2] = {value, consts.rounding_digits};
    return Ref::steal(PyObject_Vectorcall(process_state.kept_round, argv, 2, nullptr));
}

// detrended.append(round(y_values[i] - trend, 4)) through the interpreter.
bool residual_through_objects(Frame& f, Fit& fit, PyObject* i, PyObject* trend) {
    f.at(line::residual);
    Borrowed y = fit.y.object();
    if (!y) return false;
    Ref yi = Ref::steal(PyObject_GetItem(y.get(), i));
    if (!yi) return false;
    Ref value = Ref::steal(PyNumber_Subtract(yi.get(), trend));
    if (!value) return false;
    f.at(line::append);
    Ref rounded = round_through_interpreter(value.get());
    return rounded && PyList_Append(fit.result.get(), rounded.get()) == 0;
}

// The powers x^0 .. x^(m-1) of sample k: the design matrix's row when it is
// exact (detrend_core::exact_powers), else the C library's pow().
const double* powers_of(const Fit& fit, std::size_t k, std::size_t m, double* scratch) {
    const double x = fit.x.data[k];
    if (fit.X.native && static_cast<std::size_t>(fit.X.dims[1]) == m &&
        k < static_cast<std::size_t>(fit.X.dims[0])) {
        const double* row = core::exact_powers(fit.X.data.data() + k * m, x, m);
        if (row) return row;
    }
    return core::powers(x, m, scratch);
}

// The sample's read of self.order, in the trend's generator expression.
Ref read_order(Frame& f, PyObject* self) {
    f.at(line::trend);
    Ref order = get_attr(self, consts.order);
    if (!order) add_traceback(kGenExprEntry, line::trend);
    return order;
}

// Whether order is the exact int degree of a fit with m coefficients.
bool is_fitted_degree(PyObject* order, std::size_t m) {
    long long degree = -1;
    return numbers::read_int_in(order, 0, kMaxNativeOrder, &degree) && static_cast<std::size_t>(degree) + 1 == m;
}

// One sample from the module's own doubles, as far as they go: done when
// the sample was appended, fell back when its trend must be taken through
// the interpreter instead. A residual or a rounding that would raise a
// floating-point condition goes through the interpreter on its own (and
// forgets the order read, since interpreter code ran).
Outcome native_sample(Frame& f, Fit& fit, std::size_t k, bool plain, double* scratch,
                      Ref& order) {
    const std::size_t m = fit.coef.size();
    double trend = 0.0;
    if (fit.x.data[k] < 1.0 ||
        !core::trend_at(fit.coef.data.data(), powers_of(fit, k, m, scratch), m, plain, &trend)) {
        return Outcome::fell_back;
    }
    double value = 0.0;
    if (!core::residual(fit.y.data[k], trend, &value)) {
        order.reset();
        Ref index = Ref::steal(PyLong_FromSize_t(k));
        Ref t = index ? new_float64(trend) : Ref();
        return t && residual_through_objects(f, fit, index.get(), t.get()) ? Outcome::done
                                                                          : Outcome::failed;
    }
    f.at(line::append);
    double rounded = 0.0;
    Ref item;
    if (core::round4(value, &rounded)) {
        item = new_float64(rounded);
    } else {
        order.reset();
        Ref unrounded = new_float64(value);
        if (unrounded) item = round_through_interpreter(unrounded.get());
    }
    return item && PyList_Append(fit.result.get(), item.get()) == 0 ? Outcome::done
                                                                    : Outcome::failed;
}

// The leading samples can be done in one batch when the abscissae are the
// sample numbers and their design rows hold exact powers.
bool batch_ready(const Fit& fit, std::size_t count, std::size_t m) {
    return fit.sample_numbers && fit.X.native && static_cast<std::size_t>(fit.X.dims[1]) == m &&
           count <= static_cast<std::size_t>(fit.X.dims[0]) &&
           core::exact_sample_number_rows(fit.X.data.data(), count, m);
}

// The rounded residuals of the first samples computed together, then
// appended, as far as none raises a floating-point condition; the loop's
// cursor k (at sample 0) moves past the samples appended. False with an
// exception set (the append's).
bool batch_samples(Frame& f, Fit& fit, std::size_t& k, std::size_t count, std::size_t m,
                   bool plain) {
    samples::Buffer<double> rounded(count);
    if (!rounded.data()) return true;  // then sample by sample
    const std::size_t done =
        core::quiet_rounded_residuals(fit.coef.data.data(), m, fit.X.data.data(),
                                      fit.y.data.data(), count, plain, rounded.data());
    f.at(line::append);
    samples::Buffer<PyObject*> items(done);
    if (!items.data()) {
        for (std::size_t j = 0; j < done; ++j) {
            Ref item = new_float64(rounded.data()[j]);
            if (!item || PyList_Append(fit.result.get(), item.get()) < 0) return false;
        }
        k = done;
        return true;
    }
    for (std::size_t j = 0; j < done; ++j) {
        items.data()[j] = new_float64(rounded.data()[j]).release();
        if (!items.data()[j]) {
            for (std::size_t i = 0; i < j; ++i) Py_DECREF(items.data()[i]);
            return false;
        }
    }
    if (!append_all(fit.result.get(), items.data(), done)) return false;
    k = done;
    return true;
}

// The samples 0 .. count-1 over the module's own doubles. Each sample still
// reads order; a sample whose order is not the fitted degree is computed
// through the interpreter.
bool native_samples(Frame& f, Fit& fit, std::size_t count) {
    const std::size_t m = fit.coef.size();
    const bool plain = core::plain_coefficients(fit.coef.data.data(), m);
    std::vector<double> scratch(m);
    // When the order is a plain instance attribute and the previous sample
    // ran no interpreter code, nothing can have changed it: the last read
    // stands.
    const bool stable_order = plain_instance_attribute(fit.self, consts.order);
    Ref order;
    Ref fitted_order;  // an order object already found to be the fitted degree
    std::size_t k = 0;
    if (stable_order && batch_ready(fit, count, m)) {
        // The first sample's read of order; nothing below runs interpreter
        // code (the scalars are not tracked by the cyclic collector), so it
        // stands for every sample of the batch.
        order = read_order(f, fit.self);
        if (!order) return false;
        if (is_fitted_degree(order.get(), m)) {
            fitted_order = Ref::take(order.get());
            if (!batch_samples(f, fit, k, count, m, plain)) return false;
        }
    }
    for (; k < count; ++k) {
        if (!stable_order || !order) {
            order = read_order(f, fit.self);
            if (!order) return false;
        } else {
            f.at(line::trend);
        }
        // An exact int is immutable, and the reference held here keeps its
        // address from being reused: the same object is the same degree.
        if (order.get() != fitted_order.get() && is_fitted_degree(order.get(), m)) {
            fitted_order = Ref::take(order.get());
        }
        const Outcome outcome = order.get() == fitted_order.get()
                                    ? native_sample(f, fit, k, plain, scratch.data(), order)
                                    : Outcome::fell_back;
        if (outcome == Outcome::failed) return false;
        if (outcome == Outcome::done) continue;
        Ref index = Ref::steal(PyLong_FromSize_t(k));
        if (!index) return false;
        Borrowed coefficients = fit.coef.object();
        if (!coefficients) return false;
        Borrowed x = fit.x.object();
        if (!x) return false;
        Ref t = trend_sum(fit.self, order.get(), coefficients.get(), x.get(), index.get());
        order.reset();
        if (!t || !residual_through_objects(f, fit, index.get(), t.get())) return false;
    }
    return true;
}

// The loop stands in for range(), sum() and round() at once.
bool own_sample_builtins() {
    using fast_path::stands_in_for;
    return stands_in_for(Builtin::range) && stands_in_for(Builtin::sum) &&
           stands_in_for(Builtin::round);
}

}  // namespace

bool residuals(Frame& f, Fit& fit) {
    f.at(line::loop);
    Ref window = get_attr(fit.self, consts.window_size);
    if (!window) return false;

    if (fit.coef.native && fit.x.native && fit.y.native && own_sample_builtins() &&
        PyLong_CheckExact(window.get())) {
        int overflow = 0;
        const long long count = PyLong_AsLongLongAndOverflow(window.get(), &overflow);
        if (overflow < 0 || (overflow == 0 && count < 0)) return true;  // range() is empty
        const std::size_t available = std::min(fit.x.size(), fit.y.size());
        if (overflow == 0 && static_cast<std::size_t>(count) <= available) {
            return native_samples(f, fit, static_cast<std::size_t>(count));
        }
    }
    Borrowed coefficients = fit.coef.object();
    if (!coefficients) return false;
    Borrowed x = fit.x.object();
    if (!x) return false;
    Ref range = Ref::steal(PyObject_CallOneArg(process_state.kept_range, window.get()));
    if (!range) return false;
    Ref it = Ref::steal(PyObject_GetIter(range.get()));
    if (!it) return false;
    for (;;) {
        f.at(line::loop);
        Ref i = Ref::steal(PyIter_Next(it.get()));
        if (!i) return !PyErr_Occurred();
        f.at(line::trend);
        Ref trend = trend_sum(fit.self, nullptr, coefficients.get(), x.get(), i.get());
        if (!trend || !residual_through_objects(f, fit, i.get(), trend.get())) return false;
    }
}

}  // namespace pulsaro::detrend
