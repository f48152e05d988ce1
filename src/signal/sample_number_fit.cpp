// The kept design and normal matrices of the sample numbers 1..n, built on
// first use (sample_number_fit.hpp).
#include "signal/sample_number_fit.hpp"

#include "signal/detrend_core.hpp"

namespace pulsaro::detrend_core {

const SampleNumberFit& sample_number_fit(std::size_t rows, std::size_t cols) {
    static SampleNumberFit kept[kMaxKeptColumns + 1];
    SampleNumberFit& fit = kept[cols];
    if (fit.rows == rows && fit.cols == cols) return fit;
    fit.rows = 0;  // not an entry until it is whole
    std::vector<double> x(rows);
    abscissae(rows, x.data());
    fit.X.assign(rows * cols, 0.0);
    fit.XtX.assign(cols * cols, 0.0);
    fit.built = design_matrix(x.data(), rows, cols, fit.X.data());
    fit.safe = fit.built && safe_design_matrix(fit.X.data(), rows, cols);
    if (fit.built) normal_matrix(fit.X.data(), rows, cols, fit.XtX.data());
    fit.rows = rows;
    fit.cols = cols;
    return fit;
}

}  // namespace pulsaro::detrend_core
