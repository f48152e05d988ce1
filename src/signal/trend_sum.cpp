// The trend of one sample through the interpreter, as a generator
// expression handed to the kept sum() (trend_sum.hpp).
#include "signal/trend_sum.hpp"

#include <memory>

#include "module/constants.hpp"
#include "module/genexpr.hpp"
#include "module/process_state.hpp"
#include "signal/detrend.hpp"

namespace pulsaro {

namespace {

// The terms that the trend sum consumes: c[p] * x[i] ** p for p in
// range(order + 1), with order read from the processor when the sum asks
// for the first term (unless the caller already read it for this sample).
class TrendTerms : public GenExprTerms {
public:
    TrendTerms(PyObject* self, PyObject* order, PyObject* coefficients, PyObject* x_values,
               PyObject* i)
        : self_(Ref::take(self)), order_(Ref::take(order)),
          coefficients_(Ref::take(coefficients)), x_values_(Ref::take(x_values)),
          i_(Ref::take(i)) {}

    PyObject* next() override {
        if (!powers_) {
            Ref order = order_ ? Ref::take(order_.get())
                               : Ref::steal(PyObject_GetAttr(self_.get(), consts.order));
            if (!order) return nullptr;
            Ref count = Ref::steal(PyNumber_Add(order.get(), consts.int_1));
            if (!count) return nullptr;
            Ref range = Ref::steal(PyObject_CallOneArg(process_state.kept_range, count.get()));
            if (!range) return nullptr;
            powers_ = Ref::steal(PyObject_GetIter(range.get()));
            if (!powers_) return nullptr;
        }
        Ref p = Ref::steal(PyIter_Next(powers_.get()));
        if (!p) return nullptr;
        Ref c = Ref::steal(PyObject_GetItem(coefficients_.get(), p.get()));
        if (!c) return nullptr;
        Ref x = Ref::steal(PyObject_GetItem(x_values_.get(), i_.get()));
        if (!x) return nullptr;
        Ref power = Ref::steal(PyNumber_Power(x.get(), p.get(), Py_None));
        if (!power) return nullptr;
        return PyNumber_Multiply(c.get(), power.get());
    }

private:
    Ref self_;
    Ref order_;  // empty: read at the first term
    Ref coefficients_;
    Ref x_values_;
    Ref i_;
    Ref powers_;  // iterator over the range, once started
};

}  // namespace

Ref trend_sum(PyObject* self, PyObject* order, PyObject* coefficients, PyObject* x_values,
              PyObject* i) {
    Ref terms = make_genexpr(std::make_unique<TrendTerms>(self, order, coefficients, x_values, i),
                             lines::detrend_process::trend);
    if (!terms) return Ref();
    return Ref::steal(PyObject_CallOneArg(process_state.kept_sum, terms.get()));
}

}  // namespace pulsaro
