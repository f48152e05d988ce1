// The state of one process() call: the quantities of the polynomial fit,
// shared by the fit's steps (detrend.cpp) and its per-sample loop
// (detrend_samples.cpp).
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>

#include "module/refs.hpp"
#include "module/traceback.hpp"
#include "signal/detrend_core.hpp"
#include "signal/fit_array.hpp"

namespace pulsaro::detrend {

// Highest degree fitted natively; the module itself uses at most 25.
inline constexpr long long kMaxNativeOrder = 30;

struct Fit {
    PyObject* self;
    FitArray x, y, X, XtX, Xty, coef;  // x_values, y_values, X, XtX, Xty, coefficients
    Ref result;                        // detrended
    bool sample_numbers = false;  // x holds the sample numbers 1..n, computed natively

    // Whether the native X is safe_for_products, worked out on first asking
    // (the kept design matrices know it already).
    bool design_safe() {
        if (!X_safe) {
            X_safe = detrend_core::safe_design_matrix(X.data.data(),
                                                      static_cast<std::size_t>(X.dims[0]),
                                                      static_cast<std::size_t>(X.dims[1]));
        }
        return *X_safe;
    }
    std::optional<bool> X_safe;
};

// Step 8: for i in range(self.window_size): trend, residual, rounded append.
bool residuals(Frame& f, Fit& fit);

}  // namespace pulsaro::detrend
