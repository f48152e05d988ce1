// The polynomial fit's numeric core (detrend_core.hpp): the design and
// normal matrices, the LU solve and the per-sample trend, residual and
// rounding, each telling whether NumPy's arithmetic would have raised a
// floating-point condition.
#include "signal/detrend_core.hpp"

#include <cfloat>
#include <cmath>
#include <utility>

namespace pulsaro::detrend_core {

namespace {

// Conditions of one scalar operation, judged from its operands and result.
// A NaN result from non-NaN operands is an invalid operation (0 * inf,
// inf - inf); an infinite result from finite operands is an overflow.
bool quiet_nonfinite(double a, double b, double r) {
    if (std::isnan(r)) return std::isnan(a) || std::isnan(b);
    return std::isinf(a) || std::isinf(b);
}

bool quiet_product(double a, double b, double r) {
    if (!std::isfinite(r)) return quiet_nonfinite(a, b, r);
    if (a == 0.0 || b == 0.0) return true;
    // A product below the normal range may have lost bits: underflow.
    return std::fabs(r) >= DBL_MIN;
}

// A finite sum or difference is exact whenever it is tiny, so it never
// underflows.
bool quiet_sum(double a, double b, double r) {
    return std::isfinite(r) || quiet_nonfinite(a, b, r);
}

constexpr double kLargest = 0x1p500;   // squares and sums of 2^22 squares stay finite
constexpr double kSmallest = 0x1p-400;  // products stay far above the subnormal range

}  // namespace

void abscissae(std::size_t n, double* x) {
    for (std::size_t k = 0; k < n; ++k) x[k] = static_cast<double>(k + 1);
}

bool design_matrix(const double* x, std::size_t n, std::size_t m, double* X) {
    for (std::size_t k = 0; k < n; ++k) {
        double* row = X + k * m;
        if (m > 0) row[0] = 1.0;
        if (m > 1) row[1] = x[k];
        for (std::size_t p = 2; p < m; ++p) {
            row[p] = row[p - 1] * x[k];
            if (!std::isfinite(row[p])) return false;
        }
    }
    return true;
}

bool safe_for_products(const double* values, std::size_t count) {
    bool safe = true;
    for (std::size_t k = 0; k < count; ++k) {
        const double a = std::fabs(values[k]);
        const bool nan = a != a;
        safe &= ((a <= kLargest) | nan) & ((a >= kSmallest) | (a == 0.0) | nan);
    }
    return safe;
}

bool safe_design_matrix(const double* X, std::size_t n, std::size_t m) {
    if (m < 2) return safe_for_products(X, n * m);
    bool grows = true;
    for (std::size_t k = 0; k < n; ++k) grows &= X[k * m + 1] >= 1.0;
    if (!grows) return safe_for_products(X, n * m);
    bool safe = true;
    for (std::size_t k = 0; k < n; ++k) safe &= X[k * m + m - 1] <= kLargest;
    return safe;
}

bool no_infinity(const double* values, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        if (std::isinf(values[k])) return false;
    }
    return true;
}

void normal_matrix(const double* X, std::size_t n, std::size_t m, double* XtX) {
    for (std::size_t i = 0; i < m * m; ++i) XtX[i] = 0.0;
    // Row by row, each entry accumulating its own sum in row order; the
    // upper triangle is mirrored (the products commute exactly).
    for (std::size_t k = 0; k < n; ++k) {
        const double* row = X + k * m;
        for (std::size_t a = 0; a < m; ++a) {
            const double ra = row[a];
            double* out = XtX + a * m;
            for (std::size_t b = a; b < m; ++b) out[b] += ra * row[b];
        }
    }
    for (std::size_t a = 0; a < m; ++a) {
        for (std::size_t b = 0; b < a; ++b) XtX[a * m + b] = XtX[b * m + a];
    }
}

// Xty[first .. first+W-1], each a sum over the rows in row order kept in a
// register, W of them side by side.
template <std::size_t W>
void rhs_columns(const double* X, const double* y, std::size_t n, std::size_t m,
                 std::size_t first, double* Xty) {
    double sum[W] = {};
    for (std::size_t k = 0; k < n; ++k) {
        const double* row = X + k * m + first;
        const double yk = y[k];
        for (std::size_t w = 0; w < W; ++w) sum[w] += row[w] * yk;
    }
    for (std::size_t w = 0; w < W; ++w) Xty[first + w] = sum[w];
}

void normal_rhs(const double* X, const double* y, std::size_t n, std::size_t m, double* Xty) {
    std::size_t a = 0;
    for (; a + 4 <= m; a += 4) rhs_columns<4>(X, y, n, m, a, Xty);
    switch (m - a) {
        case 3: rhs_columns<3>(X, y, n, m, a, Xty); break;
        case 2: rhs_columns<2>(X, y, n, m, a, Xty); break;
        case 1: rhs_columns<1>(X, y, n, m, a, Xty); break;
        default: break;
    }
}

bool lu_solve(double* A, double* b, std::size_t m, double* c) {
    for (std::size_t j = 0; j < m; ++j) {
        std::size_t pivot = j;
        double largest = std::fabs(A[j * m + j]);
        for (std::size_t i = j + 1; i < m; ++i) {
            const double v = std::fabs(A[i * m + j]);
            if (v > largest) {
                largest = v;
                pivot = i;
            }
        }
        if (A[pivot * m + j] == 0.0) return false;
        if (pivot != j) {
            for (std::size_t col = 0; col < m; ++col) std::swap(A[j * m + col], A[pivot * m + col]);
            std::swap(b[j], b[pivot]);
        }
        const double diagonal = A[j * m + j];
        for (std::size_t i = j + 1; i < m; ++i) {
            double* row = A + i * m;
            const double l = row[j] / diagonal;
            row[j] = l;
            const double* upper = A + j * m;
            for (std::size_t col = j + 1; col < m; ++col) row[col] -= l * upper[col];
            // forward substitution, in the same order as the elimination
            b[i] -= l * b[j];
        }
    }
    for (std::size_t r = m; r-- > 0;) {
        double s = b[r];
        const double* row = A + r * m;
        for (std::size_t col = r + 1; col < m; ++col) s -= row[col] * c[col];
        c[r] = s / row[r];
    }
    return true;
}

const double* powers(double x, std::size_t m, double* scratch) {
    constexpr std::size_t kRows = 1024;
    constexpr std::size_t kCols = kMaxTabledPower + 1;
    static double table[kRows][kCols];
    static bool filled[kRows];
    if (m <= kCols && x >= 1.0 && x <= static_cast<double>(kRows) &&
        static_cast<double>(static_cast<std::size_t>(x)) == x) {
        const auto row = static_cast<std::size_t>(x) - 1;
        if (!filled[row]) {
            for (std::size_t p = 0; p < kCols; ++p) table[row][p] = std::pow(x, static_cast<double>(p));
            filled[row] = true;
        }
        return table[row];
    }
    for (std::size_t p = 0; p < m; ++p) scratch[p] = std::pow(x, static_cast<double>(p));
    return scratch;
}

const double* exact_powers(const double* design_row, double x, std::size_t m) {
    constexpr double kExactLimit = 9007199254740992.0;  // 2^53
    if (m == 0 || m > kMaxTabledPower + 1 || !(x >= 1.0 && x <= kExactPowerAbscissa) ||
        static_cast<double>(static_cast<long>(x)) != x) {
        return nullptr;
    }
    // The row grows with the power, so its last entry bounds all of them.
    return design_row[m - 1] < kExactLimit ? design_row : nullptr;
}

bool plain_coefficients(const double* c, std::size_t m) {
    for (std::size_t p = 0; p < m; ++p) {
        const double a = std::fabs(c[p]);
        if (!(a == 0.0 || (a >= DBL_MIN && a <= DBL_MAX))) return false;
    }
    return true;
}

bool trend_at(const double* c, const double* power, std::size_t m, bool plain, double* trend) {
    double sum = 0.0;
    for (std::size_t p = 0; p < m; ++p) sum = sum + c[p] * power[p];
    *trend = sum;
    // With no infinity or NaN anywhere the sum stays finite, and an overflow
    // (in a power, a product or a partial sum) leaves it infinite or NaN; so
    // a finite sum of plain coefficients raised nothing.
    if (plain && std::isfinite(sum)) return true;
    bool quiet = true;
    sum = 0.0;
    for (std::size_t p = 0; p < m; ++p) {
        const double term = c[p] * power[p];
        const double next = sum + term;
        quiet = quiet && std::isfinite(power[p]) && quiet_product(c[p], power[p], term) &&
                quiet_sum(sum, term, next);
        sum = next;
    }
    return quiet;
}

bool residual(double y, double trend, double* out) {
    *out = y - trend;
    return quiet_sum(y, trend, *out);
}

// rint() in the default rounding mode (to nearest, ties to even), without
// a library call: below 2^52 adding and subtracting 2^52 rounds a magnitude
// to a whole number in just that way; from 2^52 on every double is whole.
static double nearest_whole(double v) {
    constexpr double kTwo52 = 4503599627370496.0;
    double magnitude = std::fabs(v);
    if (magnitude < kTwo52) magnitude = (magnitude + kTwo52) - kTwo52;
    return std::copysign(magnitude, v);
}

bool round4(double v, double* out) {
    const double scaled = v * 10000.0;
    *out = nearest_whole(scaled) / 10000.0;
    return quiet_product(v, 10000.0, scaled);
}

bool exact_sample_number_rows(const double* X, std::size_t rows, std::size_t m) {
    if (rows == 0) return true;
    const double last = static_cast<double>(rows);
    return exact_powers(X + (rows - 1) * m, last, m) != nullptr;
}

std::size_t quiet_rounded_residuals(const double* c, std::size_t m, const double* X,
                                    const double* y, std::size_t count, bool plain, double* out) {
    for (std::size_t k = 0; k < count; ++k) {
        const double* power = X + k * m;
        // trend_at's own sum; a sum it would look into further is left to it
        double trend = 0.0, value = 0.0;
        for (std::size_t p = 0; p < m; ++p) trend = trend + c[p] * power[p];
        if (!(plain && std::isfinite(trend)) && !trend_at(c, power, m, plain, &trend)) return k;
        if (!residual(y[k], trend, &value) || !round4(value, &out[k])) return k;
    }
    return count;
}

}  // namespace pulsaro::detrend_core
